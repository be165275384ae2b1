/*
 * Converts each replicated command to and from its protobuf record, applies it to the database and
 * the node state, and runs the leader and follower apply sequences. EncodeCmd and DecodeCmd switch
 * on CmdType through the KYRIX_REPLICATED_CMDS rows to encodeAs and decodeAs, which call the
 * command's MarshalPB or UnmarshalPB and cleanse the intermediate record. ApplyAsLeader and
 * ApplyAsFollower share applyCommit, which runs Apply and db::UpdateCommit in one write
 * transaction and sets state.Commit only once that transaction commits. ApplyGroupAsLeader does
 * the same for many commands in one transaction, each inside a nested one. The cluster commands
 * change state's in-memory cluster definition during Apply, so applyCommit snapshots it and puts
 * it back when the transaction fails after Apply succeeded.
 */
#include "kms/cmd.h"

#include <openssl/crypto.h>

#include <limits>
#include <optional>
#include <vector>

#include "base/status.h"
#include "commands.pb.h"
#include "db/db.h"
#include "db/enclave.h"
#include "kms/state.h"
#include "messages/wire.h"

namespace kyrix::kms {

namespace {

namespace pb = ::quexorg::kms;

// The code is printed as a number, so RemoveSecret gives "kms: command '8' is unknown".
Error unknownCmd(CmdType t) {
  return Errorf("kms: command '{}' is unknown", static_cast<uint32_t>(t));
}

// The enclave, for the commands that work inside one.
Result<db::EnclaveHandle> openEnclave(const State& state, store::Tx& tx, std::string_view name) {
  // Opened inside the command's own transaction with the node's root key, so the enclave's reads
  // and writes commit or roll back with the command.
  return db::EnclaveHandle::Open(tx, name, state.RootKey);
}

// Records that carry key material are cleansed before they are freed.
void cleanse(pb::CreateEnclaveCmd& r) {
  // The has_ check keeps mutable_ from creating an empty submessage just to cleanse it.
  if (r.has_enclave()) db::CleansePB(*r.mutable_enclave());
}
void cleanse(pb::CreateSecretKeyCmd& r) {
  if (r.has_key()) db::CleansePB(*r.mutable_key());
}
void cleanse(pb::CreateSecretCmd& r) {
  if (r.has_secret()) db::CleansePB(*r.mutable_secret());
}
// Catch-all for records without key material; for the three types above, the non-template
// overloads are the better match and win.
template <class R>
void cleanse(R&) {}

template <class C>
Result<SecureBytes> encodeAs(const Cmd& cmd) {
  // The Type() code alone chose C, so the downcast checks that the object really is that class.
  const auto* c = dynamic_cast<const C*>(&cmd);
  // Another implementation reporting this type cannot be encoded as it.
  if (c == nullptr) return Fail(unknownCmd(cmd.Type()));
  typename C::Proto rec;
  Error err = c->MarshalPB(rec);
  if (err) {
    // The record may already hold part of the key material when MarshalPB fails, so it is wiped on
    // this path too.
    cleanse(rec);
    return Fail(err);
  }
  // Sized from ByteSizeLong, so the serialized bytes fill the buffer exactly, with no reallocation
  // that could leave copies behind.
  SecureBytes out(rec.ByteSizeLong());
  bool ok = rec.SerializeToArray(out.data(), static_cast<int>(out.size()));
  // Wiped before the result is checked, so the record's copy is gone whether or not serialization
  // worked.
  cleanse(rec);
  if (!ok) return Fail(Errorf("proto: failed to encode {}", rec.GetTypeName()));
  return out;
}

template <class C>
Result<std::unique_ptr<Cmd>> decodeAs(std::span<const uint8_t> data) {
  // On a parse error UnmarshalPB is skipped. On any error the partly filled command is freed with
  // the unique_ptr, and the record is cleansed on both paths.
  typename C::Proto rec;
  Error err = db::ParsePB(data, rec);
  auto cmd = std::make_unique<C>();
  if (!err) err = cmd->UnmarshalPB(rec);
  cleanse(rec);
  if (err) return Fail(err);
  return std::unique_ptr<Cmd>(std::move(cmd));
}

// What a cluster command may change in memory before its transaction commits.
struct ClusterSnapshot {
  // Value copies taken before the transaction, so they survive whatever Apply does to state.
  kms::Cluster Cluster;
  bool ReplicateCluster;
  bool Shutdown;
};

std::optional<ClusterSnapshot> snapshotCluster(const State& state, const Cmd& cmd) {
  // Only JoinCluster and LeaveCluster touch these fields; other commands get no snapshot, and
  // applyCommit never restores for them.
  if (cmd.Type() != CmdType::JoinCluster && cmd.Type() != CmdType::LeaveCluster) return {};
  return ClusterSnapshot{state.Cluster, state.ReplicateCluster.load(), state.Shutdown.load()};
}

void restoreCluster(State& state, const ClusterSnapshot& before) {
  // Nothing is rewritten when Apply left the definition and Shutdown as they were, as on a
  // follower, whose Apply returns at once.
  if (state.Cluster == before.Cluster && state.Shutdown == before.Shutdown) return;
  // When the leader removes itself, Apply keeps the in-memory definition but sets Shutdown and
  // writes the shorter definition to the file. Shutdown therefore differs here, and the file is
  // rewritten with the old definition.
  state.Cluster = before.Cluster;
  state.ReplicateCluster = before.ReplicateCluster;
  state.Shutdown = before.Shutdown;
  // Best effort: the command's error is what the caller must see.
  (void)WriteCluster(state.ClusterFile(), before.Cluster);
}

// The common part of both apply paths: one write transaction holding the command's effects and
// the commit record, and the in-memory commit updated only once that transaction is durable.
Error applyCommit(State& state, const Commit& commit, const Cmd& cmd, const Context* ctx,
                  bool applyFirst) {
  // Checked before marshalling, so a closed database writes nothing and leaves state.Commit alone.
  if (!state.DB) return Error::New("kms: database is not open");
  pb::Commit rec;
  if (Error err = commit.MarshalPB(rec)) return err;
  // rec holds a copy of the encoded command, which may carry key material; it is wiped after
  // Update on every path.
  auto cleanseRec = [&rec] {
    if (!rec.cmd().empty()) OPENSSL_cleanse(rec.mutable_cmd()->data(), rec.cmd().size());
  };
  // The cluster commands change the in-memory definition and the flags inside Apply; should the
  // transaction still fail to commit, they are put back so memory matches the database.
  const std::optional<ClusterSnapshot> before = snapshotCluster(state, cmd);
  // Set only once Apply has succeeded, so a restore happens only when Apply made its in-memory
  // changes and the commit record write or the commit itself failed afterwards.
  bool applied = false;
  Error err = state.DB->Update([&](store::Tx& tx) -> Error {
    // Checked inside the transaction, so a request cancelled before this point writes nothing. The
    // follower passes a null ctx and is never cancelled.
    if (ctx != nullptr && ctx->Done()) return ctx->Err();
    // Follower order: the command's effects, then the commit record.
    if (applyFirst) {
      if (Error e = cmd.Apply(state, tx)) return e;
      applied = true;
      return db::UpdateCommit(tx, rec, state.RootKey);
    }
    // Leader order: the commit record first, then the command.
    if (Error e = db::UpdateCommit(tx, rec, state.RootKey)) return e;
    if (Error e = cmd.Apply(state, tx)) return e;
    applied = true;
    return {};
  });
  // Restored before returning, so the caller sees the original error with memory matching the
  // rolled-back database.
  if (err && applied && before) restoreCluster(state, *before);
  cleanseRec();
  if (err) return err;
  // Updated only after a durable commit, so the in-memory commit never gets ahead of the database.
  state.Commit = commit;
  return {};
}

}  // namespace

// ---- record conversions ----

Error JoinClusterCmd::MarshalPB(Proto& out) const { return Node.MarshalPB(*out.mutable_node()); }
Error JoinClusterCmd::UnmarshalPB(const Proto& in) { return Node.UnmarshalPB(in.node()); }

Error LeaveClusterCmd::MarshalPB(Proto& out) const { return Node.MarshalPB(*out.mutable_node()); }
Error LeaveClusterCmd::UnmarshalPB(const Proto& in) { return Node.UnmarshalPB(in.node()); }

Error CreateEnclaveCmd::MarshalPB(Proto& out) const {
  out.set_name(Name);
  return Enclave.MarshalPB(*out.mutable_enclave());
}
Error CreateEnclaveCmd::UnmarshalPB(const Proto& in) {
  Name = in.name();
  return Enclave.UnmarshalPB(in.enclave());
}

Error DeleteEnclaveCmd::MarshalPB(Proto& out) const {
  out.set_name(Name);
  return {};
}
Error DeleteEnclaveCmd::UnmarshalPB(const Proto& in) {
  Name = in.name();
  return {};
}

Error CreateSecretKeyCmd::MarshalPB(Proto& out) const {
  out.set_enclave(Enclave);
  out.set_name(Name);
  out.set_mustnotexist(MustNotExist);
  return db::MarshalPB(Key, *out.mutable_key());
}
// Key is converted first; when that fails the other fields keep their previous values.
Error CreateSecretKeyCmd::UnmarshalPB(const Proto& in) {
  if (Error err = db::UnmarshalPB(in.key(), Key)) return err;
  Enclave = in.enclave();
  Name = in.name();
  MustNotExist = in.mustnotexist();
  return {};
}

Error DeleteSecretKeyCmd::MarshalPB(Proto& out) const {
  out.set_enclave(Enclave);
  out.set_name(Name);
  out.set_version(Version);
  out.set_allversions(AllVersion);
  return {};
}
Error DeleteSecretKeyCmd::UnmarshalPB(const Proto& in) {
  Enclave = in.enclave();
  Name = in.name();
  Version = in.version();
  AllVersion = in.allversions();
  return {};
}

Error CreateSecretCmd::MarshalPB(Proto& out) const {
  out.set_enclave(Enclave);
  out.set_name(Name);
  return db::MarshalPB(Secret, *out.mutable_secret());
}
Error CreateSecretCmd::UnmarshalPB(const Proto& in) {
  if (Error err = db::UnmarshalPB(in.secret(), Secret)) return err;
  Enclave = in.enclave();
  Name = in.name();
  return {};
}

Error DeleteSecretCmd::MarshalPB(Proto& out) const {
  out.set_enclave(Enclave);
  out.set_name(Name);
  return {};
}
Error DeleteSecretCmd::UnmarshalPB(const Proto& in) {
  Enclave = in.enclave();
  Name = in.name();
  return {};
}

Error CreateIdentityCmd::MarshalPB(Proto& out) const {
  out.set_enclave(Enclave);
  out.set_identity(messages::IdentityText(Identity));
  // The privileges travel as their numeric enum values and are read back by casting the stored
  // number.
  out.set_privilege(static_cast<uint32_t>(Privilege));
  out.set_isserviceaccount(IsServiceAccount);
  messages::TimeToPB(CreatedAt, out.mutable_createdat());
  out.set_createdby(messages::IdentityText(CreatedBy));
  out.set_parentprivilege(static_cast<uint32_t>(ParentPrivilege));
  out.mutable_tags()->insert(Tags.begin(), Tags.end());
  return {};
}
Error CreateIdentityCmd::UnmarshalPB(const Proto& in) {
  // Both identities are parsed before any field is assigned, so a parse failure leaves the command
  // unchanged.
  auto identity = messages::ParseIdentityText(in.identity());
  if (!identity) return identity.error();
  auto createdBy = messages::ParseIdentityText(in.createdby());
  if (!createdBy) return createdBy.error();
  Enclave = in.enclave();
  Identity = *identity;
  Privilege = static_cast<messages::Privilege>(in.privilege());
  IsServiceAccount = in.isserviceaccount();
  CreatedAt = messages::TimeFromPB(in.createdat());
  CreatedBy = *createdBy;
  ParentPrivilege = static_cast<messages::Privilege>(in.parentprivilege());
  // Copied into an ordered map, so the tags iterate by key whatever order the record held them in.
  Tags = std::map<std::string, std::string>(in.tags().begin(), in.tags().end());
  return {};
}

Error DeleteIdentityCmd::MarshalPB(Proto& out) const {
  out.set_enclave(Enclave);
  out.set_identity(messages::IdentityText(Identity));
  return {};
}
Error DeleteIdentityCmd::UnmarshalPB(const Proto& in) {
  auto identity = messages::ParseIdentityText(in.identity());
  if (!identity) return identity.error();
  Enclave = in.enclave();
  Identity = *identity;
  return {};
}

Error CreatePolicyCmd::MarshalPB(Proto& out) const {
  out.set_enclave(Enclave);
  out.set_name(Name);
  return Policy.MarshalPB(*out.mutable_policy());
}
Error CreatePolicyCmd::UnmarshalPB(const Proto& in) {
  if (Error err = Policy.UnmarshalPB(in.policy())) return err;
  Enclave = in.enclave();
  Name = in.name();
  return {};
}

Error DeletePolicyCmd::MarshalPB(Proto& out) const {
  out.set_enclave(Enclave);
  out.set_name(Name);
  return {};
}
Error DeletePolicyCmd::UnmarshalPB(const Proto& in) {
  Enclave = in.enclave();
  Name = in.name();
  return {};
}

Error AssignPolicyCmd::MarshalPB(Proto& out) const {
  out.set_enclave(Enclave);
  out.set_policy(Policy);
  out.set_identity(messages::IdentityText(Identity));
  return {};
}
Error AssignPolicyCmd::UnmarshalPB(const Proto& in) {
  auto identity = messages::ParseIdentityText(in.identity());
  if (!identity) return identity.error();
  Enclave = in.enclave();
  Policy = in.policy();
  Identity = *identity;
  return {};
}

// ---- apply ----

Error JoinClusterCmd::Apply(State& state, store::Tx&) const {
  // Followers learn the new definition from the replication that follows.
  if (state.LeaderID != state.ID) return {};
  // Changes are made on a clone, so a conflict or a failed file write leaves state.Cluster
  // untouched.
  kms::Cluster next = state.Cluster.Clone();
  // Add's second member is false when an equal address is already listed.
  if (!next.Add(Node).second)
    return Error::Status(status::Conflict, "node already part of the cluster");
  // The file is written before memory changes, so restoreCluster rewrites it when the transaction
  // later fails.
  if (Error err = WriteCluster(state.ClusterFile(), next)) return err;
  state.Cluster = std::move(next);
  state.ReplicateCluster = true;
  state.RaiseSignal(kSignalNodeJoined);
  return {};
}

Error LeaveClusterCmd::Apply(State& state, store::Tx&) const {
  if (state.LeaderID != state.ID) return {};
  kms::Cluster next = state.Cluster.Clone();
  // Find yields the node's id, or nothing when no listed address equals Node.
  auto id = next.Find(Node);
  if (!id) return Error::Status(status::Conflict, "node not part of the cluster");
  next.Erase(*id);
  if (Error err = WriteCluster(state.ClusterFile(), next)) return err;
  if (*id == state.ID) {
    // The in-memory definition stays, so the final replication still reaches every former
    // member; the server stops once it has gone out.
    state.Shutdown = true;
    return {};
  }
  state.Cluster = std::move(next);
  state.ReplicateCluster = true;
  state.RaiseSignal(kSignalNodeLeft);
  return {};
}

Error CreateEnclaveCmd::Apply(State& state, store::Tx& tx) const {
  // ToPB may fail before anything is written; the record holding the enclave key is cleansed
  // whether or not CreateEnclave succeeds.
  auto rec = db::ToPB(Enclave);
  if (!rec) return rec.error();
  Error err = db::CreateEnclave(tx, Name, *rec, state.RootKey);
  db::CleansePB(*rec);
  return err;
}

Error DeleteEnclaveCmd::Apply(State&, store::Tx& tx) const { return db::DeleteEnclave(tx, Name); }

Error CreateSecretKeyCmd::Apply(State& state, store::Tx& tx) const {
  auto enclave = openEnclave(state, tx, Enclave);
  if (!enclave) return enclave.error();
  return enclave->CreateSecretKey({.Name = Name, .Key = Key, .MustNotExist = MustNotExist});
}

Error DeleteSecretKeyCmd::Apply(State& state, store::Tx& tx) const {
  // With AllVersion the ring is deleted directly, without opening the enclave, and Version is
  // ignored.
  if (AllVersion) return db::DeleteSecretKeyRing(tx, Enclave, Name);
  auto enclave = openEnclave(state, tx, Enclave);
  if (!enclave) return enclave.error();
  return enclave->RemoveSecretKey(Name, Version);
}

Error CreateSecretCmd::Apply(State& state, store::Tx& tx) const {
  auto enclave = openEnclave(state, tx, Enclave);
  if (!enclave) return enclave.error();
  // Wraps the single version into a fresh secret, so the stored secret holds exactly that one
  // version.
  crypto::Secret secret;
  secret.Add(Secret);
  pb::Secret rec;
  Error err = db::MarshalPB(secret, rec);
  // The store is skipped when marshalling fails, and the marshalled record is wiped on both paths.
  if (!err) err = enclave->CreateSecret(Name, rec);
  db::CleansePB(rec);
  return err;
}

Error DeleteSecretCmd::Apply(State&, store::Tx& tx) const {
  return db::DeleteSecret(tx, Enclave, Name);
}

Error CreateIdentityCmd::Apply(State& state, store::Tx& tx) const {
  auto enclave = openEnclave(state, tx, Enclave);
  if (!enclave) return enclave.error();
  return enclave->CreateIdentity({.Identity = Identity,
                                  .Privilege = Privilege,
                                  .CreatedAt = CreatedAt,
                                  .CreatedBy = CreatedBy,
                                  .ParentPrivilege = ParentPrivilege,
                                  .IsServiceAccount = IsServiceAccount,
                                  .Tags = Tags});
}

Error DeleteIdentityCmd::Apply(State& state, store::Tx& tx) const {
  auto enclave = openEnclave(state, tx, Enclave);
  if (!enclave) return enclave.error();
  return enclave->DeleteIdentity(Identity);
}

Error CreatePolicyCmd::Apply(State& state, store::Tx& tx) const {
  auto enclave = openEnclave(state, tx, Enclave);
  if (!enclave) return enclave.error();
  // UpdatePolicy both creates and replaces, so this command is also how an existing policy is
  // changed.
  return enclave->UpdatePolicy(Name, Policy);
}

Error DeletePolicyCmd::Apply(State&, store::Tx& tx) const {
  return db::DeletePolicy(tx, Enclave, Name);
}

Error AssignPolicyCmd::Apply(State& state, store::Tx& tx) const {
  auto enclave = openEnclave(state, tx, Enclave);
  if (!enclave) return enclave.error();
  return enclave->AssignPolicy(Policy, Identity);
}

// ---- encoding ----

Result<SecureBytes> EncodeCmd(const Cmd& cmd) {
  switch (cmd.Type()) {
#define KYRIX_KMS_ENCODE(Type, Class) \
  case CmdType::Type:                 \
    return encodeAs<Class>(cmd);
    // Expands to one case per row, each returning encodeAs of that row's class.
    KYRIX_REPLICATED_CMDS(KYRIX_KMS_ENCODE)
#undef KYRIX_KMS_ENCODE
    case CmdType::RemoveSecret:
      // RemoveSecret has a code but no class, so it falls through to the unknown-command error.
      break;
  }
  return Fail(unknownCmd(cmd.Type()));
}

Result<std::unique_ptr<Cmd>> DecodeCmd(CmdType type, std::span<const uint8_t> data) {
  switch (type) {
#define KYRIX_KMS_DECODE(Type, Class) \
  case CmdType::Type:                 \
    return decodeAs<Class>(data);
    KYRIX_REPLICATED_CMDS(KYRIX_KMS_DECODE)
#undef KYRIX_KMS_DECODE
    case CmdType::RemoveSecret:
      break;
  }
  // Reached for RemoveSecret and for codes outside the enum, such as 0 or 15.
  return Fail(unknownCmd(type));
}

// ---- apply sequences ----

Error ApplyAsLeader(State& state, const Context& ctx, const Cmd& cmd) {
  // An encoding error returns before any transaction is opened.
  auto encoded = EncodeCmd(cmd);
  if (!encoded) return encoded.error();
  return ApplyAsLeader(state, ctx, cmd, *encoded);
}

Error ApplyAsLeader(State& state, const Context& ctx, const Cmd& cmd, const SecureBytes& encoded) {
  // Refused instead of wrapping: a next number of 0 would collide with "no commit yet".
  if (state.Commit.Num == std::numeric_limits<uint64_t>::max()) {
    return Error::New("kms: commit number exhausted");
  }
  // With state.Commit.Num at 41, this command's record is numbered 42.
  Commit next{.Num = state.Commit.Num + 1, .Type = cmd.Type(), .Cmd = encoded};
  return applyCommit(state, next, cmd, &ctx, /*applyFirst=*/false);
}

void ApplyGroupAsLeader(State& state, std::span<GroupItem> items) {
  if (!state.DB) {
    // Every item gets the error, and none is applied.
    for (GroupItem& it : items) it.Result = Error::New("kms: database is not open");
    return;
  }
  // Holds pointers into items, so the span must outlive this call; it is used to report a failed
  // outer commit.
  std::vector<GroupItem*> applied;
  applied.reserve(items.size());
  Commit last;
  Error err = state.DB->Update([&](store::Tx& tx) -> Error {
    // A local counter, so a refused item takes no number. From 10, items A (ok), B (refused) and C
    // (ok) get 11 and 12, and state.Commit ends as C's commit 12.
    uint64_t num = state.Commit.Num;
    for (GroupItem& it : items) {
      // Cleared first, so an item applied with success reports an empty Result.
      it.Result = {};
      const CmdType type = it.Cmd->Type();
      // Refused without a number or any write.
      if (type == CmdType::JoinCluster || type == CmdType::LeaveCluster) {
        it.Result = Error::New("kms: cluster commands are applied one at a time");
        continue;
      }
      if (it.Ctx != nullptr && it.Ctx->Done()) {
        it.Result = it.Ctx->Err();
        continue;
      }
      if (num == std::numeric_limits<uint64_t>::max()) {
        it.Result = Error::New("kms: commit number exhausted");
        continue;
      }
      // Uses the caller's encoding of the command; the command is not encoded again here.
      Commit next{.Num = num + 1, .Type = type, .Cmd = *it.Encoded};
      pb::Commit rec;
      Error e = next.MarshalPB(rec);
      if (!e) {
        // The nested transaction rolls back only this item's commit record and effects when Apply
        // fails, leaving earlier items in place.
        e = tx.Nested([&](store::Tx& child) -> Error {
          if (Error ue = db::UpdateCommit(child, rec, state.RootKey)) return ue;
          return it.Cmd->Apply(state, child);
        });
      }
      // Wiped whether the item succeeded or not, like cleanseRec in applyCommit.
      if (!rec.cmd().empty()) OPENSSL_cleanse(rec.mutable_cmd()->data(), rec.cmd().size());
      if (e) {
        it.Result = std::move(e);
        continue;
      }
      num = next.Num;
      last = std::move(next);
      applied.push_back(&it);
    }
    // Returns success even when some items were refused, so the applied ones still commit.
    return {};
  });
  if (err) {
    // Only applied items are overwritten; refused items keep their own reasons.
    for (GroupItem* it : applied) it->Result = err;
    return;
  }
  // With no item applied, state.Commit keeps its previous value.
  if (!applied.empty()) state.Commit = std::move(last);
}

Error ApplyAsFollower(State& state, const Commit& commit, const Cmd& cmd) {
  // No ctx: a replicated commit is never cancelled on the follower's side.
  return applyCommit(state, commit, cmd, nullptr, /*applyFirst=*/true);
}

}  // namespace kyrix::kms
