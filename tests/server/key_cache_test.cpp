// The cache of key versions behind KEY:ENCRYPT, KEY:DECRYPT and KEY:GENERATE: every change of
// the node state must be visible to the next request, never a key from before it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/key_cache.h"
#include "server/kms_testing.h"
#include "support/status.h"

namespace kyrix::server {
namespace {

using testing::DecodeFrames;

std::vector<uint8_t> frame(cmds::Command cmd, const google::protobuf::MessageLite& m) {
  std::vector<uint8_t> out;
  EXPECT_OK(cmds::EncodePB(out, cmd, m));
  return out;
}

class KeyCacheTest : public testing::KMSTest {
 protected:
  void SetUp() override {
    KMSTest::SetUp();
    CreateEnclave("e");
    CreateKey("e", "k");
  }

  // Encrypts under the latest version: (status, version, ciphertext).
  std::tuple<int, int64_t, std::vector<uint8_t>> encrypt() {
    quexa::kms::EncryptRequest m;
    m.set_name("k");
    m.set_plaintext("cached?");
    auto call = Post(EnclavePath("e"), admin_, frame(cmds::KeyEncrypt, m));
    if (call->Response.Status() != 200) return {call->Response.Status(), 0, {}};
    auto out = DecodeFrames<messages::EncryptResponse>(call->Response.Body(), cmds::KeyEncrypt);
    if (out.size() != 1) return {-1, 0, {}};
    return {200, out[0].Version, out[0].Ciphertext};
  }

