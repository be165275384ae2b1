#include "server/auth.h"

#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "db/db.h"
#include "messages/errors.h"
#include "server/key_cache.h"

namespace kyrix::server {

namespace {

using messages::Privilege;

// The name a command is checked against, by the type of its decoded value: key names, list
// prefixes, policy names and identity texts. Values of other types have no check.
struct targetName {
  template <class T>
  std::optional<std::string> operator()(const T& v) const {
    if constexpr (std::is_same_v<T, messages::ListRequest>) {
      return v.Prefix;
    } else if constexpr (std::is_same_v<T, encryptRequest> || std::is_same_v<T, decryptRequest> ||
                         std::is_same_v<T, generateKeyRequest>) {
      return v.Msg.name();
    } else if constexpr (std::is_same_v<T, messages::CreateKeyRequest> ||
                         std::is_same_v<T, messages::ImportKeyRequest> ||
                         std::is_same_v<T, messages::DeleteKeyRequest> ||
                         std::is_same_v<T, messages::KeyStatusRequest> ||
                         std::is_same_v<T, messages::PolicyRequest>) {
      return v.Name;
    } else if constexpr (std::is_same_v<T, createIdentityRequest> ||
                         std::is_same_v<T, messages::DeleteIdentityRequest> ||
                         std::is_same_v<T, messages::IdentityRequest>) {
      return v.Identity.String();
    } else {
      return std::nullopt;
    }
  }
};

bool isNotFound(const Error& err) {
  return Is(err, messages::ErrEnclaveNotFound()) || Is(err, messages::ErrIdentityNotFound()) ||
         Is(err, messages::ErrPolicyNotFound());
}

// Access decisions by enclave and identity (successes only; see key_cache.h).
constexpr size_t kMaxAccessEntries = 4096;

generationCache<AccessInfo>& accessCache() {
  // Never destroyed: handlers may still run during static teardown.
  static auto* c = new generationCache<AccessInfo>(kMaxAccessEntries);
  return *c;
}

// Enclave names cannot hold a NUL byte, which therefore ends the name; the identity's 32 bytes
// follow. Built in a per-thread buffer so that a lookup does not allocate.
const std::string& accessKey(std::string_view enclave, const mtls::Identity& id) {
  thread_local std::string k;
  k.assign(enclave);
  k.push_back('\0');
  k.append(reinterpret_cast<const char*>(id.Bytes().data()), id.Bytes().size());
  return k;
}

}  // namespace

bool isAdmin(const serverState& s, const mtls::Identity& caller) {
  if (caller.IsZero()) return false;
  if (!s.state.Admin.IsZero()) return caller == s.state.Admin;
  return s.apiKey && caller == s.apiKey->Identity();
}

Result<AccessInfo> getAccessInfo(serverState& s, const api::Request& r) {
  // The zero identity has no record anywhere; refuse before touching the store.
  if (r.Identity.IsZero()) return Fail(messages::ErrAccessDenied());

  // Callers keep asking with the same identity: its decision is reused until the node state
  // next changes (a deleted identity, a new or reassigned policy), so a request need not read
  // and decrypt three records first.
  const std::string& key = accessKey(r.Enclave, r.Identity);
  {
    std::shared_lock lock(s.state);
    if (auto hit = accessCache().Get(s.state.Generation(), key)) return std::move(*hit);
  }
  AccessInfo info;
  auto lookup = [&](store::Tx& tx) -> Error {
    auto key = readEnclaveKey(s, tx, r.Enclave);
    if (!key) return key.error();
    auto id = db::ReadIdentity(tx, r.Enclave, r.Identity, *key);
    if (!id) return id.error();
    if (id->privilege() == static_cast<uint32_t>(Privilege::Admin)) {
      info.Privilege = Privilege::Admin;
      return {};
    }
    // Every other stored privilege is governed by a policy: no record grants more than Admin.
    info.Privilege = Privilege::User;
    if (id->policy().empty()) return messages::ErrAccessDenied();
    auto rec = db::ReadPolicy(tx, r.Enclave, id->policy(), *key);
    if (!rec) return rec.error();
    iam::Policy policy;
    if (Error perr = policy.UnmarshalPB(*rec)) return perr;
    info.Policy = std::move(policy);
    return {};
  };
  Error err = s.view([&](store::Tx& tx) -> Error {
    Error e = lookup(tx);
    // Still under the shared lock: the generation is the one this read saw.
    if (!e) accessCache().Put(s.state.Generation(), key, info);
    return e;
  });
  if (err) {
    // A lookup failure must not tell an outsider which enclaves or identities exist.
    if (isNotFound(err) || !IsError(err)) return Fail(messages::ErrAccessDenied());
    return Fail(std::move(err));
  }
  return info;
}

Error verifyRequest(const iam::Policy& policy, cmds::Command cmd, const kmsRequest& value) {
  switch (cmd.Code()) {
    case cmds::KeyCreate.Code():
    case cmds::KeyDelete.Code():
    case cmds::KeyImport.Code():
    case cmds::KeyStatus.Code():
    case cmds::KeyEncrypt.Code():
    case cmds::KeyDecrypt.Code():
    case cmds::KeyGenerate.Code():
    case cmds::KeyList.Code():
    case cmds::PolicyList.Code():
    case cmds::IdentityList.Code():
    case cmds::PolicyGet.Code():
    case cmds::PolicyStatus.Code():
    case cmds::IdentityCreate.Code():
    case cmds::IdentityDelete.Code():
    case cmds::IdentityStatus.Code(): {
      auto name = std::visit(targetName{}, value);
      if (!name) return messages::ErrAccessDenied();
      return policy.Verify(cmd, *name);
    }
    default:
      // POLICY:CREATE, POLICY:DELETE, POLICY:ASSIGN and anything unforeseen.
      return messages::ErrAccessDenied();
  }
}

Result<Privilege> identityPrivilege(Privilege parent, Privilege requested, bool isServiceAccount) {
  if (requested == Privilege::SysAdmin) return Fail(messages::ErrAccessDenied());
  if (parent == Privilege::User) {
    const bool userAccount = requested == Privilege::User || requested == Privilege{0};
    if (!isServiceAccount || !userAccount) return Fail(messages::ErrAccessDenied());
  }
  return requested == Privilege{0} ? Privilege::User : requested;
}

}  // namespace kyrix::server
