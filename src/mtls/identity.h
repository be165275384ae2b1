// Identities: the SHA-256 of a public key's DER SubjectPublicKeyInfo.
//
// An Identity is a plain 32-byte value; the zero value means "no identity". Text form
// "h1:" + unpadded base64url (46 characters); binary form "h1:" + the 32 raw bytes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct ssl_st SSL;
typedef struct x509_st X509;

namespace kyrix::mtls {

class Identity {
 public:
  static constexpr size_t kSize = 32;

  constexpr Identity() = default;
  explicit Identity(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // SHA-256 of a DER SubjectPublicKeyInfo.
  static Identity FromSPKI(std::span<const uint8_t> spki_der);

  bool IsZero() const noexcept;
  const std::array<uint8_t, kSize>& Bytes() const noexcept { return bytes_; }

  // Text form; the empty string for the zero identity.
  std::string String() const;
  // Text form; never fails. The zero identity gives "h1:" + 43 'A'.
  std::string MarshalText() const;
  // Parses the text form; *this changes only on success.
  Error UnmarshalText(std::string_view text);
  // The 35-byte binary form.
  std::vector<uint8_t> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);

  auto operator<=>(const Identity&) const = default;
  bool operator==(const Identity&) const = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Empty text gives the zero identity and no error; any other text goes through UnmarshalText.
Result<Identity> ParseIdentity(std::string_view text);

// Detail of an identity mismatch or a missing peer certificate (see IdentityErrorOf).
struct IdentityError {
  Identity PeerIdentity;  // zero when the peer presented no certificate
  Identity Expected;      // zero when no identity was expected
  std::string Message() const;
};
// An Error whose message is err.Message() and that carries err as detail.
Error MakeIdentityError(const IdentityError& err);

// The identity of the leaf certificate that the peer of an established TLS connection sent,
// hashed over its SubjectPublicKeyInfo bytes as received. ssl may be null. A missing
// certificate gives an error carrying an IdentityError detail. After the handshake the result is
// kept on the connection, so later calls do not hash again; calls for one connection must not
// run concurrently.
Result<Identity> PeerIdentity(const SSL* ssl);

// The identity of a certificate: SHA-256 of its SubjectPublicKeyInfo exactly as encoded in the
// certificate (the signed bytes, not a re-encoding of the parsed key).
Result<Identity> CertificateIdentity(const X509* cert);

}  // namespace kyrix::mtls

template <>
struct std::hash<kyrix::mtls::Identity> {
  size_t operator()(const kyrix::mtls::Identity& id) const noexcept {
    size_t h;
    static_assert(sizeof(h) <= kyrix::mtls::Identity::kSize);
    __builtin_memcpy(&h, id.Bytes().data(), sizeof(h));
    return h;
  }
};
