// Helpers for the transport tests: certificates, raw TCP/TLS exchanges and a CONNECT proxy.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "mtls/certificate.h"
#include "mtls/private_key.h"
#include "net/tls.h"

namespace kyrix::net::testing {

// Pairs a generated key with its certificate; tests compare Key.Identity() with what the peer
// reports.
struct KeyCert {
  mtls::ECDSAPrivateKey Key;
  mtls::TLSCertificate Cert;
};

// Each call makes a fresh P-256 key; failures use EXPECT because ASSERT cannot appear in a
// function that returns a value.
inline KeyCert MakeCert(mtls::CertificateProfile profile = mtls::CertificateProfile::Node) {
  auto key = mtls::GenerateKeyECDSA(mtls::Curve::P256);
  EXPECT_TRUE(key.has_value());
  auto cert = mtls::GenerateProfileCertificate(*key, profile);
  EXPECT_TRUE(cert.has_value());
  return KeyCert{*key, *cert};
}

inline std::shared_ptr<TLSContext> ServerTLS(const KeyCert& kc) {
  auto t = NewServerTLS(ServerTLSConfig{kc.Cert, false});
  EXPECT_TRUE(t.has_value()) << t.error().Message();
  return *t;
}

// Polls cond until it holds or a generous deadline passes.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that turns true during the final sleep still
  // counts.
  return cond();
}

inline int DialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  // The 30-second receive timeout bounds every blocking recv and SSL_read on this socket, so a
  // silent server fails a read instead of hanging the test.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Sends `request` over plain TCP and returns everything the server sends until it closes.
inline std::string PlainExchange(uint16_t port, const std::string& request) {
  int fd = DialLoopback(port);
  if (fd < 0) return "<connect failed>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A blocking TLS connection without certificate checks, for sending hand-made requests.
class RawTLS {
 public:
  // OpenSSL client contexts verify nothing by default; UseCertificate returns an empty error on
  // success.
  explicit RawTLS(uint16_t port, const mtls::TLSCertificate* cert = nullptr) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (cert) {
      EXPECT_FALSE(mtls::UseCertificate(ctx_, *cert));
    }
    fd_ = DialLoopback(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  // SSL_set_fd does not hand ownership of the descriptor to OpenSSL, so it is closed here
  // separately.
  ~RawTLS() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }
  bool Send(std::string_view data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  // Reads until the response head and, when announced, its Content-Length body have arrived.
  std::string ReadResponse() {
    std::string out;
    char buf[4096];
    for (;;) {
      size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = out.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) {
          // "Content-Length: " is 16 characters long. Example: the head ends at 40 and the length
          // is 5, so reading stops once out holds 40 + 4 + 5 = 49 bytes.
          size_t want = std::stoul(out.substr(cl + 16));
          if (out.size() >= end + 4 + want) return out;
        }
      }
      int n = SSL_read(ssl_, buf, sizeof(buf));
      // Without that line, or on close or timeout, whatever arrived so far is returned, possibly
      // empty.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

// A CONNECT proxy for one or more tunnels; records the CONNECT lines it saw.
class TestProxy {
 public:
  // Port 0 lets the kernel pick a free loopback port, which getsockname then reads back.
  TestProxy() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::listen(lfd_, 16);
    socklen_t len = sizeof(sa);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // thread_ is joined before tunnels_ is walked, because only the loop thread appends to it.
  ~TestProxy() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    thread_.join();
    for (auto& t : tunnels_) t.join();
  }
  uint16_t Port() const { return port_; }
  // Copied under mu_ because tunnel threads append to it; it holds every CONNECT head seen so far,
  // concatenated.
  std::string Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      // The 100 ms poll timeout lets the loop notice stop_ instead of blocking in accept.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(lfd_, nullptr, nullptr);
      if (c < 0) continue;
      tunnels_.emplace_back([this, c] { tunnel(c); });
    }
  }
  void tunnel(int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head += ch;
    {
      std::lock_guard lk(mu_);
      requests_ += head;
    }
    // "CONNECT host:port HTTP/1.1"
    size_t sp = head.find(' '), colon = head.rfind(':', head.find(' ', sp + 1));
    uint16_t port = static_cast<uint16_t>(std::stoi(head.substr(colon + 1)));
    int up = DialLoopback(port);
    std::string answer = up >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                 : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (up < 0) {
      ::close(c);
      return;
    }
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
      if (::poll(fds, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
        // A closed or failed side, or a short send, ends the tunnel in both directions.
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          done = true;
        }
      }
      if (done) break;
    }
    ::close(up);
    ::close(c);
  }

  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> tunnels_;
  std::mutex mu_;
  std::string requests_;
};

}  // namespace kyrix::net::testing
