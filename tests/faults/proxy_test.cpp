// The link proxy of the partition tests (support/proxy.h) against a plain TCP echo server:
// bytes pass in order, a delayed link still delivers everything, a cut link resets its
// connections, a blackholed link holds its bytes until it heals, a drop resets the open
// connections only, and connections from processes that are not nodes are never affected.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/node.h"
#include "support/proxy.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

using namespace std::chrono_literals;

// Echoes every byte back on every accepted connection until destroyed.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        conns_.emplace_back([this, c] {
          char buf[4096];
          while (!stop_) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 20) <= 0) continue;
            ssize_t n = ::read(c, buf, sizeof(buf));
            if (n <= 0) break;
            if (::write(c, buf, static_cast<size_t>(n)) != n) break;
          }
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;  // touched by the accept thread only, joined after it
};

int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `want` bytes arrived, the peer ended the connection, or `limit` passed.
std::string readUpTo(int fd, size_t want, std::chrono::milliseconds limit, bool* ended = nullptr) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool send(int fd, const std::string& s) {
  return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

TEST(LinkProxy, PassesDelaysCutsHoldsAndDropsPerLink) {
  EchoServer echo;
  Network net;
  const uint16_t node = FreePort();
  ASSERT_OK(net.AddProxy(node, echo.Port()));
  // This process plays a node whose calls go through the proxy.
  const uint16_t self = 1;
  net.SetNodePid(self, ::getpid());

  // Pass: many messages in order.
  int fd = dial(node);
  ASSERT_GE(fd, 0);
  std::string sent;
  for (int i = 0; i < 200; ++i) {
    std::string m = "m" + std::to_string(i) + ";";
    ASSERT_TRUE(send(fd, m));
    sent += m;
  }
  EXPECT_EQ(readUpTo(fd, sent.size(), 10s), sent);
  EXPECT_EQ(net.Connections(self, node), 1u);

  // Delay: everything still arrives, in order.
  net.SetLink(self, node, {.Delay = 150ms});
  sent.clear();
  for (int i = 0; i < 50; ++i) {
    std::string m = "d" + std::to_string(i) + ";";
    ASSERT_TRUE(send(fd, m));
    sent += m;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(readUpTo(fd, sent.size(), 10s), sent);
  // Healing while bytes are under way loses none of them.
  ASSERT_TRUE(send(fd, "before-heal;"));
  net.HealAll();
  ASSERT_TRUE(send(fd, "after-heal;"));
  EXPECT_EQ(readUpTo(fd, 23, 10s), "before-heal;after-heal;");

  // Blackhole: nothing passes until the link heals, then everything does.
  net.SetLink(self, node, {.Mode = LinkMode::Blackhole});
  ASSERT_TRUE(send(fd, "held;"));
  EXPECT_EQ(readUpTo(fd, 5, 300ms), "");
  net.HealAll();
  EXPECT_EQ(readUpTo(fd, 5, 10s), "held;");

  // Drop: the open connection is reset; a new one works.
  net.DropConnections(self, node);
  bool ended = false;
  readUpTo(fd, 1, 10s, &ended);
  EXPECT_TRUE(ended);
  ::close(fd);
  fd = dial(node);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send(fd, "again;"));
  EXPECT_EQ(readUpTo(fd, 6, 10s), "again;");

  // Refuse: the open connection ends, new ones end at once.
  net.SetLink(self, node, {.Mode = LinkMode::Refuse});
  ended = false;
  readUpTo(fd, 1, 10s, &ended);
  EXPECT_TRUE(ended);
  ::close(fd);
  fd = dial(node);
  if (fd >= 0) {
    ended = false;
    send(fd, "x");
    EXPECT_EQ(readUpTo(fd, 1, 10s, &ended), "");
    EXPECT_TRUE(ended);
    ::close(fd);
  }

  // A client (any process that is not a node) is never cut: here, this process once it no
  // longer plays the node.
  net.SetNodePid(self, 0);
  fd = dial(node);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send(fd, "client;"));
  EXPECT_EQ(readUpTo(fd, 7, 10s), "client;");
  ::close(fd);
}

}  // namespace
}  // namespace kyrix::testing
