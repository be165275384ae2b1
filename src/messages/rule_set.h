// Rule sets and the allow/deny maps of policies.
//
// A RuleSet is a set of name patterns (a pattern ending in "*" matches by prefix; matching is
// the policy module's business). The empty pattern is never held: every way in drops it.
//
// JSON form of a rule set (policy files and printed output):
//   writing: [] for no pattern, "p" for one, otherwise an array ordered by length, then bytewise;
//   reading: a string (the empty string or null: no pattern), an array of strings, or an object
//   whose member names are the patterns and whose values are objects or null.
// A policy map (PolicyMap) is keyed by command; in JSON and on the wire the keys are command
// names, read case-insensitively with cmds::Parse. Keys that name the same command (such as
// "key:create" and "KEY:CREATE") are merged into one rule set.
//
// Values are plain data with value semantics; const access is thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "cmds/command.h"

namespace kyrix::messages {

class RuleSet {
 public:
  using Patterns = std::set<std::string, std::less<>>;

  RuleSet() = default;
  RuleSet(std::initializer_list<std::string_view> patterns);

  // Adds pattern unless it is empty.
  void Add(std::string pattern);
  bool Contains(std::string_view pattern) const { return patterns_.contains(pattern); }
  size_t Size() const noexcept { return patterns_.size(); }
  bool Empty() const noexcept { return patterns_.empty(); }
  // Bytewise order.
  const Patterns& All() const noexcept { return patterns_; }
  Patterns::const_iterator begin() const noexcept { return patterns_.begin(); }
  Patterns::const_iterator end() const noexcept { return patterns_.end(); }
  // Adds every pattern of other.
  void Merge(const RuleSet& other);

  nlohmann::json ToJSON() const;
  static Result<RuleSet> FromJSON(const nlohmann::json& j);
  std::string MarshalJSON() const;
  // Replaces the content of *this only on success.
  Error UnmarshalJSON(std::string_view text);

  // Wire form: any message with a map<string, Rule> field Rules (the API's RuleSet and the
  // stored policy's Policy.RuleSet alike).
  template <class PB>
  void MarshalPB(PB& msg) const {
    auto& rules = *msg.mutable_rules();
    for (const auto& p : patterns_) rules[p];
  }
  template <class PB>
  static RuleSet FromPB(const PB& msg) {
    RuleSet r;
    for (const auto& [pattern, rule] : msg.rules()) r.Add(pattern);
    return r;
  }

  bool operator==(const RuleSet&) const = default;

 private:
  Patterns patterns_;
};

using PolicyMap = std::map<cmds::Command, RuleSet>;

// Members in ascending order of the command name; a command without a name fails with
// "kms: invalid cmd '<code>'".
Result<nlohmann::json> PolicyMapToJSON(const PolicyMap& m);
// An object (or null for none); unknown names fail with "kms: invalid cmd '<name>'".
Result<PolicyMap> PolicyMapFromJSON(const nlohmann::json& j);
Result<std::string> MarshalPolicyMapJSON(const PolicyMap& m);
Result<PolicyMap> UnmarshalPolicyMapJSON(std::string_view text);

// Wire form: a protobuf map from command text to a rule set message. Keys are written with
// Command::String(), so an unnamed command travels as its "!INVALID:" form (and is refused by
// the reader).
template <class PBMap>
void PolicyMapToPB(const PolicyMap& m, PBMap* out) {
  for (const auto& [cmd, rules] : m) rules.MarshalPB((*out)[cmd.String()]);
}
template <class PBMap>
Result<PolicyMap> PolicyMapFromPB(const PBMap& in) {
  PolicyMap m;
  for (const auto& [name, rules] : in) {
    auto cmd = cmds::Parse(name);
    if (!cmd) return Fail(cmd.error());
    m[*cmd].Merge(RuleSet::FromPB(rules));
  }
  return m;
}

}  // namespace kyrix::messages
