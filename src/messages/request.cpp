/*
 * Converts each request type to and from its protobuf message field by field. Unmarshal methods
 * that validate parse into locals before assigning any member, so a parse failure returns before
 * *this changes. Secret fields move directly between the message's string and the SecureBytes
 * member through setBytes and getBytes, and the CleansePB methods overwrite those strings in the
 * wire message in place.
 */
#include "messages/request.h"

#include <openssl/crypto.h>

namespace kyrix::messages {

namespace {

// Secret bytes are copied straight out of and into the wire message, never through a temporary.
void setBytes(std::string* dst, std::span<const uint8_t> src) {
  // Copies the bytes once, straight into the message's own string.
  dst->assign(reinterpret_cast<const char*>(src.data()), src.size());
}

// Bytes is any container with assign(first, last), such as SecureBytes or std::vector<uint8_t>;
// assign replaces the old contents.
template <class Bytes>
void getBytes(Bytes& dst, const std::string& src) {
  dst.assign(src.begin(), src.end());
}

// OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop; the string keeps its
// length.
void cleanse(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
}

// Writes out only on success; an empty text fails before ParseIdentityText is asked, so here "" is
// an error rather than the zero identity.
Error identityRequired(const std::string& text, mtls::Identity& out) {
  if (text.empty()) return Error::New("kms: identity is empty");
  auto id = ParseIdentityText(text);
  if (!id) return id.error();
  out = *id;
  return {};
}

constexpr std::string_view kAllVersionsConflict =
    "kms: invalid DeleteKeyRequest: all versions and non-zero version are incompatible";

}  // namespace

Error ClusterStatusRequest::MarshalPB(Proto&) const { return {}; }
Error ClusterStatusRequest::UnmarshalPB(const Proto&) { return {}; }

Error ListRequest::MarshalPB(Proto& msg) const {
  msg.set_prefix(Prefix);
  msg.set_continueat(ContinueAt);
  // Enclave is not written into the message.
  msg.set_limit(ClampUint32(Limit));
  return {};
}

Error ListRequest::UnmarshalPB(const Proto& msg) {
  Prefix = msg.prefix();
  ContinueAt = msg.continueat();
  Limit = msg.limit();
  return {};
}

Error AddClusterNodeRequest::MarshalPB(Proto& msg) const {
  msg.set_host(Host);
  return {};
}

Error AddClusterNodeRequest::UnmarshalPB(const Proto& msg) {
  Host = msg.host();
  return {};
}

Error RemoveClusterNodeRequest::MarshalPB(Proto& msg) const {
  msg.set_host(Host);
  return {};
}

Error RemoveClusterNodeRequest::UnmarshalPB(const Proto& msg) {
  Host = msg.host();
  return {};
}

Error EditClusterRequest::MarshalPB(Proto& msg) const {
  msg.set_host(Host);
  msg.mutable_removeids()->Reserve(static_cast<int>(Remove.size()));
  // Each ID keeps only its low 32 bits: 4294967297 (2^32 + 1) is sent as 1.
  for (int64_t id : Remove) msg.add_removeids(static_cast<uint32_t>(id));
  return {};
}

Error EditClusterRequest::UnmarshalPB(const Proto& msg) {
  Host = msg.host();
  // The IDs come back as unsigned 32-bit values, so none read here is negative.
  Remove.assign(msg.removeids().begin(), msg.removeids().end());
  return {};
}

Error CreateKeyRequest::MarshalPB(Proto& msg) const {
  msg.set_name(Name);
  msg.set_type(KeyTypeText(Type));
  msg.set_addversion(AddVersion);
  return {};
}

Error CreateKeyRequest::UnmarshalPB(const Proto& msg) {
  // The type is parsed first, so an unknown type text leaves every member unchanged.
  auto type = ParseKeyTypeText(msg.type());
  if (!type) return type.error();
  Name = msg.name();
  Type = *type;
  AddVersion = msg.addversion();
  return {};
}

Error ImportKeyRequest::MarshalPB(Proto& msg) const {
  msg.set_name(Name);
  msg.set_type(KeyTypeText(Type));
  setBytes(msg.mutable_key(), Key);
  return {};
}

Error ImportKeyRequest::UnmarshalPB(const Proto& msg) {
  auto type = ParseKeyTypeText(msg.type());
  if (!type) return type.error();
  Name = msg.name();
  Type = *type;
  getBytes(Key, msg.key());
  return {};
}

void ImportKeyRequest::CleansePB(Proto& msg) { cleanse(msg.mutable_key()); }

Error DeleteKeyRequest::MarshalPB(Proto& msg) const {
  // Checked in both directions: AllVersions with Version 3 fails, with Version 0 passes.
  if (AllVersions && Version > 0) return Error::New(std::string(kAllVersionsConflict));
  msg.set_name(Name);
  msg.set_version(ClampUint32(Version));
  msg.set_allversions(AllVersions);
  return {};
}

Error DeleteKeyRequest::UnmarshalPB(const Proto& msg) {
  if (msg.allversions() && msg.version() > 0) return Error::New(std::string(kAllVersionsConflict));
  Name = msg.name();
  Version = msg.version();
  AllVersions = msg.allversions();
  return {};
}

Error KeyStatusRequest::MarshalPB(Proto& msg) const {
  msg.set_name(Name);
  msg.set_version(ClampUint32(Version));
  return {};
}

Error KeyStatusRequest::UnmarshalPB(const Proto& msg) {
  Name = msg.name();
  Version = msg.version();
  return {};
}

Error EncryptRequest::MarshalPB(Proto& msg) const {
  msg.set_name(Name);
  msg.set_version(ClampUint32(Version));
  setBytes(msg.mutable_plaintext(), Plaintext);
  setBytes(msg.mutable_associateddata(), AssociatedData);
  return {};
}

Error EncryptRequest::UnmarshalPB(const Proto& msg) {
  Name = msg.name();
  Version = msg.version();
  getBytes(Plaintext, msg.plaintext());
  getBytes(AssociatedData, msg.associateddata());
  return {};
}

void EncryptRequest::CleansePB(Proto& msg) { cleanse(msg.mutable_plaintext()); }

Error GenerateKeyRequest::MarshalPB(Proto& msg) const {
  msg.set_name(Name);
  msg.set_version(ClampUint32(Version));
  setBytes(msg.mutable_associateddata(), AssociatedData);
  msg.set_length(ClampUint32(Length));
  return {};
}

Error GenerateKeyRequest::UnmarshalPB(const Proto& msg) {
  Name = msg.name();
  Version = msg.version();
  getBytes(AssociatedData, msg.associateddata());
  Length = msg.length();
  return {};
}

Error DecryptRequest::MarshalPB(Proto& msg) const {
  msg.set_name(Name);
  // Negative versions keep their low 32 bits (no version has such a number); versions beyond
  // the wire range still must not alias a real version.
  msg.set_version(Version < 0 ? static_cast<uint32_t>(Version) : ClampUint32(Version));
  setBytes(msg.mutable_ciphertext(), Ciphertext);
  setBytes(msg.mutable_associateddata(), AssociatedData);
  return {};
}

Error DecryptRequest::UnmarshalPB(const Proto& msg) {
  Name = msg.name();
  Version = msg.version();
  getBytes(Ciphertext, msg.ciphertext());
  getBytes(AssociatedData, msg.associateddata());
  return {};
}

Error CreatePolicyRequest::MarshalPB(Proto& msg) const {
  msg.set_name(Name);
  PolicyMapToPB(Allow, msg.mutable_allow());
  PolicyMapToPB(Deny, msg.mutable_deny());
  return {};
}

Error CreatePolicyRequest::UnmarshalPB(const Proto& msg) {
  // Both maps are converted before any member is set; the deny map is tried only after the allow
  // map converted.
  auto allow = PolicyMapFromPB(msg.allow());
  if (!allow) return allow.error();
  auto deny = PolicyMapFromPB(msg.deny());
  if (!deny) return deny.error();
  Name = msg.name();
  Allow = std::move(*allow);
  Deny = std::move(*deny);
  return {};
}

Error AssignPolicyRequest::MarshalPB(Proto& msg) const {
  // The zero identity is refused here rather than sent as an empty text.
  if (Identity.IsZero()) return Error::New("kms: identity is empty");
  msg.set_identity(IdentityText(Identity));
  msg.set_policy(Policy);
  return {};
}

Error AssignPolicyRequest::UnmarshalPB(const Proto& msg) {
  // Policy is set only after the identity text parsed.
  if (Error err = identityRequired(msg.identity(), Identity)) return err;
  Policy = msg.policy();
  return {};
}

Error CreateIdentityRequest::MarshalPB(Proto& msg) const {
  msg.set_identity(IdentityText(Identity));
  msg.set_privilege(PrivilegeText(Privilege));
  msg.set_isserviceaccount(IsServiceAccount);
  // insert does not overwrite keys already in the message, so the message is expected fresh.
  msg.mutable_tags()->insert(Tags.begin(), Tags.end());
  return {};
}

Error CreateIdentityRequest::UnmarshalPB(const Proto& msg) {
  // The privilege is parsed before the identity, so a message with both invalid reports the
  // privilege error.
  auto privilege = ParsePrivilege(msg.privilege());
  if (!privilege) return privilege.error();
  auto id = ParseIdentityText(msg.identity());
  if (!id) return id.error();
  Identity = *id;
  Privilege = *privilege;
  IsServiceAccount = msg.isserviceaccount();
  // Rebuilding the std::map replaces all old tags and orders them by key.
  Tags = std::map<std::string, std::string>(msg.tags().begin(), msg.tags().end());
  return {};
}

}  // namespace kyrix::messages
