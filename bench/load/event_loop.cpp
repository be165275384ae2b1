#include "load/event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "net/h2_session.h"

namespace kyrix::load {

namespace {

using Clock = LoadClock;
using namespace std::chrono_literals;

constexpr size_t kMaxErrorSamples = 8;
constexpr size_t kMaxAnswer = 64 << 20;
constexpr size_t kReadChunk = 32 << 10;
// Frames nghttp2 has ready are gathered up to this much before they go to TLS, so a burst of
// requests leaves in a few records instead of one each.
constexpr size_t kWriteBatch = 64 << 10;
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;

uint64_t nanos(Clock::duration d) {
  return d <= Clock::duration::zero()
             ? 0
             : static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::string secondsText(std::chrono::nanoseconds d) {
  return fmt::format("{:g}s", std::chrono::duration<double>(d).count());
}

std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fmt::format("{}: {}", what, std::strerror(errno));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

bool isIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Case-insensitive prefix match of a header line.
bool headerIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

std::string_view headerValue(std::string_view line, size_t nameLen) {
  std::string_view v = line.substr(nameLen + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

struct conn;

// One request in flight: the only one of an HTTP/1.1 connection, or one HTTP/2 stream.
struct request {
  conn* owner = nullptr;
  size_t op = 0;
  // Scheduled start (the send time when unpaced), when a connection or stream was free for it,
  // and the send.
  Clock::time_point sched{}, ready{}, started{};
  // HTTP/2 only: the request body (a copy: the plan's may change before the stream sends it),
  // its Content-Length text, and the answer.
  std::vector<uint8_t> body;
  size_t bodyOff = 0;
  char length[24] = {};
  size_t lengthLen = 0;
  int status = 0;
  std::vector<uint8_t> answer;
  std::string failure;  // set while receiving (answer too large)
};

struct conn {
  enum class St { Connecting, Handshaking, Open, Done };

  size_t index = 0;  // in the plan
  size_t pos = 0;    // in its loop
  const EventTarget* target = nullptr;
  int fd = -1;
  SSL* ssl = nullptr;
  St st = St::Connecting;
  uint32_t events = 0;  // registered with epoll
  uint64_t gen = 0;     // dials so far: free-list entries of an earlier dial are stale
  size_t offered = 0;   // entries for this dial in the loop's free list
  size_t inflight = 0;
  bool closing = false;  // the server ends the connection: no new requests on it
  Clock::time_point dialed{};

  std::string out;  // bytes for TLS not yet written
  size_t outOff = 0;

  // HTTP/1.1
  std::string head;  // the prepared request head, up to the Content-Length value
  request one;
  std::vector<uint8_t> in;  // the answer being read
  size_t inLen = 0;
  size_t headerEnd = 0;      // 0: header not complete yet
  size_t contentLength = 0;  // of the answer's body
  bool closeAfter = false;

  // HTTP/2
  nghttp2_session* session = nullptr;
  bool peerSettings = false;                      // the server's SETTINGS arrived
  std::vector<std::unique_ptr<request>> streams;  // allocated once per stream slot
  std::vector<request*> spare;                    // of streams, not in flight
  std::array<nghttp2_nv, 7> nv{};                 // the prepared request header
  std::string path, authority;

  ~conn() { close(); }
  void close() {
    if (session) nghttp2_session_del(session);
    session = nullptr;
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool h2() const { return !streams.empty(); }
};

class loop {
 public:
  loop(const Context& ctx, const EventPlan& plan, Tally& tally, std::atomic<uint64_t>& dials)
      : ctx_(ctx), plan_(plan), tally_(tally), dials_(dials) {}
  ~loop() {
    if (ep_ >= 0) ::close(ep_);
  }

  Error Init(std::span<const size_t> indexes, size_t thread, size_t threads) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return Errorf("epoll_create1: {}", std::strerror(errno));
    paced_ = plan_.Rate > 0;
    if (paced_) {
      // This loop's share of the rate, staggered against the other loops.
      const double rate = plan_.Rate * static_cast<double>(indexes.size()) /
                          static_cast<double>(plan_.Targets.size());
      interval_ =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
      if (interval_ <= Clock::duration::zero()) interval_ = Clock::duration(1);
      stagger_ = interval_ * static_cast<int64_t>(thread) / static_cast<int64_t>(threads);
    }
    scanEvery_ = std::clamp<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(plan_.Timeout / 10), 1ms, 100ms);
    for (size_t i : indexes) {
      auto c = std::make_unique<conn>();
      c->index = i;
      c->pos = conns_.size();
      c->target = &plan_.Targets[i];
      c->head = fmt::format(
          "POST {} HTTP/1.1\r\nHost: {}\r\nAccept: application/octet-stream\r\n"
          "Content-Type: application/octet-stream\r\nContent-Length: ",
          c->target->Path, c->target->Authority);
      c->one.owner = c.get();
      if (plan_.Streams > 0) {
        c->path = c->target->Path;
        c->authority = c->target->Authority;
        for (size_t s = 0; s < plan_.Streams; ++s) {
          c->streams.push_back(std::make_unique<request>());
          c->streams.back()->owner = c.get();
        }
        c->nv = {net::h2::MakeNV(":method", "POST"),
                 net::h2::MakeNV(":scheme", "https"),
                 net::h2::MakeNV(":authority", c->authority),
                 net::h2::MakeNV(":path", c->path),
                 net::h2::MakeNV("accept", "application/octet-stream"),
                 net::h2::MakeNV("content-type", "application/octet-stream"),
                 net::h2::MakeNV("content-length", "")};
      }
      conns_.push_back(std::move(c));
    }
    return {};
  }

  void Run() {
    // Timers of this thread fire when asked, not up to 50 us later (the default slack), which
    // would show as lateness of every paced request.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    live_ = conns_.size();
    for (auto& c : conns_) dial(*c);
    nextScan_ = Clock::now() + scanEvery_;
    std::vector<epoll_event> evs(std::max<size_t>(conns_.size(), 1));
    while (live_ > 0) {
      auto now = Clock::now();
      if (!ending_ && ctx_.Done()) end();
      if (now >= nextScan_) {
        scan(now);
        nextScan_ = now + scanEvery_;
      }
      dispatch(now);
      if (live_ == 0) break;

      Clock::time_point wake = nextScan_;
      if (paced_ && started_ && !ending_ && !free_.empty()) wake = std::min(wake, nextSched_);
      now = Clock::now();
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wake - now, {})).count();
      timespec ts{.tv_sec = static_cast<time_t>(ns / 1000000000),
                  .tv_nsec = static_cast<long>(ns % 1000000000)};
      const int n = ::epoll_pwait2(ep_, evs.data(), static_cast<int>(evs.size()), &ts, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Nothing can be waited for any more: every connection fails.
        const std::string text = fmt::format("epoll_wait: {}", std::strerror(errno));
        for (auto& c : conns_) {
          if (c->st != conn::St::Done) finish(*c, text);
        }
        break;
      }
      for (int i = 0; i < n; ++i) {
        // An event fetched for a socket that an earlier event of the batch closed is stale.
        conn& c = *conns_[evs[i].data.u64 >> 32];
        if (static_cast<uint32_t>(c.gen) == static_cast<uint32_t>(evs[i].data.u64)) {
          drive(c, evs[i].events);
        }
        // A request that fell due meanwhile does not wait for the rest of the batch.
        if (paced_ && !free_.empty()) {
          now = Clock::now();
          if (nextSched_ <= now) dispatch(now);
        }
      }
    }
  }

 private:
  struct freeSlot {
    conn* c;
    uint64_t gen;
    Clock::time_point at;  // since when it is free
  };

  // ---- schedule

  // Whether another request may start at sched; in count mode it also claims one.
  bool more(Clock::time_point sched) {
    if (ctx_.Done()) return false;
    if (plan_.Timed) return sched < plan_.End;
    if (sched < plan_.Begin) return true;
    return plan_.Remaining->fetch_sub(1) > 0;
  }

  // Sends every request that is due and has a free connection or stream.
  void dispatch(Clock::time_point now) {
    while (!ending_ && !free_.empty()) {
      if (paced_ && nextSched_ > now) break;
      const freeSlot f = free_.front();
      free_.pop_front();
      conn& c = *f.c;
      if (f.gen != c.gen) continue;
      --c.offered;
      if (c.st != conn::St::Open || c.closing || c.inflight >= capacity(c)) continue;
      const Clock::time_point sched = paced_ ? nextSched_ : now;
      if (!more(sched)) {
        end();
        break;
      }
      if (paced_) nextSched_ += interval_;
      send(c, sched, paced_ ? std::max(sched, f.at) : now);
      now = Clock::now();
    }
    // HTTP/2 requests were only queued in their sessions: out they go, a few per write.
    for (conn* c : dirty_) {
      if (c->st == conn::St::Open) flush(*c);
    }
    dirty_.clear();
  }

  // How many requests c may have in flight now: over HTTP/2 no more streams than the server
  // allows, and until its SETTINGS say how many, no more than the 100 it should allow at least.
  size_t capacity(const conn& c) const {
    if (!c.h2()) return 1;
    const uint32_t peer = c.peerSettings ? nghttp2_session_get_remote_settings(
                                               c.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS)
                                         : 100;
    return std::min<size_t>(c.streams.size(), peer);
  }

  // Offers c's free capacity to the schedule.
  void offer(conn& c, Clock::time_point at) {
    if (c.st != conn::St::Open || c.closing || ending_) return;
    if (!started_) {
      // The schedule starts with the first connection that can take a request, so that the
      // dials and handshakes do not leave a backlog to catch up on.
      started_ = true;
      nextSched_ = at + stagger_;
    }
    while (c.inflight + c.offered < capacity(c)) {
      free_.push_back({&c, c.gen, at});
      ++c.offered;
    }
  }

  // No requests from now on; connections end as their last answers arrive.
  void end() {
    ending_ = true;
    for (auto& c : conns_) settle(*c);
  }

  // Ends c if the run is over and c has nothing in flight; dials it again if the server is
  // ending it.
  void settle(conn& c) {
    if (c.st != conn::St::Open || c.inflight > 0) return;
    if (ending_) {
      finish(c, {});
    } else if (c.closing) {
      redial(c);
    }
  }

  // Fails requests that went unanswered too long, and dials or handshakes that take as long.
  void scan(Clock::time_point now) {
    const auto limit = plan_.Timeout;
    const std::string late = fmt::format("no answer within {}", secondsText(limit));
    for (auto& cp : conns_) {
      conn& c = *cp;
      if (c.st == conn::St::Done) continue;
      if (c.st != conn::St::Open) {
        if (now - c.dialed > limit) {
          fail(c, fmt::format("connect and TLS handshake to {}:{}: not done within {}",
                              c.target->Host, c.target->Port, secondsText(limit)));
        }
        continue;
      }
      if (c.inflight == 0) continue;
      bool expired = false;
      if (!c.h2()) {
        expired = now - c.one.started > limit;
      } else {
        for (const auto& s : c.streams) {
          if (s->started != Clock::time_point{} && now - s->started > limit) expired = true;
        }
      }
      if (!expired) continue;
      // The connection is presumed dead: its other requests go with it.
      dropAll(c, [&](const request& r) {
        return now - r.started > limit
                   ? late
                   : fmt::format(
                         "dropped with its connection after another request got no "
                         "answer within {}",
                         secondsText(limit));
      });
      redial(c);
    }
  }

  // ---- connections

  void watch(conn& c, uint32_t events) {
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<uint64_t>(c.pos) << 32 | static_cast<uint32_t>(c.gen);
    const int op = c.events == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (::epoll_ctl(ep_, op, c.fd, &ev) == 0) c.events = events;
  }

  void dial(conn& c) {
    if (c.events) watch(c, 0);
    c.close();
    c.events = 0;
    ++c.gen;
    c.offered = 0;
    c.inflight = 0;
    c.closing = false;
    c.peerSettings = false;
    c.out.clear();
    c.outOff = 0;
    c.spare.clear();
    for (auto& s : c.streams) {
      s->started = {};
      c.spare.push_back(s.get());
    }
    c.st = conn::St::Connecting;
    c.dialed = Clock::now();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(c.target->Host.c_str(), c.target->Port.c_str(), &hints, &res)) {
      finish(c, fmt::format("resolve {}: {}", c.target->Host, ::gai_strerror(rc)));
      return;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> own(res, ::freeaddrinfo);
    c.fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      finish(c, fmt::format("socket: {}", std::strerror(errno)));
      return;
    }
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    dials_.fetch_add(1, std::memory_order_relaxed);
    if (::connect(c.fd, res->ai_addr, res->ai_addrlen) != 0 && errno != EINPROGRESS) {
      finish(c, fmt::format("connect {}:{}: {}", c.target->Host, c.target->Port,
                            std::strerror(errno)));
      return;
    }
    watch(c, EPOLLOUT);
  }

