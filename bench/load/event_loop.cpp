#include "load/event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace kyrix::load {

namespace {

using Clock = LoadClock;
using namespace std::chrono_literals;

constexpr size_t kMaxErrorSamples = 8;
constexpr size_t kMaxAnswer = 64 << 20;

uint64_t nanos(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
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

struct conn {
  enum class St { Closed, Connecting, Handshaking, Idle, Writing, Reading, Done };

  size_t index = 0;
  const EventTarget* target = nullptr;
  int fd = -1;
  SSL* ssl = nullptr;
  St st = St::Closed;
  uint32_t events = 0;  // registered with epoll

  std::string out;  // the request being written
  size_t outOff = 0;
  std::vector<uint8_t> in;  // the answer being read
  size_t inLen = 0;
  size_t headerEnd = 0;      // 0: header not complete yet
  size_t contentLength = 0;  // of the answer's body
  int status = 0;
  bool closeAfter = false;

  size_t op = 0;
  Clock::time_point sched{}, started{}, next{};
  Clock::duration interval{};
  bool paced = false;

  ~conn() { close(); }
  void close() {
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

class loop {
 public:
  loop(const Context& ctx, const EventPlan& plan, Tally& tally, std::atomic<uint64_t>& dials)
      : ctx_(ctx), plan_(plan), tally_(tally), dials_(dials) {}
  ~loop() {
    if (ep_ >= 0) ::close(ep_);
  }

  Error Init(std::span<const size_t> indexes) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return Errorf("epoll_create1: {}", std::strerror(errno));
    const size_t total = plan_.Targets.size();
    const bool paced = plan_.Rate > 0;
    const auto interval =
        paced ? std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(total) / plan_.Rate))
              : Clock::duration::zero();
    const auto now = Clock::now();
    for (size_t i : indexes) {
      auto c = std::make_unique<conn>();
      c->index = i;
      c->target = &plan_.Targets[i];
      c->paced = paced;
      c->interval = interval;
      // Staggered, so that the connections do not fire together.
      c->next = now + interval * static_cast<int64_t>(i) / static_cast<int64_t>(total);
      conns_.push_back(std::move(c));
    }
    return {};
  }

  void Run() {
    for (auto& c : conns_) dial(*c);
    std::vector<epoll_event> evs(std::max<size_t>(conns_.size(), 1));
    while (live_ > 0) {
      // Paced connections that are due send now; the earliest one not yet due sets the wait.
      // A request can be answered within startRequest (the answer was already there when it
      // read), leaving the connection idle again: it is sent from again at once, since no
      // event would ever wake the loop for it.
      auto now = Clock::now();
      Clock::time_point wake = Clock::time_point::max();
      for (auto& c : conns_) {
        while (c->st == conn::St::Idle) {
          if (c->paced && c->next > now) {
            wake = std::min(wake, c->next);
            break;
          }
          startRequest(*c, now);
          now = Clock::now();
        }
      }
      if (live_ == 0) break;
      timespec ts{};
      timespec* timeout = nullptr;
      if (wake != Clock::time_point::max()) {
        const auto wait = wake > now ? wake - now : Clock::duration::zero();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &ts;
      } else if (ctx_.Done()) {
        ts.tv_nsec = 1000000;
        timeout = &ts;
      }
      const int n = ::epoll_pwait2(ep_, evs.data(), static_cast<int>(evs.size()), timeout, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Nothing can be waited for any more: every connection fails.
        const std::string text = fmt::format("epoll_wait: {}", std::strerror(errno));
        for (auto& c : conns_) {
          if (c->st != conn::St::Done) finish(*c, text);
        }
        break;
      }
      for (int i = 0; i < n; ++i) drive(*static_cast<conn*>(evs[i].data.ptr));
    }
  }

 private:
  // Whether c may send another request; in count mode it also claims one.
  bool more(Clock::time_point now) {
    if (ctx_.Done()) return false;
    if (plan_.Timed) return now < plan_.End;
    if (now < plan_.Begin) return true;
    return plan_.Remaining->fetch_sub(1) > 0;
  }

  void watch(conn& c, uint32_t events) {
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    const int op = c.events == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (::epoll_ctl(ep_, op, c.fd, &ev) == 0) c.events = events;
  }

  void dial(conn& c) {
    c.close();
    c.events = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(c.target->Host.c_str(), c.target->Port.c_str(), &hints, &res)) {
      fail(c, fmt::format("resolve {}: {}", c.target->Host, ::gai_strerror(rc)));
      return;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> own(res, ::freeaddrinfo);
    c.fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      fail(c, fmt::format("socket: {}", std::strerror(errno)));
      return;
    }
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    dials_.fetch_add(1, std::memory_order_relaxed);
    if (c.st == conn::St::Closed) ++live_;
    c.st = conn::St::Connecting;
    if (::connect(c.fd, res->ai_addr, res->ai_addrlen) != 0 && errno != EINPROGRESS) {
      fail(c,
           fmt::format("connect {}:{}: {}", c.target->Host, c.target->Port, std::strerror(errno)));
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

  // Moves c as far as it can go without waiting, then registers what it waits for.
  void drive(conn& c) {
    switch (c.st) {
      case conn::St::Connecting:
        if (!startTLS(c)) return;
        [[fallthrough]];
      case conn::St::Handshaking: {
        ERR_clear_error();
        const int rc = SSL_do_handshake(c.ssl);
        if (rc == 1) {
          // Reads stay watched from now on, idle or not: changing the registration per
          // request would cost two system calls more.
          c.st = conn::St::Idle;
          watch(c, EPOLLIN);
          return;  // the loop starts the first request (now or at its scheduled time)
        }
        waitFor(c, rc, "TLS handshake");
        return;
      }
      case conn::St::Writing:
        write(c);
        return;
      case conn::St::Reading:
        read(c);
        return;
      case conn::St::Idle:
        idleInput(c);
        return;
      default:
        return;
    }
  }

  // Input on a connection with no request in flight: TLS records the library consumes (session
  // tickets), or the server closing it, which opens it again.
  void idleInput(conn& c) {
    uint8_t b;
    ERR_clear_error();
    const int n = SSL_read(c.ssl, &b, 1);
    if (n <= 0 && SSL_get_error(c.ssl, n) == SSL_ERROR_WANT_READ) return;
    redial(c);
  }

  // After an SSL call that did not complete: waits for what it needs, or fails c.
  void waitFor(conn& c, int rc, std::string_view what) {
    switch (SSL_get_error(c.ssl, rc)) {
      case SSL_ERROR_WANT_READ:
        watch(c, EPOLLIN);
        return;
      case SSL_ERROR_WANT_WRITE:
        watch(c, EPOLLOUT);
        return;
      case SSL_ERROR_ZERO_RETURN:
        fail(c, fmt::format("{}: connection closed by the server", what));
        return;
      default:
        fail(c, sslError(what));
    }
  }

  void startRequest(conn& c, Clock::time_point now) {
    Clock::time_point sched = now;
    if (c.paced) {
      sched = c.next;
      c.next += c.interval;
    }
    if (!more(sched)) {
      finish(c, {});
      return;
    }
    const EventRequest req = plan_.Next(c.index);
    c.op = req.Op;
    c.sched = sched;
    c.started = Clock::now();
    c.out.clear();
    fmt::format_to(std::back_inserter(c.out),
                   "POST {} HTTP/1.1\r\nHost: {}\r\nAccept: application/octet-stream\r\n"
                   "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                   c.target->Path, c.target->Authority, req.Body.size());
    c.out.append(reinterpret_cast<const char*>(req.Body.data()), req.Body.size());
    c.outOff = 0;
    c.inLen = 0;
    c.headerEnd = 0;
    c.st = conn::St::Writing;
    write(c);
  }

  void write(conn& c) {
    while (c.outOff < c.out.size()) {
      ERR_clear_error();
      const int n = SSL_write(c.ssl, c.out.data() + c.outOff,
                              static_cast<int>(std::min<size_t>(c.out.size() - c.outOff, 1 << 30)));
      if (n <= 0) {
        waitFor(c, n, "write");
        return;
      }
      c.outOff += static_cast<size_t>(n);
    }
    c.st = conn::St::Reading;
    read(c);
  }

  void read(conn& c) {
    for (;;) {
      if (c.in.size() - c.inLen < 16384) c.in.resize(std::max<size_t>(c.in.size() * 2, 32768));
      ERR_clear_error();
      const int n = SSL_read(c.ssl, c.in.data() + c.inLen, static_cast<int>(c.in.size() - c.inLen));
      if (n <= 0) {
        waitFor(c, n, "read");
        return;
      }
      c.inLen += static_cast<size_t>(n);
      if (c.headerEnd == 0 && !parseHeader(c)) return;
      if (c.headerEnd != 0 && c.inLen >= c.headerEnd + c.contentLength) {
        if (c.inLen > c.headerEnd + c.contentLength) {
          fail(c, "answer longer than its Content-Length");
          return;
        }
        answered(c);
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
    c.status = 0;
    std::from_chars(statusLine.data() + 9, statusLine.data() + 12, c.status);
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

  void answered(conn& c) {
    const Clock::time_point t1 = Clock::now();
    const std::span<const uint8_t> body(c.in.data() + c.headerEnd, c.contentLength);
    std::string failure = plan_.Check(c.op, c.status, body);
    record(c, t1, std::move(failure));
    if (c.closeAfter) {
      redial(c);
      return;
    }
    c.st = conn::St::Idle;
    watch(c, EPOLLIN);
  }

  void record(const conn& c, Clock::time_point t1, std::string failure) {
    const Clock::time_point t0 = c.paced ? c.sched : c.started;
    if (t0 < plan_.Begin || (plan_.Timed && t1 > plan_.End)) return;  // outside the window
    tally_.LastEnd = std::max(tally_.LastEnd, t1);
    if (c.paced) tally_.Lateness.Record(nanos(c.started - c.sched));
    if (failure.empty()) {
      ++tally_.Requests;
      tally_.Latency.Record(nanos(t1 - t0));
      if (c.paced) tally_.Service.Record(nanos(t1 - c.started));
    } else {
      tally_.Fail(std::move(failure));
    }
  }

  // A failed connection. A request in flight counts as failed and the connection is opened
  // again; a connection that cannot be opened (or set up) ends that connection's part of the
  // run, since retrying at once would only spin.
  void fail(conn& c, std::string text) {
    if (c.st == conn::St::Writing || c.st == conn::St::Reading) {
      record(c, Clock::now(), std::move(text));
      redial(c);
      return;
    }
    finish(c, std::move(text));
  }

  void redial(conn& c) {
    if (c.events) watch(c, 0);
    c.close();
    c.events = 0;
    c.st = conn::St::Closed;
    --live_;
    const bool over =
        ctx_.Done() || (plan_.Timed ? Clock::now() >= plan_.End : plan_.Remaining->load() <= 0);
    if (over) {
      c.st = conn::St::Done;
      return;
    }
    dial(c);
  }

  void finish(conn& c, std::string text) {
    if (!text.empty()) tally_.Fail(std::move(text));
    if (c.fd >= 0 && c.events) watch(c, 0);
    if (c.ssl && (c.st == conn::St::Idle)) (void)SSL_shutdown(c.ssl);  // best effort
    c.close();
    c.events = 0;
    if (c.st != conn::St::Done && c.st != conn::St::Closed) --live_;
    c.st = conn::St::Done;
  }

  const Context& ctx_;
  const EventPlan& plan_;
  Tally& tally_;
  std::atomic<uint64_t>& dials_;
  int ep_ = -1;
  size_t live_ = 0;  // connections not Done (and not Closed between dials)
  std::vector<std::unique_ptr<conn>> conns_;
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
    if (Error err = l->Init(mine)) return Fail(err);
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
