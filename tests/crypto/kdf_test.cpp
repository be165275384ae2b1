/*
 * Checks DeriveKey against a counter-mode construction built by hand. Each 32-byte block is
 * HMAC-SHA-256 of a little-endian counter starting at 1, the label, a zero byte, the context and
 * the requested length in bytes. The blocks are concatenated and cut to the requested length.
 */
#include "crypto/kdf.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

namespace kyrix::crypto {
namespace {

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// HMAC-SHA-256(key, LE32(counter) || label || 0x00 || context || LE32(length)), built by hand.
std::vector<uint8_t> block(const std::vector<uint8_t>& key, uint32_t counter,
                           const std::vector<uint8_t>& label, const std::vector<uint8_t>& context,
                           uint32_t length) {
  // The counter goes low byte first, so counter 2 becomes 02 00 00 00.
  std::vector<uint8_t> msg = {uint8_t(counter), uint8_t(counter >> 8), uint8_t(counter >> 16),
                              uint8_t(counter >> 24)};
  msg.insert(msg.end(), label.begin(), label.end());
  msg.push_back(0);
  msg.insert(msg.end(), context.begin(), context.end());
  // The requested byte length closes every block, little-endian, so 33 becomes 21 00 00 00.
  for (int s = 0; s < 32; s += 8) msg.push_back(uint8_t(length >> s));
  std::vector<uint8_t> out(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}

std::vector<uint8_t> secretKey() {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x10 + i);
  return k;
}

TEST(DeriveKey, ZeroLengthIsEmpty) {
  // Zero requested bytes give an empty result.
  EXPECT_TRUE(DeriveKey(Hash::SHA256, secretKey(), 0, bytesOf("label"), {}).empty());
}

TEST(DeriveKey, SecondBlockUsesCounterTwoAndByteLength) {
  auto key = secretKey();
  auto label = bytesOf("quexa:v1:root_key");
  std::vector<uint8_t> context;
  auto out = DeriveKey(Hash::SHA256, key, 33, label, context);
  ASSERT_EQ(out.size(), 33u);
  auto b1 = block(key, 1, label, context, 33);
  auto b2 = block(key, 2, label, context, 33);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 32), b1);
  // 33 bytes need two blocks: all of block 1 and only the first byte of block 2.
  EXPECT_EQ(out[32], b2[0]);
  // L is part of every block, so a shorter request is not a prefix of a longer one.
  auto out32 = DeriveKey(Hash::SHA256, key, 32, label, context);
  EXPECT_NE(std::vector<uint8_t>(out32.begin(), out32.end()), b1);
  EXPECT_EQ(std::vector<uint8_t>(out32.begin(), out32.end()), block(key, 1, label, context, 32));
}

TEST(DeriveKey, MatchesHandBuiltBlocks) {
  // Lengths sit below, on and just past one and two block sizes. The NUL inside one label checks
  // that label bytes are taken by length, not up to a terminator.
  struct Case {
    uint32_t length;
    std::string label, context;
  } cases[] = {
      {1, "", ""},
      {31, "a", ""},
      {32, "quexa:v1:root_key", ""},
      {64, "", "ctx"},
      {65, "label", "context"},
      {100, std::string("l\0b", 3), "c"},
  };
  auto key = secretKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto label = bytesOf(c.label), context = bytesOf(c.context);
    std::vector<uint8_t> want;
    // For 65 bytes this builds blocks 1 to 3 (96 bytes), and the resize keeps the first 65.
    for (uint32_t i = 1; want.size() < c.length; ++i) {
      auto b = block(key, i, label, context, c.length);
      want.insert(want.end(), b.begin(), b.end());
    }
    want.resize(c.length);
    auto got = DeriveKey(Hash::SHA256, key, c.length, label, context);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want);
  }
}

TEST(DeriveKeyDeathTest, UnknownHashAborts) {
  // Hash(3) is not a known hash, and DeriveKey aborts rather than returning an error.
  EXPECT_DEATH((void)DeriveKey(Hash(3), secretKey(), 32, {}, {}), "crypto: unknown hash");
}

}  // namespace
}  // namespace kyrix::crypto
