/*
 * Runs the HTTPS server's lifecycle and holds helpers shared by both connection types. Listen
 * builds the Impl, installs a ClientHello callback that swaps in the TLS context chosen by server
 * name, and binds the acceptor. Start spawns the accept loop on the first io_context and one
 * thread per context. The accept loop hands each socket to StartConnection on the next context in
 * turn. Live connections are tracked in `conns` under `mu`, and `cv` wakes waiters when one is
 * removed; Shutdown, Close and the destructor use this registry to reach connections and to wait
 * for them. The srvdetail helpers cover status acceptance, body-write checks, limited request-body
 * reads, response buffering and target parsing.
 */
#include "net/server.h"
#include "net/server_internal.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include "api/headers.h"
#include "api/message.h"
#include "api/pool.h"
#include "base/panic.h"
#include "base/runtime_threads.h"
#include "net/address.h"
#include "net/http_parser.h"
#include "net/tls_internal.h"
#include "net/worker_pool.h"
#include "response.pb.h"

namespace kyrix::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

const auto kAwait = asio::use_awaitable;

// One io_context per I/O thread, each connection bound to one of them: a connection's handlers
// are serialized by its thread alone (no strand to pass through), and each context knows it has
// a single thread.
std::vector<std::unique_ptr<asio::io_context>> makeContexts(size_t n) {
  std::vector<std::unique_ptr<asio::io_context>> v;
  // A concurrency hint of 1 tells each context that only one thread runs it.
  for (size_t i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
  return v;
}

// The server name the client asked for in its ClientHello, or "".
std::string clientHelloServerName(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  // The extension holds a 2-byte list length, then entries made of a 1-byte type, a 2-byte length
  // and the name. A length below 2 leaves no room for the list length.
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) || len < 2) return {};
  size_t list = (size_t(p[0]) << 8) | p[1];
  // A list length that runs past the extension is malformed, and the result is "".
  if (list + 2 > len) return {};
  p += 2;
  while (list >= 3) {
    unsigned type = p[0];
    size_t n = (size_t(p[1]) << 8) | p[2];
    // An entry that overruns the remaining list ends the scan with "". Example: list 14, type 0, n
    // 11 fits, because 11+3 <= 14.
    if (n + 3 > list) return {};
    // The first host_name entry wins; entries of other types are skipped.
    if (type == TLSEXT_NAMETYPE_host_name)
      return std::string(reinterpret_cast<const char*>(p + 3), n);
    p += 3 + n;
    list -= 3 + n;
  }
  return {};
}

}  // namespace

