/*
 * Checks RuleSet's JSON and protobuf forms and the policy maps from commands to rule sets built on
 * it. A RuleSet reads from a string, an array, an object or null, and drops the empty pattern. It
 * writes its patterns sorted by length and then bytes, as a bare string when there is exactly one
 * and as an array otherwise. Policy maps read command names case-insensitively, merge keys that
 * name the same command and write upper-case names in sorted order. A command without a name fails
 * in both JSON directions and when read from the wire, while PolicyMapToPB writes it as
 * !INVALID:n.
 */
#include "messages/rule_set.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "request.pb.h"
#include "support/status.h"

namespace kyrix::messages {
namespace {

using cmds::Command;

TEST(RuleSetTest, ArrayDropsEmptyAndWritesByLengthThenBytes) {
  RuleSet r;
  ASSERT_OK(r.UnmarshalJSON(R"(["b", "aa", "", "a"])"));
  EXPECT_EQ(r.Size(), 3u);
  EXPECT_TRUE(r.Contains("a"));
  EXPECT_TRUE(r.Contains("b"));
  EXPECT_TRUE(r.Contains("aa"));
  EXPECT_FALSE(r.Contains(""));
  // Sorting is by length first, so "aa" comes after "b".
  EXPECT_EQ(r.MarshalJSON(), R"(["a","b","aa"])");
}

TEST(RuleSetTest, WriteForms) {
  EXPECT_EQ(RuleSet().MarshalJSON(), "[]");
  EXPECT_EQ(RuleSet({"my-key*"}).MarshalJSON(), R"("my-key*")");
  EXPECT_EQ(RuleSet({"ccc", "b", "aa", "a", "*"}).MarshalJSON(), R"(["*","a","b","aa","ccc"])");
  // After the empty pattern is dropped only one remains, so the bare string form is used.
  EXPECT_EQ(RuleSet({"", "x"}).MarshalJSON(), R"("x")");
}

TEST(RuleSetTest, ReadForms) {
  struct Case {
    std::string json;
    std::vector<std::string> want;  // ignored when err is set
    std::string err;                // substring of the error, empty for success
  };
  // Object values must be an object or null; whatever an object value contains is ignored, and the
  // empty key is dropped like the empty pattern.
  const Case cases[] = {
      {R"("")", {}, ""},
      {R"("key-*")", {"key-*"}, ""},
      {"null", {}, ""},
      {"[]", {}, ""},
      {R"(["x", "x", "y"])", {"x", "y"}, ""},
      {R"({"a": {}, "": null, "b": null, "c": {"ignored": 1}})", {"a", "b", "c"}, ""},
      {"{}", {}, ""},
      {"5", {}, "kms: invalid rule set"},
      {"true", {}, "kms: invalid rule set"},
      {R"(["a", 1])", {}, "kms: invalid rule set"},
      {R"({"a": 1})", {}, "kms: invalid rule set"},
      {R"({"a": "x"})", {}, "kms: invalid rule set"},
      {R"(["a")", {}, "parse error"},
      {"", {}, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Starting from a non-empty set shows that success replaces the contents while any failure
    // leaves them untouched.
    RuleSet r({"previous"});
    Error err = r.UnmarshalJSON(c.json);
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
      EXPECT_EQ(r, RuleSet({"previous"}));  // unchanged on error
      continue;
    }
    ASSERT_OK(err);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.end()), c.want);
  }
}

TEST(RuleSetTest, WireFormDropsEmptyPattern) {
  quexa::kms::RuleSet pb;
  // Patterns are stored as keys of the rules map with empty values.
  RuleSet({"a", "b*"}).MarshalPB(pb);
  EXPECT_EQ(pb.rules().size(), 2u);
  EXPECT_TRUE(pb.rules().contains("b*"));

  (*pb.mutable_rules())[""];
  // FromPB drops the empty key added above, as the JSON reader does.
  EXPECT_EQ(RuleSet::FromPB(pb), RuleSet({"a", "b*"}));
}

