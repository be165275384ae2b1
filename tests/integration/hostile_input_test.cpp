// Hostile bytes against a real node: header fields, Host, trailers and request lines at and past
// every limit of the HTTP reader. Each request must get an answer (or, past the header limit, at
// worst a closed connection) and the node must go on serving; a request that once aborted the
// process is answered with 431 now.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "cmds/encoding.h"
#include "net/net_test_util.h"
#include "request.pb.h"
#include "support/node.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

namespace pb = quexa::kms;

constexpr size_t kMiB = 1 << 20;

// Sends request over TLS and returns the status code of the first answer (0 when the server
// closed without one). Writing and reading interleave, so an answer the server sends before it
// has read a large request is still seen.
int Exchange(uint16_t port, const std::string& request) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  int fd = net::testing::DialLoopback(port);
  if (fd < 0) return -1;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  std::string in;
  bool writable = true;
  for (int idle = 0; idle < 300;) {
    bool progress = false;
    if (writable && sent < request.size()) {
      size_t n = std::min<size_t>(request.size() - sent, 16 * 1024);
      int w = SSL_write(ssl.get(), request.data() + sent, static_cast<int>(n));
      if (w > 0) {
        sent += static_cast<size_t>(w);
        progress = true;
      } else {
        int e = SSL_get_error(ssl.get(), w);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) writable = false;
      }
    }
    char buf[16384];
    int r = SSL_read(ssl.get(), buf, sizeof(buf));
    if (r > 0) {
      in.append(buf, static_cast<size_t>(r));
      progress = true;
      if (in.find("\r\n") != std::string::npos) break;
    } else {
      int e = SSL_get_error(ssl.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;  // closed or reset
    }
    if (!progress) {
      pollfd p{fd, static_cast<short>(POLLIN | (writable && sent < request.size() ? POLLOUT : 0)),
               0};
      if (::poll(&p, 1, 100) == 0) ++idle;
    }
  }
  ::close(fd);
  if (!in.starts_with("HTTP/1.1 ") || in.size() < 12) return 0;
  return std::stoi(in.substr(9, 3));
}

class HostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A server that answers before reading all of a large request closes on unread input.
    ::signal(SIGPIPE, SIG_IGN);
    secrets_ = new ClusterSecrets(ClusterSecrets::Generate());
    tmp_ = new TempDir();
    node_ = new Node(*secrets_, tmp_->Path());
    Error err = node_->Start();
    ASSERT_OK(err);
  }
  static void TearDownTestSuite() {
    delete node_;
    delete tmp_;
    delete secrets_;
  }

  void ExpectServing(const std::string& what) {
    ASSERT_TRUE(node_->Running());
    EXPECT_EQ(Exchange(node_->Port(), "GET /v1/health/live HTTP/1.1\r\nHost: x\r\n\r\n"), 200)
        << "node stopped serving after " << what << "\n"
        << node_->Stderr();
  }

  static ClusterSecrets* secrets_;
  static TempDir* tmp_;
  static Node* node_;
};
ClusterSecrets* HostileInput::secrets_ = nullptr;
TempDir* HostileInput::tmp_ = nullptr;
Node* HostileInput::node_ = nullptr;

// The expected answer for a single field of n bytes: Beast's 16-bit bound is raised as 431
// like a header block past 1 MiB.
int fieldStatus(size_t n, int ok) { return n <= 65533 ? ok : 431; }

TEST_F(HostileInput, LongHeaderFieldsAreRefusedWith431) {
  const size_t sizes[] = {65533, 65534, 65535, 65536, kMiB, 2 * kMiB};
  struct Case {
    const char* name;
    std::string (*request)(size_t n);
    int ok;  // the answer when the field is within the limits
  };
  const Case cases[] = {
      {"header value",
       [](size_t n) {
         return "GET /version HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(n, 'v') + "\r\n\r\n";
       },
       200},
      {"header name",
       [](size_t n) {
         return "GET /version HTTP/1.1\r\nHost: x\r\n" + std::string(n, 'N') + ": v\r\n\r\n";
       },
       200},
      {"Host",
       [](size_t n) {
         return "GET /version HTTP/1.1\r\nHost: " + std::string(n, 'h') + "\r\n\r\n";
       },
       200},
      // The route refuses the method first (405) and the server then reads the body to keep the
      // connection: the trailer is parsed after the answer went out.
      {"trailer",
       [](size_t n) {
         return "POST /version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "1\r\na\r\n0\r\nX-Trailer: " +
                std::string(n, 't') + "\r\n\r\n";
       },
       405},
  };
  for (const auto& c : cases) {
    for (size_t n : sizes) {
      SCOPED_TRACE(::testing::Message() << c.name << " of " << n << " bytes");
      int status = Exchange(node_->Port(), c.request(n));
      // The trailer's request was answered before its trailer arrived.
      int want = c.ok == 405 ? 405 : fieldStatus(n, c.ok);
      EXPECT_EQ(status, want);
      ExpectServing(std::string(c.name) + " of " + std::to_string(n) + " bytes");
    }
  }
}

TEST_F(HostileInput, RequestLinesAndManyHeadersAtTheLimit) {
  const std::string head = "GET /version?q=";
  const std::string tail = " HTTP/1.1\r\nHost: x\r\n\r\n";
  auto line = [&](size_t total) {
    return head + std::string(total - head.size() - tail.size(), 'q') + tail;
  };
  auto many = [](size_t count) {
    std::string r = "GET /version HTTP/1.1\r\nHost: x\r\n";
    for (size_t i = 0; i < count; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
    return r + "\r\n";
  };
  struct Case {
    std::string what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"request line within the header limit", line(kMiB - 64), 200},
      {"request line past the header limit", line(kMiB + 64), 431},
      {"request line of 2 MiB", line(2 * kMiB), 431},
      {"10,000 small headers", many(10000), 200},
      {"100,000 small headers", many(100000), 431},
      {"a request line that is only spaces", std::string(70000, ' ') + "\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Exchange(node_->Port(), c.request), c.status);
    ExpectServing(c.what);
  }
}

TEST_F(HostileInput, ErrorRepliesAreValidUTF8) {
  // An enclave name with a raw 0xff byte: the error reply quotes the name, repaired.
  auto admin = NewClient(secrets_->Admin);
  pb::KeyStatusRequest ks;
  ks.set_name("k");
  std::vector<uint8_t> frame;
  ASSERT_OK(cmds::EncodePB(frame, cmds::KeyStatus, &ks));
  const std::string body(frame.begin(), frame.end());
  for (const char* type : {"application/json", "application/octet-stream"}) {
    SCOPED_TRACE(type);
    auto r = Do(*admin, "POST", "https://" + node_->Addr() + "/v1/kms/enc%ffB", body,
                {{"Content-Type", "application/octet-stream"}, {"Accept", type}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Status, 400) << r->Body;
    EXPECT_EQ(r->Body.find('\xff'), std::string::npos) << r->Body;
    EXPECT_NE(r->Body.find("enc\xEF\xBF\xBD"), std::string::npos) << r->Body;
  }
  ExpectServing("an invalid UTF-8 path");
}

}  // namespace
}  // namespace kyrix::testing
