// TLS configurations for the HTTPS server and client.
//
// A TLSContext is an immutable, shared TLS configuration (one OpenSSL SSL_CTX). Contexts built
// here speak TLS 1.2 and 1.3 only; servers offer ALPN "h2" then "http/1.1", clients ask for
// what they speak. Every context, client-facing or between nodes, has
// the same cryptographic profile: AES-GCM suites with ECDHE on P-256/384/521 and ECDSA or RSA
// signatures; client certificates with any other key are refused in the handshake. Thread-safe
// once built.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "mtls/certificate.h"

#include <openssl/types.h>

struct stack_st_X509;

namespace kyrix::net {

class TLSContext {
 public:
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  SSL_CTX* Native() const noexcept;

  struct Impl;
  Impl& impl() const noexcept { return *impl_; }

 private:
  friend struct TLSContextAccess;
  explicit TLSContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a certificate's public key is one the system accepts: ECDSA on P-256, P-384 or P-521,
// or RSA of at least 2048 bits (not Ed25519, Ed448, DSA and the like).
bool FIPSPublicKey(const EVP_PKEY* key);

struct ServerTLSConfig {
  mtls::TLSCertificate Certificate;
  // Clients are always asked for a certificate, which the TLS layer accepts without
  // verification (the caller's identity is checked above the TLS layer). With
  // RequireClientCert a client that sends none fails the handshake.
  bool RequireClientCert = false;
};

Result<std::shared_ptr<TLSContext>> NewServerTLS(const ServerTLSConfig& cfg);

// Replaces the certificate chain check of a client connection: gets the peer's leaf, the other
// certificates it sent and the server name of the connection; an error fails the handshake and
// is reported as the cause of the verification failure.
using VerifyPeerFunc =
    std::function<Error(X509* leaf, ::stack_st_X509* intermediates, std::string_view server_name)>;

}  // namespace kyrix::net
