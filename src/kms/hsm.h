// The HSM: the root of trust that seals each node's root key, and the built-in software HSM.
//
// Every node of a cluster shares one HSM. The root key that encrypts a node's database is stored
// only sealed by the HSM (SealedRootKey, filed under the HSM's Name()); without the HSM nothing
// in the database can be read.
//
// HSM implementations are safe to use from several threads at once. SoftHSM is immutable; its
// secret is cleansed when it is destroyed. The secret's text form ("hsm:aes256:" + base64) is
// itself a secret: shown once at generation, otherwise only read from the environment.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/key_type.h"
#include "crypto/random.h"
#include "mtls/private_key.h"

namespace kyrix::kms {

class HSM {
 public:
  virtual ~HSM() = default;

  // A private key for inter-node TLS derived from the HSM; every node sharing the HSM obtains
  // the same key for the same input.
  virtual Result<std::shared_ptr<mtls::PrivateKey>> APIKey(const Context& ctx,
                                                           std::span<const uint8_t> seed) = 0;
  // Releases the HSM.
  virtual Error Close() = 0;
  // Identifies the HSM's key: stable across restarts and equal on every node sharing the key.
  virtual std::string Name() const = 0;
  // Seals plaintext; Unseal(Seal(x)) == x.
  virtual Result<std::vector<uint8_t>> Seal(const Context& ctx,
                                            std::span<const uint8_t> plaintext) = 0;
  // Opens sealed bytes. The result is usually key material: the caller cleanses it.
  virtual Result<std::vector<uint8_t>> Unseal(const Context& ctx,
                                              std::span<const uint8_t> sealed) = 0;
};

// The configured source of an HSM.
class HSMProvider {
 public:
  virtual ~HSMProvider() = default;
  virtual Result<std::shared_ptr<HSM>> Connect(const Context& ctx) = 0;
};

// The software HSM: a 32-byte secret from which the sealing key is derived.
class SoftHSM final : public HSM {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr std::string_view kName = "hsm:quexa:soft";

  explicit SoftHSM(std::span<const uint8_t, kKeySize> key) noexcept;
  SoftHSM(const SoftHSM&) = default;
  SoftHSM& operator=(const SoftHSM&) = default;
  ~SoftHSM() override;

  // Always AES256 in this system.
  crypto::SecretKeyType Cipher() const noexcept { return crypto::SecretKeyType::AES256; }
  std::span<const uint8_t, kKeySize> Key() const noexcept { return key_; }

  // "hsm:aes256:" followed by the standard, padded base64 of the key (55 characters).
  std::string String() const;

  // Always fails: the software HSM derives no Ed25519 keys in FIPS mode.
  Result<std::shared_ptr<mtls::PrivateKey>> APIKey(const Context& ctx,
                                                   std::span<const uint8_t> seed) override;
  // Nothing to release.
  Error Close() override;
  // "hsm:quexa:soft", whatever the key.
  std::string Name() const override;
  // Ciphertext of the crypto module (plaintext.size() + 44 bytes), empty associated data.
  Result<std::vector<uint8_t>> Seal(const Context& ctx,
                                    std::span<const uint8_t> plaintext) override;
  // A wrong key or altered bytes give 400 "invalid ciphertext". The context is not used.
  Result<std::vector<uint8_t>> Unseal(const Context& ctx, std::span<const uint8_t> sealed) override;

  // Constant-time comparison of the keys.
  bool operator==(const SoftHSM& o) const noexcept;

 private:
  std::array<uint8_t, kKeySize> key_;
};

// Parses the text form of a software HSM secret.
Result<SoftHSM> ParseSoftHSM(std::string_view text);
// A new software HSM from 32 bytes of rand (empty: the system source). A read error is
// returned as it is.
Result<SoftHSM> GenerateSoftHSM(const crypto::RandomSource& rand = {});

// The environment variable that holds the software HSM secret.
inline constexpr std::string_view kHSMKeyEnv = "QUEXA_KMS_HSM_KEY";

// Connects the software HSM whose secret is in QUEXA_KMS_HSM_KEY.
class SoftHSMProvider final : public HSMProvider {
 public:
  Result<std::shared_ptr<HSM>> Connect(const Context& ctx) override;
};

// The root key sealed by one or more HSMs, each entry filed under its HSM's Name(). A plain
// container: not synchronised.
class SealedRootKey {
 public:
  using Map = std::map<std::string, std::vector<uint8_t>, std::less<>>;

  SealedRootKey() = default;
  explicit SealedRootKey(Map entries) : entries_(std::move(entries)) {}

  // A copy of the bytes filed under name, or nullopt when there is none.
  std::optional<std::vector<uint8_t>> Get(std::string_view name) const;
  void Set(std::string name, std::vector<uint8_t> sealed);
  const Map& Entries() const noexcept { return entries_; }

 private:
  Map entries_;
};

}  // namespace kyrix::kms
