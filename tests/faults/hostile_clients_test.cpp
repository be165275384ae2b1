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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "faults/faults_testing.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

using namespace std::chrono_literals;

// A sanitizer build shadows all memory and starts large: there the limit counts from the
// node's start, and AddressSanitizer's quarantine of freed memory is switched off for the node.
// ThreadSanitizer's shadow alone is several times the memory it watches.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
constexpr size_t kRSSLimitKiB = 150 * 1024;
#elif defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
constexpr size_t kRSSLimitKiB = 4 * 150 * 1024;
#else
constexpr bool kSanitized = false;
constexpr size_t kRSSLimitKiB = 150 * 1024;
#endif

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
    if (kSanitized) {
      const char* opts = std::getenv("ASAN_OPTIONS");
      std::string more = (opts && *opts ? std::string(opts) + ":" : "") + "quarantine_size_mb=0";
      ::setenv("ASAN_OPTIONS", more.c_str(), 1);  // inherited by the node
    }
    ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    ASSERT_OK(c.Start(1));
    ASSERT_NO_FATAL_FAILURE(CreateLoadEnclave(c));
  }
  void TearDown() override {
    for (auto& h : conns) {
      if (h.TLS) SSL_free(h.TLS);
      if (h.FD >= 0) ::close(h.FD);
    }
    if (ctx) SSL_CTX_free(ctx);
  }

  // n connections of one kind, set up eight at a time (the server's header time limit runs
  // from each accept, so a slow set-up would see the first ones closed before the last open).
  // Each is a TCP connection; with handshake set, a completed TLS handshake without client
  // certificate; then `first` is sent.
  void openMany(int n, const std::string& kind, bool handshake, std::string_view first = {}) {
    std::mutex mu;
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (next++ < n) {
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
          if (!first.empty() && h.FD >= 0) {
            EXPECT_TRUE(send(h, first)) << kind;
          }
          std::lock_guard lock(mu);
          conns.push_back(h);
        }
      });
    }
    for (auto& t : threads) t.join();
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
  std::atomic<size_t> peakFDs{baseline};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      size_t rss = rssKiB(pid), fds = openFDs(pid);
      if (rss > peakRSS) peakRSS = rss;
      if (fds > peakFDs) peakFDs = fds;
      std::this_thread::sleep_for(50ms);
    }
  });

  // The kinds with the longest time limit first.
  const std::string shortBody =
      "POST /v1/kms/load HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
      "application/octet-stream\r\nContent-Length: 1000000\r\n\r\n" +
      std::string(64 * 1024, 'x');
  openMany(60, "body shorter than Content-Length", true, shortBody);
  openMany(60, "idle after handshake", true);
  openMany(60, "no ClientHello", false);
  openMany(220, "slow header", true, "POST /v1/kms/load HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
  const size_t hostile = conns.size();
  for (const auto& h : conns) ASSERT_GE(h.FD, 0);

  // The slow senders keep trickling one header byte per connection and round.
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling) {
      for (auto& h : conns) {
        if (h.Kind == "slow header") send(h, "a");
      }
      std::this_thread::sleep_for(300ms);
    }
  });
  // The attack took hold: most hostile connections were open at the same time.
  EXPECT_TRUE(Eventually([&] { return peakFDs >= baseline + hostile * 3 / 4; }, 10s))
      << "the node never held the hostile connections: at most " << peakFDs << " descriptors";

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
  EXPECT_LT(peakRSS.load(), kRSSLimitKiB + (kSanitized ? baseRSS : 0)) << "KiB";
  EXPECT_TRUE(c[0].Running());
}

}  // namespace
}  // namespace kyrix::testing