namespace srvdetail {

namespace {
// Returns -1 for a non-hex character so that callers can reject the escape.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Content-Length must parse completely as a non-negative int64. Values such as "12abc", "-1" or
// one past int64 are deleted, and `declared` is left as the caller set it. A status outside
// 100..999, such as 42, is sent as 500.
int acceptStatus(int status, api::Header& headers, int64_t& declared) {
  std::string_view cl = headers.Get("Content-Length");
  if (!cl.empty()) {
    int64_t v = 0;
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (r.ec == std::errc() && r.ptr == cl.data() + cl.size() && v >= 0) {
      declared = v;
    } else {
      headers.Del("Content-Length");
    }
  }
  return status < 100 || status > 999 ? 500 : status;
}

Error checkBodyWrite(int status, size_t n, int64_t declared, uint64_t written,
                     const std::optional<Clock::time_point>& deadline, Error& err) {
  // A status that forbids a body rejects even an empty write.
  if (!bodyAllowed(status)) {
    return Error::New("http: request method or response status code does not allow body");
  }
  // An empty write is accepted without the length and deadline checks.
  if (n == 0) return {};
  // Example: declared 10, written 8, n 3 gives 11 > 10, which fails. This error is not stored in
  // `err`, so a later, smaller write can still succeed.
  if (declared >= 0 && written + n > static_cast<uint64_t>(declared)) {
    return Error::New("http: wrote more than the declared Content-Length");
  }
  // Only the deadline failure is stored in `err`, which makes every later write fail the same way.
  if (deadline && Clock::now() >= *deadline) {
    err = Error::New("http: i/o timeout");
    return err;
  }
  return {};
}

Result<size_t> RequestBody::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  // A prefetched body is copied out of `held` starting at `read`, returns 0 at its end, and does
  // not consult the limit.
  if (prefetched) {
    size_t n = std::min(buf.size(), held.size() - static_cast<size_t>(read));
    if (n > 0) std::memcpy(buf.data(), held.data() + read, n);
    read += n;
    return n;
  }
  // Once the limit is exceeded, every later read fails without touching the connection.
  if (exceeded) return Fail(api::ErrBodyTooLarge());
  size_t want = buf.size();
  // Asks for at most one byte beyond the room left. Example: limit 100 and read 100 give room 0,
  // so want is 1. If that byte arrives, read becomes 101 and the body is too large. A limit of -1
  // means no limit.
  if (limit_ >= 0) {
    // Clamping `read` to the limit keeps the unsigned subtraction from wrapping.
    uint64_t room = static_cast<uint64_t>(limit_) - std::min<uint64_t>(read, limit_);
    want = static_cast<size_t>(std::min<uint64_t>(want, room + 1));
  }
  auto n = fetch(buf.first(want));
  // A fetch error is returned as is, and `read` is left unchanged.
  if (!n) return n;
  read += *n;
  if (limit_ >= 0 && read > static_cast<uint64_t>(limit_)) {
    exceeded = true;
    return Fail(api::ErrBodyTooLarge());
  }
  return n;
}

void ResponseBuffer::WriteHeader(int status) {
  // Only the first status counts; later calls are ignored.
  if (status_ != 0) return;
  status_ = acceptStatus(status, headers_, declared_);
}

Error ResponseBuffer::Write(std::span<const uint8_t> data) {
  // A stored error (a passed deadline) fails every later write.
  if (err_) return err_;
  if (status_ == 0) WriteHeader(200);
  if (Error e = checkBodyWrite(status_, data.size(), declared_, written_, deadline_, err_))
    return e;
  if (data.empty()) return {};
  written_ += data.size();
  // For HEAD the bytes are counted against Content-Length but never buffered.
  if (head_) return {};
  // The buffer is taken from the pool only on the first byte that is kept.
  if (out_.capacity() == 0) out_ = api::pool::Get(kFlushThreshold);
  out_.append(data);
  // At the threshold, bytes are handed to the connection unless the handler runs on the I/O
  // thread, where they keep accumulating until it returns.
  if (out_.size() >= kFlushThreshold && !onIOThread()) return handOver();
  return {};
}

// Commits a default 200 status. On the I/O thread it only does that; elsewhere it hands over
// `out_` even when it is empty.
Error ResponseBuffer::Flush() {
  if (err_) return err_;
  if (status_ == 0) WriteHeader(200);
  if (onIOThread()) return {};
  return handOver();
}

bool parseTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t start = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') path = "/";
  }
  size_t q = target.find('?');
  std::string_view raw = target.substr(0, q);
  // The query is kept raw; only the path is percent-decoded.
  query.assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  path.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path.push_back(raw[i]);
      continue;
    }
    // An escape needs two hex digits: "%2F" decodes to '/', while "%4" or "%zz" fails the whole
    // target.
    if (i + 2 >= raw.size() || unhex(raw[i + 1]) < 0 || unhex(raw[i + 2]) < 0) return false;
    path.push_back(static_cast<char>(unhex(raw[i + 1]) * 16 + unhex(raw[i + 2])));
    i += 2;
  }
  if (path.empty() && !raw.empty()) path = "/";
  return true;
}

int serverExIndex() {
  // The slot is allocated once, on first use, and shared by every connection. The ClientHello
  // callback reads the Impl pointer from it.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

}  // namespace srvdetail

const Error& ErrServerClosed() {
  // One shared instance, returned by reference.
  static const Error e = Error::New("http: Server closed");
  return e;
}

Server::Impl::Impl(ServerConfig c, asio::ssl::context base)
    : cfg(std::move(c)),
      iocs(makeContexts(std::max<size_t>(cfg.IOThreads, 1))),
      acceptor(iocs.front()->get_executor()),
      baseTLS(std::move(base)),
      workers(cfg.MinWorkers, cfg.MaxWorkers) {
  // At least one context exists even when IOThreads is 0. The work guards keep each run() from
  // returning while idle, until stopIO resets them.
  for (auto& c : iocs) work.push_back(asio::make_work_guard(*c));
}

// ---- server ----------------------------------------------------------------------------------

