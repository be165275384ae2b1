/*
 * Tests a software HSM that seals and unseals byte records under a key derived from a 32-byte
 * secret. They check the sealed size and its randomness, recompute the derived key by hand, and
 * check the errors for a wrong secret or altered bytes. They also cover the fixed name, the
 * refused API key, and the "hsm:aes256:<base64>" text form with its parse errors. The rest covers
 * generation from an injected random source, the provider that reads the secret from the
 * environment, and the SealedRootKey map from HSM name to sealed bytes.
 */
#include "kms/hsm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/base64.h"
#include "crypto/secret_key.h"
#include "support/status.h"

namespace kyrix::kms {
namespace {

std::array<uint8_t, 32> fixedKey() {
  std::array<uint8_t, 32> k;
  // Bytes run 200, 199, … down to 169 at i = 31, so the key is fixed and the derivation below can
  // be recomputed from it.
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(200 - i);
  return k;
}

// The 36-byte SecretKey record of an AES256 key: field 1 (32 bytes), field 2 = 1.
std::vector<uint8_t> rootKeyRecord() {
  // Two header bytes, then 32 key bytes, then two trailing bytes: 2 + 32 + 2 = 36, which the test
  // asserts.
  std::vector<uint8_t> rec = {0x0a, 0x20};
  // i * 5 reaches at most 31 * 5 = 155, so every byte fits in uint8_t without wrapping.
  for (int i = 0; i < 32; ++i) rec.push_back(uint8_t(i * 5));
  rec.push_back(0x10);
  rec.push_back(0x01);
  return rec;
}

TEST(SoftHSM, SealsRootKeyRecordUnderTheDerivedKey) {
  SoftHSM hsm(fixedKey());
  auto ctx = Context::Background();
  auto rec = rootKeyRecord();
  ASSERT_EQ(rec.size(), 36u);

  auto a = hsm.Seal(ctx, rec);
  auto b = hsm.Seal(ctx, rec);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // A 36-byte record seals to 80 bytes, so sealing adds 44 bytes of overhead.
  EXPECT_EQ(a->size(), 80u);
  // Sealing the same record twice gives different bytes, so sealed values can only be compared by
  // unsealing them, never byte for byte.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(hsm.Unseal(ctx, *a).value(), rec);
  EXPECT_EQ(hsm.Unseal(ctx, *b).value(), rec);

  // The sealing key is block 1 of the KDF: HMAC(key, LE32(1) || label || 0 || LE32(32)).
  std::string label = "quexa:v1:root_key";
  // The message is LE32 counter 1, then the 17-byte label, a zero byte and LE32 length 32: 4 + 17
  // + 1 + 4 = 26 bytes.
  std::vector<uint8_t> msg = {1, 0, 0, 0};
  msg.insert(msg.end(), label.begin(), label.end());
  msg.insert(msg.end(), {0, 32, 0, 0, 0});
  std::array<uint8_t, 32> sealing;
  unsigned int len = 0;
  auto k = fixedKey();
  // HMAC-SHA256 yields exactly 32 bytes, the AES256 key size that NewSecretKey needs below.
  HMAC(EVP_sha256(), k.data(), 32, msg.data(), msg.size(), sealing.data(), &len);
  auto key = crypto::NewSecretKey(crypto::SecretKeyType::AES256, sealing).value();
  // A plain SecretKey built from that block opens what Seal produced, so Seal is ordinary
  // SecretKey encryption under the derived key.
  EXPECT_EQ(key.Decrypt(std::span<const uint8_t>(*a), {}).value(), rec);
}

TEST(SoftHSM, WrongSecretOrAlteredBytesAreInvalidCiphertext) {
  auto ctx = Context::Background();
  SoftHSM hsm(fixedKey());
  auto sealed = hsm.Seal(ctx, rootKeyRecord()).value();

  // A generated HSM has a random secret of its own, so its derived key differs and the tag check
  // fails.
  auto other = GenerateSoftHSM().value();
  auto wrong = other.Unseal(ctx, sealed);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Code(), 400);
  EXPECT_EQ(wrong.error().Message(), "invalid ciphertext");

