/*
 * Checks SecretKey's sealed format with helpers that call OpenSSL directly. A ciphertext is the
 * AES-256-GCM body, its 16-byte tag, a 16-byte derivation value and a 12-byte nonce, 44 bytes of
 * overhead in all. The message key is HMAC-SHA-256 of the derivation value under the secret key.
 * Further tests cover fresh randomness for each message and keys used in turn on one thread. They
 * also cover the single error returned for every bad ciphertext, reuse of the caller's buffers,
 * and the rules for building, generating and naming keys.
 */
#include "crypto/secret_key.h"
#include "support/status.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <thread>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace kyrix::crypto {
namespace {

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Bytes from 0xa0 upward are distinct and known to both independent helpers.
std::array<uint8_t, 32> testKeyBytes() {
  std::array<uint8_t, 32> k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0xa0 + i);
  return k;
}

SecretKey testKey() { return NewSecretKey(SecretKeyType::AES256, testKeyBytes()).value(); }

// Opens a ciphertext with raw OpenSSL calls only, following the documented layout.
std::optional<std::vector<uint8_t>> openIndependently(std::span<const uint8_t, 32> key,
                                                      std::span<const uint8_t> ct,
                                                      std::span<const uint8_t> ad) {
  // Anything shorter cannot hold the 44-byte tail. With n = 10 the tag starts at byte 10, the
  // derivation value at 26 and the nonce at 42, for 54 bytes in all.
  if (ct.size() < 44) return std::nullopt;
  size_t n = ct.size() - 44;
  const uint8_t* tag = ct.data() + n;
  const uint8_t* dv = ct.data() + n + 16;
  const uint8_t* nonce = ct.data() + n + 32;
  uint8_t mk[32];
  unsigned int mkLen = 0;
  // The GCM key is the HMAC of the 16-byte derivation value, not the secret key itself.
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), dv, 16, mk, &mkLen) || mkLen != 32) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(n);
  int len = 0;
  // The nonce length is set to 12 before key and nonce go in. The associated data is fed with a
  // null output ahead of the body, and the final call fails if the tag does not match.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, mk, nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, ct.data(), int(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Seals with raw OpenSSL calls and caller-chosen derivation value and nonce.
std::vector<uint8_t> sealIndependently(std::span<const uint8_t, 32> key,
                                       std::span<const uint8_t> pt, std::span<const uint8_t> ad,
                                       const std::array<uint8_t, 16>& dv,
                                       const std::array<uint8_t, 12>& nonce) {
  uint8_t mk[32];
  unsigned int mkLen = 0;
  // The derivation matches the opening helper, so a ciphertext built here checks that Decrypt
  // follows the format rather than merely inverting Encrypt.
  HMAC(EVP_sha256(), key.data(), int(key.size()), dv.data(), dv.size(), mk, &mkLen);
  std::vector<uint8_t> out(pt.size() + 44);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, mk, nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, pt.data(), int(pt.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + pt.size(), &len), 1);
  // The tag is read after the final call and written right after the body, followed by the
  // derivation value and the nonce.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  std::memcpy(out.data() + pt.size() + 16, dv.data(), 16);
  std::memcpy(out.data() + pt.size() + 32, nonce.data(), 12);
  return out;
}

// Every failure must be one identical error with code 400, so no failure tells which check went
// wrong.
void expectInvalidCiphertext(const Result<std::vector<uint8_t>>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), 400);
  EXPECT_EQ(r.error().Message(), "invalid ciphertext");
  EXPECT_EQ(r.error(), ErrInvalidCiphertext());
}

TEST(SecretKey, CiphertextFollowsTheFormat) {
  auto key = testKey();
  auto kb = testKeyBytes();
  // Lengths sit around the 16-byte AES block. GCM needs no padding, so each ciphertext grows by
  // exactly the overhead.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> pt(n);
    for (size_t i = 0; i < n; ++i) pt[i] = uint8_t(i * 7);
    auto ad = bytesOf("enclave/key/name");
    auto ct = key.Encrypt(std::span<const uint8_t>(pt), ad);
    ASSERT_TRUE(ct.has_value()) << ct.error().Message();
    ASSERT_EQ(ct->size(), n + key.Overhead());
    auto opened = openIndependently(kb, *ct, ad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, pt);
  }
}

TEST(SecretKey, DecryptsIndependentlySealedCiphertext) {
  auto kb = testKeyBytes();
  std::array<uint8_t, 16> dv;
  std::array<uint8_t, 12> nonce;
  for (size_t i = 0; i < dv.size(); ++i) dv[i] = uint8_t(i + 1);
  // A fixed derivation value and nonce make this ciphertext reproducible.
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = uint8_t(0xf0 - i);
  auto pt = bytesOf("the quick brown fox");
  auto ad = bytesOf("context");
  auto ct = sealIndependently(kb, pt, ad, dv, nonce);
  auto got = testKey().Decrypt(std::span<const uint8_t>(ct), ad);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, pt);
}

