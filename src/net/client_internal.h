// Internal to src/net: the connection pool of the HTTPS client, shared by its HTTP/1.1 part
// (client.cpp) and its HTTP/2 part (http2_client.cpp).
//
// Every connection starts as a ClientConn: dial, proxy CONNECT, TLS handshake. When ALPN chose
// "h2" the connection is driven by an H2ClientConn, which multiplexes the requests of any number
// of threads over it; otherwise the ClientConn carries one HTTP/1.1 exchange at a time.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/panic.h"
#include "base/runtime_threads.h"
#include "net/address.h"
#include "net/client.h"
#include "net/http_parser.h"
#include "net/tls_internal.h"

namespace kyrix::net {
namespace cldetail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
inline const auto kAwait = asio::use_awaitable;

// Blocks the calling thread until the work that start(complete) sets going calls complete(err)
// (once, from any thread); returns that error.
template <class Start>
Error AwaitCompletion(Start start) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
  };
  auto w = std::make_shared<Waiter>();
  start([w](Error err) {
    std::lock_guard lk(w->mu);
    w->err = std::move(err);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return w->done; });
  return w->err;
}

// The next chunk of a streamed request body into buf: its size, 0 at the end. A body longer or
// shorter than a declared ContentLength is an error; `sent` counts the bytes taken so far.
Result<size_t> NextBodyChunk(const ClientRequest& req, std::span<uint8_t> buf, uint64_t& sent);

// Per-client LRU cache of TLS sessions, keyed by host:port and server name.
class SessionCache {
 public:
  explicit SessionCache(size_t cap) : cap_(cap) {}
  ~SessionCache() {
    for (auto& [k, s] : lru_) SSL_SESSION_free(s);
  }
  // A new reference to the cached session, or null.
  SSL_SESSION* Get(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    SSL_SESSION_up_ref(it->second->second);
    return it->second->second;
  }
  // Takes ownership of one reference of s.
  void Put(const std::string& key, SSL_SESSION* s) {
    if (cap_ == 0) {
      SSL_SESSION_free(s);
      return;
    }
    std::lock_guard lk(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      SSL_SESSION_free(it->second->second);
      it->second->second = s;
      lru_.splice(lru_.begin(), lru_, it->second);
      return;
    }
    lru_.emplace_front(key, s);
    index_[key] = lru_.begin();
    if (lru_.size() > cap_) {
      SSL_SESSION_free(lru_.back().second);
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::list<std::pair<std::string, SSL_SESSION*>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, SSL_SESSION*>>::iterator> index_;
};

int connIndex();

}  // namespace cldetail

// Only src/net includes this header.
using namespace cldetail;

class ClientConn;
class H2ClientConn;

struct Client::Impl {
  using SessionCache = cldetail::SessionCache;
  explicit Impl(ClientConfig c, asio::ssl::context s)
      : cfg(std::move(c)),
        ssl(std::move(s)),
        sessions(cfg.TLS.SessionCacheSize),
        work(asio::make_work_guard(ioc)),
        sweep(ioc) {}

  Result<std::optional<ProxyTarget>> proxyFor(std::string_view host, uint16_t port) const {
    if (cfg.ProxyFunc) return cfg.ProxyFunc(host, port);
    return proxy.ProxyFor(host, port);
  }
  std::shared_ptr<ClientConn> takeIdle(const std::string& key);
  void putIdle(std::shared_ptr<ClientConn> c);
  void startSweep();

  ClientConfig cfg;
  ProxySettings proxy;
  asio::io_context ioc;
  asio::ssl::context ssl;
  SessionCache sessions;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::steady_timer sweep;
  std::vector<std::thread> threads;
  std::atomic<uint64_t> dials{0};