  bool startTLS(conn& c) {
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      fail(c,
           fmt::format("connect {}:{}: {}", c.target->Host, c.target->Port, std::strerror(soErr)));
      return false;
    }
    c.ssl = SSL_new(plan_.TLS);
    if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1) {
      fail(c, sslError("TLS set-up"));
      return false;
    }
    const std::string& name = plan_.ServerName.empty() ? c.target->Host : plan_.ServerName;
    if (!isIPLiteral(name)) SSL_set_tlsext_host_name(c.ssl, name.c_str());
    if (!plan_.Insecure) {
      X509_VERIFY_PARAM* p = SSL_get0_param(c.ssl);
      const int ok = isIPLiteral(name) ? X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str())
                                       : X509_VERIFY_PARAM_set1_host(p, name.c_str(), 0);
      if (ok != 1) {
        fail(c, sslError("TLS server name"));
        return false;
      }
    }
    SSL_set_connect_state(c.ssl);
    c.st = conn::St::Handshaking;
    return true;
  }

  // The handshake is done: the connection takes requests from now on.
  void open(conn& c) {
    if (c.h2()) {
      const unsigned char* proto = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(c.ssl, &proto, &len);
      if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) != "h2") {
        fail(c, "the server did not agree to HTTP/2 (ALPN h2)");
        return;
      }
      if (!newSession(c)) {
        fail(c, "HTTP/2: cannot set up the session");
        return;
      }
    }
    c.st = conn::St::Open;
    // Reads stay watched from now on, idle or not: changing the registration per request would
    // cost two system calls more.
    watch(c, EPOLLIN);
    if (c.h2()) flush(c);  // the connection preface and SETTINGS
    if (c.st == conn::St::Open) offer(c, Clock::now());
    if (ending_) settle(c);
  }

  // Moves c as far as it can go without waiting, then registers what it waits for.
  void drive(conn& c, uint32_t events) {
    switch (c.st) {
      case conn::St::Connecting:
        if (!startTLS(c)) return;
        [[fallthrough]];
      case conn::St::Handshaking: {
        ERR_clear_error();
        const int rc = SSL_do_handshake(c.ssl);
        if (rc == 1) {
          open(c);
          return;
        }
        waitFor(c, rc, "TLS handshake");
        return;
      }
      case conn::St::Open: {
        const uint64_t gen = c.gen;
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLOUT)) {
          if (c.h2()) {
            readH2(c);
          } else {
            readH1(c);
          }
        }
        if (c.gen == gen && c.st == conn::St::Open && c.outOff < c.out.size()) flush(c);
        return;
      }
      default:
        return;
    }
  }

  // After an SSL call that did not complete: waits for what it needs, or fails c.
  void waitFor(conn& c, int rc, std::string_view what) {
    const uint32_t base = c.st == conn::St::Open ? uint32_t{EPOLLIN} : 0u;
    switch (SSL_get_error(c.ssl, rc)) {
      case SSL_ERROR_WANT_READ:
        watch(c, EPOLLIN | (c.outOff < c.out.size() ? uint32_t{EPOLLOUT} : 0u));
        return;
      case SSL_ERROR_WANT_WRITE:
        watch(c, base | EPOLLOUT);
        return;
      case SSL_ERROR_ZERO_RETURN:
        fail(c, fmt::format("{}: connection closed by the server", what));
        return;
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
          fail(c,
               fmt::format("{}: {}", what,
                           errno == 0 ? "connection closed by the server" : std::strerror(errno)));
          return;
        }
        [[fallthrough]];
      default:
        fail(c, sslError(what));
    }
  }

  // Writes what is pending for c: HTTP/1.1 the request, HTTP/2 whatever its session has ready.
  void flush(conn& c) {
    for (;;) {
      if (c.h2() && c.out.size() - c.outOff < kWriteBatch) {
        if (c.outOff == c.out.size()) {
          c.out.clear();
          c.outOff = 0;
        }
        for (;;) {
          const uint8_t* data = nullptr;
          const ssize_t n = nghttp2_session_mem_send(c.session, &data);
          if (n < 0) {
            fail(c, fmt::format("HTTP/2: {}", nghttp2_strerror(static_cast<int>(n))));
            return;
          }
          if (n == 0) break;
          c.out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
          if (c.out.size() - c.outOff >= kWriteBatch) break;
        }
      }
      if (c.outOff == c.out.size()) break;
      ERR_clear_error();
      const int n = SSL_write(c.ssl, c.out.data() + c.outOff,
                              static_cast<int>(std::min<size_t>(c.out.size() - c.outOff, 1 << 30)));
      if (n <= 0) {
        waitFor(c, n, "write");
        return;
      }
      c.outOff += static_cast<size_t>(n);
    }
    watch(c, EPOLLIN);
    if (c.h2() && !nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) {
      // The session is over (GOAWAY both ways, or a fatal error it answered).
      dropAll(c, [](const request&) { return std::string("HTTP/2 session ended by the server"); });
      if (c.st == conn::St::Open) {
        c.closing = true;
        settle(c);
      }
    }
  }

  // ---- HTTP/1.1

  void send(conn& c, Clock::time_point sched, Clock::time_point ready) {
    const EventRequest req = plan_.Next(c.index);
    if (c.h2()) {
      sendH2(c, req, sched, ready);
      return;
    }
    request& r = c.one;
    r.op = req.Op;
    r.sched = sched;
    r.ready = ready;
    c.out.assign(c.head);
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, req.Body.size());
    c.out.append(digits, end);
    c.out.append("\r\n\r\n");
    c.out.append(reinterpret_cast<const char*>(req.Body.data()), req.Body.size());
    c.outOff = 0;
    c.inLen = 0;
    c.headerEnd = 0;
    c.inflight = 1;
    r.started = Clock::now();
    flush(c);
  }

  void readH1(conn& c) {
    for (;;) {
      if (c.in.size() - c.inLen < 16384) c.in.resize(std::max<size_t>(c.in.size() * 2, 32768));
      ERR_clear_error();
      const int n = SSL_read(c.ssl, c.in.data() + c.inLen, static_cast<int>(c.in.size() - c.inLen));
      if (n <= 0) {
        // Idle, this is TLS records the library consumes (session tickets) or the server
        // closing the connection, which is dialled again.
        if (c.inflight == 0 && SSL_get_error(c.ssl, n) != SSL_ERROR_WANT_READ &&
            SSL_get_error(c.ssl, n) != SSL_ERROR_WANT_WRITE) {
          redial(c);
          return;
        }
        waitFor(c, n, "read");
        return;
      }
      if (c.inflight == 0) {
        fail(c, "data from the server with no request outstanding");
        return;
      }
      c.inLen += static_cast<size_t>(n);
      if (c.headerEnd == 0 && !parseHeader(c)) return;
      if (c.headerEnd != 0 && c.inLen >= c.headerEnd + c.contentLength) {
        if (c.inLen > c.headerEnd + c.contentLength) {
          fail(c, "answer longer than its Content-Length");
          return;
        }
        answeredH1(c);
        return;
      }
    }
  }

  // Parses the status line and header once they are complete; false when c failed.
  bool parseHeader(conn& c) {
    const std::string_view all(reinterpret_cast<const char*>(c.in.data()), c.inLen);
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (c.inLen > 1 << 20) {
        fail(c, "answer header too large");
        return false;
      }
      return true;
    }
    std::string_view head = all.substr(0, end);
    const size_t eol = head.find("\r\n");
    std::string_view statusLine = head.substr(0, eol);
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) {
      fail(c, "malformed status line");
      return false;
    }
    c.one.status = 0;
    std::from_chars(statusLine.data() + 9, statusLine.data() + 12, c.one.status);
    c.closeAfter = statusLine.starts_with("HTTP/1.0");
    bool haveLength = false;
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!head.empty()) {
      const size_t e = head.find("\r\n");
      const std::string_view line = head.substr(0, e);
      head = e == std::string_view::npos ? std::string_view() : head.substr(e + 2);
      if (headerIs(line, "content-length")) {
        const auto v = headerValue(line, 14);
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), c.contentLength);
        if (ec != std::errc() || p != v.data() + v.size() || c.contentLength > kMaxAnswer) {
          fail(c, "malformed Content-Length");
          return false;
        }
        haveLength = true;
      } else if (headerIs(line, "transfer-encoding")) {
        fail(c, "chunked answers are not read by this load tool");
        return false;
      } else if (headerIs(line, "connection")) {
        const auto v = headerValue(line, 10);
        c.closeAfter = c.closeAfter || v == "close" || v == "Close";
      }
    }
    if (!haveLength) c.contentLength = 0;
    c.headerEnd = end + 4;
    return true;
  }

  void answeredH1(conn& c) {
    const Clock::time_point t1 = Clock::now();
    const std::span<const uint8_t> body(c.in.data() + c.headerEnd, c.contentLength);
    record(c.one, t1, plan_.Check(c.one.op, c.one.status, body));
    c.inflight = 0;
    if (c.closeAfter) {
      c.closing = true;
    } else {
      offer(c, t1);
    }
    settle(c);
  }

  // ---- HTTP/2

  bool newSession(conn& c) {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    const int rv = nghttp2_session_client_new(&c.session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      c.session = nullptr;
      return false;
    }
    const nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
    };
    return nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, iv, std::size(iv)) == 0 &&
           nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0,
                                                 kConnectionWindow) == 0;
  }

  void sendH2(conn& c, const EventRequest& req, Clock::time_point sched, Clock::time_point ready) {
    request* r = c.spare.back();
    c.spare.pop_back();
    r->op = req.Op;
    r->sched = sched;
    r->ready = ready;
    r->body.assign(req.Body.begin(), req.Body.end());
    r->bodyOff = 0;
    r->status = 0;
    r->answer.clear();
    r->failure.clear();
    auto [end, ec] = std::to_chars(r->length, r->length + sizeof r->length, req.Body.size());
    r->lengthLen = static_cast<size_t>(end - r->length);
    std::array<nghttp2_nv, 7> nv = c.nv;
    nv[6].value = reinterpret_cast<uint8_t*>(r->length);
    nv[6].valuelen = r->lengthLen;
    nghttp2_data_provider body{};
    body.source.ptr = r;
    body.read_callback = readBody;
    r->started = Clock::now();
    ++c.inflight;
    const int32_t id = nghttp2_submit_request(c.session, nullptr, nv.data(), nv.size(), &body, r);
    if (id < 0) {
      // Out of memory or of stream identifiers: a fresh connection starts over.
      c.closing = true;
      complete(*r, Clock::now(), fmt::format("HTTP/2: {}", nghttp2_strerror(id)));
      settle(c);
      return;
    }
    if (dirty_.empty() || dirty_.back() != &c) dirty_.push_back(&c);
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* r = static_cast<request*>(source->ptr);
    const size_t n = std::min(length, r->body.size() - r->bodyOff);
    std::memcpy(buf, r->body.data() + r->bodyOff, n);
    r->bodyOff += n;
    if (r->bodyOff == r->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto* r = static_cast<request*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
    if (!r || std::string_view(reinterpret_cast<const char*>(name), nlen) != ":status") return 0;
    int status = 0;
    auto [p, ec] = std::from_chars(reinterpret_cast<const char*>(value),
                                   reinterpret_cast<const char*>(value) + vlen, status);
    r->status = ec == std::errc() ? status : -1;
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void*) {
    auto* r = static_cast<request*>(nghttp2_session_get_stream_user_data(s, id));
    if (!r) return 0;
    if (r->answer.size() + len > kMaxAnswer) {
      if (r->failure.empty()) {
        r->failure = "answer too large";
        nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
      return 0;
    }
    r->answer.insert(r->answer.end(), data, data + len);
    return 0;
  }

  static int onStreamClose(nghttp2_session* s, int32_t id, uint32_t code, void* user) {
    auto* r = static_cast<request*>(nghttp2_session_get_stream_user_data(s, id));
    if (!r) return 0;
    auto* self = static_cast<loop*>(user);
    std::string failure = r->failure;
    if (failure.empty()) {
      if (code == NGHTTP2_REFUSED_STREAM) {
        failure = "stream refused by the server (not processed)";
      } else if (code != NGHTTP2_NO_ERROR) {
        failure = fmt::format("stream reset: {}", nghttp2_http2_strerror(code));
      } else if (r->status == 0) {
        failure = "stream closed without an answer";
      } else if (r->status < 0) {
        failure = "malformed :status";
      } else {
        failure = self->plan_.Check(r->op, r->status, r->answer);
      }
    }
    self->complete(*r, Clock::now(), std::move(failure));
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    // The peer's SETTINGS may change how many streams it takes; a GOAWAY means no new ones. The
    // connection is looked at again once the input is processed (see readH2).
    auto* self = static_cast<loop*>(user);
    if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) {
      self->sawSettings_ = true;
    } else if (f->hd.type == NGHTTP2_GOAWAY) {
      self->sawGoaway_ = true;
    }
    return 0;
  }

  // A stream of c ended: counted, and its slot free again. Called from within the session.
  void complete(request& r, Clock::time_point t1, std::string failure) {
    conn& c = *r.owner;
    record(r, t1, std::move(failure));
    r.started = {};
    --c.inflight;
    c.spare.push_back(&r);
    offer(c, t1);
  }

  void readH2(conn& c) {
    uint8_t buf[kReadChunk];
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(c.ssl, buf, sizeof buf);
      if (n <= 0) {
        waitFor(c, n, "read");
        return;
      }
      sawSettings_ = sawGoaway_ = false;
      const ssize_t used = nghttp2_session_mem_recv(c.session, buf, static_cast<size_t>(n));
      if (used < 0) {
        fail(c, fmt::format("HTTP/2: {}", nghttp2_strerror(static_cast<int>(used))));
        return;
      }
      if (sawGoaway_) c.closing = true;
      if (sawSettings_) {
        c.peerSettings = true;
        offer(c, Clock::now());
      }
      // Acknowledgements and window updates go out with the next requests, or now.
      if (nghttp2_session_want_write(c.session) && (dirty_.empty() || dirty_.back() != &c)) {
        dirty_.push_back(&c);
      }
      if (c.closing || ending_) {
        flush(c);
        if (c.st != conn::St::Open) return;
        settle(c);
        if (c.st != conn::St::Open) return;
      }
    }
  }

  // ---- outcomes

  void record(const request& r, Clock::time_point t1, std::string failure) {
    const Clock::time_point t0 = paced_ ? r.sched : r.started;
    if (t0 < plan_.Begin) return;  // warm-up
    // A success that ends after the window is left out (it would stretch the rate); a failure
    // of a request of the window counts whenever it shows.
    if (failure.empty() && plan_.Timed && t1 > plan_.End) return;
    tally_.LastEnd = std::max(tally_.LastEnd, t1);
    if (paced_) {
      tally_.Queued.Record(nanos(r.ready - r.sched));
      tally_.Lateness.Record(nanos(r.started - r.ready));
    }
    if (failure.empty()) {
      ++tally_.Requests;
      tally_.Latency.Record(nanos(t1 - t0));
      if (paced_) tally_.Service.Record(nanos(t1 - r.started));
    } else {
      tally_.Fail(std::move(failure));
    }
  }

  // Every request in flight on c fails with the text text(request).
  template <class F>
  void dropAll(conn& c, F text) {
    if (c.inflight == 0) return;
    const Clock::time_point now = Clock::now();
    if (!c.h2()) {
      record(c.one, now, text(c.one));
    } else {
      for (auto& s : c.streams) {
        if (s->started != Clock::time_point{}) {
          record(*s, now, text(*s));
          s->started = {};
        }
      }
    }
    c.inflight = 0;
  }

  // A failed connection. Requests in flight count as failed and the connection is dialled
  // again; a connection that cannot be opened (or set up) ends that connection's part of the
  // run, since retrying at once would only spin.
  void fail(conn& c, std::string text) {
    if (c.st == conn::St::Open) {
      dropAll(c, [&](const request&) { return text; });
      redial(c);
      return;
    }
    finish(c, std::move(text));
  }

  void redial(conn& c) {
    if (ending_ || ctx_.Done()) {
      finish(c, {});
      return;
    }
    dial(c);
  }

  void finish(conn& c, std::string text) {
    if (c.st == conn::St::Done) return;
    if (!text.empty()) tally_.Fail(std::move(text));
    if (c.fd >= 0 && c.events) watch(c, 0);
    if (c.st == conn::St::Open && c.inflight == 0) {
      // Best effort: a goodbye the server can tell from a failure.
      if (c.session) {
        (void)nghttp2_session_terminate_session(c.session, NGHTTP2_NO_ERROR);
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(c.session, &data);
        if (n > 0) (void)SSL_write(c.ssl, data, static_cast<int>(n));
      }
      (void)SSL_shutdown(c.ssl);
    }
    c.close();
    c.events = 0;
    c.inflight = 0;
    ++c.gen;
    c.st = conn::St::Done;
    --live_;
  }

  const Context& ctx_;
  const EventPlan& plan_;
  Tally& tally_;
  std::atomic<uint64_t>& dials_;
  int ep_ = -1;
  size_t live_ = 0;  // connections not Done
  std::vector<std::unique_ptr<conn>> conns_;

  std::deque<freeSlot> free_;  // free connections and streams, longest free first
  std::vector<conn*> dirty_;   // HTTP/2 connections with frames to write
  bool paced_ = false;
  bool started_ = false;  // the schedule has begun
  bool ending_ = false;
  Clock::duration interval_{}, stagger_{};
  Clock::time_point nextSched_{};
  Clock::duration scanEvery_{};
  Clock::time_point nextScan_{};
  // What the session just read held (set by its callbacks, looked at by readH2).
  bool sawSettings_ = false, sawGoaway_ = false;
};

}  // namespace