TEST(SecretKey, KeysTakenInTurnOnOneThreadStayApart) {
  // Each thread keeps its last key's hash state between messages: switching keys, failing a
  // decryption and coming back must never seal or open under the wrong key.
  std::array<uint8_t, 32> a = testKeyBytes(), b = testKeyBytes();
  // One flipped bit gives a second key that differs only in its first byte.
  b[0] ^= 1;
  auto keyA = NewSecretKey(SecretKeyType::AES256, a).value();
  auto keyB = NewSecretKey(SecretKeyType::AES256, b).value();
  auto pt = bytesOf("turns");
  std::vector<uint8_t> ad;
  const std::pair<const SecretKey*, std::span<const uint8_t, 32>> order[] = {
      {&keyA, a}, {&keyA, a}, {&keyB, b}, {&keyA, a}, {&keyB, b}, {&keyB, b}};
  std::vector<uint8_t> lastA;
  for (const auto& [key, raw] : order) {
    auto ct = key->Encrypt(std::span<const uint8_t>(pt), ad);
    ASSERT_TRUE(ct.has_value());
    auto opened = openIndependently(raw, *ct, ad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, pt);
    // The other key must fail on this ciphertext, and the right key must still open it after that
    // failure.
    const SecretKey* other = key == &keyA ? &keyB : &keyA;
    expectInvalidCiphertext(other->Decrypt(std::span<const uint8_t>(*ct), ad));
    auto again = key->Decrypt(std::span<const uint8_t>(*ct), ad);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, pt);
    // Kept for the check on the second thread.
    if (key == &keyA) lastA = *ct;
  }
  // Another thread sees none of this thread's state.
  std::thread t([&] {
    auto got = keyA.Decrypt(std::span<const uint8_t>(lastA), ad);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, pt);
    // A wrong key must fail on a fresh thread as well.
    expectInvalidCiphertext(keyB.Decrypt(std::span<const uint8_t>(lastA), ad));
  });
  t.join();
}

TEST(SecretKey, EmptyPlaintextGives44Bytes) {
  auto key = testKey();
  auto ct = key.Encrypt(std::span<const uint8_t>(), std::span<const uint8_t>());
  ASSERT_TRUE(ct.has_value());
  // Tag, derivation value and nonce alone make up the 44 bytes.
  EXPECT_EQ(ct->size(), 44u);
  auto pt = key.Decrypt(std::span<const uint8_t>(*ct), std::span<const uint8_t>());
  ASSERT_TRUE(pt.has_value());
  EXPECT_TRUE(pt->empty());
}

TEST(SecretKey, EqualPlaintextsGiveUnrelatedCiphertexts) {
  auto key = testKey();
  auto pt = bytesOf("same plaintext, twice");
  auto a = key.Encrypt(std::span<const uint8_t>(pt), {}).value();
  auto b = key.Encrypt(std::span<const uint8_t>(pt), {}).value();
  size_t n = pt.size();
  struct Region {
    const char* name;
    size_t off, len;
  };
  // Every region must differ, including the derivation value and nonce, which are drawn fresh on
  // each call.
  for (auto r : {Region{"body", 0, n}, Region{"tag", n, 16}, Region{"derivation value", n + 16, 16},
                 Region{"nonce", n + 32, 12}}) {
    EXPECT_NE(std::vector<uint8_t>(a.begin() + r.off, a.begin() + r.off + r.len),
              std::vector<uint8_t>(b.begin() + r.off, b.begin() + r.off + r.len))
        << r.name;
  }
}

