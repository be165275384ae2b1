/*
 * Implements pattern matching, the deny-then-allow check of a Policy, and conversion of a Policy
 * to and from its record through the messages helpers.
 */
#include "iam/policy.h"

#include "messages/errors.h"
#include "messages/wire.h"

namespace kyrix::iam {
namespace {

// Whether any pattern of command in rules matches name; a command absent from rules matches
// nothing. The exact lookup catches a pattern equal to the name at once, so the loop only needs to
// try the patterns ending in '*'.
bool anyMatch(const messages::PolicyMap& rules, cmds::Command command, std::string_view name) {
  auto it = rules.find(command);
  if (it == rules.end()) return false;
  const messages::RuleSet& set = it->second;
  if (set.Contains(name)) return true;
  for (const std::string& pattern : set) {
    if (pattern.ends_with('*') && Match(pattern, name)) return true;
  }
  return false;
}

}  // namespace

// Example: "key-*" against "key-1" is not equal but ends in '*', and "key-1" starts with "key-",
// so it matches; "*" leaves an empty prefix and matches every name.
bool Match(std::string_view pattern, std::string_view name) {
  if (pattern == name) return true;
  if (!pattern.ends_with('*')) return false;
  pattern.remove_suffix(1);
  return name.starts_with(pattern);
}

Error Policy::Verify(cmds::Command command, std::string_view name) const {
  // Deny is checked first, so a matching deny pattern wins over any allow pattern of the same
  // command.
  if (anyMatch(Deny, command, name)) return messages::ErrAccessDenied();
  if (anyMatch(Allow, command, name)) return {};
  return messages::ErrAccessDenied();
}

Error Policy::MarshalPB(Proto& out) const {
  messages::PolicyMapToPB(Allow, out.mutable_allow());
  messages::PolicyMapToPB(Deny, out.mutable_deny());
  messages::TimeToPB(CreatedAt, out.mutable_createdat());
  out.set_createdby(messages::IdentityText(CreatedBy));
  return {};
}

// Every part is parsed into locals before any member is assigned, so a failure leaves *this as it
// was.
Error Policy::UnmarshalPB(const Proto& in) {
  auto createdBy = messages::ParseIdentityText(in.createdby());
  if (!createdBy) return createdBy.error();
  auto allow = messages::PolicyMapFromPB(in.allow());
  if (!allow) return allow.error();
  auto deny = messages::PolicyMapFromPB(in.deny());
  if (!deny) return deny.error();
  Allow = std::move(*allow);
  Deny = std::move(*deny);
  CreatedAt = messages::TimeFromPB(in.createdat());
  CreatedBy = *createdBy;
  return {};
}

}  // namespace kyrix::iam
