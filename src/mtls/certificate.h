// Certificates: self-signed certificates for private keys, certificate and key files, pools of
// trusted certificates, and loading a certificate into a TLS context.
//
// A TLSCertificate is built once (at start-up or client creation) and then shared read-only by
// every handshake: copies share the same X509/EVP_PKEY objects, which must not be modified.
// A CertPool's copies share one X509_STORE; fill it completely before handing it to TLS
// contexts (adding later is safe but affects every context that holds it).
// The free functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"
#include "mtls/identity.h"
#include "mtls/private_key.h"

namespace kyrix::mtls {

// Key usage bits, as in the X.509 KeyUsage extension.
enum KeyUsage : uint32_t {
  KeyUsageDigitalSignature = 1u << 0,
  KeyUsageContentCommitment = 1u << 1,
  KeyUsageKeyEncipherment = 1u << 2,
  KeyUsageDataEncipherment = 1u << 3,
  KeyUsageKeyAgreement = 1u << 4,
  KeyUsageCertSign = 1u << 5,
  KeyUsageCRLSign = 1u << 6,
};

enum class ExtKeyUsage { ServerAuth, ClientAuth };

// What goes into a certificate. Issuer is always the subject (self-signed).
struct CertificateTemplate {
  std::vector<uint8_t> SerialNumber;  // unsigned big-endian; required
  std::string CommonName;             // the subject; empty gives an empty subject
  std::chrono::system_clock::time_point NotBefore;
  std::chrono::system_clock::time_point NotAfter;
  uint32_t KeyUsage = 0;                  // KeyUsage bits; 0 leaves the extension out
  std::vector<ExtKeyUsage> ExtKeyUsages;  // in this order
  bool BasicConstraintsValid = true;
  bool IsCA = false;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;  // textual IPv4 or IPv6 addresses
};

// The certificates this system makes for its own keys.
enum class CertificateProfile {
  Client,           // CN identity, 90 days, client authentication
  Node,             // CN identity, 1825 days, client then server authentication
  IdentityCommand,  // CN "kyrix-identity: " + identity, 365 days, client authentication
};

// A uniformly random serial number in [0, 2^128), big-endian, from the system's random source.
Result<std::vector<uint8_t>> RandomSerialNumber();
// The template of a profile for a key with identity id, valid from now, with a fresh serial.
Result<CertificateTemplate> ProfileTemplate(CertificateProfile profile, const Identity& id);

struct TLSCertificate {
  std::vector<std::shared_ptr<X509>> Chain;  // leaf first
  std::shared_ptr<EVP_PKEY> Key;             // belongs to the leaf
  std::shared_ptr<X509> Leaf;                // the parsed leaf, Chain.front()
  std::string CertificatePEM;                // the chain as PEM text
  SecretText KeyPEM;                         // the private key as PEM text

  bool Empty() const noexcept { return Chain.empty(); }
};

// Loads a certificate chain and its private key from PEM text. Blocks other than
// "CERTIFICATE" in certPEM are skipped; the key is the first block of keyPEM whose type is
// "PRIVATE KEY" or ends in " PRIVATE KEY" (PKCS #8, SEC 1 or PKCS #1 contents). The key must
// belong to the first certificate.
Result<TLSCertificate> X509KeyPair(std::string_view certPEM, const SecretText& keyPEM);

// A self-signed certificate for key. Without a template, the Client profile; a template is used
// unchanged, serial number included.
Result<TLSCertificate> GenerateCertificate(const PrivateKey& key,
                                           const CertificateTemplate* tmpl = nullptr);
// A self-signed certificate of the given profile for key.
Result<TLSCertificate> GenerateProfileCertificate(const PrivateKey& key,
                                                  CertificateProfile profile);

// Installs cert (leaf, intermediates, key) as the certificate a context or connection presents.
Error UseCertificate(SSL_CTX* ctx, const TLSCertificate& cert);
Error UseCertificate(SSL* ssl, const TLSCertificate& cert);

// Reads a certificate file (one or more "CERTIFICATE" blocks, leaf first) and a private-key file
// (certificate blocks are skipped; legacy encrypted keys with "DEK-Info" need the password).
Result<TLSCertificate> ReadCertificate(const std::string& certPath, const std::string& keyPath,
                                       std::string_view password);

// Checks that both paths exist and are not directories. File-system errors are path errors
// (see base/path_error.h, IsNotExist).
Error Stat(const std::string& certPath, const std::string& keyPath);

// Generates a P-256 key, stores a random serial number into *tmpl, and writes the self-signed
// certificate and the PKCS #8 key as PEM to the two paths (permission bits at most 0640 for the
// certificate, 0600 for the key: only its owner may read a private key).
Error WriteCertificate(const std::string& certPath, const std::string& keyPath,
                       CertificateTemplate* tmpl);

// Trusted certificates for verifying peers.
class CertPool {
 public:
  // An empty pool.
  CertPool();
  // A pool holding the system's trusted roots.
  static Result<CertPool> System();

  Error Add(X509* cert);
  // Adds every "CERTIFICATE" block of pem that parses; returns how many were added.
  size_t AppendPEM(std::string_view pem);

  // The store, for SSL_CTX_set1_cert_store or X509_STORE_CTX_init.
  X509_STORE* Store() const noexcept { return store_.get(); }

 private:
  explicit CertPool(std::shared_ptr<X509_STORE> s) : store_(std::move(s)) {}
  std::shared_ptr<X509_STORE> store_;
};

// The system's trusted roots (or none when they cannot be loaded) plus the PEM certificates of
// the file at path or of every file in the directory at path (sub-directories are skipped).
// An empty path gives just the system roots.
Result<CertPool> ReadCertPool(const std::string& path);

}  // namespace kyrix::mtls