TEST(SecretKey, EveryMalformedOrAlteredCiphertextIsInvalid) {
  auto key = testKey();
  auto ad = bytesOf("ad");
  auto pt = bytesOf("0123456789");
  auto ct = key.Encrypt(std::span<const uint8_t>(pt), ad).value();

  // Every length here is below the 44-byte overhead, and each is tried through both the span and
  // the owned-vector forms.
  for (size_t len : {0u, 1u, 28u, 29u, 43u}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> shortCt(len, 0x5a);
    expectInvalidCiphertext(key.Decrypt(std::span<const uint8_t>(shortCt), ad));
    expectInvalidCiphertext(key.Decrypt(std::vector<uint8_t>(shortCt), ad));
  }
  // One flipped bit anywhere: body, tag, derivation value or nonce.
  for (size_t i = 0; i < ct.size(); ++i) {
    SCOPED_TRACE(i);
    auto altered = ct;
    // Flips bit i mod 8 of byte i, so the flipped bit position changes from byte to byte.
    altered[i] ^= uint8_t(1u << (i % 8));
    expectInvalidCiphertext(key.Decrypt(std::span<const uint8_t>(altered), ad));
  }
  // Changed or empty associated data must fail too, as must a freshly generated key.
  expectInvalidCiphertext(key.Decrypt(std::span<const uint8_t>(ct), bytesOf("other ad")));
  expectInvalidCiphertext(key.Decrypt(std::span<const uint8_t>(ct), {}));
  auto other = GenerateSecretKey(SecretKeyType::AES256).value();
  expectInvalidCiphertext(other.Decrypt(std::span<const uint8_t>(ct), ad));
  // Dropping the last byte shifts the tail: still uniform.
  expectInvalidCiphertext(key.Decrypt(std::span<const uint8_t>(ct).first(ct.size() - 1), ad));

  // The untouched ciphertext still opens: nothing above changed it.
  EXPECT_EQ(key.Decrypt(std::span<const uint8_t>(ct), ad).value(), pt);
}

TEST(SecretKey, BufferHandling) {
  auto key = testKey();
  auto ad = bytesOf("ad");
  auto pt = bytesOf("buffer handling");

  // With spare capacity the ciphertext is built in the caller's buffer.
  std::vector<uint8_t> roomy = pt;
  roomy.reserve(pt.size() + 44);
  const uint8_t* roomyData = roomy.data();
  auto ct1 = key.Encrypt(std::move(roomy), ad).value();
  // The same data pointer means the plaintext buffer was grown in place, not reallocated.
  EXPECT_EQ(ct1.data(), roomyData);
  EXPECT_EQ(ct1.size(), pt.size() + 44);

  // Without it, one new buffer of exactly n + 44 bytes.
  std::vector<uint8_t> tight = pt;
  tight.shrink_to_fit();
  auto ct2 = key.Encrypt(std::move(tight), ad).value();
  EXPECT_EQ(ct2.size(), pt.size() + 44);

  // The span form leaves the plaintext alone.
  std::vector<uint8_t> kept = pt;
  auto ct3 = key.Encrypt(std::span<const uint8_t>(kept), ad).value();
  EXPECT_EQ(kept, pt);

  // Decrypt of a taken-over buffer opens in place.
  const uint8_t* ct1Data = ct1.data();
  auto opened = key.Decrypt(std::move(ct1), ad).value();
  EXPECT_EQ(opened.data(), ct1Data);
  EXPECT_EQ(opened, pt);
  EXPECT_EQ(key.Decrypt(std::span<const uint8_t>(ct2), ad).value(), pt);

  // The raw in-place forms.
  std::vector<uint8_t> buf = pt;
  buf.resize(pt.size() + 44);
  ASSERT_OK(key.EncryptInPlace(buf, ad));
  EXPECT_EQ(openIndependently(testKeyBytes(), buf, ad).value(), pt);
  // Returns the plaintext length and leaves the plaintext at the front of buf.
  auto n = key.DecryptInPlace(buf, ad);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), pt);

  // 43 bytes cannot hold the 44-byte overhead, even for an empty plaintext.
  std::vector<uint8_t> tooSmall(43);
  Error err = key.EncryptInPlace(tooSmall, ad);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("crypto: "), std::string::npos);
}

TEST(SecretKey, FailedOpenInPlaceLeavesNoUnauthenticatedPlaintext) {
  auto key = testKey();
  std::vector<uint8_t> pt(64, 0x41);
  auto ct = key.Encrypt(std::span<const uint8_t>(pt), bytesOf("right")).value();
  auto n = key.DecryptInPlace(ct, bytesOf("wrong"));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), ErrInvalidCiphertext());
  // A failed check zeroes the body, so the caller never sees plaintext that was not authenticated.
  EXPECT_EQ(std::vector<uint8_t>(ct.begin(), ct.begin() + 64), std::vector<uint8_t>(64, 0));
}

