/*
 * Implements Network. AddProxy binds a loopback listener per node and starts an accept-loop thread
 * for it. Each accepted connection is traced to a node by finding the connecting socket's inode in
 * /proc/net/tcp and then in the descriptor tables of the registered pids, and a pump thread then
 * copies bytes between it and a new backend connection. Pumps reread their link's policy and epoch
 * under mu_ every round, so changes reach open connections. The destructor sets stop_ and joins
 * every thread in threads_; poll timeouts of 50 ms and at most 20 ms let loops notice stop_.
 */
#include "support/proxy.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>

namespace kyrix::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Any fcntl failure is ignored.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes with a reset instead of an orderly end, as a failed link looks to its ends.
void resetClose(int fd) {
  // Lingering on with a zero timeout makes close() send RST and discard unsent data.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(fd);
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect, for example when the node behind the proxy is down, returns -1, and the
  // caller then resets the client.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  // Disabling Nagle keeps the proxy from adding its own delay on top of the policy's.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// The inode of the IPv4 socket whose local port is local and remote port is remote.
std::string socketInode(uint16_t local, uint16_t remote) {
  // Lists IPv4 sockets only, each address in hex as ADDR:PORT. For example, "0100007F:1CE9" gives
  // port 0x1CE9 = 7401; the inode is the tenth column.
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, loc, rem, st, txrx, trwhen, retr, uid, timeout, inode;
    if (!(in >> sl >> loc >> rem >> st >> txrx >> trwhen >> retr >> uid >> timeout >> inode)) {
      continue;
    }
    auto port = [](const std::string& addr) -> long {
      auto colon = addr.find(':');
      return colon == std::string::npos ? -1 : std::strtol(addr.c_str() + colon + 1, nullptr, 16);
    };
    // Seen from the connecting socket, its own port is the peer port the proxy saw, and its remote
    // port is the proxy's public port.
    if (port(loc) == local && port(rem) == remote) return inode;
  }
  return {};
}

