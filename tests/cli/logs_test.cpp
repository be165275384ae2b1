/*
 * Tests the logs command's text handling. ParseLogLevel and ParseTraceLevel map names, in any
 * case, or integers to int32 levels. ParseSince turns relative, clock, date and offset-dated text
 * into a time point measured from a given now. FormatLogRecord renders a record as a line with
 * optional request attributes and a stack trace, and parse failures quote the input in their
 * message.
 */
#include "cli/logs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace kyrix::cli {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Builds a UTC time point from civil fields with the chrono calendar, so it does not depend on TZ.
Clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return Clock::time_point(std::chrono::sys_days(std::chrono::year{y} / m / d)) +
         std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

TEST(LogsCommand, Levels) {
  // Named levels step by four, from debug at -4 to error at 8, and integers pass through
  // unchanged.
  const std::pair<const char*, int32_t> levels[] = {
      {"debug", -4}, {"INFO", 0}, {"Warn", 4}, {"error", 8}, {"2", 2}, {"-7", -7},
  };
  for (auto [text, want] : levels) {
    auto l = ParseLogLevel(text);
    ASSERT_TRUE(l) << text;
    EXPECT_EQ(*l, want) << text;
  }
  // Empty text, unknown names, fractions and values outside int32 are refused.
  for (const char* bad : {"", "never", "verbose", "1.5", "99999999999"}) {
    auto l = ParseLogLevel(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_EQ(l.error().Message(), std::string("invalid level '") + bad + "'");
  }

  // Trace levels also accept never and always, mapped to the int32 maximum and minimum, and the
  // int32 minimum written as a number.
  const std::pair<const char*, int32_t> traces[] = {
      {"DEBUG", -4},
      {"info", 0},
      {"never", std::numeric_limits<int32_t>::max()},
      {"ALWAYS", std::numeric_limits<int32_t>::min()},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"12", 12},
  };
  for (auto [text, want] : traces) {
    auto l = ParseTraceLevel(text);
    ASSERT_TRUE(l) << text;
    EXPECT_EQ(*l, want) << text;
  }
  // One past the int32 maximum is refused.
  for (const char* bad : {"sometimes", "2147483648", ""}) {
    auto l = ParseTraceLevel(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_EQ(l.error().Message(), std::string("invalid trace level '") + bad + "'");
  }
}

TEST(LogsCommand, Since) {
  // Clock times are taken on the local date: fix the zone for the test.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The extra 250ms shows that relative forms keep sub-second precision, while today and yesterday
  // snap to midnight.
  const Clock::time_point now = utc(2024, 5, 1, 10, 30, 15) + 250ms;
  // Relative forms take word units or compact duration text, and a leading space is allowed. Clock
  // times use today's date, and dates without a zone are local. An explicit offset is subtracted,
  // so 12:00+02:00 becomes 10:00 UTC.
  const std::pair<const char*, Clock::time_point> cases[] = {
      {"today", utc(2024, 5, 1)},
      {"yesterday", utc(2024, 4, 30)},
      {"3 days ago", now - 72h},
      {"1 day ago", now - 24h},
      {" 2 hours ago", now - 2h},
      {"1 hour ago", now - 1h},
      {"5 min ago", now - 5min},
      {"30 sec ago", now - 30s},
      {"2h ago", now - 2h},
      {"5m ago", now - 5min},
      {"1h30m ago", now - 90min},
      {"1.5s ago", now - 1500ms},
      {"08:15:00", utc(2024, 5, 1, 8, 15)},
      {"8:15:00", utc(2024, 5, 1, 8, 15)},
      {"2024-02-29", utc(2024, 2, 29)},
      {"2024-02-29 23:59:59", utc(2024, 2, 29, 23, 59, 59)},
      {"2024-05-01T10:00:00Z", utc(2024, 5, 1, 10)},
      {"2024-05-01T12:00:00+02:00", utc(2024, 5, 1, 10)},
      {"2024-05-01T10:00:00.5-01:30", utc(2024, 5, 1, 11, 30) + 500ms},
  };
  for (auto [text, want] : cases) {
    auto t = ParseSince(text, now);
    ASSERT_TRUE(t) << text << ": " << t.error();
    EXPECT_EQ(*t, want) << text;
  }
  // Refused inputs include tomorrow, durations missing a unit, out-of-range clock fields,
  // impossible or unpadded dates, a T form without a zone, a time without seconds, weeks and an
  // unpadded offset.
  const char* bad[] = {"",
                       "tomorrow",
                       "x days ago",
                       "1h30 ago",
                       "25:00:00",
                       "10:61:00",
                       "2023-02-29",
                       "2024-13-01",
                       "2024-5-1",
                       "2024-05-01T10:00:00",
                       "2024-05-01 10:00",
                       "ago",
                       "1 week ago",
                       "2024-05-01T10:00:00+2:00"};
  for (const char* b : bad) {
    auto t = ParseSince(b, now);
    ASSERT_FALSE(t) << b;
    EXPECT_EQ(t.error().Message(), std::string("invalid '--since ") + b + "'");
  }
}

TEST(LogsCommand, FormatsRecords) {
  client::LogRecord r;
  // Level 5 lies between warn and error and prints as WARN, padded to the width of ERROR. The
  // milliseconds are dropped.
  r.Level = 5;
  r.Message = "disk almost full";
  r.Time = utc(2024, 10, 17, 11, 32, 21) + 999ms;
  EXPECT_EQ(FormatLogRecord(r, false), "2024-10-17 11:32:21 WARN  disk almost full\n");

  r.Level = 8;
  r.Method = "POST";
  r.Path = "/v1/kms/tenant";
  r.IP = *ParseIP("10.1.2.3");
  // Trace lines are indented to the message column as file:line:function(). A function name
  // containing a slash keeps only its last element, so dir/pkg.run prints as pkg.run.
  r.Trace = {{"kyrix::server::handle", "/src/server/handler_kms.cpp", 42},
             {"dir/pkg.run", "/usr/include/c++/12/thread", 7}};
  EXPECT_EQ(FormatLogRecord(r, false),
            "2024-10-17 11:32:21 ERROR disk almost full req.method=POST req.path=/v1/kms/tenant "
            "req.ip=10.1.2.3\n"
            "                          /src/server/handler_kms.cpp:42:kyrix::server::handle()\n"
            "                          /usr/include/c++/12/thread:7:pkg.run()\n");
  // Passing true leaves out both the request attributes and the trace.
  EXPECT_EQ(FormatLogRecord(r, true), "2024-10-17 11:32:21 ERROR disk almost full\n");

  // Only the attributes that are set, with their keys.
  client::LogRecord ip;
  ip.Level = -4;
  ip.Message = "m";
  ip.Time = r.Time;
  ip.IP = *ParseIP("::1");
  // Unset method and path are omitted, and an IPv6 address prints in its compressed form.
  EXPECT_EQ(FormatLogRecord(ip, false), "2024-10-17 11:32:21 DEBUG m req.ip=::1\n");
}

}  // namespace
}  // namespace kyrix::cli
