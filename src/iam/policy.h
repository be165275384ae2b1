// Policies: what an enclave identity of privilege User may do.
//
// A Policy maps API commands to rule sets of name patterns, one map allowing and one denying.
// A pattern matches a name when it equals the name, or when it ends in "*" and the name begins
// with the pattern without that "*" (so "*" matches every name, the empty one included).
// Matching is bytewise and case-sensitive. Verify denies before it allows and denies by default.
//
// Policies are stored as the Policy record of db.proto, keyed by command name.
// A Policy is a plain value; const methods are safe to call from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "cmds/command.h"
#include "db.pb.h"
#include "messages/rule_set.h"
#include "mtls/identity.h"

namespace kyrix::iam {

// Whether pattern matches name (see above).
bool Match(std::string_view pattern, std::string_view name);

struct Policy {
  using Proto = ::quexorg::kms::Policy;

  messages::PolicyMap Allow;
  messages::PolicyMap Deny;
  std::chrono::system_clock::time_point CreatedAt{};
  mtls::Identity CreatedBy;  // zero when unknown

  // Empty when the command on `name` is allowed: no deny pattern of the command matches and an
  // allow pattern does. Otherwise 403 "access denied: insufficient permissions".
  Error Verify(cmds::Command command, std::string_view name) const;

  // Keys become command names (Command::String()); every pattern becomes a Rules entry.
  Error MarshalPB(Proto& out) const;
  // Parses CreatedBy first, then the keys of Allow, then of Deny, with cmds::Parse; the first
  // failure is returned as it is and *this must not be used.
  Error UnmarshalPB(const Proto& in);
};

}  // namespace kyrix::iam
