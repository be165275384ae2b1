/*
 * Tests the panic guards and the UTF-8 repair. The fixture installs a handler that records "where:
 * what" for each report and removes it afterwards, so a test can count the reports its guarded
 * calls made. Guard returns whether the callable finished, GuardedCall turns an exception into an
 * "internal error" result, and RunGuarded calls its loop again after each throw until it returns
 * normally.
 */
#include "base/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace kyrix {
namespace {

class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPanicHandler([this](std::string_view where, std::string_view what) {
      reports.push_back(std::string(where) + ": " + std::string(what));
    });
  }
  void TearDown() override { SetPanicHandler({}); }
  std::vector<std::string> reports;
};

TEST_F(PanicTest, GuardReportsAndSwallowsExceptions) {
  EXPECT_TRUE(Guard("quiet", [] {}));
  EXPECT_FALSE(Guard("conn", [] { throw std::length_error("field value too large"); }));
  // A thrown value that is not a std::exception is reported as "unknown exception".
  EXPECT_FALSE(Guard("odd", [] { throw 42; }));
  EXPECT_EQ(reports,
            (std::vector<std::string>{"conn: field value too large", "odd: unknown exception"}));
}

TEST_F(PanicTest, GuardedCallTurnsExceptionsIntoErrors) {
  Error e = GuardedCall("call", []() -> Error { throw std::runtime_error("boom"); });
  EXPECT_EQ(e.Message(), "internal error");
  Result<int> r = GuardedCall("call", []() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "internal error");
  Result<int> ok = GuardedCall("call", []() -> Result<int> { return 7; });
  EXPECT_EQ(ok.value_or(0), 7);
  // Only the two throwing calls made reports.
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(PanicTest, RunGuardedRestartsTheLoopUntilItReturns) {
  int runs = 0;
  RunGuarded("loop", [&] {
    if (++runs < 3) throw std::runtime_error("handler threw");
  });
  EXPECT_EQ(runs, 3);
  // Two throws give two reports, and the third run returned normally.
  EXPECT_EQ(reports.size(), 2u);
}

TEST(UTF8Test, InvalidBytesAreReplaced) {
  const std::string r(kReplacementChar);
  struct Case {
    std::string in, out;
  };
  // Invalid input is replaced byte by byte, so a bad sequence of n bytes yields n replacement
  // characters, as the overlong, surrogate, out-of-range and truncated cases show.
  const Case cases[] = {
      {"plain", "plain"},
      {"enc\xff"
       "B",
       "enc" + r + "B"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},        // valid two-byte sequences stay
      {"\xc0\xaf", r + r},                               // overlong form
      {"\xed\xa0\x80", r + r + r},                       // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},               // past U+10FFFF
      {"\xe2\x82", r + r},                               // cut short
      {"\xf0\x9f\x94\x91 key", "\xf0\x9f\x94\x91 key"},  // four bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in), c.out) << c.in;
    EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.in)));
    // Input counts as valid exactly when repairing it leaves it unchanged.
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace kyrix
