/*
 * Checks HMACKey against OpenSSL's HMAC-SHA-256, the 32-byte key length rule in NewHMACKey, key
 * generation from an injected random source, and the aborts on an empty key or an unknown hash.
 */
#include "crypto/hmac_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

namespace kyrix::crypto {
namespace {

TEST(HMACKey, SumIsHMACSHA256) {
  std::vector<uint8_t> bytes(32);
  // Bytes 1, 4, 7 and so on give a key without a repeated pattern.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(3 * i + 1);
  auto key = NewHMACKey(Hash::SHA256, bytes).value();
  // Empty, short and 1000-byte messages, the last spanning many 64-byte SHA-256 blocks.
  for (std::string msg : {std::string(), std::string("abc"), std::string(1000, 'x')}) {
    SCOPED_TRACE(msg.size());
    std::vector<uint8_t> m(msg.begin(), msg.end());
    uint8_t want[32];
    unsigned int len = 0;
    ASSERT_TRUE(HMAC(EVP_sha256(), bytes.data(), 32, m.data(), m.size(), want, &len));
    auto got = key.Sum(m);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want));
  }
}

TEST(NewHMACKey, RequiresExactly32Bytes) {
  for (size_t len : {0u, 16u, 31u, 33u}) {
    auto key = NewHMACKey(Hash::SHA256, std::vector<uint8_t>(len));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Message(),
              "crypto: invalid key length '" + std::to_string(len) + "' for 'SHA256'");
  }
  // The hash code is not checked here (stored records are checked on decoding).
  auto odd = NewHMACKey(Hash(5), std::vector<uint8_t>(32));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->Hash(), Hash(5));
  // An unknown hash prints as !INVALID with its number inside the length error.
  EXPECT_EQ(NewHMACKey(Hash(5), std::vector<uint8_t>(3)).error().Message(),
            "crypto: invalid key length '3' for '!INVALID:5'");
}

TEST(GenerateHMACKey, UsesTheGivenSourceAndReturnsItsError) {
  RandomSource ones = [](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), uint8_t(1));
    return Error();
  };
  // The source fills all 32 bytes with ones, so the key bytes show exactly what the source wrote.
  auto key = GenerateHMACKey(Hash::SHA256, ones).value();
  EXPECT_TRUE(key.Initialized());
  EXPECT_EQ(std::vector<uint8_t>(key.Key().begin(), key.Key().end()), std::vector<uint8_t>(32, 1));

  Error broken = Error::New("no entropy");
  auto failed = GenerateHMACKey(Hash::SHA256, [&](std::span<uint8_t>) { return broken; });
  ASSERT_FALSE(failed.has_value());
  // The source's error is returned unchanged, with no key.
  EXPECT_EQ(failed.error(), broken);
}

TEST(HMACKeyDeathTest, ProgrammingErrorsAbort) {
  HMACKey empty;
  EXPECT_DEATH((void)empty.Sum({}), "crypto: usage of empty or uninitialized HMAC key detected");
  // FromRecord skips the checks NewHMACKey makes, so the bad hash only surfaces when Sum is
  // called.
  auto unknown = HMACKey::FromRecord(Hash(9), std::array<uint8_t, 32>{});
  EXPECT_DEATH((void)unknown.Sum({}), "crypto: unknown HMAC key hash '9'");
}

}  // namespace
}  // namespace kyrix::crypto
