/*
 * Checks version numbering in SecretKeyRing and Secret. Numbers start at 1 and zero means the
 * latest version. A separate total keeps counting, so a removed number is not handed out again.
 * Adding stops once the largest 32-bit number has been used.
 */
#include "crypto/key_ring.h"

#include <gtest/gtest.h>

#include <limits>

namespace kyrix::crypto {
namespace {

// Both keys are filled with the same byte, so Key()[0] tells which version a lookup found.
SecretKeyVersion version(uint8_t fill) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(fill);
  SecretKeyVersion v;
  v.Key = NewSecretKey(SecretKeyType::AES256, bytes).value();
  v.HMACKey = NewHMACKey(Hash::SHA256, bytes).value();
  return v;
}

TEST(SecretKeyRing, GetTreatsZeroAsLatest) {
  SecretKeyRing::Map m;
  m.emplace(1, version(1));
  m.emplace(3, version(3));
  SecretKeyRing ring(std::move(m), 3, 3);
  // 0 resolves to the latest, here 3. Version 2 was never added and 4 is past the end, so both
  // lookups find nothing.
  ASSERT_NE(ring.Get(0), nullptr);
  EXPECT_EQ(ring.Get(0)->Key.Key()[0], 3);
  ASSERT_NE(ring.Get(1), nullptr);
  EXPECT_EQ(ring.Get(1)->Key.Key()[0], 1);
  EXPECT_EQ(ring.Get(2), nullptr);
  EXPECT_EQ(ring.Get(4), nullptr);

  // A decoded latest that names no version finds nothing.
  SecretKeyRing::Map m2;
  m2.emplace(1, version(1));
  SecretKeyRing dangling(std::move(m2), 2, 2);
  EXPECT_EQ(dangling.Get(0), nullptr);
  EXPECT_NE(dangling.Get(1), nullptr);
}

TEST(SecretKeyRing, NumbersAreNeverReused) {
  SecretKeyRing ring;
  EXPECT_TRUE(ring.Empty());
  EXPECT_EQ(ring.Get(0), nullptr);
  EXPECT_EQ(ring.Add(version(1)), 1u);
  EXPECT_EQ(ring.Add(version(2)), 2u);
  EXPECT_EQ(ring.Add(version(3)), 3u);
  EXPECT_EQ(ring.Latest(), 3u);

  // Removing the latest moves it to the highest number left, while Total stays at 3, so the next
  // Add gets 4.
  ASSERT_TRUE(ring.Remove(3));
  EXPECT_EQ(ring.Latest(), 2u);
  EXPECT_EQ(ring.Total(), 3u);
  EXPECT_EQ(ring.Add(version(4)), 4u);
  EXPECT_EQ(ring.Latest(), 4u);

  // Removing a non-latest version keeps the latest; 0 removes the latest.
  ASSERT_TRUE(ring.Remove(1));
  EXPECT_EQ(ring.Latest(), 4u);
  EXPECT_FALSE(ring.Remove(1));
  ASSERT_TRUE(ring.Remove(0));
  EXPECT_EQ(ring.Latest(), 2u);
  ASSERT_TRUE(ring.Remove(0));
  EXPECT_TRUE(ring.Empty());
  EXPECT_EQ(ring.Latest(), 0u);
  // Total still counts all four numbers given out, even though the ring is now empty.
  EXPECT_EQ(ring.Total(), 4u);
  EXPECT_FALSE(ring.Remove(0));
}

TEST(SecretKeyRing, AddStopsAtTheLastNumber) {
  SecretKeyRing::Map m;
  m.emplace(std::numeric_limits<uint32_t>::max(), version(9));
  SecretKeyRing ring(std::move(m), std::numeric_limits<uint32_t>::max(),
                     std::numeric_limits<uint32_t>::max());
  // The 32-bit maximum is already taken, so Add refuses, returns 0 and leaves the ring unchanged.
  EXPECT_FALSE(ring.CanAdd());
  EXPECT_EQ(ring.Add(version(1)), 0u);
  EXPECT_EQ(ring.Size(), 1u);
  EXPECT_EQ(ring.Get(0)->Key.Key()[0], 9);
}

TEST(Secret, VersionsLikeKeyRings) {
  Secret secret;
  SecretVersion v;
  v.Value = {'s', '1'};
  v.Type = 42;
  EXPECT_EQ(secret.Add(v), 1u);
  v.Value = {'s', '2'};
  EXPECT_EQ(secret.Add(v), 2u);
  ASSERT_NE(secret.Get(0), nullptr);
  // Get(0) returns the latest value, and each version keeps its own Type.
  EXPECT_EQ(secret.Get(0)->Value, (SecureBytes{'s', '2'}));
  EXPECT_EQ(secret.Get(1)->Type, 42u);
  EXPECT_EQ(secret.Versions().size(), 2u);
}

}  // namespace
}  // namespace kyrix::crypto