TEST(NewSecretKey, ChecksCipherThenLength) {
  struct Case {
    SecretKeyType type;
    size_t len;
    const char* want;  // nullptr: success
  } cases[] = {
      {SecretKeyType::AES256, 32, nullptr},
      {SecretKeyType::AES256, 31, "crypto: invalid key length '31' for 'AES256'"},
      {SecretKeyType::AES256, 16, "crypto: invalid key length '16' for 'AES256'"},
      {SecretKeyType::AES256, 0, "crypto: invalid key length '0' for 'AES256'"},
      {SecretKeyType::AES256, 33, "crypto: invalid key length '33' for 'AES256'"},
      {SecretKeyType::ChaCha20, 32, "crypto: cipher not available in FIPS mode"},
      {SecretKeyType::ChaCha20, 7, "crypto: cipher not available in FIPS mode"},
      {SecretKeyType(7), 32, "crypto: cipher not available in FIPS mode"},
  };
  // ChaCha20 with 7 bytes and the unknown type 7 both report the cipher error, which shows the
  // cipher is checked before the length. No failure carries a status.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(uint32_t(c.type)) + "/" + std::to_string(c.len));
    std::vector<uint8_t> bytes(c.len, 0x11);
    auto key = NewSecretKey(c.type, bytes);
    if (c.want == nullptr) {
      ASSERT_TRUE(key.has_value());
      EXPECT_TRUE(key->Initialized());
      EXPECT_EQ(key->Cipher(), c.type);
      // The key holds exactly the bytes it was given.
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), key->Key().begin()));
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().Message(), c.want);
      EXPECT_FALSE(key.error().HasStatus());
    }
  }
}

TEST(SecretKey, ChaCha20KeyFromRecordRefusesEveryUse) {
  std::array<uint8_t, 32> bytes{};
  // FromRecord skips the cipher check, so the key counts as initialized yet every operation
  // returns ErrCipherNotAvailable.
  auto key = SecretKey::FromRecord(SecretKeyType::ChaCha20, bytes);
  EXPECT_TRUE(key.Initialized());
  auto ct = key.Encrypt(std::span<const uint8_t>(), {});
  ASSERT_FALSE(ct.has_value());
  EXPECT_EQ(ct.error(), ErrCipherNotAvailable());
  std::vector<uint8_t> buf(60);
  auto pt = key.Decrypt(std::span<const uint8_t>(buf), {});
  ASSERT_FALSE(pt.has_value());
  EXPECT_EQ(pt.error().Message(), "crypto: cipher not available in FIPS mode");
  EXPECT_EQ(key.EncryptInPlace(buf, {}), ErrCipherNotAvailable());
}

TEST(GenerateSecretKey, UsesTheGivenSourceAndReturnsItsError) {
  std::vector<size_t> requested;
  RandomSource counting = [&](std::span<uint8_t> out) {
    requested.push_back(out.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i);
    return Error();
  };
  auto key = GenerateSecretKey(SecretKeyType::AES256, counting);
  ASSERT_TRUE(key.has_value());
  // The source is asked once, for exactly 32 bytes.
  EXPECT_EQ(requested, std::vector<size_t>{32});
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(key->Key()[i], uint8_t(i));

  Error broken = Error::New("entropy exhausted");
  RandomSource failing = [&](std::span<uint8_t>) { return broken; };
  auto failed = GenerateSecretKey(SecretKeyType::AES256, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), broken);

  // Without a given source, ChaCha20 still fails on the cipher check.
  auto chacha = GenerateSecretKey(SecretKeyType::ChaCha20);
  ASSERT_FALSE(chacha.has_value());
  EXPECT_EQ(chacha.error(), ErrCipherNotAvailable());

  // The system source gives distinct keys.
  EXPECT_FALSE(GenerateSecretKey(SecretKeyType::AES256).value() ==
               GenerateSecretKey(SecretKeyType::AES256).value());
}

TEST(KeyType, TextForms) {
  EXPECT_EQ(ToString(SecretKeyType::AES256), "AES256");
  EXPECT_EQ(ToString(SecretKeyType::ChaCha20), "ChaCha20");
  // Unknown values, zero included, print as !INVALID followed by the number.
  EXPECT_EQ(ToString(SecretKeyType(7)), "!INVALID:7");
  EXPECT_EQ(ToString(SecretKeyType(0)), "!INVALID:0");
  EXPECT_EQ(ToString(Hash::SHA256), "SHA256");
  EXPECT_EQ(ToString(Hash(0)), "!INVALID:0");
  EXPECT_EQ(ToString(Hash(2)), "!INVALID:2");
}

// Encrypt and Decrypt on a default-constructed key both abort.
TEST(SecretKeyDeathTest, UninitialisedKeyAborts) {
  SecretKey empty;
  std::vector<uint8_t> buf(60);
  EXPECT_DEATH((void)empty.Encrypt(std::span<const uint8_t>(buf), {}),
               "crypto: usage of empty or uninitialized secret key\n");
  EXPECT_DEATH((void)empty.Decrypt(std::span<const uint8_t>(buf), {}),
               "crypto: usage of empty or uninitialized secret key detected");
}

}  // namespace
}  // namespace kyrix::crypto
