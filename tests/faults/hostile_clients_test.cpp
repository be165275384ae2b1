// Slowloris and other hostile clients against one node: hundreds of connections that trickle a
// request header, that never say hello, that finish the TLS handshake and idle, or that promise
// a body and stall. Meanwhile a normal client must keep getting answers; once the server's time
// limits have passed every hostile connection must be closed (the node's descriptor count
// returns to where it was) and the node's memory must have stayed bounded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "faults/faults_testing.h"

namespace kyrix::testing {
namespace {

using namespace std::chrono_literals;

size_t openFDs(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// VmRSS of the process in KiB (0 when unreadable).
size_t rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer has closed fd: it reads as end of stream or reset (TLS close alerts and
// other bytes the server sends on its way out are skipped).
bool peerClosed(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP)) return true;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// One hostile connection: the socket and, once the handshake was made, its TLS session.
struct Hostile {
  int FD = -1;
  SSL* TLS = nullptr;
  std::string Kind;
};

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    ASSERT_FALSE(c.Start(1));
    ASSERT_NO_FATAL_FAILURE(CreateLoadEnclave(c));
  }
  void TearDown() override {
    for (auto& h : conns) {
      if (h.TLS) SSL_free(h.TLS);
      if (h.FD >= 0) ::close(h.FD);
    }
    if (ctx) SSL_CTX_free(ctx);
  }

  // A TCP connection; with handshake set, a completed TLS handshake (no client certificate).
  Hostile& open(const std::string& kind, bool handshake) {
    Hostile h;
    h.Kind = kind;
    h.FD = dial(c[0].Port());
    EXPECT_GE(h.FD, 0) << kind << ": connect failed: " << std::strerror(errno);
    if (handshake && h.FD >= 0) {
      h.TLS = SSL_new(ctx);
      SSL_set_fd(h.TLS, h.FD);
      SSL_set_tlsext_host_name(h.TLS, "localhost");
      EXPECT_EQ(SSL_connect(h.TLS), 1) << kind << ": TLS handshake failed";
    }
    conns.push_back(h);
    return conns.back();
  }

  static bool send(Hostile& h, std::string_view data) {
    if (!h.TLS) return ::send(h.FD, data.data(), data.size(), MSG_NOSIGNAL) > 0;
    return SSL_write(h.TLS, data.data(), static_cast<int>(data.size())) > 0;
  }

  // A KMS write and a read through a fresh connection of a well-behaved client.
  void expectServed(int i) {
    auto client = NewClient(c.Secrets().Admin);
    quexa::kms::CreateKeyRequest create;
    create.set_name(fmt::format("normal-{}", i));
    auto r = c.Send(*client, c[0].Addr(), std::string(kLoadEnclave), cmds::KeyCreate, &create);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Status, 200) << r->Body;
    quexa::kms::KeyStatusRequest status;
    status.set_name(create.name());
    r = c.Send(*client, c[0].Addr(), std::string(kLoadEnclave), cmds::KeyStatus, &status);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Status, 200) << r->Body;
  }

  TestCluster c;
  SSL_CTX* ctx = nullptr;
  std::deque<Hostile> conns;
};

TEST_F(HostileClients, AreCutOffWhileNormalClientsAreServed) {
  const pid_t pid = c[0].Pid();
  expectServed(-1);
  // The normal clients of expectServed are gone; what is left is the node's own set.
  ASSERT_TRUE(Eventually([&] { return openFDs(pid) > 0; }));
  const size_t baseline = openFDs(pid);
  const size_t baseRSS = rssKiB(pid);
  std::atomic<size_t> peakRSS{baseRSS};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      size_t rss = rssKiB(pid);
      if (rss > peakRSS) peakRSS = rss;
      std::this_thread::sleep_for(50ms);
    }
  });

  constexpr int kSlowHeaders = 220, kSilent = 60, kIdle = 60, kShortBodies = 60;
  std::vector<size_t> slow;
  for (int i = 0; i < kSlowHeaders; ++i) {
    Hostile& h = open("slow header", true);
    send(h, "POST /v1/kms/load HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
    slow.push_back(conns.size() - 1);
  }
  for (int i = 0; i < kSilent; ++i) open("no ClientHello", false);
  for (int i = 0; i < kIdle; ++i) open("idle after handshake", true);
  const std::string part(64 * 1024, 'x');
  for (int i = 0; i < kShortBodies; ++i) {
    Hostile& h = open("body shorter than Content-Length", true);
    send(h,
         "POST /v1/kms/load HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
         "application/octet-stream\r\nContent-Length: 1000000\r\n\r\n");
    send(h, part);
  }
  const size_t hostile = conns.size();
  for (const auto& h : conns) ASSERT_GE(h.FD, 0);
  EXPECT_TRUE(Eventually([&] { return openFDs(pid) >= baseline + hostile; }))
      << "the node does not hold the hostile connections: " << openFDs(pid) << " descriptors";

  // The slow senders keep trickling one header byte per connection and round.
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling) {
      for (size_t i : slow) send(conns[i], "a");
      std::this_thread::sleep_for(300ms);
    }
  });

  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(expectServed(i));

  // ReadHeaderTimeout (5 s) ends the first three kinds, the KMS route's 30 s deadline the
  // last; the count must come back to the baseline well within that.
  EXPECT_TRUE(Eventually([&] { return openFDs(pid) <= baseline + 2; }, 120s))
      << openFDs(pid) << " descriptors open, " << baseline << " before the attack";
  trickling = false;
  trickler.join();
  std::map<std::string, size_t> stillOpen;
  for (auto& h : conns) {
    if (!peerClosed(h.FD)) ++stillOpen[h.Kind];
  }
  for (const auto& [kind, n] : stillOpen) ADD_FAILURE() << n << " x " << kind << " still open";

  ASSERT_NO_FATAL_FAILURE(expectServed(100));
  sampling = false;
  sampler.join();
  std::printf(
      "[ hostile ] %zu connections, %zu descriptors before, RSS %zu KiB before, peak %zu KiB\n",
      hostile, baseline, baseRSS, peakRSS.load());
  EXPECT_LT(peakRSS.load(), 150u * 1024) << "KiB";
  EXPECT_TRUE(c[0].Running());
}

}  // namespace
}  // namespace kyrix::testing