  // Flipping the top bit of one byte breaks authentication; the error equals
  // crypto::ErrInvalidCiphertext, the same one a wrong secret gives.
  sealed[10] ^= 0x80;
  auto altered = hsm.Unseal(ctx, sealed);
  ASSERT_FALSE(altered.has_value());
  EXPECT_EQ(altered.error(), crypto::ErrInvalidCiphertext());
}

TEST(SoftHSM, FixedNameRefusedAPIKeyAndClose) {
  SoftHSM a(fixedKey());
  auto b = GenerateSoftHSM().value();
  // The name does not depend on the secret, so it tells which kind of HSM sealed a record, not
  // which key.
  EXPECT_EQ(a.Name(), "hsm:quexa:soft");
  EXPECT_EQ(b.Name(), "hsm:quexa:soft");
  auto key = a.APIKey(Context::Background(), {});
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Message(), "kms: Ed25519 API keys not supported by FIPS module");
  EXPECT_OK(a.Close());
}

TEST(SoftHSM, TextRoundTrip) {
  auto hsm = GenerateSoftHSM().value();
  std::string text = hsm.String();
  // 11 prefix characters plus 44 base64 characters: 32 bytes make 11 groups of 4 characters, and
  // since 32 mod 3 = 2 the last group ends in one '='.
  EXPECT_EQ(text.size(), 55u);
  EXPECT_TRUE(text.starts_with("hsm:aes256:"));
  EXPECT_TRUE(text.ends_with("="));
  auto parsed = ParseSoftHSM(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_TRUE(*parsed == hsm);
  EXPECT_EQ(parsed->Cipher(), crypto::SecretKeyType::AES256);

  EXPECT_EQ(SoftHSM(fixedKey()).String(), "hsm:aes256:" + base64::Encode(fixedKey()));
}

TEST(GenerateSoftHSM, UsesTheGivenSourceAndReturnsItsError) {
  std::vector<size_t> requested;
  // The source is called exactly once with a 32-byte buffer; returning an empty Error() means
  // success.
  auto hsm = GenerateSoftHSM([&](std::span<uint8_t> out) {
    requested.push_back(out.size());
    std::fill(out.begin(), out.end(), uint8_t(7));
    return Error();
  });
  ASSERT_TRUE(hsm.has_value());
  EXPECT_EQ(requested, std::vector<size_t>{32});
  EXPECT_EQ(std::vector<uint8_t>(hsm->Key().begin(), hsm->Key().end()),
            std::vector<uint8_t>(32, 7));

  Error broken = Error::New("no entropy");
  // The source's error comes back unchanged rather than wrapped.
  auto failed = GenerateSoftHSM([&](std::span<uint8_t>) { return broken; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), broken);
}

TEST(ParseSoftHSM, Errors) {
  // 24 and 33 bytes sit on either side of the required 32, so the length check is exact.
  std::string b64of24 = base64::Encode(std::vector<uint8_t>(24, 1));
  std::string b64of32 = base64::Encode(std::vector<uint8_t>(32, 1));
  std::string b64of33 = base64::Encode(std::vector<uint8_t>(33, 1));
  std::string unpadded = base64::Encode(std::vector<uint8_t>(32, 1), base64::Alphabet::Std, false);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "kms: invalid soft HSM: missing 'hsm:' prefix"},
      {"aes256:" + b64of32, "kms: invalid soft HSM: missing 'hsm:' prefix"},
      {"HSM:aes256:" + b64of32, "kms: invalid soft HSM: missing 'hsm:' prefix"},
      {"hsm:aes256:", "kms: invalid soft HSM: invalid key length"},
      {"hsm:aes256:" + b64of24, "kms: invalid soft HSM: invalid key length"},
      {"hsm:aes256:" + b64of33, "kms: invalid soft HSM: invalid key length"},
      {"hsm:chacha20:" + b64of32, "kms: invalid soft HSM: cipher not supported by FIPS module"},
      {"hsm:chacha20:", "kms: invalid soft HSM: cipher not supported by FIPS module"},
      {"hsm:", "kms: invalid soft HSM: cipher not supported"},
      {"hsm:aes128:" + b64of32, "kms: invalid soft HSM: cipher not supported"},
      {"hsm:AES256:" + b64of32, "kms: invalid soft HSM: cipher not supported"},
      {"hsm:aes256" + b64of32, "kms: invalid soft HSM: cipher not supported"},
  };
  // The table shows the order of checks: the case-sensitive prefix first, then the cipher name
  // (chacha20 is known but refused, even with an empty key), then the key length. A missing colon
  // after the cipher leaves an unknown cipher name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseSoftHSM(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }

  // Decoding errors come back as the decoder reports them.
  for (std::string bad : {"hsm:aes256:" + unpadded, "hsm:aes256:" + b64of32.substr(1) + "!"}) {
    SCOPED_TRACE(bad);
    auto r = ParseSoftHSM(bad);
    ASSERT_FALSE(r.has_value());
    // substr(11) drops the 11-character "hsm:aes256:" prefix, so the same text is handed to the
    // decoder directly and both messages must match.
    auto direct = base64::Decode(bad.substr(11));
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(r.error().Message(), direct.error().Message());
  }

  auto ok = ParseSoftHSM("hsm:aes256:" + b64of32);
  ASSERT_TRUE(ok.has_value());
  // The smallest valid input parses to exactly the encoded 32 bytes.
  EXPECT_EQ(std::vector<uint8_t>(ok->Key().begin(), ok->Key().end()), std::vector<uint8_t>(32, 1));
}

