// Decoding of log stream subscriptions (POST bodies of "/v1/debug/log").

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "request.pb.h"
#include "server/handler_log.h"

namespace kyrix::server {
namespace {

using namespace std::chrono_literals;

TEST(LogRequestTest, KeepsFiltersAndLevels) {
  std::array<uint8_t, mtls::Identity::kSize> bytes;
  // A fixed byte pattern gives a valid identity whose text form must come back unchanged.
  bytes.fill(0x5a);
  const std::string id = mtls::Identity(bytes).MarshalText();
  quexa::kms::LogRequest msg;
  // Levels travel as integers; -4 is expected back as Debug and 8 as Error.
  msg.set_level(-4);
  msg.set_tracelevel(8);
  msg.set_message("failed");
  msg.set_method("POST");
  msg.set_path("/v1/kms/");
  msg.set_identity(id);
  msg.set_ip("::ffff:10.0.0.1");

  auto req = ParseLogRequest(msg);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->Level, log::Level::Debug);
  EXPECT_EQ(req->TraceLevel, log::Level::Error);
  EXPECT_EQ(req->Message, "failed");
  EXPECT_EQ(req->Method, "POST");
  EXPECT_EQ(req->Path, "/v1/kms/");
  EXPECT_EQ(req->Identity.MarshalText(), id);
  // The IP is compared after parsing, so the IPv4-mapped form given is the one kept.
  EXPECT_EQ(req->IP, *ParseIP("::ffff:10.0.0.1"));
  // An unset start time stays empty rather than becoming the epoch.
  EXPECT_FALSE(req->Since.has_value());
}

TEST(LogRequestTest, RefusesBadFilters) {
  const struct {
    const char* name;
    std::string ip;
    std::string identity;
  } cases[] = {
      {"ip", "10.0.0.300", ""},
      {"identity", "", "h1:short"},
  };
  // Each case spoils one field: an IPv4 octet above 255, or an identity too short to parse.
  for (const auto& c : cases) {
    quexa::kms::LogRequest msg;
    msg.set_ip(c.ip);
    msg.set_identity(c.identity);
    auto req = ParseLogRequest(msg);
    ASSERT_FALSE(req) << c.name;
    EXPECT_FALSE(req.error().Message().empty()) << c.name;
  }
}

// A start time outside the clock's range saturates instead of overflowing: the far future asks
// for no history, the far past for all of it.
TEST(LogRequestTest, SinceSaturates) {
  using Time = log::Time;
  const int64_t maxSeconds = std::numeric_limits<int64_t>::max();
  const int64_t minSeconds = std::numeric_limits<int64_t>::min();
  const struct {
    const char* name;
    int64_t seconds;
    int32_t nanos;
    Time want;
  } cases[] = {
      {"ordinary", 1700000000, 5, Time(1700000000s + 5ns)},
      {"before the epoch", -1, 0, Time(-1s)},
      {"year 5343 (fuzzer input)", 106441603200, 0, Time::max()},
      {"largest seconds", maxSeconds, 999999999, Time::max()},
      {"smallest seconds", minSeconds, 0, Time::min()},
      {"last representable", 9223372036, 854775807, Time::max()},
      {"nanos past the end", 9223372036, 854775807 + 1, Time::max()},
  };
  // The last two cases split 9223372036854775807 nanoseconds, the largest int64, into seconds and
  // nanos; one nanosecond more still clamps to max instead of wrapping to min.
  for (const auto& c : cases) {
    quexa::kms::LogRequest msg;
    msg.mutable_since()->set_seconds(c.seconds);
    msg.mutable_since()->set_nanos(c.nanos);
    auto req = ParseLogRequest(msg);
    ASSERT_TRUE(req) << c.name << ": " << req.error().Message();
    ASSERT_TRUE(req->Since.has_value()) << c.name;
    EXPECT_EQ(*req->Since, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kyrix::server