  int decrypt(const std::vector<uint8_t>& ciphertext, uint32_t version) {
    quexa::kms::DecryptRequest m;
    m.set_name("k");
    m.set_version(version);
    m.set_ciphertext(ciphertext.data(), ciphertext.size());
    return Post(EnclavePath("e"), admin_, frame(cmds::KeyDecrypt, m))->Response.Status();
  }
};

TEST_F(KeyCacheTest, NewVersionIsUsedAtOnce) {
  auto [st1, v1, c1] = encrypt();
  ASSERT_EQ(st1, 200);
  EXPECT_EQ(v1, 1);
  EXPECT_EQ(std::get<1>(encrypt()), 1);  // now served from the cache

  CreateKey("e", "k", /*addVersion=*/true);
  auto [st2, v2, c2] = encrypt();
  ASSERT_EQ(st2, 200);
  EXPECT_EQ(v2, 2);
  EXPECT_EQ(decrypt(c1, 1), 200);
  EXPECT_EQ(decrypt(c2, 2), 200);
}

// A key deleted and created again under the same name has new material: neither the old key
// nor "key does not exist" may linger.
TEST_F(KeyCacheTest, DeletedAndRecreatedKeyIsNotServedFromTheCache) {
  auto [st, v, old] = encrypt();
  ASSERT_EQ(st, 200);
  ASSERT_EQ(decrypt(old, 1), 200);

  MustRun("e", admin_, cmds::KeyDelete,
          messages::DeleteKeyRequest{.Name = "k", .AllVersions = true});
  EXPECT_EQ(std::get<0>(encrypt()), 404);
  EXPECT_EQ(decrypt(old, 1), 404);

  CreateKey("e", "k");
  auto [st2, v2, fresh] = encrypt();
  ASSERT_EQ(st2, 200);
  EXPECT_EQ(v2, 1);
  EXPECT_EQ(decrypt(fresh, 1), 200);
  EXPECT_EQ(decrypt(old, 1), 400) << "the old key's ciphertext must not open any more";
}

// KEY:STATUS answers are cached as well: a new version, a deletion and a re-creation show at
// once, and the cached answer is the one that was read.
TEST_F(KeyCacheTest, StatusFollowsEveryChange) {
  auto status = [&](int64_t version = 0) -> std::pair<int, messages::KeyStatusResponse> {
    auto call = Post(EnclavePath("e"), admin_,
                     testing::Frame(cmds::KeyStatus,
                                    messages::KeyStatusRequest{.Name = "k", .Version = version}));
    if (call->Response.Status() != 200) return {call->Response.Status(), {}};
    auto out = DecodeFrames<messages::KeyStatusResponse>(call->Response.Body(), cmds::KeyStatus);
    if (out.size() != 1) return {-1, {}};
    return {200, out[0]};
  };
  auto [st1, first] = status();
  ASSERT_EQ(st1, 200);
  EXPECT_EQ(first.Version, 1);
  auto [st1again, cached] = status();
  ASSERT_EQ(st1again, 200);
  EXPECT_EQ(cached, first);

  CreateKey("e", "k", /*addVersion=*/true);
  EXPECT_EQ(status().second.Version, 2);
  EXPECT_EQ(status(1).second, first);

  MustRun("e", admin_, cmds::KeyDelete,
          messages::DeleteKeyRequest{.Name = "k", .AllVersions = true});
  EXPECT_EQ(status().first, 404);
  EXPECT_EQ(status(1).first, 404);

  CreateKey("e", "k");
  auto [st2, recreated] = status();
  ASSERT_EQ(st2, 200);
  EXPECT_EQ(recreated.Version, 1);
  EXPECT_GE(recreated.CreatedAt, first.CreatedAt);
}

TEST_F(KeyCacheTest, DeletedEnclaveIsNotServedFromTheCache) {
  ASSERT_EQ(std::get<0>(encrypt()), 200);
  MustRun("", admin_, cmds::EnclaveDelete, messages::DeleteEnclaveRequest{.Name = "e"});
  EXPECT_EQ(std::get<0>(encrypt()), 404);
}

// A User's access decision is reused between requests, but any change of its identity or
// policy counts at once.
TEST_F(KeyCacheTest, AccessChangesCountAtOnce) {
  const mtls::Identity user = NewUser("e", {{cmds::KeyEncrypt, messages::RuleSet{"k"}}});
  quexa::kms::EncryptRequest m;
  m.set_name("k");
  m.set_plaintext("p");
  auto status = [&] {
    return Post(EnclavePath("e"), user, frame(cmds::KeyEncrypt, m))->Response.Status();
  };
  ASSERT_EQ(status(), 200);
  ASSERT_EQ(status(), 200);

  AddPolicy("e", "other-keys", {{cmds::KeyEncrypt, messages::RuleSet{"x-*"}}});
  Assign("e", "other-keys", user);
  EXPECT_EQ(status(), 403) << "the new policy applies to the next request";

  AddPolicy("e", "k-again", {{cmds::KeyEncrypt, messages::RuleSet{"k"}}});
  Assign("e", "k-again", user);
  ASSERT_EQ(status(), 200);
  MustRun("e", admin_, cmds::IdentityDelete, messages::DeleteIdentityRequest{.Identity = user});
  EXPECT_EQ(status(), 403) << "a deleted identity is refused at once";
}

TEST(KeyCache, HitsOnlyAtTheSameGeneration) {
  auto key = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256);
  ASSERT_TRUE(key);
  keyCache::Put(10, "enc", "name", 0, cachedKey{*key, 3});
  auto hit = keyCache::Get(10, "enc", "name", 0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Version, 3u);
  EXPECT_TRUE(hit->Key == *key);

  EXPECT_FALSE(keyCache::Get(11, "enc", "name", 0)) << "another generation";
  EXPECT_FALSE(keyCache::Get(10, "enc", "name", 3)) << "another requested version";
  EXPECT_FALSE(keyCache::Get(10, "encname", "", 0)) << "names are not run together";
  EXPECT_FALSE(keyCache::Get(10, "enc", "nam", 0));
}

TEST(KeyCache, StaysBounded) {
  auto key = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256);
  ASSERT_TRUE(key);
  for (size_t i = 0; i <= keyCache::kMaxEntries + 10; ++i) {
    keyCache::Put(1, "bound", std::to_string(i), 0, cachedKey{*key, 1});
    ASSERT_LE(keyCache::Size(), keyCache::kMaxEntries);
  }
}

}  // namespace
}  // namespace kyrix::server
