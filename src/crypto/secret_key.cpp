#include "crypto/secret_key.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/status.h"
#include "crypto/evp_internal.h"

namespace kyrix::crypto {

namespace {

constexpr size_t kTagSize = 16;
constexpr size_t kDerivationSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kRandomSize = kDerivationSize + kNonceSize;
static_assert(SecretKey::kOverhead == kTagSize + kRandomSize);

// EVP update calls take int lengths; larger inputs go through in pieces.
constexpr size_t kChunk = size_t{1} << 30;

// The derivation value and nonce of a message are public; they only have to be fresh and
// unpredictable.
Error messageRandom(std::span<uint8_t, kRandomSize> out) { return ReadPublicRandom(out); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The calling thread's cipher context, set to AES-256-GCM once. Each message then passes only
// its key and nonce: handing the cipher to EVP_*Init_ex2 again would free the provider's
// context and build a new one per message, which cost more than sealing 64 bytes. Null when
// OpenSSL cannot allocate or set it up.
EVP_CIPHER_CTX* threadCipherCtx() {
  thread_local CipherCtx ctx = [] {
    CipherCtx c(EVP_CIPHER_CTX_new());
    if (c && EVP_EncryptInit_ex2(c.get(), internal::AES256GCM(), nullptr, nullptr, nullptr) != 1) {
      ERR_clear_error();
      c.reset();
    }
    return c;
  }();
  return ctx.get();
}

// The GCM tag as a parameter of the cipher context, read or written without the name-to-control
// translation of EVP_CIPHER_CTX_ctrl.
bool getTag(EVP_CIPHER_CTX* ctx, uint8_t* tag) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
      OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

// Holds the per-message key and cleanses it on every path out.
struct MessageKey {
  std::array<uint8_t, internal::kSHA256Size> bytes{};
  ~MessageKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool feedAAD(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> ad, bool encrypt) {
  while (!ad.empty()) {
    size_t n = std::min(ad.size(), kChunk);
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(n));
    if (ok != 1) return false;
    ad = ad.subspan(n);
  }
  return true;
}

// GCM is a stream mode: every update writes exactly as many bytes as it reads, which keeps
// in-place operation (out == in) valid piece by piece.
bool feedData(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t len, bool encrypt) {
  while (len > 0) {
    size_t n = std::min(len, kChunk);
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &outl, in, static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, out, &outl, in, static_cast<int>(n));
    if (ok != 1 || static_cast<size_t>(outl) != n) return false;
    in += n;
    out += n;
    len -= n;
  }
  return true;
}

// Encrypts in[0, n) into out[0, n) (in may equal out) and writes tag, derivation value and
// nonce to out[n, n+44). random holds the 28 fresh bytes (derivation value, nonce).
Error sealTo(std::span<const uint8_t, SecretKey::kSize> key, std::span<const uint8_t> in,
             uint8_t* out, std::span<const uint8_t, kRandomSize> random,
             std::span<const uint8_t> ad) {
  const size_t n = in.size();
  MessageKey mk;
  if (!internal::HMACSHA256(key, {random.first<kDerivationSize>()}, mk.bytes)) {
    return Error::New("crypto: failed to derive message key");
  }
  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  int outl = 0;
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx, nullptr, mk.bytes.data(), random.data() + kDerivationSize,
                          nullptr) != 1 ||
      !feedAAD(ctx, ad, true) || !feedData(ctx, in.data(), out, n, true) ||
      EVP_EncryptFinal_ex(ctx, out + n, &outl) != 1 || !getTag(ctx, out + n)) {
    ERR_clear_error();
    return Error::New("crypto: AES-256-GCM encryption failed");
  }
  std::memcpy(out + n + kTagSize, random.data(), kRandomSize);
  return {};
}

// Opens ciphertext into out (out may equal ciphertext.data()); returns the plaintext length.
// Any failure is the invalid-ciphertext error, and out's first bytes are cleansed.
Result<size_t> openTo(std::span<const uint8_t, SecretKey::kSize> key,
                      std::span<const uint8_t> ciphertext, uint8_t* out,
                      std::span<const uint8_t> ad) {
  if (ciphertext.size() <= kRandomSize) return Fail(ErrInvalidCiphertext());
  const size_t sealed = ciphertext.size() - kRandomSize;
  if (sealed < kTagSize) return Fail(ErrInvalidCiphertext());
  const size_t n = sealed - kTagSize;
  // Copy the tail first: with out == ciphertext it lies behind the plaintext and stays intact,
  // but the tag must outlive the data updates either way.
  std::array<uint8_t, kTagSize> tag;
  std::array<uint8_t, kRandomSize> random;
  std::memcpy(tag.data(), ciphertext.data() + n, kTagSize);
  std::memcpy(random.data(), ciphertext.data() + sealed, kRandomSize);

  MessageKey mk;
  if (!internal::HMACSHA256(key, {std::span<const uint8_t>(random).first(kDerivationSize)},
                            mk.bytes)) {
    return Fail(ErrInvalidCiphertext());
  }
  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  int outl = 0;
  // The expected tag goes in with the key and nonce, as a parameter of the same call.
  OSSL_PARAM withTag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), kTagSize),
      OSSL_PARAM_construct_end()};
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx, nullptr, mk.bytes.data(), random.data() + kDerivationSize,
                          withTag) != 1 ||
      !feedAAD(ctx, ad, false) || !feedData(ctx, ciphertext.data(), out, n, false) ||
      EVP_DecryptFinal_ex(ctx, out + n, &outl) != 1) {
    ERR_clear_error();
    // Unauthenticated output never reaches the caller.
    OPENSSL_cleanse(out, n);
    return Fail(ErrInvalidCiphertext());
  }
  return n;
}

}  // namespace

