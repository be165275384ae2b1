// The load generator's event loops against a real `kyrix server` (HTTP/1.1 and HTTP/2), and
// against a server that completes the TLS handshake but never answers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "load/engine.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"
#include "support/node.h"

namespace kyrix::load {
namespace {

using namespace std::chrono_literals;
using testing::ClusterSecrets;
using testing::Node;
using testing::TempDir;

std::string samples(const Report& r) {
  std::string out;
  for (const auto& e : r.ErrorSamples) out += fmt::format("\n  {} x {}", e.Count, e.Message);
  return out;
}

class AgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    node = std::make_unique<Node>(secrets, tmp.Path());
    ASSERT_FALSE(node->Start()) << "server did not start";
  }

  Options options(size_t streams) const {
    Options o;
    o.Servers = {node->Addr()};
    o.APIKey = secrets.ClusterKey;
    o.CAFile = node->CertFile();
    o.Connections = 3;
    o.Streams = streams;
    o.Warmup = 0s;
    return o;
  }

  TempDir tmp;
  ClusterSecrets secrets = ClusterSecrets::Generate();
  std::unique_ptr<Node> node;
};

// Every request of a counted run is answered and checked exactly once, over either protocol.
// Key creation makes each request body unique: a body reused by a later request before its
// stream sent it would create one name twice, which the server refuses.
TEST_F(AgainstServer, CountedRunsAnswerEveryRequestOnce) {
  for (size_t streams : {0, 8}) {
    SCOPED_TRACE(streams ? "HTTP/2" : "HTTP/1.1");
    Options o = options(streams);
    o.Threads = 2;
    o.Requests = 1500;
    auto mix = ParseMix("encrypt=2,decrypt=2,generate=1,status=1,create=2");
    ASSERT_TRUE(mix);
    o.Mix = *mix;
    auto r = load::Run(Context::Background(), o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Errors, 0u) << samples(*r);
    EXPECT_EQ(r->Requests, o.Requests);
    EXPECT_EQ(r->Latency.Count(), o.Requests);
    EXPECT_EQ(r->Dials, o.Connections);
  }
}

// Answers that are not a success are counted as errors with the server's message.
TEST_F(AgainstServer, RefusedRequestsAreErrorsWithTheServersMessage) {
  for (size_t streams : {0, 4}) {
    SCOPED_TRACE(streams ? "HTTP/2" : "HTTP/1.1");
    Options o = options(streams);
    o.Enclave = "missing";
    o.Setup = false;
    o.Requests = 200;
    auto r = load::Run(Context::Background(), o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Requests, 0u);
    EXPECT_EQ(r->Errors, o.Requests);
    ASSERT_EQ(r->ErrorSamples.size(), 1u) << samples(*r);
    EXPECT_TRUE(r->ErrorSamples[0].Message.starts_with("status 404")) << samples(*r);
  }
}

// A paced run never sends more than its schedule holds, and splits each request's latency into
// its parts. How late the load side is stays a measurement (scripts/bench), not a check here.
TEST_F(AgainstServer, PacedRunsKeepToTheSchedule) {
  for (size_t streams : {0, 4}) {
    SCOPED_TRACE(streams ? "HTTP/2" : "HTTP/1.1");
    Options o = options(streams);
    o.Rate = 1000;
    o.Duration = 1s;
    o.Warmup = 200ms;
    auto r = load::Run(Context::Background(), o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Errors, 0u) << samples(*r);
    EXPECT_GT(r->Requests, 0u);
    EXPECT_LE(r->Requests, 1001u);
    EXPECT_EQ(r->Queued.Count(), r->Requests);
    EXPECT_EQ(r->Lateness.Count(), r->Requests);
    EXPECT_EQ(r->Service.Count(), r->Requests);
    EXPECT_GE(r->Latency.Max(), r->Service.Max());
  }
}

// A TLS server that accepts connections, completes the handshake (agreeing to HTTP/2 when
// offered), reads everything and never answers.
class SilentServer {
 public:
  SilentServer() {
    auto key = mtls::GenerateKeyECDSA(mtls::Curve::P256);
    if (!key) std::abort();
    auto cert = mtls::GenerateCertificate(*key);
    if (!cert) std::abort();
    cert_ = std::move(*cert);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate(ctx_, cert_->Leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, cert_->Key.get()) != 1) {
      std::abort();
    }
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned inlen, void*) {
          unsigned char* sel = nullptr;
          static const unsigned char kProtos[] = "\x02h2\x08http/1.1";
          if (SSL_select_next_proto(&sel, outlen, kProtos, sizeof kProtos - 1, in, inlen) !=
              OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : readers_) t.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  void accept() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      accepted_.fetch_add(1);
      std::lock_guard lk(mu_);
      clients_.push_back(c);
      readers_.emplace_back([this, c] {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          char buf[4096];
          while (SSL_read(ssl, buf, sizeof buf) > 0) {
          }
        }
        SSL_free(ssl);
      });
    }
  }

  std::optional<mtls::TLSCertificate> cert_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::thread> readers_;
  std::atomic<int> accepted_{0};
};

// Requests that get no answer fail after the request timeout, with that as their error, and
// their connections are dialled again instead of waiting for ever.
TEST(SilentServerTest, UnansweredRequestsTimeOutAndTheirConnectionsAreDialledAgain) {
  SilentServer silent;
  for (size_t streams : {0, 4}) {
    SCOPED_TRACE(streams ? "HTTP/2" : "HTTP/1.1");
    Options o;
    o.RawURL = fmt::format("https://127.0.0.1:{}/", silent.Port());
    o.Insecure = true;
    o.Connections = 2;
    o.Streams = streams;
    o.Warmup = 0s;
    o.Duration = 1s;
    o.Timeout = 500ms;
    auto r = load::Run(Context::Background(), o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Requests, 0u);
    EXPECT_GT(r->Errors, 0u);
    EXPECT_GT(r->Dials, o.Connections);
    bool timedOut = false;
    for (const auto& e : r->ErrorSamples) timedOut |= e.Message == "no answer within 0.5s";
    EXPECT_TRUE(timedOut) << samples(*r);
  }
}

}  // namespace
}  // namespace kyrix::load
