#include "net/tls.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/tls_internal.h"

namespace kyrix::net {
namespace asio = boost::asio;

namespace {

// The server offers HTTP/2 first; the client asks for the protocols it speaks.
constexpr unsigned char kServerALPN[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kClientALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kSessionContext[] = "kyrix-https";

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  unsigned char selected_len = 0;
  if (SSL_select_next_proto(&selected, &selected_len, kServerALPN, sizeof(kServerALPN), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // the client speaks no protocol we do
  }
  *out = selected;
  *outlen = selected_len;
  return SSL_TLSEXT_ERR_OK;
}

// One cryptographic profile for every connection, client-facing or between nodes: AES-GCM
// suites with ECDHE, key exchange on the NIST curves, and signatures by ECDSA or RSA only
// (no Ed25519, Ed448 or DSA anywhere in a handshake). P-256 first, so our own peers agree on
// the first key share.
constexpr const char* kTLS13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
constexpr const char* kGroups = "P-256:P-384:P-521";
constexpr const char* kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512";

// Client certificates are not verified by the TLS layer (identities are checked per route), but
// their key must be one the system may use: a signature algorithm restriction alone does not
// stop a certificate whose key never signs (TLS 1.2 static key exchange) or is reused elsewhere.
int acceptFIPSCertificate(int, X509_STORE_CTX* ctx) {
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf && !FIPSPublicKey(X509_get0_pubkey(leaf))) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

bool FIPSPublicKey(const EVP_PKEY* key) {
  if (!key) return false;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                         &len) != 1) {
        return false;
      }
      std::string_view g(group, len);
      return g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384" ||
             g == "secp521r1" || g == "P-521";
    }
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return EVP_PKEY_get_bits(key) >= 2048;
    default:
      return false;
  }
}

TLSContext::TLSContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSContext::~TLSContext() = default;
SSL_CTX* TLSContext::Native() const noexcept { return impl_->ctx.native_handle(); }

std::string OpenSSLErrors(std::string_view fallback) {
  std::string out;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

Result<asio::ssl::context> NewBaseContext(bool server) {
  asio::ssl::context ctx(server ? asio::ssl::context::tls_server : asio::ssl::context::tls_client);
  SSL_CTX* c = ctx.native_handle();
  if (!c) return Fail(Errorf("https: {}", OpenSSLErrors("failed to create TLS context")));
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(
      c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set1_groups_list(c, kGroups) != 1) {
    return Fail(Errorf("https: {}", OpenSSLErrors("failed to set key exchange groups")));
  }
  if (SSL_CTX_set_ciphersuites(c, kTLS13Suites) != 1 ||
      SSL_CTX_set_cipher_list(c, kTLS12Ciphers) != 1) {
    return Fail(Errorf("https: {}", OpenSSLErrors("failed to set cipher suites")));
  }
  if (SSL_CTX_set1_sigalgs_list(c, kSignatureAlgorithms) != 1) {
    return Fail(Errorf("https: {}", OpenSSLErrors("failed to set signature algorithms")));
  }
  if (server) {
    SSL_CTX_set_alpn_select_cb(c, selectALPN, nullptr);
    SSL_CTX_set_session_id_context(c, kSessionContext, sizeof(kSessionContext) - 1);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, acceptFIPSCertificate);
  } else {
    SSL_CTX_set_alpn_protos(c, kClientALPN, sizeof(kClientALPN));
  }
  return ctx;
}

Result<std::shared_ptr<TLSContext>> NewServerTLS(const ServerTLSConfig& cfg) {
  auto ctx = NewBaseContext(true);
  if (!ctx) return Fail(ctx.error());
  SSL_CTX* c = ctx->native_handle();
  if (cfg.Certificate.Empty()) return Fail(Error::New("https: no server certificate provided"));
  if (Error err = mtls::UseCertificate(c, cfg.Certificate); err) return Fail(err);
  int mode = SSL_VERIFY_PEER;
  if (cfg.RequireClientCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(c, mode, acceptFIPSCertificate);
  return TLSContextAccess::Make(std::move(*ctx));
}

}  // namespace kyrix::net
