// Whole connections against the HTTPS server: the input is everything a client sends after the
// TLS handshake (pipelined requests, chunked bodies, trailers, garbage), read by the server's
// HTTP/1.1 reader and dispatched through the node's real route table on a one-node cluster.
// The first byte chooses whether the client presents a certificate (of an identity that holds
// no rights, so handlers run their checks and refuse), and whether it negotiates HTTP/2 by ALPN:
// then the rest of the input is the raw frames that follow the connection preface (HPACK
// blocks, flow control, resets, settings), read by the server's HTTP/2 connection.
//
// Checked: the server never lets an exception escape (the panic handler aborts), every HTTP/1.1
// answer begins with a status line and every HTTP/2 answer with the server's SETTINGS frame, and
// the server still answers a health check after the input.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/panic.h"
#include "fuzz_node.h"
#include "fuzz_support.h"
#include "mtls/certificate.h"
#include "net/server.h"
#include "net/tls.h"
#include "quiet_protobuf.h"
#include "server/routes.h"

namespace kyrix::fuzz {
namespace {

struct transport {
  OneNode node{mtls::Identity()};
  std::unique_ptr<net::Server> srv;
  SSL_CTX* anonymous = nullptr;
  SSL_CTX* withCert = nullptr;
  SSL_CTX* h2Anonymous = nullptr;
  SSL_CTX* h2WithCert = nullptr;

  transport() {
    SetPanicHandler([](std::string_view where, std::string_view what) {
      std::fprintf(stderr, "exception escaped %.*s: %.*s\n", static_cast<int>(where.size()),
                   where.data(), static_cast<int>(what.size()), what.data());
      std::abort();
    });
    auto key = mtls::GenerateKeyECDSA(mtls::Curve::P256);
    MUST(key ? Error() : key.error());
    auto cert = mtls::GenerateProfileCertificate(*key, mtls::CertificateProfile::Node);
    MUST(cert ? Error() : cert.error());
    auto tls = net::NewServerTLS(net::ServerTLSConfig{*cert, false});
    MUST(tls ? Error() : tls.error());

    net::ServerConfig cfg;
    cfg.Address = "127.0.0.1:0";
    cfg.Handler = server::NewRouter(*node.s);
    cfg.TLS = *tls;
    // The client half-closes after its input, so no input waits for these; they only bound
    // the handshake, which under the sanitizers on a busy machine takes a while.
    cfg.ReadHeaderTimeout = std::chrono::seconds(5);
    cfg.IdleTimeout = std::chrono::seconds(5);
    cfg.IOThreads = 1;
    cfg.MinWorkers = 2;
    auto s = net::Server::Listen(std::move(cfg));
    MUST(s ? Error() : s.error());
    srv = std::move(*s);
    MUST(srv->Start());

    anonymous = clientContext(nullptr, false);
    withCert = clientContext(&*cert, false);
    h2Anonymous = clientContext(nullptr, true);
    h2WithCert = clientContext(&*cert, true);
  }

  static SSL_CTX* clientContext(const mtls::TLSCertificate* cert, bool h2) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    static const unsigned char kH2[] = {2, 'h', '2'};
    if (h2) SSL_CTX_set_alpn_protos(ctx, kH2, sizeof(kH2));
    // Resumed sessions keep the handshake out of most of each run.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
    if (cert) MUST(mtls::UseCertificate(ctx, *cert));
    return ctx;
  }

  // Sends data over one connection, closes the sending side and returns everything the server
  // sent until it closed.
  std::string exchange(SSL_CTX* ctx, std::string_view data) {
    static SSL_SESSION* sessions[4] = {nullptr, nullptr, nullptr, nullptr};
    SSL_SESSION*& session = sessions[(ctx == withCert || ctx == h2WithCert ? 1 : 0) +
                                     (ctx == h2Anonymous || ctx == h2WithCert ? 2 : 0)];
    int fd = -1;
    SSL* ssl = nullptr;
    for (int attempt = 0;; ++attempt) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(srv->Port());
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0);
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (session && attempt == 0) SSL_set_session(ssl, session);
      if (SSL_connect(ssl) == 1) break;
      // A resumption the server no longer knows, or a handshake slower than the server's
      // bound: one fresh full handshake must work.
      SSL_free(ssl);
      ::close(fd);
      FUZZ_CHECK(attempt < 2, "handshake failed three times");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    std::string in;
    size_t sent = 0;
    bool writing = true, closedWrite = false;
    for (int idle = 0; idle < 50;) {
      bool progress = false;
      if (writing && sent < data.size()) {
        int w = SSL_write(ssl, data.data() + sent,
                          static_cast<int>(std::min<size_t>(data.size() - sent, 16384)));
        if (w > 0) {
          sent += static_cast<size_t>(w);
          progress = true;
        } else {
          int e = SSL_get_error(ssl, w);
          if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) writing = false;
        }
      }
      if ((!writing || sent == data.size()) && !closedWrite) {
        // The client is done: the server sees the end of its input.
        SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        closedWrite = true;
      }
      char buf[16384];
      int r = SSL_read(ssl, buf, sizeof(buf));
      if (r > 0) {
        in.append(buf, static_cast<size_t>(r));
        progress = true;
      } else {
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;  // closed
      }
      if (!progress) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) == 0) ++idle;
      }
    }
    if (SSL_SESSION* got = SSL_get1_session(ssl)) {
      if (session) SSL_SESSION_free(session);
      session = got;
    }
    SSL_free(ssl);
    ::close(fd);
    return in;
  }
};

transport* theTransport = nullptr;

}  // namespace
}  // namespace kyrix::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server may close a connection while this client still writes to it (a refused input,
  // a reset stream): that must end the client's plain write() with EPIPE, not the process with
  // SIGPIPE. (The server's own sockets send with MSG_NOSIGNAL, through Asio.)
  std::signal(SIGPIPE, SIG_IGN);
  kyrix::fuzz::theTransport = new kyrix::fuzz::transport();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix::fuzz;
  transport& t = *theTransport;
  Input in(data, size);
  const uint8_t selector = in.Byte();
  const bool h2 = selector & 2;
  SSL_CTX* ctx = h2 ? (selector & 1 ? t.h2WithCert : t.h2Anonymous)
                    : (selector & 1 ? t.withCert : t.anonymous);
  if (h2) {
    // The preface, then the fuzzer's frames (which usually start with the client's SETTINGS).
    std::string frames = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    frames += in.Text();
    const std::string out = t.exchange(ctx, frames);
    // The server's connection preface: a SETTINGS frame on stream 0.
    FUZZ_CHECK(out.empty() || (out.size() >= 9 && out[3] == 4 && out[5] == 0 && out[8] == 0),
               "HTTP/2 answer without the server's SETTINGS");
  } else {
    const std::string out = t.exchange(ctx, in.Text());
    FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1.1 "), "answer without a status line: %.80s",
               out.c_str());
  }
  const std::string health =
      t.exchange(t.anonymous, "GET /v1/health/live HTTP/1.1\r\nHost: x\r\n\r\n");
  FUZZ_CHECK(health.starts_with("HTTP/1.1 200 "), "the server stopped answering: %.80s",
             health.c_str());
  return 0;
}
