// SecretKey: a 256-bit symmetric key and the system's single ciphertext format.
//
// Ciphertext of an n-byte plaintext, n + 44 bytes, no header:
//   [0, n)        AES-256-GCM ciphertext
//   [n, n+16)     GCM tag
//   [n+16, n+32)  key-derivation value (random)
//   [n+32, n+44)  GCM nonce (random)
// The per-message AES key is HMAC-SHA-256(key, derivation value); the associated data is
// authenticated but not stored.
//
// A SecretKey is an immutable value after construction; copies are independent and any number
// of threads may use one key at once. The key material is cleansed when a key is destroyed.
// Only AES256 keys work: a ChaCha20 key (accepted from stored records) refuses every use.
// Using a default-constructed (uninitialised) key is a programming error and aborts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "crypto/key_type.h"
#include "crypto/random.h"

namespace kyrix::crypto {

// 400 "invalid ciphertext": every malformed, truncated or unauthentic ciphertext.
const Error& ErrInvalidCiphertext();
// "crypto: cipher not available in FIPS mode".
const Error& ErrCipherNotAvailable();

class SecretKey {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kOverhead = 44;

  // The uninitialised key.
  SecretKey() noexcept = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  // An initialised key of any cipher code, without the FIPS check of NewSecretKey: for keys
  // decoded from stored records, which may name ChaCha20 (such a key refuses every use).
  static SecretKey FromRecord(SecretKeyType cipher, std::span<const uint8_t, kSize> key);

  bool Initialized() const noexcept { return initialized_; }
  SecretKeyType Cipher() const noexcept { return cipher_; }
  // The key material; valid while this key lives.
  std::span<const uint8_t, kSize> Key() const noexcept { return key_; }

  size_t Overhead() const noexcept { return kOverhead; }

  // Encrypts into a new buffer of exactly plaintext.size() + 44 bytes; plaintext is untouched
  // (for callers that still need it).
  Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> plaintext,
                                       std::span<const uint8_t> associated_data) const;
  // Takes over the plaintext buffer: when it has spare capacity for the 44 extra bytes the
  // ciphertext is built in it, otherwise in a new buffer (the old one is cleansed).
  Result<std::vector<uint8_t>> Encrypt(std::vector<uint8_t>&& plaintext,
                                       std::span<const uint8_t> associated_data) const;
  // Encrypts buffer[0, size-44) in place and fills the last 44 bytes. A buffer shorter than 44
  // bytes is an error. On a random-source failure the buffer is unchanged.
  Error EncryptInPlace(std::span<uint8_t> buffer, std::span<const uint8_t> associated_data) const;

  // Decrypts into a new buffer; the ciphertext is untouched.
  Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> ciphertext,
                                       std::span<const uint8_t> associated_data) const;
  // Opens in place: the plaintext overwrites the front of the taken-over buffer.
  Result<std::vector<uint8_t>> Decrypt(std::vector<uint8_t>&& ciphertext,
                                       std::span<const uint8_t> associated_data) const;
  // Opens in place and returns the plaintext length; the plaintext is buffer[0, length). On
  // failure the front of the buffer is cleansed.
  Result<size_t> DecryptInPlace(std::span<uint8_t> buffer,
                                std::span<const uint8_t> associated_data) const;

  // Constant-time comparison of cipher, material and initialisation.
  bool operator==(const SecretKey& o) const noexcept;

 private:
  SecretKey(SecretKeyType cipher, std::span<const uint8_t, kSize> key) noexcept;
  // Aborts for an uninitialised key; fails for any cipher but AES256.
  Error checkUsable(const char* uninitialized_msg) const;

  SecretKeyType cipher_ = SecretKeyType::AES256;
  std::array<uint8_t, kSize> key_{};
  bool initialized_ = false;
};

// A key of the given cipher holding a copy of bytes. Any cipher but AES256 fails with
// ErrCipherNotAvailable (whatever the length); a length other than 32 fails with
// "crypto: invalid key length '<len>' for '<cipher>'".
Result<SecretKey> NewSecretKey(SecretKeyType cipher, std::span<const uint8_t> bytes);
// 32 bytes from rand (empty: the system source) passed to NewSecretKey. A read error is
// returned as it is.
Result<SecretKey> GenerateSecretKey(SecretKeyType cipher, const RandomSource& rand = {});

}  // namespace kyrix::crypto