const Error& ErrInvalidCiphertext() {
  static const Error err = Error::Status(status::BadRequest, "invalid ciphertext");
  return err;
}

const Error& ErrCipherNotAvailable() {
  static const Error err = Error::New("crypto: cipher not available in FIPS mode");
  return err;
}

SecretKey::SecretKey(SecretKeyType cipher, std::span<const uint8_t, kSize> key) noexcept
    : cipher_(cipher), initialized_(true) {
  std::memcpy(key_.data(), key.data(), kSize);
}

SecretKey::~SecretKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

SecretKey SecretKey::FromRecord(SecretKeyType cipher, std::span<const uint8_t, kSize> key) {
  return SecretKey(cipher, key);
}

bool SecretKey::operator==(const SecretKey& o) const noexcept {
  return initialized_ == o.initialized_ && cipher_ == o.cipher_ &&
         CRYPTO_memcmp(key_.data(), o.key_.data(), kSize) == 0;
}

Error SecretKey::checkUsable(const char* uninitialized_msg) const {
  if (!initialized_) internal::Panic(uninitialized_msg);
  if (cipher_ != SecretKeyType::AES256) return ErrCipherNotAvailable();
  return {};
}

namespace {
constexpr const char* kEncryptUninitialized = "crypto: usage of empty or uninitialized secret key";
constexpr const char* kDecryptUninitialized =
    "crypto: usage of empty or uninitialized secret key detected";
}  // namespace

Result<std::vector<uint8_t>> SecretKey::Encrypt(std::span<const uint8_t> plaintext,
                                                std::span<const uint8_t> associated_data) const {
  if (auto err = checkUsable(kEncryptUninitialized)) return Fail(err);
  std::array<uint8_t, kRandomSize> random;
  if (auto err = messageRandom(random)) return Fail(err);
  // Encrypting straight from the caller's plaintext into the new buffer saves the copy.
  std::vector<uint8_t> out(plaintext.size() + kOverhead);
  if (auto err = sealTo(key_, plaintext, out.data(), random, associated_data)) return Fail(err);
  return out;
}

Result<std::vector<uint8_t>> SecretKey::Encrypt(std::vector<uint8_t>&& plaintext,
                                                std::span<const uint8_t> associated_data) const {
  // The caller gave the plaintext up, so no path leaves it behind in freed memory.
  std::vector<uint8_t> buf = std::move(plaintext);
  Result<std::vector<uint8_t>> out;
  if (buf.capacity() - buf.size() >= kOverhead) {
    buf.resize(buf.size() + kOverhead);
    if (auto err = EncryptInPlace(buf, associated_data)) {
      out = Fail(err);
    } else {
      return buf;
    }
  } else {
    out = Encrypt(std::span<const uint8_t>(buf), associated_data);
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return out;
}

Error SecretKey::EncryptInPlace(std::span<uint8_t> buffer,
                                std::span<const uint8_t> associated_data) const {
  if (auto err = checkUsable(kEncryptUninitialized)) return err;
  if (buffer.size() < kOverhead) {
    return Errorf("crypto: encryption buffer of {} bytes is shorter than the {} byte overhead",
                  buffer.size(), kOverhead);
  }
  std::array<uint8_t, kRandomSize> random;
  if (auto err = messageRandom(random)) return err;
  const size_t n = buffer.size() - kOverhead;
  return sealTo(key_, buffer.first(n), buffer.data(), random, associated_data);
}

Result<std::vector<uint8_t>> SecretKey::Decrypt(std::span<const uint8_t> ciphertext,
                                                std::span<const uint8_t> associated_data) const {
  if (auto err = checkUsable(kDecryptUninitialized)) return Fail(err);
  if (ciphertext.size() < kOverhead) return Fail(ErrInvalidCiphertext());
  std::vector<uint8_t> out(ciphertext.size() - kOverhead);
  auto n = openTo(key_, ciphertext, out.data(), associated_data);
  if (!n) return Fail(n.error());
  return out;
}

Result<std::vector<uint8_t>> SecretKey::Decrypt(std::vector<uint8_t>&& ciphertext,
                                                std::span<const uint8_t> associated_data) const {
  std::vector<uint8_t> buf = std::move(ciphertext);
  auto n = DecryptInPlace(buf, associated_data);
  if (!n) return Fail(n.error());
  buf.resize(*n);
  return buf;
}

Result<size_t> SecretKey::DecryptInPlace(std::span<uint8_t> buffer,
                                         std::span<const uint8_t> associated_data) const {
  if (auto err = checkUsable(kDecryptUninitialized)) return Fail(err);
  return openTo(key_, buffer, buffer.data(), associated_data);
}

Result<SecretKey> NewSecretKey(SecretKeyType cipher, std::span<const uint8_t> bytes) {
  if (cipher != SecretKeyType::AES256) return Fail(ErrCipherNotAvailable());
  if (bytes.size() != SecretKey::kSize) {
    return Fail(Errorf("crypto: invalid key length '{}' for '{}'", bytes.size(), ToString(cipher)));
  }
  return SecretKey::FromRecord(cipher, bytes.first<SecretKey::kSize>());
}

Result<SecretKey> GenerateSecretKey(SecretKeyType cipher, const RandomSource& rand) {
  std::array<uint8_t, SecretKey::kSize> bytes;
  Error err = ReadRandom(bytes, rand);
  Result<SecretKey> key = err ? Result<SecretKey>(Fail(err)) : NewSecretKey(cipher, bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

}  // namespace kyrix::crypto
