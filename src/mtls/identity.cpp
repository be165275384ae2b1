#include "mtls/identity.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/base64.h"

namespace kyrix::mtls {

namespace {

constexpr std::string_view kPrefix = "h1:";

// The number of bytes that n unpadded base64 characters encode.
size_t decodedLen(size_t n) { return n / 4 * 3 + (n % 4) * 6 / 8; }

// Line breaks are not part of the encoding; texts copied from terminals or files may carry them.
std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

const EVP_MD* sha256() {
  // Fetched once: an implicit fetch per hash would take a lock on every TLS connection.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) {
      // Without SHA-256 no identity can be computed; continuing would treat callers as anonymous.
      fprintf(stderr, "mtls: SHA-256 is not available\n");
      std::abort();
    }
    return m;
  }();
  return md;
}

// One DER element: where its contents start and how long they are.
struct Element {
  uint8_t tag = 0;
  size_t start = 0;  // offset of the tag byte
  size_t body = 0;   // offset of the contents
  size_t len = 0;    // length of the contents
  size_t end() const { return body + len; }
};

// Parses the element at pos of der[0:limit]. Only the definite, low-tag-number forms that DER
// allows; anything else is malformed.
std::optional<Element> elementAt(std::span<const uint8_t> der, size_t pos, size_t limit) {
  if (pos + 2 > limit) return std::nullopt;
  Element e;
  e.tag = der[pos];
  e.start = pos;
  if ((e.tag & 0x1f) == 0x1f) return std::nullopt;
  uint8_t b = der[pos + 1];
  size_t p = pos + 2;
  if (b < 0x80) {
    e.len = b;
  } else {
    size_t n = b & 0x7f;
    if (n == 0 || n > 4 || p + n > limit) return std::nullopt;
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | der[p + i];
    p += n;
    e.len = len;
  }
  e.body = p;
  if (e.len > limit - p) return std::nullopt;
  return e;
}

// The SubjectPublicKeyInfo element of a DER certificate:
// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, subjectPublicKeyInfo, ... }, ... }.
std::optional<std::span<const uint8_t>> spkiOf(std::span<const uint8_t> der) {
  auto cert = elementAt(der, 0, der.size());
  if (!cert || cert->tag != 0x30) return std::nullopt;
  auto tbs = elementAt(der, cert->body, cert->end());
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  size_t pos = tbs->body;
  auto e = elementAt(der, pos, tbs->end());
  if (!e) return std::nullopt;
  if (e->tag == 0xa0) {
    pos = e->end();
  }
  for (int skip = 0; skip < 5; ++skip) {
    e = elementAt(der, pos, tbs->end());
    if (!e) return std::nullopt;
    pos = e->end();
  }
  e = elementAt(der, pos, tbs->end());
  if (!e || e->tag != 0x30) return std::nullopt;
  return der.subspan(e->start, e->end() - e->start);
}

}  // namespace

Identity Identity::FromSPKI(std::span<const uint8_t> spki_der) {
  std::array<uint8_t, kSize> out{};
  unsigned int n = 0;
  if (EVP_Digest(spki_der.data(), spki_der.size(), out.data(), &n, sha256(), nullptr) != 1 ||
      n != kSize) {
    // Only an allocation failure gets here. A zero identity would silently mean "anonymous".
    fprintf(stderr, "mtls: SHA-256 failed\n");
    std::abort();
  }
  return Identity(out);
}

bool Identity::IsZero() const noexcept {
  uint8_t acc = 0;
  for (uint8_t b : bytes_) acc |= b;
  return acc == 0;
}

std::string Identity::String() const {
  if (IsZero()) return {};
  return MarshalText();
}

std::string Identity::MarshalText() const {
  std::string out(kPrefix);
  out += base64::EncodeURL(bytes_);
  return out;
}

