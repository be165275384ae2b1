// Private keys: the PrivateKey interface, ECDSA keys on the NIST curves and the API key text.
//
// An API key is the text form of a private key: "k2:" + unpadded base64url of the ECDSA scalar
// (46, 67 or 91 characters for P-256, P-384, P-521). "k1:" (Ed25519) keys are refused.
//
// Keys are immutable once generated or parsed; copies of an ECDSAPrivateKey share one state.
// All operations are thread-safe. Key material is wiped from memory when the last copy goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/error.h"
#include "mtls/identity.h"

namespace kyrix::mtls {

// Owning handle of one EVP_PKEY reference.
struct EVPKeyFree {
  void operator()(EVP_PKEY* key) const noexcept;
};
using EVPKey = std::unique_ptr<EVP_PKEY, EVPKeyFree>;

// Text that is a secret, such as a PEM private key: wiped when the last copy is destroyed.
// Copies share one immutable buffer.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text);

  std::string_view View() const noexcept { return text_ ? *text_ : std::string_view(); }
  bool Empty() const noexcept { return View().empty(); }

 private:
  std::shared_ptr<const std::string> text_;
};

class PrivateKey {
 public:
  virtual ~PrivateKey() = default;

  // The identity of the public key; computed once, when the key was made.
  virtual mtls::Identity Identity() const = 0;
  // A fresh copy of the key pair, as X.509 signing and TLS take it.
  virtual Result<EVPKey> Private() const = 0;
  // A fresh key object holding only the public key.
  virtual Result<EVPKey> Public() const = 0;
};

enum class Curve {
  P224,  // a NIST curve that exists but is not accepted for keys
  P256,
  P384,
  P521,
};

// "P-256" etc.
std::string_view CurveName(Curve c);

// Fills the buffer with random bytes or fails. An empty RandomSource means the system's
// cryptographic random source.
using RandomSource = std::function<Error(std::span<uint8_t> out)>;

class ECDSAPrivateKey final : public PrivateKey {
 public:
  // An empty key: zero identity, Private/Public fail, MarshalText gives "". Fill it with
  // UnmarshalText.
  ECDSAPrivateKey() = default;

  mtls::Identity Identity() const override;
  Result<EVPKey> Private() const override;
  Result<EVPKey> Public() const override;

  bool Empty() const noexcept { return state_ == nullptr; }
  // The key's curve; P256 for an empty key.
  mtls::Curve Curve() const noexcept;

  // "k2:" + unpadded base64url of the scalar, exactly the curve's scalar length with leading
  // zero bytes kept. This is a secret; the caller must not log it.
  std::string MarshalText() const;
  std::string String() const { return MarshalText(); }
  // Parses "k2:..." text; the key changes only on success.
  Error UnmarshalText(std::string_view text);

 public:
  struct State;  // opaque

 private:
  friend Result<ECDSAPrivateKey> GenerateKeyECDSA(mtls::Curve, const RandomSource&);
  explicit ECDSAPrivateKey(std::shared_ptr<const State> s) : state_(std::move(s)) {}

  std::shared_ptr<const State> state_;
};

// Generates a key pair on P-256, P-384 or P-521 (other curves:
// "mtls: curve <name> is not supported"), drawing from `random` when given.
Result<ECDSAPrivateKey> GenerateKeyECDSA(Curve curve, const RandomSource& random = {});

// Parses an API key: "k2:" ECDSA keys; "k1:" is refused as Ed25519; anything else is
// "mtls: invalid private key".
Result<std::shared_ptr<const PrivateKey>> ParsePrivateKey(std::string_view text);

// The identity of an ECDSA public key on a supported curve: SHA-256 of its DER
// SubjectPublicKeyInfo with the named-curve OID and the uncompressed point.
Result<mtls::Identity> PublicKeyIdentity(const EVP_PKEY* pub);

// The private key as PEM "PRIVATE KEY" (PKCS #8).
Result<SecretText> MarshalPKCS8PEM(const PrivateKey& key);

}  // namespace kyrix::mtls
