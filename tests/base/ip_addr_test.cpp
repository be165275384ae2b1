/*
 * Tests IP address parsing, canonical printing, comparison and unmapping. Valid input must print
 * in its short form, with IPv6 leading zeros dropped and a zero run folded to '::'. Anything else,
 * including ports, zone suffixes, leading spaces and overlong text, must fail with a message that
 * quotes the input.
 */
#include "base/ip_addr.h"

#include <gtest/gtest.h>

namespace kyrix {
namespace {

TEST(IPAddr, ParsesAndPrintsCanonicalText) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"::1", "::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
  };
  for (auto [in, want] : cases) {
    auto a = ParseIP(in);
    ASSERT_TRUE(a) << in << ": " << a.error();
    EXPECT_TRUE(a->Valid());
    EXPECT_EQ(a->String(), want);
  }
  EXPECT_TRUE(ParseIP("10.1.2.3")->Is4());
  EXPECT_FALSE(ParseIP("::1")->Is4());
  // A default-constructed address prints as an empty string.
  EXPECT_EQ(IPAddr().String(), "");
}

TEST(IPAddr, RefusesWhatIsNoAddress) {
  const char* bad[] = {
      "",           "10.1.2",       "10.1.2.256",
      "1.2.3.4:80", "fe80::1%eth0", "host",
      "::g",        " 10.1.2.3",    "0123456789012345678901234567890123456789012345678"};
  for (const char* b : bad) {
    auto a = ParseIP(b);
    ASSERT_FALSE(a) << b;
    EXPECT_EQ(a.error().Message(), std::string("invalid IP address '") + b + "'");
  }
}

TEST(IPAddr, ComparesAndUnmaps) {
  // Letter case and zero groups that are written out do not affect equality.
  EXPECT_EQ(*ParseIP("2001:db8::1"), *ParseIP("2001:DB8:0::1"));
  EXPECT_NE(*ParseIP("10.1.2.3"), *ParseIP("10.1.2.4"));
  // The same address as IPv4 and as IPv4-mapped IPv6 differs until unmapped.
  EXPECT_NE(*ParseIP("::ffff:10.1.2.3"), *ParseIP("10.1.2.3"));
  EXPECT_EQ(ParseIP("::ffff:10.1.2.3")->Unmap(), *ParseIP("10.1.2.3"));
  // Unmap leaves an address that is not IPv4-mapped unchanged.
  EXPECT_EQ(ParseIP("::1")->Unmap(), *ParseIP("::1"));
}

}  // namespace
}  // namespace kyrix
