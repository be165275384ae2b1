// HMACKey: a 256-bit HMAC key, generated together with every key version.
//
// An immutable value after construction, usable from any number of threads; the key material is
// cleansed when a key is destroyed. Summing with an uninitialised key or an unknown hash is a
// programming error and aborts.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/key_type.h"
#include "crypto/random.h"

namespace kyrix::crypto {

class HMACKey {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kSumSize = 32;

  // The uninitialised key.
  HMACKey() noexcept = default;
  HMACKey(const HMACKey&) = default;
  HMACKey& operator=(const HMACKey&) = default;
  ~HMACKey();

  // An initialised key with any hash code, for keys decoded from stored records (the decoder
  // checks the hash).
  static HMACKey FromRecord(crypto::Hash hash, std::span<const uint8_t, kSize> key);

  bool Initialized() const noexcept { return initialized_; }
  crypto::Hash Hash() const noexcept { return hash_; }
  // The key material; valid while this key lives.
  std::span<const uint8_t, kSize> Key() const noexcept { return key_; }

  // HMAC-SHA-256 of message under this key.
  std::array<uint8_t, kSumSize> Sum(std::span<const uint8_t> message) const;

  // Constant-time comparison of hash, material and initialisation.
  bool operator==(const HMACKey& o) const noexcept;

 private:
  HMACKey(crypto::Hash hash, std::span<const uint8_t, kSize> key) noexcept;

  crypto::Hash hash_ = crypto::Hash::SHA256;
  std::array<uint8_t, kSize> key_{};
  bool initialized_ = false;
};

// A key holding a copy of bytes, which must be 32 bytes long, else
// "crypto: invalid key length '<len>' for '<hash>'". The hash code is not checked.
Result<HMACKey> NewHMACKey(Hash hash, std::span<const uint8_t> bytes);
// 32 bytes from rand (empty: the system source) passed to NewHMACKey. A read error is returned
// as it is.
Result<HMACKey> GenerateHMACKey(Hash hash, const RandomSource& rand = {});

}  // namespace kyrix::crypto
