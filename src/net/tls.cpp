#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/tls_internal.h"

namespace kyrix::net {
namespace asio = boost::asio;

namespace {

constexpr unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kSessionContext[] = "kyrix-https";

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  unsigned char selected_len = 0;
  if (SSL_select_next_proto(&selected, &selected_len, kALPN, sizeof(kALPN), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // the client speaks no protocol we do
  }
  *out = selected;
  *outlen = selected_len;
  return SSL_TLSEXT_ERR_OK;
}

// Client certificates are taken as they come; identities are checked per route.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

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
  // Key exchange on the NIST curves only, like every other algorithm of the system; P-256 first,
  // so our own peers agree on the first key share.
  if (SSL_CTX_set1_groups_list(c, "P-256:P-384:P-521") != 1) {
    return Fail(Errorf("https: {}", OpenSSLErrors("failed to set key exchange groups")));
  }
  if (server) {
    SSL_CTX_set_alpn_select_cb(c, selectALPN, nullptr);
    SSL_CTX_set_session_id_context(c, kSessionContext, sizeof(kSessionContext) - 1);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, acceptAnyCertificate);
  } else {
    SSL_CTX_set_alpn_protos(c, kALPN, sizeof(kALPN));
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
  SSL_CTX_set_verify(c, mode, acceptAnyCertificate);
  return TLSContextAccess::Make(std::move(*ctx));
}

}  // namespace kyrix::net
