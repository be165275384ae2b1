// Replicated commands: every change of a cluster's state.
//
// The leader builds a command from an API request, encodes it (EncodeCmd), applies it together
// with the next commit record in one write transaction, and replicates the encoding; followers
// decode it (DecodeCmd) and apply it the same way. Everything a command needs travels in it
// (times, creators, generated keys), so Apply reads no clock and generates no key, and every
// node ends with the same decrypted state.
//
// Threads: commands are immutable once built and may be encoded from any thread. Apply runs
// inside the store's single write transaction and under the node state's exclusive lock, so
// commands are applied one at a time in commit order (see ApplyAsLeader / ApplyAsFollower).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/secure_bytes.h"
#include "crypto/key_ring.h"
#include "db/records.h"
#include "iam/policy.h"
#include "kms/addr.h"
#include "kms/commit.h"
#include "messages/privilege.h"
#include "mtls/identity.h"
#include "store/tx.h"

// One row per replicated command: X(Type, Class), where CmdType::Type is its code and Class both
// the command below and its record message. EncodeCmd and DecodeCmd are expanded from it and
// switch over every CmdType, so a code without a row (other than RemoveSecret, which has no
// command) does not compile.
#define KYRIX_REPLICATED_CMDS(X)         \
  X(JoinCluster, JoinClusterCmd)         \
  X(LeaveCluster, LeaveClusterCmd)       \
  X(CreateEnclave, CreateEnclaveCmd)     \
  X(DeleteEnclave, DeleteEnclaveCmd)     \
  X(CreateSecretKey, CreateSecretKeyCmd) \
  X(DeleteSecretKey, DeleteSecretKeyCmd) \
  X(CreateSecret, CreateSecretCmd)       \
  X(DeleteSecret, DeleteSecretCmd)       \
  X(CreateIdentity, CreateIdentityCmd)   \
  X(DeleteIdentity, DeleteIdentityCmd)   \
  X(CreatePolicy, CreatePolicyCmd)       \
  X(DeletePolicy, DeletePolicyCmd)       \
  X(AssignPolicy, AssignPolicyCmd)

namespace quexorg::kms {
#define KYRIX_KMS_DECLARE_RECORD(Type, Class) class Class;
KYRIX_REPLICATED_CMDS(KYRIX_KMS_DECLARE_RECORD)
#undef KYRIX_KMS_DECLARE_RECORD
}  // namespace quexorg::kms

namespace kyrix::kms {

class State;

using Time = std::chrono::system_clock::time_point;

class Cmd {
 public:
  virtual ~Cmd() = default;
  // Applies the command to the database inside the write transaction tx. The cluster commands
  // also change state's cluster definition and flags; the caller holds state's exclusive lock.
  virtual Error Apply(State& state, store::Tx& tx) const = 0;
  virtual CmdType Type() const = 0;
};

// Acts only on the leader: adds Node to the cluster definition (409 "node already part of the
// cluster" when an equal address is listed), writes "cluster.json", replicates the definition
// with the next round and raises kSignalNodeJoined. Followers receive the definition by
// replication instead.
struct JoinClusterCmd final : Cmd {
  using Proto = quexorg::kms::JoinClusterCmd;
  kms::Addr Node;

  Error Apply(State& state, store::Tx& tx) const override;
  CmdType Type() const override { return CmdType::JoinCluster; }
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);
};

// Acts only on the leader: removes the node with an address equal to Node (409 "node not part
// of the cluster" when none) and writes "cluster.json". When the leader removes itself it sets
// Shutdown and keeps its in-memory definition, so the final replication still reaches every
// former member; otherwise the new definition is replicated and kSignalNodeLeft raised.
struct LeaveClusterCmd final : Cmd {
  using Proto = quexorg::kms::LeaveClusterCmd;
  kms::Addr Node;

  Error Apply(State& state, store::Tx& tx) const override;
  CmdType Type() const override { return CmdType::LeaveCluster; }
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);
};

struct CreateEnclaveCmd final : Cmd {
  using Proto = quexorg::kms::CreateEnclaveCmd;
  std::string Name;
  db::Enclave Enclave;  // holds the new enclave key

  Error Apply(State& state, store::Tx& tx) const override;
  CmdType Type() const override { return CmdType::CreateEnclave; }
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);
};

struct DeleteEnclaveCmd final : Cmd {
  using Proto = quexorg::kms::DeleteEnclaveCmd;
  std::string Name;

  Error Apply(State& state, store::Tx& tx) const override;
  CmdType Type() const override { return CmdType::DeleteEnclave; }
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);
};

struct CreateSecretKeyCmd final : Cmd {
  using Proto = quexorg::kms::CreateSecretKeyCmd;
  std::string Enclave;
  std::string Name;
  crypto::SecretKeyVersion Key;
  bool MustNotExist = false;

  Error Apply(State& state, store::Tx& tx) const override;
  CmdType Type() const override { return CmdType::CreateSecretKey; }
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);
};

// Removes one version (0: the latest), or with AllVersion the whole key ring.
struct DeleteSecretKeyCmd final : Cmd {
  using Proto = quexorg::kms::DeleteSecretKeyCmd;
  std::string Enclave;
  std::string Name;
  uint32_t Version = 0;
  bool AllVersion = false;

  Error Apply(State& state, store::Tx& tx) const override;
  CmdType Type() const override { return CmdType::DeleteSecretKey; }
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);
};

