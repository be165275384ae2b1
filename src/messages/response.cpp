/*
 * Converts each response type to and from its protobuf message in the same pattern as the
 * requests: node IDs cut to 32 bits and versions clamped on the way out, nested responses
 * converted through their own MarshalPB and UnmarshalPB, and plaintexts overwritten in the wire
 * message by CleansePB. The overloaded items functions let the single ListResponse template reach
 * the repeated field of each of the four listing messages; the explicit instantiations at the end
 * create the only four ListResponse types whose members are defined.
 */
#include "messages/response.h"

#include <openssl/crypto.h>

namespace kyrix::messages {

namespace {

// Same helpers as in the request conversions, kept local to this file.
void setBytes(std::string* dst, std::span<const uint8_t> src) {
  dst->assign(reinterpret_cast<const char*>(src.data()), src.size());
}

template <class Bytes>
void getBytes(Bytes& dst, const std::string& src) {
  dst.assign(src.begin(), src.end());
}

void cleanse(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
}

// The repeated item field of each listing message.
auto& items(quexa::kms::ListEnclavesResponse& m) { return *m.mutable_enclaves(); }
auto& items(quexa::kms::ListKeysResponse& m) { return *m.mutable_keys(); }
auto& items(quexa::kms::ListPoliciesResponse& m) { return *m.mutable_policies(); }
auto& items(quexa::kms::ListIdentitiesResponse& m) { return *m.mutable_identities(); }
const auto& items(const quexa::kms::ListEnclavesResponse& m) { return m.enclaves(); }
const auto& items(const quexa::kms::ListKeysResponse& m) { return m.keys(); }
const auto& items(const quexa::kms::ListPoliciesResponse& m) { return m.policies(); }
const auto& items(const quexa::kms::ListIdentitiesResponse& m) { return m.identities(); }

}  // namespace

// All four fields are plain copies; nothing here can fail.
Error VersionResponse::MarshalPB(Proto& msg) const {
  msg.set_version(Version);
  msg.set_commit(Commit);
  msg.set_apiversion(APIVersion);
  msg.set_host(Host);
  return {};
}

Error VersionResponse::UnmarshalPB(const Proto& msg) {
  Version = msg.version();
  Commit = msg.commit();
  APIVersion = msg.apiversion();
  Host = msg.host();
  return {};
}

Error ServerStatusResponse::MarshalPB(Proto& msg) const {
  msg.set_version(Version);
  msg.set_apiversion(APIVersion);
  msg.set_host(Host);
  DurationToPB(UpTime, msg.mutable_uptime());
  msg.set_role(Role);
  msg.set_commit(Commit);
  auto& nodes = *msg.mutable_nodes();
  // Node IDs, like ID below, are cut to their low 32 bits by the cast.
  for (const auto& [id, addr] : Nodes) nodes[static_cast<uint32_t>(id)] = addr;
  msg.set_id(static_cast<uint32_t>(ID));
  msg.set_leaderid(LeaderID);
  DurationToPB(LastHeartbeat, msg.mutable_lastheartbeat());
  DurationToPB(HeartbeatInterval, msg.mutable_heartbeatinterval());
  DurationToPB(ElectionTimeout, msg.mutable_electiontimeout());
  msg.set_os(OS);
  msg.set_arch(CPUArch);
  msg.set_cpus(CPUs);
  msg.set_usablecpus(UsableCPUs);
  msg.set_heapmeminuse(HeapMemInUse);
  msg.set_stackmeminuse(StackMemInUse);
  return {};
}

Error ServerStatusResponse::UnmarshalPB(const Proto& msg) {
  Version = msg.version();
  APIVersion = msg.apiversion();
  Host = msg.host();
  UpTime = DurationFromPB(msg.uptime());
  Role = msg.role();
  Commit = msg.commit();
  // Cleared first so an object read into twice holds only the second message's nodes.
  Nodes.clear();
  for (const auto& [id, addr] : msg.nodes()) Nodes.emplace(id, addr);
  ID = msg.id();
  LeaderID = msg.leaderid();
  LastHeartbeat = DurationFromPB(msg.lastheartbeat());
  HeartbeatInterval = DurationFromPB(msg.heartbeatinterval());
  ElectionTimeout = DurationFromPB(msg.electiontimeout());
  OS = msg.os();
  CPUArch = msg.arch();
  CPUs = msg.cpus();
  UsableCPUs = msg.usablecpus();
  HeapMemInUse = msg.heapmeminuse();
  StackMemInUse = msg.stackmeminuse();
  return {};
}

Error ClusterStatusResponse::MarshalPB(Proto& msg) const {
  // up[id] creates the nested message, which the node's own MarshalPB then fills; the first
  // failing node's error is returned at once.
  auto& up = *msg.mutable_nodesup();
  for (const auto& [id, status] : NodesUp) {
    if (Error err = status.MarshalPB(up[static_cast<uint32_t>(id)])) return err;
  }
  auto& down = *msg.mutable_nodesdown();
  // Down nodes carry only a text per ID, with the ID cut to its low 32 bits.
  for (const auto& [id, text] : NodesDown) down[static_cast<uint32_t>(id)] = text;
  return {};
}

Error ClusterStatusResponse::UnmarshalPB(const Proto& msg) {
  NodesUp.clear();
  for (const auto& [id, pb] : msg.nodesup()) {
    // NodesUp[id] default-constructs each entry before filling it; an error from one node returns
    // at once.
    if (Error err = NodesUp[id].UnmarshalPB(pb)) return err;
  }
  NodesDown.clear();
  for (const auto& [id, text] : msg.nodesdown()) NodesDown.emplace(id, text);
  return {};
}

Error KeyStatusResponse::MarshalPB(Proto& msg) const {
  msg.set_name(Name);
  msg.set_version(ClampUint32(Version));
  msg.set_type(KeyTypeText(Type));
  TimeToPB(CreatedAt, msg.mutable_createdat());
  msg.set_createdby(IdentityText(CreatedBy));
  return {};
}

Error KeyStatusResponse::UnmarshalPB(const Proto& msg) {
  // The type uses ParseKeyTypeTextStrict, not the ParseKeyTypeText of the requests, and both
  // parses run before any member is set.
  auto type = ParseKeyTypeTextStrict(msg.type());
  if (!type) return type.error();
  auto by = ParseIdentityText(msg.createdby());
  if (!by) return by.error();
  Name = msg.name();
  Version = msg.version();
  Type = *type;
  CreatedAt = TimeFromPB(msg.createdat());
  CreatedBy = *by;
  return {};
}

Error EncryptResponse::MarshalPB(Proto& msg) const {
  msg.set_version(ClampUint32(Version));
  setBytes(msg.mutable_ciphertext(), Ciphertext);
  return {};
}

Error EncryptResponse::UnmarshalPB(const Proto& msg) {
  Version = msg.version();
  getBytes(Ciphertext, msg.ciphertext());
  return {};
}

Error DecryptResponse::MarshalPB(Proto& msg) const {
  setBytes(msg.mutable_plaintext(), Plaintext);
  return {};
}

Error DecryptResponse::UnmarshalPB(const Proto& msg) {
  getBytes(Plaintext, msg.plaintext());
  return {};
}

// Overwrites the plaintext bytes in place in the wire message; the string keeps its length.
void DecryptResponse::CleansePB(Proto& msg) { cleanse(msg.mutable_plaintext()); }

Error GenerateKeyResponse::MarshalPB(Proto& msg) const {
  msg.set_version(ClampUint32(Version));
  setBytes(msg.mutable_plaintext(), Plaintext);
  setBytes(msg.mutable_ciphertext(), Ciphertext);
  return {};
}

Error GenerateKeyResponse::UnmarshalPB(const Proto& msg) {
  Version = msg.version();
  getBytes(Plaintext, msg.plaintext());
  getBytes(Ciphertext, msg.ciphertext());
  return {};
}

// Only the plaintext data key is overwritten; the ciphertext stays in the message.
void GenerateKeyResponse::CleansePB(Proto& msg) { cleanse(msg.mutable_plaintext()); }

Error PolicyResponse::MarshalPB(Proto& msg) const {
  msg.set_name(Name);
  PolicyMapToPB(Allow, msg.mutable_allow());
  PolicyMapToPB(Deny, msg.mutable_deny());
  TimeToPB(CreatedAt, msg.mutable_createdat());
  msg.set_createdby(IdentityText(CreatedBy));
  return {};
}

// The creator identity and both policy maps are parsed before any member is set, so any failure
// leaves the object as it was.
Error PolicyResponse::UnmarshalPB(const Proto& msg) {
  auto by = ParseIdentityText(msg.createdby());
  if (!by) return by.error();
  auto allow = PolicyMapFromPB(msg.allow());
  if (!allow) return allow.error();
  auto deny = PolicyMapFromPB(msg.deny());
  if (!deny) return deny.error();
  Name = msg.name();
  Allow = std::move(*allow);
  Deny = std::move(*deny);
  CreatedAt = TimeFromPB(msg.createdat());
  CreatedBy = *by;
  return {};
}

Error IdentityResponse::MarshalPB(Proto& msg) const {
  msg.set_identity(IdentityText(Identity));
  // The privilege travels as its number here, not as the text CreateIdentityRequest uses.
  msg.set_privilege(static_cast<uint32_t>(Privilege));
  msg.set_policy(Policy);
  TimeToPB(CreatedAt, msg.mutable_createdat());
  msg.set_createdby(IdentityText(CreatedBy));
  msg.set_isserviceaccount(IsServiceAccount);
  auto& accounts = *msg.mutable_serviceaccounts();
  accounts.Reserve(static_cast<int>(ServiceAccounts.size()));
  for (const auto& id : ServiceAccounts) accounts.Add(IdentityText(id));
  msg.mutable_tags()->insert(Tags.begin(), Tags.end());
  return {};
}

Error IdentityResponse::UnmarshalPB(const Proto& msg) {
  auto id = ParseIdentityText(msg.identity());
  if (!id) return id.error();
  auto by = ParseIdentityText(msg.createdby());
  if (!by) return by.error();
  // Service accounts are parsed into a local vector, so one bad entry returns before any member
  // changes.
  std::vector<mtls::Identity> accounts;
  accounts.reserve(static_cast<size_t>(msg.serviceaccounts_size()));
  for (const auto& text : msg.serviceaccounts()) {
    auto account = ParseIdentityText(text);
    if (!account) return account.error();
    accounts.push_back(*account);
  }
  Identity = *id;
  // Any number is taken unchecked: 7 becomes a Privilege that ToString shows as "!INVALID:7".
  Privilege = static_cast<messages::Privilege>(msg.privilege());
  Policy = msg.policy();
  CreatedAt = TimeFromPB(msg.createdat());
  CreatedBy = *by;
  IsServiceAccount = msg.isserviceaccount();
  ServiceAccounts = std::move(accounts);
  Tags = std::map<std::string, std::string>(msg.tags().begin(), msg.tags().end());
  return {};
}

template <class P, class Item>
Error ListResponse<P, Item>::MarshalPB(Proto& msg) const {
  // items picks the repeated field for this message type by overload; Add appends an empty item
  // that the element's MarshalPB then fills.
  auto& out = items(msg);
  out.Reserve(static_cast<int>(Items.size()));
  for (const auto& item : Items) {
    if (Error err = item.MarshalPB(*out.Add())) return err;
  }
  msg.set_continueat(ContinueAt);
  return {};
}

template <class P, class Item>
Error ListResponse<P, Item>::UnmarshalPB(const Proto& msg) {
  const auto& in = items(msg);
  // Each item is read into a new vector, and Items changes only after all succeed; on failure
  // Items keeps its old contents.
  std::vector<Item> converted(static_cast<size_t>(in.size()));
  for (int i = 0; i < in.size(); ++i) {
    if (Error err = converted[static_cast<size_t>(i)].UnmarshalPB(in.Get(i))) return err;
  }
  Items = std::move(converted);
  ContinueAt = msg.continueat();
  return {};
}

// The member definitions live only in this file, so these four instantiations are the ListResponse
// types other files can link against; a new listing type needs its own line here and its own items
// overloads.
template struct ListResponse<quexa::kms::ListEnclavesResponse, EnclaveStatusResponse>;
template struct ListResponse<quexa::kms::ListKeysResponse, KeyStatusResponse>;
template struct ListResponse<quexa::kms::ListPoliciesResponse, PolicyStatusResponse>;
template struct ListResponse<quexa::kms::ListIdentitiesResponse, IdentityResponse>;

Error ProfileStatusResponse::MarshalPB(Proto& msg) const {
  TimeToPB(Started, msg.mutable_started());
  msg.set_cpu(CPU);
  msg.set_heap(Heap);
  msg.set_runtimethread(RuntimeThread);
  msg.set_thread(Thread);
  // BlockRate and MutexFraction are clamped like versions; the other fields are set as they are.
  msg.set_blockrate(ClampUint32(BlockRate));
  msg.set_mutexfraction(ClampUint32(MutexFraction));
  return {};
}

Error ProfileStatusResponse::UnmarshalPB(const Proto& msg) {
  Started = TimeFromPB(msg.started());
  CPU = msg.cpu();
  Heap = msg.heap();
  RuntimeThread = msg.runtimethread();
  Thread = msg.thread();
  BlockRate = msg.blockrate();
  MutexFraction = msg.mutexfraction();
  return {};
}

}  // namespace kyrix::messages