bool processHasSocket(pid_t pid, const std::string& inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  // A socket descriptor's /proc link reads socket:[inode].
  const std::string want = "socket:[" + inode + "]";
  bool found = false;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // readlinkat does not NUL-terminate, so only the n bytes read are compared.
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof(target) - 1);
    if (n <= 0) continue;
    if (std::string_view(target, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

struct Network::proxy {
  uint16_t publicPort = 0;
  uint16_t backendPort = 0;
  int listenFd = -1;
};

Network::Network() = default;

Network::~Network() {
  // Makes the accept loops and the pumps leave their loops.
  stop_ = true;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threadsMu_);
    // Joins outside the lock, because accept loops take threadsMu_ to add pump threads; joining
    // while holding it could deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // Connection threads started while the accept loops were ending.
  std::lock_guard lock(threadsMu_);
  // Accept loops have ended, so the pump threads they added after the swap are the last ones.
  for (auto& t : threads_) t.join();
  // Listening sockets are closed only after their accept loops have stopped polling them.
  for (auto& p : proxies_) ::close(p->listenFd);
}

Error Network::AddProxy(uint16_t publicPort, uint16_t backendPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("proxy socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(publicPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 128) != 0) {
    Error err = Errorf("proxy on port {}: {}", publicPort, std::strerror(errno));
    ::close(fd);
    return err;
  }
  auto p = std::make_unique<proxy>();
  p->publicPort = publicPort;
  p->backendPort = backendPort;
  p->listenFd = fd;
  // The unique_ptr keeps the proxy at a fixed address while proxies_ grows, so the thread's
  // reference stays valid.
  proxy& ref = *p;
  proxies_.push_back(std::move(p));
  std::lock_guard lock(threadsMu_);
  threads_.emplace_back([this, &ref] { acceptLoop(ref); });
  return {};
}

void Network::SetNodePid(uint16_t publicPort, pid_t pid) {
  std::lock_guard lock(mu_);
  pids_[publicPort] = pid;
}

void Network::SetLink(uint16_t from, uint16_t to, LinkPolicy p) {
  std::lock_guard lock(mu_);
  linkLocked(from, to).policy = p;
}

void Network::SetBoth(uint16_t a, uint16_t b, LinkPolicy p) {
  SetLink(a, b, p);
  SetLink(b, a, p);
}

void Network::Isolate(uint16_t node, const std::vector<uint16_t>& others, LinkPolicy p) {
  for (uint16_t o : others) {
    if (o != node) SetBoth(node, o, p);
  }
}

void Network::DropConnections(uint16_t from, uint16_t to) {
  std::lock_guard lock(mu_);
  // Each pump compares the epoch it read at start with the current one; connections opened after
  // the increase read the new epoch and are not dropped.
  ++linkLocked(from, to).epoch;
}

void Network::HealAll() {
  std::lock_guard lock(mu_);
  // Epochs and opened counts are kept.
  for (auto& [key, l] : links_) l.policy = LinkPolicy{};
}

size_t Network::Connections(uint16_t from, uint16_t to) {
  std::lock_guard lock(mu_);
  // linkLocked creates a missing entry, so an unknown link reports 0 and is added.
  return linkLocked(from, to).opened;
}

uint16_t Network::sourceOf(uint16_t peerPort, uint16_t listenPort) {
  // The connecting socket is listed as soon as connect() returned on its side; a few tries
  // cover the moment in between.
  std::string inode;
  // Up to 20 tries, 2 ms apart: about 40 ms of waiting at most.
  for (int i = 0; i < 20 && inode.empty(); ++i) {
    inode = socketInode(peerPort, listenPort);
    if (inode.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A socket listed with inode 0 is in no descriptor table, so no process could match it.
  if (inode.empty() || inode == "0") return 0;
  std::map<uint16_t, pid_t> pids;
  {
    std::lock_guard lock(mu_);
    // Copying the pids lets the /proc scans run without holding mu_.
    pids = pids_;
  }
  for (const auto& [port, pid] : pids) {
    if (pid > 0 && processHasSocket(pid, inode)) return port;
  }
  return 0;
}

void Network::acceptLoop(proxy& p) {
  while (!stop_) {
    pollfd pfd{p.listenFd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int client = ::accept4(p.listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (client < 0) continue;
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // peer.sin_port is the connecting socket's local port.
    const uint16_t from = sourceOf(ntohs(peer.sin_port), p.publicPort);
    bool refuse = false;
    // Connections from clients or unknown processes (from 0) are not counted and always pass with
    // the default policy.
    if (from != 0) {
      std::lock_guard lock(mu_);
      link& l = linkLocked(from, p.publicPort);
      ++l.opened;
      // A refused connection is still counted in opened.
      refuse = l.policy.Mode == LinkMode::Refuse;
    }
    int backend = refuse ? -1 : connectLoopback(p.backendPort);
    if (backend < 0) {
      resetClose(client);
      continue;
    }
    std::lock_guard lock(threadsMu_);
    // Descriptors are captured by value; p lives in proxies_ until the Network is destroyed.
    threads_.emplace_back([this, &p, client, backend, from] { pump(p, client, backend, from); });
  }
}

void Network::pump(proxy& p, int client, int backend, uint16_t from) {
  struct chunk {
    Clock::time_point due;
    std::string data;
    size_t off = 0;
  };
  struct side {
    int fd;
    bool open = true;            // still readable
    std::deque<chunk> outgoing;  // bytes waiting to be written to this side
  };
  // ends[0] is the client and ends[1] the backend; each side's outgoing holds bytes read from the
  // other side, waiting to be written to it.
  side ends[2] = {{client, true, {}}, {backend, true, {}}};
  setNonBlocking(client);
  setNonBlocking(backend);
  uint64_t epoch = 0;
  if (from != 0) {
    std::lock_guard lock(mu_);
    epoch = linkLocked(from, p.publicPort).epoch;
  }
  bool reset = false;
  char buf[65536];
  while (!stop_) {
    LinkPolicy pol;
    if (from != 0) {
      std::lock_guard lock(mu_);
      link& l = linkLocked(from, p.publicPort);
      pol = l.policy;
      // A changed epoch means DropConnections was called after this pump started, so the
      // connection is reset like Refuse.
      if (l.epoch != epoch) pol.Mode = LinkMode::Refuse;
    }
    if (pol.Mode == LinkMode::Refuse) {
      reset = true;
      break;
    }
    // Either end finished and everything it sent has been passed on: the exchange is over.
    if ((!ends[0].open && ends[1].outgoing.empty()) ||
        (!ends[1].open && ends[0].outgoing.empty())) {
      break;
    }
    const auto now = Clock::now();
    int timeout = 20;
    pollfd pfds[2];
    for (int i = 0; i < 2; ++i) {
      side& s = ends[i];
      side& other = ends[1 - i];
      pfds[i] = {s.fd, 0, 0};
      // Reading from a side stops once 64 chunks wait for the other side. Under Blackhole, the
      // queue fills and both directions stall.
      if (s.open && other.outgoing.size() < 64) pfds[i].events |= POLLIN;
      // Only Pass writes queued chunks. A chunk not yet due shortens the timeout to just past its
      // due time: 7.4 ms truncates to 7, plus 1 gives 8 ms.
      if (!s.outgoing.empty() && pol.Mode == LinkMode::Pass) {
        auto due = s.outgoing.front().due;
        if (due <= now) {
          pfds[i].events |= POLLOUT;
        } else {
          auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
          timeout = std::min<int>(timeout, static_cast<int>(wait));
        }
      }
    }
    if (::poll(pfds, 2, timeout) < 0 && errno != EINTR) break;
    bool failed = false;
    for (int i = 0; i < 2 && !failed; ++i) {
      side& s = ends[i];
      side& other = ends[1 - i];
      // POLLHUP and POLLERR also trigger a read, so end of stream or an error is observed.
      if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) && s.open) {
        ssize_t n = ::read(s.fd, buf, sizeof(buf));
        if (n > 0) {
          // The delay is stamped at read time, so a later change of Delay does not affect chunks
          // already queued.
          other.outgoing.push_back(
              {Clock::now() + pol.Delay, std::string(buf, static_cast<size_t>(n))});
        } else if (n == 0) {
          // End of stream stops reading this side but keeps flushing its queued bytes to the other
          // side; the check at the top of the loop then ends the exchange.
          s.open = false;
        } else if (errno != EAGAIN && errno != EINTR) {
          failed = true;
        }
      }
      if ((pfds[i].revents & POLLOUT) && !s.outgoing.empty()) {
        chunk& c = s.outgoing.front();
        ssize_t n = ::write(s.fd, c.data.data() + c.off, c.data.size() - c.off);
        if (n > 0) {
          c.off += static_cast<size_t>(n);
          // Partial writes advance off, and the chunk is dropped only once fully written.
          if (c.off == c.data.size()) s.outgoing.pop_front();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          failed = true;
        }
      }
    }
    if (failed) {
      reset = true;
      break;
    }
  }
  // Refuse, a changed epoch, or an I/O failure resets both ends. A finished exchange, a poll error
  // or stop_ closes them in an orderly way.
  if (reset) {
    resetClose(client);
    resetClose(backend);
  } else {
    ::close(client);
    ::close(backend);
  }
}

}  // namespace kyrix::testing