// Stores a new secret holding Secret as version 1. Applied when received; never issued here.
struct CreateSecretCmd final : Cmd {
  using Proto = quexorg::kms::CreateSecretCmd;
  std::string Enclave;
  std::string Name;
  crypto::SecretVersion Secret;

  Error Apply(State& state, store::Tx& tx) const override;
  CmdType Type() const override { return CmdType::CreateSecret; }
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);
};

// Applied when received; never issued here.
struct DeleteSecretCmd final : Cmd {
  using Proto = quexorg::kms::DeleteSecretCmd;
  std::string Enclave;
  std::string Name;

  Error Apply(State& state, store::Tx& tx) const override;
  CmdType Type() const override { return CmdType::DeleteSecret; }
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);
};

struct CreateIdentityCmd final : Cmd {
  using Proto = quexorg::kms::CreateIdentityCmd;
  std::string Enclave;
  mtls::Identity Identity;
  messages::Privilege Privilege{};
  bool IsServiceAccount = false;
  Time CreatedAt{};
  mtls::Identity CreatedBy;
  messages::Privilege ParentPrivilege{};  // privilege of the creator
  std::map<std::string, std::string> Tags;

  Error Apply(State& state, store::Tx& tx) const override;
  CmdType Type() const override { return CmdType::CreateIdentity; }
  Error MarshalPB(Proto& out) const;
  // Parses Identity before CreatedBy.
  Error UnmarshalPB(const Proto& in);
};

struct DeleteIdentityCmd final : Cmd {
  using Proto = quexorg::kms::DeleteIdentityCmd;
  std::string Enclave;
  mtls::Identity Identity;

  Error Apply(State& state, store::Tx& tx) const override;
  CmdType Type() const override { return CmdType::DeleteIdentity; }
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);
};

// Creates or replaces a policy.
struct CreatePolicyCmd final : Cmd {
  using Proto = quexorg::kms::CreatePolicyCmd;
  std::string Enclave;
  std::string Name;
  iam::Policy Policy;

  Error Apply(State& state, store::Tx& tx) const override;
  CmdType Type() const override { return CmdType::CreatePolicy; }
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);
};

struct DeletePolicyCmd final : Cmd {
  using Proto = quexorg::kms::DeletePolicyCmd;
  std::string Enclave;
  std::string Name;

  Error Apply(State& state, store::Tx& tx) const override;
  CmdType Type() const override { return CmdType::DeletePolicy; }
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);
};

struct AssignPolicyCmd final : Cmd {
  using Proto = quexorg::kms::AssignPolicyCmd;
  std::string Enclave;
  std::string Policy;  // policy name
  mtls::Identity Identity;

  Error Apply(State& state, store::Tx& tx) const override;
  CmdType Type() const override { return CmdType::AssignPolicy; }
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);
};

// The proto3 binary encoding of the command's record, or the conversion's error. A command
// that is not one of the thirteen types above fails with "kms: command '<type>' is unknown".
Result<SecureBytes> EncodeCmd(const Cmd& cmd);

// A new command of the given type decoded from data: a decoding or conversion error as it is,
// and "kms: command '<type>' is unknown" for any code outside 1 to 7 and 9 to 14.
Result<std::unique_ptr<Cmd>> DecodeCmd(CmdType type, std::span<const uint8_t> data);

// The leader's way of applying a command; the caller holds state's exclusive lock. Encodes cmd
// (an error ends it before anything is written), then in one write transaction of state.DB:
// fails with ctx's error when ctx has ended, stores the commit record numbered
// state.Commit.Num + 1, applies cmd. Any error rolls all of it back. Only after the commit
// does state.Commit become the new commit.
Error ApplyAsLeader(State& state, const Context& ctx, const Cmd& cmd);
// As above, for a command the caller has already encoded with EncodeCmd.
Error ApplyAsLeader(State& state, const Context& ctx, const Cmd& cmd, const SecureBytes& encoded);

// One command of a group the leader applies together (ApplyGroupAsLeader).
struct GroupItem {
  const kms::Cmd* Cmd = nullptr;         // never a cluster command
  const SecureBytes* Encoded = nullptr;  // EncodeCmd(*Cmd)
  const Context* Ctx = nullptr;          // the request's; may be null
  Error Result;                          // set by ApplyGroupAsLeader
};

// The leader's way of applying several commands with one durable write, for a node that has
// no peer to replicate to (each commit would otherwise travel on its own); the caller holds
// state's exclusive lock. In one write transaction, in order, each command that is not
// cancelled gets the next commit number and is applied with its commit record in a nested
// transaction: a refused command (its error in Result) leaves no trace and takes no number,
// and the commands after it go on. After the commit, state.Commit is the last command applied
// and every applied item has an empty Result; when the transaction fails, every item that
// was applied gets its error instead. Cluster commands (JoinCluster, LeaveCluster) are refused.
void ApplyGroupAsLeader(State& state, std::span<GroupItem> items);

// A follower's way of applying a replicated commit whose command the caller decoded from it
// (DecodeCmd(commit.Type, commit.Cmd)); the caller holds state's exclusive lock and has checked
// that commit.Num is the next number. In one write transaction: apply cmd, then store the
// commit record. Only after the commit does state.Commit become commit.
Error ApplyAsFollower(State& state, const Commit& commit, const Cmd& cmd);

}  // namespace kyrix::kms