TEST(SoftHSMProvider, ConnectReadsTheEnvironment) {
  auto ctx = Context::Background();
  // The provider is built before the variable is set, so Connect reads the environment on each
  // call, not at construction.
  SoftHSMProvider provider;

  ASSERT_EQ(unsetenv("QUEXA_KMS_HSM_KEY"), 0);
  auto unset = provider.Connect(ctx);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Message(), "no HSM found: 'QUEXA_KMS_HSM_KEY' is not present");

  ASSERT_EQ(setenv("QUEXA_KMS_HSM_KEY", "", 1), 0);
  auto empty = provider.Connect(ctx);
  ASSERT_FALSE(empty.has_value());
  // Parse failures are wrapped with the variable's name in front of the parser's own message.
  EXPECT_EQ(empty.error().Message(),
            "invalid software HSM 'QUEXA_KMS_HSM_KEY': kms: invalid soft HSM: missing 'hsm:' "
            "prefix");

  ASSERT_EQ(setenv("QUEXA_KMS_HSM_KEY", "hsm:chacha20:AAAA", 1), 0);
  auto invalid = provider.Connect(ctx);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Message(),
            "invalid software HSM 'QUEXA_KMS_HSM_KEY': kms: invalid soft HSM: cipher not "
            "supported by FIPS module");

  SoftHSM want(fixedKey());
  ASSERT_EQ(setenv("QUEXA_KMS_HSM_KEY", want.String().c_str(), 1), 0);
  auto hsm = provider.Connect(ctx);
  ASSERT_TRUE(hsm.has_value()) << hsm.error().Message();
  EXPECT_EQ((*hsm)->Name(), "hsm:quexa:soft");
  // The connected HSM opens what an HSM with the same secret sealed.
  auto sealed = want.Seal(ctx, std::vector<uint8_t>{1, 2, 3}).value();
  // Sealed data opens across two HSM objects that share only the secret.
  EXPECT_EQ((*hsm)->Unseal(ctx, sealed).value(), (std::vector<uint8_t>{1, 2, 3}));
  unsetenv("QUEXA_KMS_HSM_KEY");
}

TEST(SealedRootKey, GetReturnsACopyOfTheEntry) {
  SealedRootKey root;
  EXPECT_FALSE(root.Get("hsm:quexa:soft").has_value());
  root.Set("hsm:quexa:soft", {1, 2, 3});
  root.Set("hsm:other", {9});
  auto got = root.Get("hsm:quexa:soft");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<uint8_t>{1, 2, 3}));
  (*got)[0] = 42;
  // Changing the returned copy leaves the stored entry at 1, so Get hands out a copy rather than a
  // view.
  EXPECT_EQ(root.Get("hsm:quexa:soft").value()[0], 1);
  EXPECT_EQ(root.Entries().size(), 2u);
  // Lookup is by exact name; a prefix of a stored name finds nothing.
  EXPECT_FALSE(root.Get("hsm:quexa").has_value());
}

}  // namespace
}  // namespace kyrix::kms