  mutable std::mutex mu;
  std::map<std::string, std::deque<std::shared_ptr<ClientConn>>> idle;
  size_t idleCount = 0;
  std::map<std::string, std::vector<std::shared_ptr<H2ClientConn>>> h2;
  std::set<std::string> dialing;     // hosts a thread is dialling (HTTP/2 offered)
  std::set<std::string> http1Hosts;  // hosts that chose HTTP/1.1: no need to wait for dials
  std::condition_variable dialDone;
};

// One connection to one host. Every socket operation runs on the connection's strand; callers
// hand steps over and wait.
class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(Client::Impl& cl, std::string key, std::string host, uint16_t port)
      : cl_(cl),
        key_(std::move(key)),
        host_(std::move(host)),
        port_(port),
        stream_(asio::make_strand(cl.ioc), cl.ssl),
        deadline_(stream_.get_executor()),
        phase_(stream_.get_executor()) {
    SSL_set_ex_data(stream_.native_handle(), connIndex(), this);
  }
  ~ClientConn() {
    // Dropping a healthy connection without close_notify must not make its TLS session
    // unresumable (OpenSSL discards sessions of connections that end uncleanly).
    if (clean_)
      SSL_set_shutdown(stream_.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }

  // Runs op(complete) on the strand and waits for complete(error).
  template <class Op>
  Error blocking(Op op) {
    return AwaitCompletion([&](auto complete) {
      asio::post(stream_.get_executor(), [self = shared_from_this(), op = std::move(op),
                                          complete]() mutable { op(std::move(complete)); });
    });
  }

  // Strand: ends the current request because its context ended or its deadline passed.
  void abort(uint64_t seq, Error why) {
    if (seq != seq_ || closed_) return;
    abortReason_ = std::move(why);
    closeSocket();
  }
  void closeSocket() {
    error_code ec;
    closed_ = true;
    stream_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream_.next_layer().close(ec);
    deadline_.cancel();
    phase_.cancel();
  }
  bool negotiatedH2() { return NegotiatedH2(stream_.native_handle()); }
  // Strand: whether an idle connection is still usable (the server may have closed it).
  bool alive() {
    if (closed_ || !stream_.next_layer().is_open()) return false;
    char c;
    ssize_t n = ::recv(stream_.next_layer().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  asio::awaitable<Error> connect();
  asio::awaitable<Error> writeRequest(const ClientRequest& req, const URL& url, bool with_body);
  asio::awaitable<Error> readHeader(bool head);

  Client::Impl& cl_;
  std::string key_, host_;
  uint16_t port_;
  asio::ssl::stream<tcp::socket> stream_;
  asio::steady_timer deadline_;
  asio::steady_timer phase_;
  beast::flat_buffer buf_;
  std::optional<ResponseParser<http::buffer_body>> parser_;
  std::string sessionKey_;
  Error verifyErr_;
  Error abortReason_;
  uint64_t seq_ = 0;
  bool connected_ = false;
  bool closed_ = false;
  bool reused_ = false;
  bool bodyDone_ = false;
  bool clean_ = false;       // the last exchange completed without error
  bool sendFailed_ = false;  // writing the request body failed (the peer may have answered)
  Clock::time_point idleSince_;
  api::Buffer head_;

  // Strand: error text for a failed operation.
  Error ioError(std::string_view what, const error_code& ec) const {
    if (abortReason_) return abortReason_;
    return Errorf("{}: {}", what, ec.message());
  }
  void armPhase(std::chrono::nanoseconds d) {
    phase_.expires_after(d);
    phase_.async_wait([w = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto c = w.lock()) c->closeSocket();
    });
  }
};

struct H2ClientStream;

struct Response::State {
  std::shared_ptr<ClientConn> conn;    // HTTP/1.1
  std::shared_ptr<H2ClientStream> h2;  // HTTP/2
  kyrix::Context ctx = kyrix::Context::Background();
  uint64_t reg = 0;
  std::string what;  // "Post \"https://...\"" for error messages
  bool closed = false;
};

struct ResponseInternals {
  static std::unique_ptr<Response::State>& State(Response& r) { return r.s_; }
};

// Reserves a stream on an HTTP/2 connection to `key` that has room for one, or null.
std::shared_ptr<H2ClientConn> TakeH2(Client::Impl& cl, const std::string& key);
// The same, with cl.mu held.
std::shared_ptr<H2ClientConn> TakeH2Locked(Client::Impl& cl, const std::string& key);
// Turns a connection that negotiated "h2" into an HTTP/2 connection of the pool, with one stream
// reserved for the caller.
std::shared_ptr<H2ClientConn> StartH2(Client::Impl& cl, std::shared_ptr<ClientConn> conn);
// A request submitted on an HTTP/2 stream whose answer has not been awaited. It holds the
// stream's reservation and the context registration that cancels it; both pass to the response
// (H2Await), or end with Abandon, which also runs when it is dropped unawaited.
struct H2Submitted {
  std::shared_ptr<H2ClientStream> s;
  kyrix::Context ctx = kyrix::Context::Background();
  uint64_t reg = 0;

  H2Submitted() = default;
  H2Submitted(H2Submitted&&) noexcept = default;
  H2Submitted& operator=(H2Submitted&& o) noexcept {
    if (this != &o) {
      if (s) Abandon(Error::New("http2: request abandoned"));
      s = std::move(o.s);
      ctx = std::move(o.ctx);
      reg = o.reg;
    }
    return *this;
  }
  ~H2Submitted() {
    if (s) Abandon(Error::New("http2: request abandoned"));
  }
  // Resets the stream (when still open) with why, and gives its reservation back.
  void Abandon(const Error& why);
};
// Submits req on a reserved stream of c and returns without waiting for the answer (a streamed
// body is then fed by the caller). `retry` as for H2RoundTrip.
Result<H2Submitted> H2Submit(H2ClientConn& c, const kyrix::Context& ctx, const ClientRequest& req,
                             const URL& url, std::optional<Clock::time_point> deadline, bool first,
                             bool& retry);
// Waits for the answer's header of a submitted request.
Result<Response> H2Await(H2Submitted& sub, const ClientRequest& req, bool& retry);
// Sends req on a reserved stream of c; the reservation passes to the response (or is released).
// `retry` is set when the request was certainly not processed (refused stream, connection gone
// before it was sent), so it may be sent again elsewhere.
Result<Response> H2RoundTrip(H2ClientConn& c, const kyrix::Context& ctx, const ClientRequest& req,
                             const URL& url, std::optional<Clock::time_point> deadline, bool first,
                             bool& retry);
Result<size_t> H2Read(Response::State& s, std::span<uint8_t> buf);
void H2Close(Response::State& s);
// HTTP/2 connections without streams: those idle longer than `idle` (all with zero) are closed.
void CloseIdleH2(Client::Impl& cl, std::chrono::nanoseconds idle);
// With the client's I/O threads stopped: ends every pooled HTTP/2 connection and drops its
// streams. Steps still posted to them never run, and a stream and its connection hold each
// other until one lets go.
void DropH2(Client::Impl& cl);
// HTTP/2 connections of one host without streams; under cl.mu.
size_t IdleH2(const std::vector<std::shared_ptr<H2ClientConn>>& v);

}  // namespace kyrix::net