asio::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    // Each accepted socket is bound to the next context in turn. Only this coroutine touches
    // nextIOC.
    auto [ec, sock] =
        co_await acceptor.async_accept(iocs[nextIOC]->get_executor(), asio::as_tuple(kAwait));
    nextIOC = (nextIOC + 1) % iocs.size();
    if (ec) {
      // An abort, or an acceptor closed by closeAcceptor, ends the loop.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      log(fmt::format("http: Accept error: {}", ec.message()));
      // Out of descriptors and the like: back off instead of spinning.
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(kAwait));
      continue;
    }
    // Counted even when the socket is closed at once during shutdown.
    accepted.fetch_add(1);
    // Sockets accepted after shutdown begins are closed without being served.
    if (shuttingDown.load()) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    error_code ignored;
    // Failure to set TCP_NODELAY is ignored.
    sock.set_option(tcp::no_delay(true), ignored);
    StartConnection(*this, std::move(sock));
  }
}

void Server::Impl::closeAcceptor() {
  // The Server waits for its connections before the Impl goes, so `this` outlives the call.
  asio::post(acceptor.get_executor(), [this] {
    error_code ec;
    acceptor.close(ec);
  });
}

std::vector<std::shared_ptr<ServerConn>> Server::Impl::snapshotConns() {
  // Strong references are copied under `mu` so that callers can dispatch without holding the lock;
  // connections already destroyed are skipped.
  std::vector<std::shared_ptr<ServerConn>> out;
  std::lock_guard lk(mu);
  for (auto& [p, w] : conns) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

void Server::Impl::forceCloseAll() {
  for (auto& c : snapshotConns()) {
    // ServerConn methods run on the connection's own thread. The lambda's copy of `c` keeps the
    // connection alive until it runs.
    asio::dispatch(c->executor(), [c] { c->ForceClose(); });
  }
}

// Returns false only when the time runs out with connections left; remove() notifies `cv`.
bool Server::Impl::waitConnsGone(std::optional<Clock::time_point> until) {
  std::unique_lock lk(mu);
  auto gone = [&] { return conns.empty(); };
  if (!until) {
    cv.wait(lk, gone);
    return true;
  }
  return cv.wait_until(lk, *until, gone);
}

void Server::Impl::stopIO() {
  {
    std::lock_guard lk(mu);
    // `ioStopped` makes repeated calls return at once.
    if (ioStopped) return;
    ioStopped = true;
  }
  // Guards are released before stop, then every thread is joined.
  for (auto& w : work) w.reset();
  for (auto& c : iocs) c->stop();
  for (auto& t : ioThreads) {
    if (t.joinable()) t.join();
  }
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Listen(ServerConfig cfg) {
  // A TLS configuration is required even when SelectTLS is set.
  if (!cfg.TLS) return Fail(Error::New("https: no TLS configuration provided"));
  auto hp = SplitHostPort(cfg.Address);
  if (!hp) return Fail(hp.error());
  auto base = NewBaseContext(true);
  if (!base) return Fail(base.error());
  auto impl = std::make_shared<Impl>(std::move(cfg), std::move(*base));

  // Every handshake switches to the configuration chosen for its server name.
  SSL_CTX_set_client_hello_cb(
      impl->baseTLS.native_handle(),
      [](SSL* ssl, int* alert, void*) -> int {
        // A handshake whose SSL carries no Impl pointer fails.
        auto* srv = static_cast<Server::Impl*>(SSL_get_ex_data(ssl, srvdetail::serverExIndex()));
        if (!srv) return SSL_CLIENT_HELLO_ERROR;
        // chooseTLS falls back to cfg.TLS; a null result aborts the handshake with an
        // internal-error alert.
        auto chosen = srv->chooseTLS(clientHelloServerName(ssl));
        if (!chosen) {
          *alert = SSL_AD_INTERNAL_ERROR;
          return SSL_CLIENT_HELLO_ERROR;
        }
        SSL_CTX* ctx = chosen->Native();
        if (!SSL_set_SSL_CTX(ssl, ctx)) {
          *alert = SSL_AD_INTERNAL_ERROR;
          return SSL_CLIENT_HELLO_ERROR;
        }
        // Switching contexts leaves the SSL object's own verify settings as they were, so the
        // chosen context's verify mode and callback are copied explicitly.
        SSL_set_verify(ssl, SSL_CTX_get_verify_mode(ctx), SSL_CTX_get_verify_callback(ctx));
        return SSL_CLIENT_HELLO_SUCCESS;
      },
      nullptr);

  error_code ec;
  // An empty host, as in ":8443", listens on every IPv4 interface.
  auto addr = asio::ip::make_address(hp->first.empty() ? "0.0.0.0" : hp->first, ec);
  if (ec) {
    // A host name: listen on what it resolves to first.
    tcp::resolver res(*impl->iocs.front());
    // Resolves synchronously, before any I/O thread runs, and uses only the first result.
    auto eps = res.resolve(hp->first, std::to_string(hp->second), ec);
    if (ec || eps.empty()) {
      return Fail(Errorf("listen tcp {}: {}", impl->cfg.Address, ec ? ec.message() : "no address"));
    }
    addr = eps.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, hp->second);
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  // Each step runs only if the previous one succeeded. reuse_address lets a restart bind a port
  // still in TIME_WAIT.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen tcp {}: {}", impl->cfg.Address, ec.message()));
  // With port 0, the port the system picked is read back here.
  auto local = acc.local_endpoint(ec);
  impl->port = local.port();
  impl->addr = FormatEndpoint(local.address().to_string(), local.port());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  (void)Close();  // closing the acceptor and connections cannot fail
  // Waits without bound while the I/O threads still run, because connections close and deregister
  // on them. The workers are shut down next, and the I/O threads are stopped last.
  impl_->waitConnsGone(std::nullopt);
  impl_->workers.Shutdown();
  impl_->stopIO();
}

std::string Server::Addr() const { return impl_->addr; }
uint16_t Server::Port() const { return impl_->port; }
uint64_t Server::AcceptedConnections() const { return impl_->accepted.load(); }
size_t Server::OpenConnections() const {
  // Counts connections still registered, including any whose close is under way.
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

Error Server::Start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return ErrServerClosed();
  // Start may run once, and never after Shutdown or Close.
  if (impl_->started) return Error::New("https: server already started");
  impl_->started = true;
  // If the accept loop throws, the panic is reported and the acceptor closed; connections already
  // open keep running.
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->acceptLoop(),
                 [impl = impl_.get()](std::exception_ptr e) {
                   if (!e) return;
                   ReportPanic("http: accept loop", e);
                   impl->closeAcceptor();
                 });
  for (auto& c : impl_->iocs) {
    impl_->ioThreads.emplace_back([ioc = c.get()] {
      RuntimeThreadScope registered("io");
      RunGuarded("http: I/O thread", [ioc] { ioc->run(); });
    });
  }
  return {};
}

Error Server::Wait() {
  std::unique_lock lk(impl_->mu);
  // Returns only after Shutdown or Close sets `closed`; the result is always ErrServerClosed.
  impl_->cv.wait(lk, [&] { return impl_->closed; });
  return ErrServerClosed();
}

Error Server::Shutdown(std::chrono::nanoseconds timeout) {
  {
    std::lock_guard lk(impl_->mu);
    // A server already closed returns no error, so repeated calls do nothing.
    if (impl_->closed) return {};
  }
  // The flag is set before the acceptor closes, so sockets accepted in between are dropped.
  impl_->shuttingDown.store(true);
  impl_->closeAcceptor();
  for (auto& c : impl_->snapshotConns()) {
    asio::dispatch(c->executor(), [c] { c->OnShutdown(); });
  }
  std::optional<Clock::time_point> until;
  // A negative timeout leaves `until` empty, which waits without bound.
  if (timeout >= std::chrono::nanoseconds::zero()) until = Clock::now() + timeout;
  Error result;
  // When the time runs out, the rest are force-closed and reported as a deadline error. This does
  // not wait for them to go; the destructor does.
  if (!impl_->waitConnsGone(until)) {
    result = kyrix::Context::DeadlineExceeded();
    impl_->forceCloseAll();
  }
  std::lock_guard lk(impl_->mu);
  impl_->closed = true;
  impl_->cv.notify_all();
  return result;
}

Error Server::Close() {
  // Unlike Shutdown, this does not check `closed`, so every call repeats these steps. It does not
  // wait for connections to finish closing.
  impl_->shuttingDown.store(true);
  impl_->closeAcceptor();
  impl_->forceCloseAll();
  std::lock_guard lk(impl_->mu);
  impl_->closed = true;
  impl_->cv.notify_all();
  return {};
}

}  // namespace kyrix::net