Error Identity::UnmarshalText(std::string_view text) {
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
    return Error::New("mtls: invalid identity");
  }
  std::string_view body = text.substr(kPrefix.size());
  if (size_t want = decodedLen(body.size()); want != kSize) {
    return Errorf("mtls: invalid identity length {}", want);
  }
  auto decoded = base64::DecodeURL(withoutLineBreaks(body));
  if (!decoded) return decoded.error();
  if (decoded->size() != kSize) return Errorf("mtls: invalid identity length {}", decoded->size());
  std::memcpy(bytes_.data(), decoded->data(), kSize);
  return {};
}

std::vector<uint8_t> Identity::MarshalBinary() const {
  std::vector<uint8_t> out(kPrefix.size() + kSize);
  std::memcpy(out.data(), kPrefix.data(), kPrefix.size());
  std::memcpy(out.data() + kPrefix.size(), bytes_.data(), kSize);
  return out;
}

Error Identity::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() < kPrefix.size() ||
      std::memcmp(data.data(), kPrefix.data(), kPrefix.size()) != 0) {
    return Error::New("mtls: invalid identity");
  }
  if (data.size() != kPrefix.size() + kSize) {
    return Errorf("mtls: invalid identity length {}", data.size() - kPrefix.size());
  }
  std::memcpy(bytes_.data(), data.data() + kPrefix.size(), kSize);
  return {};
}

Result<Identity> ParseIdentity(std::string_view text) {
  Identity id;
  if (text.empty()) return id;
  if (Error err = id.UnmarshalText(text)) return Fail(err);
  return id;
}

std::string IdentityError::Message() const {
  if (PeerIdentity.IsZero()) return "mtls: no certificate provided by peer";
  if (Expected.IsZero()) {
    return fmt::format("mtls: peer identity {} doesn't match", PeerIdentity.String());
  }
  return fmt::format("mtls: peer identity {} doesn't match {}", PeerIdentity.String(),
                     Expected.String());
}

Error MakeIdentityError(const IdentityError& err) { return Error::WithDetail(err.Message(), err); }

Result<Identity> CertificateIdentity(const X509* cert) {
  if (cert == nullptr) return Fail(Error::New("mtls: no certificate"));
  // i2d_X509 writes the to-be-signed part from the bytes kept when the certificate was parsed,
  // so the key info below is exactly what the peer sent.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) {
    ERR_clear_error();
    return Fail(Error::New("mtls: failed to encode certificate"));
  }
  std::span<const uint8_t> bytes(der, static_cast<size_t>(n));
  auto spki = spkiOf(bytes);
  Result<Identity> result = spki ? Result<Identity>(Identity::FromSPKI(*spki))
                                 : Fail(Error::New("mtls: malformed certificate"));
  OPENSSL_free(der);
  return result;
}

namespace {

void freeCachedIdentity(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Identity*>(ptr);
}

// Slot on an SSL connection holding its peer's identity once computed. Renegotiation is off,
// so a connection's peer certificate never changes after the handshake.
int identitySlot() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeCachedIdentity);
  return idx;
}

// The streams of one HTTP/2 connection are served by several threads at once, and OpenSSL's
// ex_data may not be changed while another thread reads it (filling a slot can move the
// connection's whole table): the slot is read and filled under this lock.
std::mutex& identityMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<Identity> PeerIdentity(const SSL* ssl) {
  const X509* leaf = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (leaf == nullptr) return Fail(MakeIdentityError(IdentityError{}));
  const int slot = identitySlot();
  const bool cacheable = slot >= 0 && SSL_is_init_finished(ssl);
  if (cacheable) {
    std::lock_guard lk(identityMu());
    if (auto* cached = static_cast<const Identity*>(SSL_get_ex_data(ssl, slot))) return *cached;
  }
  auto id = CertificateIdentity(leaf);
  if (id && cacheable) {
    std::lock_guard lk(identityMu());
    // Another stream of the connection may have filled the slot meanwhile; its value is equal.
    if (SSL_get_ex_data(ssl, slot) == nullptr) {
      auto copy = std::make_unique<Identity>(*id);
      // The slot is this file's own; nothing else changes the SSL object through it.
      if (SSL_set_ex_data(const_cast<SSL*>(ssl), slot, copy.get()) == 1) (void)copy.release();
    }
  }
  return id;
}

}  // namespace kyrix::mtls
