/*
 * Builds rule sets and reads and writes their JSON forms, then uses them to convert whole policy
 * maps to and from JSON. Every pattern enters through Add, which drops the empty string, so no
 * constructor, reader or merge ever stores one. Text readers parse first, turning nlohmann
 * exceptions into Error, and then go through FromJSON or PolicyMapFromJSON.
 */
#include "messages/rule_set.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyrix::messages {

namespace {

Error jsonError(const nlohmann::json::exception& e) { return Error::New(e.what()); }

}  // namespace

RuleSet::RuleSet(std::initializer_list<std::string_view> patterns) {
  for (auto p : patterns) Add(std::string(p));
}

void RuleSet::Add(std::string pattern) {
  if (!pattern.empty()) patterns_.insert(std::move(pattern));
}

void RuleSet::Merge(const RuleSet& other) {
  patterns_.insert(other.patterns_.begin(), other.patterns_.end());
}

nlohmann::json RuleSet::ToJSON() const {
  // A single pattern is written as a bare string; an empty set falls through and yields [].
  if (patterns_.size() == 1) return *patterns_.begin();
  std::vector<std::string_view> sorted(patterns_.begin(), patterns_.end());
  // The set is already in bytewise order; a stable sort by length keeps it within a length.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](std::string_view a, std::string_view b) { return a.size() < b.size(); });
  auto arr = nlohmann::json::array();
  for (auto p : sorted) arr.push_back(p);
  return arr;
}

Result<RuleSet> RuleSet::FromJSON(const nlohmann::json& j) {
  RuleSet r;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return r;
    case nlohmann::json::value_t::string:
      // Add drops "", so the empty string yields an empty set, the same as null.
      r.Add(j.get<std::string>());
      return r;
    case nlohmann::json::value_t::array:
      for (const auto& e : j) {
        if (!e.is_string()) {
          return Fail(
              Errorf("kms: invalid rule set: array element is {}, not a string", e.type_name()));
        }
        r.Add(e.get<std::string>());
      }
      return r;
    case nlohmann::json::value_t::object:
      // Member names are the patterns; a value is only checked to be an object or null, and its
      // content is ignored.
      for (const auto& [pattern, value] : j.items()) {
        if (!value.is_object() && !value.is_null()) {
          return Fail(Errorf("kms: invalid rule set: value of pattern '{}' is {}, not an object",
                             pattern, value.type_name()));
        }
        r.Add(pattern);
      }
      return r;
    default:
      return Fail(Errorf("kms: invalid rule set: cannot read {} as a rule set", j.type_name()));
  }
}

std::string RuleSet::MarshalJSON() const { return ToJSON().dump(); }

Error RuleSet::UnmarshalJSON(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return jsonError(e);
  }
  auto r = FromJSON(j);
  // On failure this returns before the assignment, so *this keeps its old patterns.
  if (!r) return r.error();
  *this = std::move(*r);
  return {};
}

Result<nlohmann::json> PolicyMapToJSON(const PolicyMap& m) {
  auto obj = nlohmann::json::object();  // keeps its members sorted by name
  for (const auto& [cmd, rules] : m) {
    auto name = cmd.MarshalText();
    // One command without a name fails the whole map, and no partial object is returned.
    if (!name) return Fail(name.error());
    obj[*name] = rules.ToJSON();
  }
  return obj;
}

Result<PolicyMap> PolicyMapFromJSON(const nlohmann::json& j) {
  PolicyMap m;
  // Null means a policy with no commands and yields an empty map.
  if (j.is_null()) return m;
  if (!j.is_object()) {
    return Fail(
        Errorf("kms: invalid policy: expected an object of commands, got {}", j.type_name()));
  }
  for (const auto& [name, value] : j.items()) {
    auto cmd = cmds::Parse(name);
    if (!cmd) return Fail(cmd.error());
    auto rules = RuleSet::FromJSON(value);
    if (!rules) return Fail(rules.error());
    // operator[] creates an empty set on first use, so keys that parse to the same command merge
    // their patterns.
    m[*cmd].Merge(*rules);
  }
  return m;
}

Result<std::string> MarshalPolicyMapJSON(const PolicyMap& m) {
  auto j = PolicyMapToJSON(m);
  if (!j) return Fail(j.error());
  return j->dump();
}

Result<PolicyMap> UnmarshalPolicyMapJSON(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(jsonError(e));
  }
  return PolicyMapFromJSON(j);
}

}  // namespace kyrix::messages
