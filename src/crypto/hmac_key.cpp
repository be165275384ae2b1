/*
 * Creates, compares and uses HMACKey values. GenerateHMACKey reads 32 random bytes and passes them
 * to NewHMACKey, which checks the length and builds the key through FromRecord's private
 * constructor. Sum aborts on an uninitialised key, a non-SHA-256 hash or an OpenSSL failure
 * instead of returning an error.
 */
#include "crypto/hmac_key.h"

#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "crypto/evp_internal.h"

namespace kyrix::crypto {

HMACKey::HMACKey(crypto::Hash hash, std::span<const uint8_t, kSize> key) noexcept
    : hash_(hash), initialized_(true) {
  std::memcpy(key_.data(), key.data(), kSize);
}

HMACKey::~HMACKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

HMACKey HMACKey::FromRecord(crypto::Hash hash, std::span<const uint8_t, kSize> key) {
  return HMACKey(hash, key);
}

bool HMACKey::operator==(const HMACKey& o) const noexcept {
  // Comparing initialized_ too keeps an uninitialised key unequal to every initialised one.
  // CRYPTO_memcmp does not stop at the first differing byte.
  return initialized_ == o.initialized_ && hash_ == o.hash_ &&
         CRYPTO_memcmp(key_.data(), o.key_.data(), kSize) == 0;
}

std::array<uint8_t, HMACKey::kSumSize> HMACKey::Sum(std::span<const uint8_t> message) const {
  if (!initialized_) internal::Panic("crypto: usage of empty or uninitialized HMAC key detected");
  if (hash_ != Hash::SHA256) {
    internal::Panic(
        fmt::format("crypto: unknown HMAC key hash '{}'", static_cast<uint32_t>(hash_)));
  }
  std::array<uint8_t, kSumSize> sum;
  if (!internal::HMACSHA256(key_, {message}, sum)) internal::Panic("crypto: HMAC-SHA-256 failed");
  return sum;
}

Result<HMACKey> NewHMACKey(Hash hash, std::span<const uint8_t> bytes) {
  if (bytes.size() != HMACKey::kSize) {
    return Fail(Errorf("crypto: invalid key length '{}' for '{}'", bytes.size(), ToString(hash)));
  }
  return HMACKey::FromRecord(hash, bytes.first<HMACKey::kSize>());
}

Result<HMACKey> GenerateHMACKey(Hash hash, const RandomSource& rand) {
  std::array<uint8_t, HMACKey::kSize> bytes;
  Error err = ReadRandom(bytes, rand);
  Result<HMACKey> key = err ? Result<HMACKey>(Fail(err)) : NewHMACKey(hash, bytes);
  // The bytes are cleansed on both paths. The key holds its own copy, made by the constructor.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

}  // namespace kyrix::crypto
