// Text forms of the tool's client output: durations, sizes, dates, UTF-8 and JSON indentation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cli/client.h"

namespace kyrix::cli {
namespace {

using namespace std::chrono_literals;

// Below a second, the largest fitting unit is used with a decimal fraction. From a minute up, the
// value splits into h, m and s parts, and seconds keep every digit needed, so 1s+1ns prints as
// 1.000000001s.
TEST(CLIOutput, DurationText) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {150ms, "150ms"},
      {1500us, "1.5ms"},
      {3500ms, "3.5s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {72h + 3min + 500ms, "72h3m0.5s"},
      {1s + 1ns, "1.000000001s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text) << c.d.count();
}

TEST(CLIOutput, MemorySizeText) {
  // Each unit is 1024 times the last, up to PiB. Values print with two decimals, except zero,
  // which has none, and values beyond PiB stay in PiB.
  const uint64_t KiB = 1024, GiB = KiB * KiB * KiB, PiB = GiB * KiB * KiB;
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0B"},
      {1, "1.00B"},
      {1023, "1023.00B"},
      {1024, "1.00KiB"},
      {1536, "1.50KiB"},
      {KiB * KiB - 1, "1023.99KiB"},  // cut, never rounded up to the next unit
      {GiB + GiB / 2, "1.50GiB"},
      {2000 * PiB, "2000.00PiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(MemorySizeText(c.bytes), c.text) << c.bytes;
}

// Turns calendar fields into a time read as UTC, because timegm ignores the local zone.
messages::Time utc(int year, int month, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return messages::Time(std::chrono::seconds(::timegm(&tm)));
}

TEST(CLIOutput, Dates) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A past year shows the year in place of the time, with a trailing space that keeps the
  // 12-column width. Passing true drops the day's zero padding.
  const auto past = utc(2001, 3, 5, 14, 2, 33);
  EXPECT_EQ(DateColumn(past), "05 Mar 2001 ");
  EXPECT_EQ(DateColumn(past, true), "5 Mar 2001 ");
  EXPECT_EQ(StatusDate(past), "2001-03-05 14:02:33");
  EXPECT_EQ(StatusDateUTC(past), "2001-03-05 14:02:33 UTC");

  // This year: day, month and time of day, always 12 columns wide.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The first of the current month at 09:07 UTC, with the zone set to UTC, takes the current-year
  // form.
  const auto today = utc(tm.tm_year + 1900, tm.tm_mon + 1, 1, 9, 7, 0);
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  EXPECT_EQ(DateColumn(today), std::string("01 ") + months[tm.tm_mon] + " 09:07");
  EXPECT_EQ(DateColumn(today, true), std::string("1 ") + months[tm.tm_mon] + " 09:07");

  // The local zone applies to everything but StatusDateUTC.
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  // EST5 is five hours behind UTC, so 14:02 shows as 09:02 here. The zone is set back to UTC
  // afterwards for the tests that follow.
  EXPECT_EQ(StatusDate(past), "2001-03-05 09:02:33");
  EXPECT_EQ(StatusDateUTC(past), "2001-03-05 14:02:33 UTC");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST(CLIOutput, ValidUTF8) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain text", true},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x94\x91", true},
      {"\xff", false},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xe2\x82", false},
  };
  for (const auto& c : cases) {
    // The bytes are passed as an unsigned span, and empty input counts as valid.
    EXPECT_EQ(ValidUTF8({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()}),
              c.valid)
        << c.bytes;
  }
}

TEST(CLIOutput, IndentJSON) {
  // Punctuation and escaped quotes inside strings are left alone. Empty objects and arrays stay on
  // one line, and each nesting level adds one copy of the indent string.
  EXPECT_EQ(IndentJSON(R"({"a":{"b":[1,2],"c":{},"d":[]},"e":"x,{y}:\"z\\"})", "    "),
            "{\n"
            "    \"a\": {\n"
            "        \"b\": [\n"
            "            1,\n"
            "            2\n"
            "        ],\n"
            "        \"c\": {},\n"
            "        \"d\": []\n"
            "    },\n"
            "    \"e\": \"x,{y}:\\\"z\\\\\"\n"
            "}");
  // An empty top-level object is returned unchanged.
  EXPECT_EQ(IndentJSON("{}", "    "), "{}");
}

}  // namespace
}  // namespace kyrix::cli
