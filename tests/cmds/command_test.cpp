/*
 * Checks Command's mapping between numeric codes and names such as KEY:CREATE. Parse accepts any
 * letter case but nothing else, and its error quotes the text exactly as given. String gives the
 * name or !INVALID:<code>, and MarshalText fails on unnamed codes with the number quoted. Scans of
 * all 65536 codes show that exactly 26 have names, each parsing back to itself, and that IsWrite
 * holds for exactly thirteen codes, including the unnamed 203.
 */
#include "cmds/command.h"
#include "support/status.h"

#include <gtest/gtest.h>

#include <set>

namespace kyrix::cmds {
namespace {

TEST(CommandTest, ParseIgnoresCaseAndReportsTextAsGiven) {
  struct Case {
    std::string_view text;
    int code;  // -1: fails
  };
  // Trailing spaces, extra characters, a bare group and the !INVALID form that String produces all
  // fail to parse.
  const Case cases[] = {
      {"KEY:CREATE", 201},   {"key:create", 201},
      {"Key:Create", 201},   {"KEY:LISTVERSIONS", 209},
      {"cluster:status", 3}, {"IDENTITY:LIST", 404},
      {"KEY:IMPORT", -1},    {"", -1},
      {"KEY:CREATE ", -1},   {"KEY", -1},
      {"!INVALID:203", -1},  {"key:create-extra-long-text", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Parse(c.text);
    if (c.code < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), fmt::format("kms: invalid cmd '{}'", c.text));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Code(), c.code);
    }
  }
  EXPECT_EQ(Parse("").error().Message(), "kms: invalid cmd ''");
  EXPECT_EQ(Parse("Key:Import").error().Message(), "kms: invalid cmd 'Key:Import'");
}

TEST(CommandTest, EveryNameRoundTrips) {
  std::set<std::string> names;
  int named = 0;
  for (int code = 0; code <= 0xffff; ++code) {
    Command c(static_cast<uint16_t>(code));
    auto text = c.MarshalText();
    if (!text) {
      EXPECT_EQ(c.String(), fmt::format("!INVALID:{}", code));
      continue;
    }
    ++named;
    names.insert(*text);
    EXPECT_EQ(c.String(), *text);
    auto back = Parse(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
  }
  // Counting distinct names as well shows that no two codes share one.
  EXPECT_EQ(named, 26);
  EXPECT_EQ(names.size(), 26u);
}

TEST(CommandTest, StringAndMarshalText) {
  EXPECT_EQ(KeyImport.String(), "!INVALID:203");
  EXPECT_EQ(Command().String(), "!INVALID:0");
  EXPECT_EQ(KeyListVersions.String(), "KEY:LISTVERSIONS");
  EXPECT_EQ(KeyEncrypt.String(), "KEY:ENCRYPT");
  EXPECT_EQ(fmt::format("{}", KeyCreate), "KEY:CREATE");

  auto text = KeyImport.MarshalText();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "kms: invalid cmd '203'");
  EXPECT_EQ(Command(999).MarshalText().error().Message(), "kms: invalid cmd '999'");
  EXPECT_EQ(*ClusterStatus.MarshalText(), "CLUSTER:STATUS");
}

TEST(CommandTest, UnmarshalTextLeavesTargetUnchangedOnError) {
  Command c = KeyStatus;
  EXPECT_OK(c.UnmarshalText("policy:get"));
  EXPECT_EQ(c, PolicyGet);
  // After a failed parse the earlier value, PolicyGet, stays.
  Error err = c.UnmarshalText("POLICY:FETCH");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "kms: invalid cmd 'POLICY:FETCH'");
  EXPECT_EQ(c, PolicyGet);
}

TEST(CommandTest, WriteSetIsExactlyThirteenCodes) {
  const std::set<int> writes = {1, 2, 4, 101, 102, 201, 202, 203, 301, 302, 303, 401, 402};
  for (int code = 0; code <= 0xffff; ++code) {
    EXPECT_EQ(Command(static_cast<uint16_t>(code)).IsWrite(), writes.contains(code)) << code;
  }
  // KeyImport prints as !INVALID:203 yet counts as a write, so IsWrite does not depend on a code
  // having a name.
  EXPECT_TRUE(KeyImport.IsWrite());
  for (Command c : {ClusterStatus, EnclaveStatus, KeyListVersions, Command(999)}) {
    EXPECT_FALSE(c.IsWrite()) << c.Code();
  }
}

}  // namespace
}  // namespace kyrix::cmds
