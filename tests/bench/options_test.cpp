/*
 * Tests the load generator's option handling. ParseMix turns a comma list of operation=weight
 * entries into weighted operations. ParseDuration reads a number followed by a unit. Validate
 * returns something truthy, an error, for option sets that cannot run, so EXPECT_FALSE means the
 * options are accepted.
 */
#include "load/options.h"

#include <gtest/gtest.h>

namespace kyrix::load {
namespace {

using namespace std::chrono_literals;

TEST(ParseMix, WeightsAndDefaults) {
  // Spaces after a comma are tolerated, entries keep their order, and a bare name gets weight 1.
  auto m = ParseMix("encrypt=70, decrypt=30,generate");
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].Operation, Op::Encrypt);
  EXPECT_EQ((*m)[0].Weight, 70);
  EXPECT_EQ((*m)[1].Operation, Op::Decrypt);
  EXPECT_EQ((*m)[1].Weight, 30);
  EXPECT_EQ((*m)[2].Operation, Op::Generate);
  EXPECT_EQ((*m)[2].Weight, 1);

  auto one = ParseMix("create");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().Operation, Op::Create);
}

TEST(ParseMix, RejectsBadMixes) {
  // Refused inputs: empty text, an unknown operation, a missing, negative, non-numeric, zero or
  // NaN weight, a repeated operation, and an empty entry between commas.
  for (std::string_view bad : {"", "sign", "encrypt=", "encrypt=-1", "encrypt=x", "encrypt=0",
                               "encrypt,encrypt=2", "encrypt=1,,decrypt", "encrypt=nan"}) {
    EXPECT_FALSE(ParseMix(bad)) << bad;
  }
}

TEST(ParseDuration, UnitsAndErrors) {
  struct Case {
    std::string_view text;
    std::chrono::nanoseconds want;
  };
  // A fraction is scaled by its unit, so 1.5s gives 1500ms, and zero is allowed.
  for (const Case& c : {Case{"10s", 10s}, Case{"250ms", 250ms}, Case{"1.5s", 1500ms},
                        Case{"2m", 120s}, Case{"100us", 100us}, Case{"0s", 0s}, Case{"1h", 1h}}) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // The unit must follow the number directly. Negative values and days are refused.
  for (std::string_view bad : {"", "10", "s", "-1s", "1.5", "10 s", "5d", "ms"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

TEST(Validate, RefusesWhatCannotRun) {
  // Only a server and a key are set, so every other default must already be runnable.
  Options ok;
  ok.Servers = {"127.0.0.1:7373"};
  ok.APIKey = "k2:x";
  EXPECT_FALSE(Validate(ok));

  struct Case {
    std::string_view name;
    void (*change)(Options&);
  };
  const Case cases[] = {
      {"no server", [](Options& o) { o.Servers.clear(); }},
      {"no key", [](Options& o) { o.APIKey.clear(); }},
      {"no connections", [](Options& o) { o.Connections = 0; }},
      {"empty batch", [](Options& o) { o.Batch = 0; }},
      {"neither duration nor count", [](Options& o) { o.Duration = 0s; }},
      {"negative rate", [](Options& o) { o.Rate = -1; }},
      {"no request timeout", [](Options& o) { o.Timeout = 0s; }},
      {"batched writes",
       [](Options& o) {
         // Writing operations such as create refuse batching, even with a batch of 2.
         o.Mix = {{Op::Create, 1}};
         o.Batch = 2;
       }},
      {"batch beyond the body limit", [](Options& o) { o.Batch = 20000; }},
      {"raw URL over plain HTTP", [](Options& o) { o.RawURL = "http://127.0.0.1/"; }},
      {"raw through the client",
       [](Options& o) {
         o.RawURL = "https://127.0.0.1/";
         o.ViaClient = true;
       }},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so exactly one rule of the baseline is broken at a time.
    Options o = ok;
    c.change(o);
    EXPECT_TRUE(Validate(o)) << c.name;
  }

  // A raw HTTPS URL alone is enough, with no server or key.
  Options raw;
  raw.RawURL = "https://127.0.0.1:8443/";
  EXPECT_FALSE(Validate(raw)) << "raw mode needs neither server nor key";
  Options counted = ok;
  // A zero duration is accepted once a request count replaces it.
  counted.Duration = 0s;
  counted.Requests = 100;
  EXPECT_FALSE(Validate(counted));
}

}  // namespace
}  // namespace kyrix::load
