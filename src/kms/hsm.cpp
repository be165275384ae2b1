/*
 * Implements the software HSM. It holds a 32-byte secret in memory, writes it to and parses it
 * from its text form, generates it from random bytes, and reads it from an environment variable
 * through a provider. Seal and Unseal each derive the sealing key from the secret and one fixed
 * label on every call. That key then encrypts or decrypts with empty associated data, so only a
 * SoftHSM holding the same secret opens what another sealed. Copies of the secret made along the
 * way are cleansed once used.
 */
#include "kms/hsm.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/secure_bytes.h"
#include "crypto/kdf.h"
#include "crypto/secret_key.h"

namespace kyrix::kms {

namespace {

// The text form is kTextPrefix, then a cipher prefix, then base64. For example, "hsm:aes256:" is
// followed by the 44 base64 characters of 32 bytes.
constexpr std::string_view kTextPrefix = "hsm:";
constexpr std::string_view kAES256Prefix = "aes256:";
constexpr std::string_view kChaCha20Prefix = "chacha20:";
// This is the derivation label for the sealing key; Seal and Unseal must derive with the same
// label to open each other's output.
constexpr std::string_view kRootKeyLabel = "quexa:v1:root_key";

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Derived afresh for every call, so no derived key outlives the operation.
Result<crypto::SecretKey> sealingKey(const SoftHSM& hsm) {
  // Derives kSize bytes from the secret with SHA-256, the label and no further input, and wraps
  // them in a key of Cipher().
  SecureBytes k = crypto::DeriveKey(crypto::Hash::SHA256, hsm.Key(), crypto::SecretKey::kSize,
                                    bytesOf(kRootKeyLabel), {});
  return crypto::NewSecretKey(hsm.Cipher(), k);
}

}  // namespace

SoftHSM::SoftHSM(std::span<const uint8_t, kKeySize> key) noexcept {
  std::memcpy(key_.data(), key.data(), kKeySize);
}

// Each copy made by the defaulted copy constructor cleanses its own array when it is destroyed.
SoftHSM::~SoftHSM() { OPENSSL_cleanse(key_.data(), key_.size()); }

bool SoftHSM::operator==(const SoftHSM& o) const noexcept {
  return CRYPTO_memcmp(key_.data(), o.key_.data(), kKeySize) == 0;
}

std::string SoftHSM::String() const {
  // The base64 text is itself the secret, so it is cleansed after being appended; the returned
  // string still holds it.
  std::string encoded = base64::Encode(key_);
  std::string out;
  out.reserve(kTextPrefix.size() + kAES256Prefix.size() + encoded.size());
  out.append(kTextPrefix).append(kAES256Prefix).append(encoded);
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return out;
}

Result<std::shared_ptr<mtls::PrivateKey>> SoftHSM::APIKey(const Context&,
                                                          std::span<const uint8_t>) {
  // Fails whatever the context and seed.
  return Fail(Error::New("kms: Ed25519 API keys not supported by FIPS module"));
}

Error SoftHSM::Close() { return {}; }

std::string SoftHSM::Name() const { return std::string(kName); }

Result<std::vector<uint8_t>> SoftHSM::Seal(const Context&, std::span<const uint8_t> plaintext) {
  auto key = sealingKey(*this);
  if (!key) return Fail(key.error());
  return key->Encrypt(plaintext, {});
}

Result<std::vector<uint8_t>> SoftHSM::Unseal(const Context&, std::span<const uint8_t> sealed) {
  auto key = sealingKey(*this);
  if (!key) return Fail(key.error());
  return key->Decrypt(sealed, {});
}

Result<SoftHSM> ParseSoftHSM(std::string_view text) {
  if (!text.starts_with(kTextPrefix)) {
    return Fail(Error::New("kms: invalid soft HSM: missing 'hsm:' prefix"));
  }
  std::string_view rest = text.substr(kTextPrefix.size());
  if (rest.starts_with(kAES256Prefix)) {
    auto decoded = base64::Decode(rest.substr(kAES256Prefix.size()));
    if (!decoded) return Fail(decoded.error());
    std::vector<uint8_t>& key = *decoded;
    std::optional<SoftHSM> hsm;
    // The constructor copies the bytes into key_, so the decoded buffer can be cleansed on both
    // the success and the length-error path. For example, 31 or 33 decoded bytes leave hsm empty.
    if (key.size() == SoftHSM::kKeySize) hsm.emplace(std::span(key).first<SoftHSM::kKeySize>());
    OPENSSL_cleanse(key.data(), key.size());
    if (!hsm) return Fail(Error::New("kms: invalid soft HSM: invalid key length"));
    return *hsm;
  }
  // A ChaCha20 secret gets its own message; any other cipher prefix gets the generic one.
  if (rest.starts_with(kChaCha20Prefix)) {
    return Fail(Error::New("kms: invalid soft HSM: cipher not supported by FIPS module"));
  }
  return Fail(Error::New("kms: invalid soft HSM: cipher not supported"));
}

Result<SoftHSM> GenerateSoftHSM(const crypto::RandomSource& rand) {
  std::array<uint8_t, SoftHSM::kKeySize> key;
  if (Error err = crypto::ReadRandom(key, rand)) return Fail(err);
  // The constructor copies the stack buffer, which is then cleansed.
  SoftHSM hsm(key);
  OPENSSL_cleanse(key.data(), key.size());
  return hsm;
}

Result<std::shared_ptr<HSM>> SoftHSMProvider::Connect(const Context&) {
  // getenv needs a NUL-terminated name, so the string_view constant is copied into a std::string.
  const char* value = std::getenv(std::string(kHSMKeyEnv).c_str());
  if (value == nullptr) return Fail(Errorf("no HSM found: '{}' is not present", kHSMKeyEnv));
  auto hsm = ParseSoftHSM(value);
  if (!hsm) {
    return Fail(
        Wrapf(hsm.error(), "invalid software HSM '{}': {}", kHSMKeyEnv, hsm.error().Message()));
  }
  // The parsed value is copied into shared ownership; the local copy cleanses its own key_ when it
  // goes out of scope.
  return std::make_shared<SoftHSM>(*hsm);
}

std::optional<std::vector<uint8_t>> SealedRootKey::Get(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy of the stored bytes, so the caller may cleanse or change it without touching
  // the map.
  return it->second;
}

void SealedRootKey::Set(std::string name, std::vector<uint8_t> sealed) {
  // An existing entry under the same name is replaced.
  entries_.insert_or_assign(std::move(name), std::move(sealed));
}

}  // namespace kyrix::kms
