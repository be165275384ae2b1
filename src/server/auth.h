// Access control of the KMS endpoint.
//
// Two tiers: the node's administrator identity may run every command and is the only caller of
// cluster commands; every other caller acts inside the request's enclave with the privilege of
// its identity record there (Admin: every enclave command; User: what its policy allows).
// The decision is taken once per request, from its first command, before any command runs.
//
// Caller privileges as carried through a request: 0 (the administrator on an enclave command:
// unrestricted), SysAdmin (the administrator on a cluster command), Admin, User.
//
// Every refusal is messages::ErrAccessDenied() (403). All functions are safe to call from any
// thread; getAccessInfo takes the node state's shared lock through serverState::view.
#pragma once

#include <optional>
#include <string_view>

#include "api/request.h"
#include "base/error.h"
#include "cmds/command.h"
#include "iam/policy.h"
#include "messages/privilege.h"
#include "mtls/identity.h"
#include "server/handler_kms.h"
#include "server/state.h"

namespace kyrix::server {

// The caller privilege of the administrator identity on an enclave command.
inline constexpr messages::Privilege kUnrestricted{0};

// Who the caller is in the request's enclave.
struct AccessInfo {
  messages::Privilege Privilege{};    // Admin or User
  std::optional<iam::Policy> Policy;  // the caller's policy; set for User only
};

// The node's administrator identity: the configured one, or the cluster key's when none is
// configured. The zero identity is never the administrator.
bool isAdmin(const serverState& s, const mtls::Identity& caller);

// Looks the caller (r.Identity) up in the enclave r.Enclave, in one read transaction. A missing
// enclave, identity or policy is refused with 403, as is any failure without status (such as a
// stored policy naming an unknown command); a failure with status (for example 400 "invalid
// ciphertext" for a record that fails authentication) is returned as it is.
Result<AccessInfo> getAccessInfo(serverState& s, const api::Request& r);

// The per-command check for a User: the name that the command targets (key name, list prefix,
// policy name or identity text, depending on the command) must be allowed by the policy.
// POLICY:CREATE, POLICY:DELETE and POLICY:ASSIGN are always refused, and so is every command
// that has no check.
Error verifyRequest(const iam::Policy& policy, cmds::Command cmd, const kmsRequest& value);

// The privilege rules of IDENTITY:CREATE: nobody creates a SysAdmin, and a User creates only
// service accounts of privilege User (or unspecified). Returns the privilege to store: the
// requested one, or User when unspecified (0).
Result<messages::Privilege> identityPrivilege(messages::Privilege parent,
                                              messages::Privilege requested, bool isServiceAccount);

}  // namespace kyrix::server