TEST(PolicyMapTest, JSONNamesAreCaseInsensitiveAndWrittenSorted) {
  // Keys in any letter case resolve to commands, and a bare string, an array and an empty object
  // are each valid values.
  auto m = UnmarshalPolicyMapJSON(
      R"({"key:create": "app-*", "KEY:ENCRYPT": ["a", "bb"], "Policy:Get": {}})");
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ(m->at(cmds::KeyCreate), RuleSet({"app-*"}));
  EXPECT_EQ(m->at(Command(205)), RuleSet({"a", "bb"}));
  EXPECT_TRUE(m->at(cmds::PolicyGet).Empty());

  auto text = MarshalPolicyMapJSON(*m);
  ASSERT_TRUE(text) << text.error().Message();
  // Output uses upper-case names in sorted order with the RuleSet write forms, so an empty set
  // appears as [].
  EXPECT_EQ(*text, R"({"KEY:CREATE":"app-*","KEY:ENCRYPT":["a","bb"],"POLICY:GET":[]})");
}

TEST(PolicyMapTest, JSONErrors) {
  auto m = UnmarshalPolicyMapJSON(R"({"key:import": "*"})");
  ASSERT_FALSE(m);
  // The error quotes the key exactly as given.
  EXPECT_EQ(m.error().Message(), "kms: invalid cmd 'key:import'");

  m = UnmarshalPolicyMapJSON(R"({"KEY:CREATE": 3})");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("kms: invalid rule set"), std::string::npos);

  EXPECT_FALSE(UnmarshalPolicyMapJSON(R"(["KEY:CREATE"])"));
  EXPECT_FALSE(UnmarshalPolicyMapJSON("{"));
  // null reads as an empty map, while an array or truncated text fails.
  auto none = UnmarshalPolicyMapJSON("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // KeyImport has no name, so writing fails and the error shows its number.
  auto unnamed = MarshalPolicyMapJSON({{cmds::KeyImport, RuleSet({"*"})}});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "kms: invalid cmd '203'");
}

TEST(PolicyMapTest, KeysNamingTheSameCommandAreMerged) {
  // Both keys name KeyCreate, so their rules are united rather than one replacing the other;
  // PolicyMapFromPB does the same for the wire map.
  auto m = UnmarshalPolicyMapJSON(R"({"key:create": "a", "KEY:CREATE": ["b"]})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at(cmds::KeyCreate), RuleSet({"a", "b"}));

  quexa::kms::CreatePolicyRequest pb;
  (*pb.mutable_deny())["key:encrypt"].mutable_rules()->insert({"x", {}});
  (*pb.mutable_deny())["KEY:ENCRYPT"].mutable_rules()->insert({"y", {}});
  auto fromPB = PolicyMapFromPB(pb.deny());
  ASSERT_TRUE(fromPB);
  EXPECT_EQ(fromPB->at(cmds::KeyEncrypt), RuleSet({"x", "y"}));
}

TEST(PolicyMapTest, WireKeysUseStringForm) {
  PolicyMap m = {{cmds::KeyCreate, RuleSet({"a*"})}, {cmds::KeyImport, RuleSet({"b"})}};
  quexa::kms::CreatePolicyRequest pb;
  // Instead of failing, an unnamed command is written as !INVALID:203, which PolicyMapFromPB then
  // refuses.
  PolicyMapToPB(m, pb.mutable_allow());
  ASSERT_EQ(pb.allow().size(), 2u);
  EXPECT_TRUE(pb.allow().at("KEY:CREATE").rules().contains("a*"));
  EXPECT_TRUE(pb.allow().contains("!INVALID:203"));

  // The unnamed command does not come back.
  auto back = PolicyMapFromPB(pb.allow());
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message(), "kms: invalid cmd '!INVALID:203'");
}

}  // namespace
}  // namespace kyrix::messages