void Tally::Fail(std::string text) {
  ++Errors;
  auto it = ErrorTexts.find(text);
  if (it != ErrorTexts.end()) {
    ++it->second;
  } else if (ErrorTexts.size() < kMaxErrorSamples) {
    ErrorTexts.emplace(std::move(text), 1);
  }
}

Result<EventResult> RunEventLoops(const Context& ctx, const EventPlan& plan) {
  // OpenSSL writes to the sockets with plain write(): a server that closed its end must show
  // as a failed write (EPIPE), not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const size_t threads =
      std::clamp<size_t>(plan.Threads, 1, std::max<size_t>(plan.Targets.size(), 1));
  EventResult out;
  out.Threads.resize(threads);
  std::atomic<uint64_t> dials{0};
  std::vector<std::unique_ptr<loop>> loops;
  for (size_t t = 0; t < threads; ++t) {
    std::vector<size_t> mine;
    for (size_t i = t; i < plan.Targets.size(); i += threads) mine.push_back(i);
    auto l = std::make_unique<loop>(ctx, plan, out.Threads[t], dials);
    if (Error err = l->Init(mine, t, threads)) return Fail(err);
    loops.push_back(std::move(l));
  }
  {
    std::vector<std::jthread> running;
    for (size_t t = 1; t < threads; ++t) running.emplace_back([&, t] { loops[t]->Run(); });
    loops[0]->Run();
  }
  out.Dials = dials.load();
  return out;
}

}  // namespace kyrix::load
