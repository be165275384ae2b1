// In-memory forms of the KMS API response messages (and of the version, node status and
// profiling status replies) with their conversions; same contract as request.h.
//
// The error reply (ErrResponse) has no type here: its in-memory form is an Error with a status
// (Error::Status), see errors.h for the shared ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secure_bytes.h"
#include "crypto/key_type.h"
#include "messages/privilege.h"
#include "messages/rule_set.h"
#include "messages/wire.h"
#include "mtls/identity.h"
#include "response.pb.h"

namespace kyrix::messages {

struct VersionResponse {
  using Proto = quexa::kms::VersionResponse;

  std::string Version;
  std::string Commit;
  std::string APIVersion;
  std::string Host;

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const VersionResponse&) const = default;
};

// Status of one node.
struct ServerStatusResponse {
  using Proto = quexa::kms::ServerStatusResponse;

  std::string Version;
  std::string APIVersion;
  std::string Host;
  std::chrono::nanoseconds UpTime{};
  std::string Role;
  uint64_t Commit = 0;
  std::map<int64_t, std::string> Nodes;  // node ID to address; IDs travel as uint32
  int64_t ID = 0;                        // travels as uint32
  int64_t LeaderID = 0;                  // negative when the node knows no leader
  std::chrono::nanoseconds LastHeartbeat{};
  std::chrono::nanoseconds HeartbeatInterval{};
  std::chrono::nanoseconds ElectionTimeout{};
  std::string OS;
  std::string CPUArch;  // wire field Arch
  uint32_t CPUs = 0;
  uint32_t UsableCPUs = 0;
  uint64_t HeapMemInUse = 0;
  uint64_t StackMemInUse = 0;

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const ServerStatusResponse&) const = default;
};

struct ClusterStatusResponse {
  using Proto = quexa::kms::ClusterStatusResponse;

  std::map<int64_t, ServerStatusResponse> NodesUp;
  std::map<int64_t, std::string> NodesDown;  // node ID to the error text

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const ClusterStatusResponse&) const = default;
};

// EnclaveStatusResponse and PolicyStatusResponse share their fields but not their numbering.
template <class P>
struct NamedStatusResponse {
  using Proto = P;

  std::string Name;
  Time CreatedAt{};
  mtls::Identity CreatedBy;

  Error MarshalPB(Proto& msg) const {
    msg.set_name(Name);
    TimeToPB(CreatedAt, msg.mutable_createdat());
    msg.set_createdby(IdentityText(CreatedBy));
    return {};
  }
  Error UnmarshalPB(const Proto& msg) {
    auto by = ParseIdentityText(msg.createdby());
    if (!by) return by.error();
    Name = msg.name();
    CreatedAt = TimeFromPB(msg.createdat());
    CreatedBy = *by;
    return {};
  }
  bool operator==(const NamedStatusResponse&) const = default;
};

using EnclaveStatusResponse = NamedStatusResponse<quexa::kms::EnclaveStatusResponse>;
using PolicyStatusResponse = NamedStatusResponse<quexa::kms::PolicyStatusResponse>;

struct KeyStatusResponse {
  using Proto = quexa::kms::KeyStatusResponse;

  std::string Name;
  int64_t Version = 0;
  crypto::SecretKeyType Type{};
  Time CreatedAt{};
  mtls::Identity CreatedBy;

  Error MarshalPB(Proto& msg) const;
  // Only "AES256" and "ChaCha20" are accepted as type (checked before the identity).
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const KeyStatusResponse&) const = default;
};

struct EncryptResponse {
  using Proto = quexa::kms::EncryptResponse;

  int64_t Version = 0;
  std::vector<uint8_t> Ciphertext;

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const EncryptResponse&) const = default;
};

struct DecryptResponse {
  using Proto = quexa::kms::DecryptResponse;

  SecureBytes Plaintext;

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  static void CleansePB(Proto& msg);
  bool operator==(const DecryptResponse&) const = default;
};

struct GenerateKeyResponse {
  using Proto = quexa::kms::GenerateKeyResponse;

  int64_t Version = 0;
  SecureBytes Plaintext;  // the data key
  std::vector<uint8_t> Ciphertext;

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  static void CleansePB(Proto& msg);
  bool operator==(const GenerateKeyResponse&) const = default;
};

struct PolicyResponse {
  using Proto = quexa::kms::PolicyResponse;

  std::string Name;
  PolicyMap Allow;
  PolicyMap Deny;
  Time CreatedAt{};
  mtls::Identity CreatedBy;

  Error MarshalPB(Proto& msg) const;
  // Converts CreatedBy, then Allow, then Deny; the first error is returned.
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const PolicyResponse&) const = default;
};

struct IdentityResponse {
  using Proto = quexa::kms::IdentityResponse;

  mtls::Identity Identity;
  messages::Privilege Privilege{};  // travels as its number
  std::string Policy;               // name of the assigned policy; "" for none
  Time CreatedAt{};
  mtls::Identity CreatedBy;
  bool IsServiceAccount = false;
  std::vector<mtls::Identity> ServiceAccounts;
  std::map<std::string, std::string> Tags;

  Error MarshalPB(Proto& msg) const;
  // Converts Identity, then CreatedBy, then each service account; the first error is returned.
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const IdentityResponse&) const = default;
};

// One page of a listing; an empty ContinueAt means the listing is complete.
template <class P, class Item>
struct ListResponse {
  using Proto = P;
  using Value = Item;

  std::vector<Item> Items;
  std::string ContinueAt;

  Error MarshalPB(Proto& msg) const;
  // The first item that fails to convert fails the page.
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const ListResponse&) const = default;
};

using ListEnclavesResponse = ListResponse<quexa::kms::ListEnclavesResponse, EnclaveStatusResponse>;
using ListKeysResponse = ListResponse<quexa::kms::ListKeysResponse, KeyStatusResponse>;
using ListPoliciesResponse = ListResponse<quexa::kms::ListPoliciesResponse, PolicyStatusResponse>;
using ListIdentitiesResponse = ListResponse<quexa::kms::ListIdentitiesResponse, IdentityResponse>;

// Status of a node's profiling run.
struct ProfileStatusResponse {
  using Proto = quexa::kms::ProfileStatusResponse;

  Time Started{};
  bool CPU = false;
  bool Heap = false;
  bool RuntimeThread = false;
  bool Thread = false;  // OS threads
  int64_t BlockRate = 0;
  int64_t MutexFraction = 0;

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const ProfileStatusResponse&) const = default;
};

extern template struct ListResponse<quexa::kms::ListEnclavesResponse, EnclaveStatusResponse>;
extern template struct ListResponse<quexa::kms::ListKeysResponse, KeyStatusResponse>;
extern template struct ListResponse<quexa::kms::ListPoliciesResponse, PolicyStatusResponse>;
extern template struct ListResponse<quexa::kms::ListIdentitiesResponse, IdentityResponse>;

}  // namespace kyrix::messages
