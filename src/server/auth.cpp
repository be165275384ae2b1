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

// The Target column of the catalogue: the name a User's policy is checked against.
namespace target {
// Key and policy names.
struct Name {
  template <class T>
  std::string operator()(const T& v) const {
    if constexpr (requires { v.Msg.name(); }) {
      return v.Msg.name();
    } else {
      return v.Name;
    }
  }
};
// List prefixes.
struct Prefix {
  std::string operator()(const messages::ListRequest& v) const { return v.Prefix; }
};
// Identity texts.
struct Identity {
  template <class T>
  std::string operator()(const T& v) const {
    return v.Identity.String();
  }
};
// Administrators only: no policy grants the command.
struct Refused {};
}  // namespace target

template <class Target, uint16_t Code>
Error verifyAs(const iam::Policy& policy, cmds::Command cmd, const kmsRequest& value) {
  if constexpr (std::is_same_v<Target, target::Refused>) {
    return messages::ErrAccessDenied();
  } else {
    const auto* v = std::get_if<kmsValue<Code>>(&value);
    if (v == nullptr) return messages::ErrAccessDenied();
    return policy.Verify(cmd, Target{}(*v));
  }
}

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
    auto enclave = openEnclave(s, tx, r.Enclave);
    if (!enclave) return enclave.error();
    auto id = enclave->ReadIdentity(r.Identity);
    if (!id) return id.error();
    if (id->privilege() == static_cast<uint32_t>(Privilege::Admin)) {
      info.Privilege = Privilege::Admin;
      return {};
    }
    // Every other stored privilege is governed by a policy: no record grants more than Admin.
    info.Privilege = Privilege::User;
    if (id->policy().empty()) return messages::ErrAccessDenied();
    auto rec = enclave->ReadPolicy(id->policy());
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
#define KYRIX_SERVER_VERIFY(Ident, Code, Name, Access, Req, Resp, Handler, Target) \
  case Code:                                                                       \
    return verifyAs<target::Target, Code>(policy, cmd, value);
    KYRIX_COMMANDS(KYRIX_SERVER_VERIFY)
#undef KYRIX_SERVER_VERIFY
    default:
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
