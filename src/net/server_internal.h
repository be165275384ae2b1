// Internal to src/net: the pieces of the HTTPS server shared by its parts.
//
// The server is an acceptor with its TLS handshake (server.cpp, http1_conn.cpp for the first
// bytes of a connection), then one connection type per protocol chosen by ALPN: HTTP/1.1
// (http1_conn.cpp) or HTTP/2 (http2_conn.cpp). Both feed the same api::Request, BodyReader and
// ResponseWriter, so routes cannot tell them apart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "api/pool.h"
#include "api/request.h"
#include "net/server.h"
#include "net/worker_pool.h"

namespace kyrix::net {

namespace srvdetail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A connection lives on one io_context: its socket, timers and coroutines name that executor
// type directly rather than the type-erased any_io_executor.
using ConnExecutor = asio::io_context::executor_type;
using ConnSocket = asio::basic_stream_socket<tcp, ConnExecutor>;
using ConnTimer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, ConnExecutor>;
using TLSStream = asio::ssl::stream<ConnSocket>;
template <class T>
using Task = asio::awaitable<T, ConnExecutor>;
inline constexpr asio::use_awaitable_t<ConnExecutor> kTask;

inline constexpr size_t kPrefetchMax = 1 << 20;  // bodies up to this size are read before dispatch
inline constexpr size_t kFlushThreshold = 64 * 1024;  // buffered response bytes before a write

inline bool bodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

// What both connection types do when a handler sets its status: an out-of-range code becomes
// 500, and a Content-Length header the handler set becomes `declared` (an invalid one is
// removed). Returns the status to send.
int acceptStatus(int status, api::Header& headers, int64_t& declared);

// The checks before a handler's body bytes are taken (n bytes after `written`): a status that
// allows a body, no more than the declared length, and the write deadline, whose passing is
// kept in `err` so that later writes fail alike.
Error checkBodyWrite(int status, size_t n, int64_t declared, uint64_t written,
                     const std::optional<Clock::time_point>& deadline, Error& err);

// The request body as both connection types hand it to handlers. A body read whole before
// dispatch is served from `held`; any other comes from the connection through fetch(). Either
// way, reading past the limit fails with ErrBodyTooLarge (one byte more than the limit leaves
// room for is asked of the connection, so that an oversized body is noticed).
class RequestBody : public api::BodyReader {
 public:
  std::optional<std::span<const uint8_t>> Buffered() const final {
    if (!prefetched) return std::nullopt;
    return held.span();
  }
  void SetLimit(int64_t limit) final { limit_ = limit; }
  Result<size_t> Read(std::span<uint8_t> buf) final;

  api::Buffer held;  // the whole body when prefetched
  bool prefetched = false;
  bool exceeded = false;
  uint64_t read = 0;

 protected:
  // Up to buf.size() (at least one) more bytes of the body from the connection; 0 at its end.
  virtual Result<size_t> fetch(std::span<uint8_t> buf) = 0;
  int64_t limit_ = -1;
};

// The response writer of both connection types up to the hand-over to the connection: the
// status and headers, the checks before each write, and the body bytes buffered in `out_`
// until kFlushThreshold of them are there or the handler flushes.
class ResponseBuffer : public api::ResponseWriter {
 public:
  api::Header& Headers() final { return headers_; }
  void WriteHeader(int status) final;
  Error Write(std::span<const uint8_t> data) final;
  Error Flush() final;

  api::Header headers_;
  int status_ = 0;
  bool head_ = false;  // a HEAD request: body bytes are counted, never sent
  int64_t declared_ = -1;
  uint64_t written_ = 0;
  api::Buffer out_;
  Error err_;
  std::optional<Clock::time_point> deadline_;

 protected:
  // True while the handler runs on the connection's I/O thread: it cannot wait for a hand-over,
  // so its bytes stay buffered until it returns.
  virtual bool onIOThread() const = 0;
  // Hands what `out_` holds to the connection and waits until it has taken it.
  virtual Error handOver() = 0;
};

// Splits a request target into the decoded path and the raw query; false for invalid escapes.
bool parseTarget(std::string_view target, std::string& path, std::string& query);

// The index of the SSL ex_data slot that points at the Server::Impl of a connection.
int serverExIndex();

}  // namespace srvdetail

// What the server needs of any open connection, whatever its protocol. Called on the
// connection's own I/O thread.
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // The server is shutting down: stop taking requests, finish those in flight, then close.
  virtual void OnShutdown() = 0;
  // Close at once.
  virtual void ForceClose() = 0;
  virtual srvdetail::ConnExecutor executor() = 0;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(ServerConfig c, boost::asio::ssl::context base);

  void log(std::string_view line) const {
    if (cfg.ErrorLog) cfg.ErrorLog(line);
  }
  std::shared_ptr<TLSContext> chooseTLS(std::string_view name) const {
    std::shared_ptr<TLSContext> t;
    if (cfg.SelectTLS) t = cfg.SelectTLS(name);
    return t ? t : cfg.TLS;
  }
  void add(const std::shared_ptr<ServerConn>& c) {
    std::lock_guard lk(mu);
    conns.emplace(c.get(), c);
  }
  void remove(ServerConn* c) {
    std::lock_guard lk(mu);
    conns.erase(c);
    cv.notify_all();
  }
  boost::asio::awaitable<void> acceptLoop();
  void closeAcceptor();
  std::vector<std::shared_ptr<ServerConn>> snapshotConns();
  void forceCloseAll();
  bool waitConnsGone(std::optional<srvdetail::Clock::time_point> until);
  void stopIO();

  ServerConfig cfg;
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
  size_t nextIOC = 0;  // the context of the next connection (round robin; acceptor side only)
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ssl::context baseTLS;  // every handshake starts here, then switches by server name
  WorkerPool workers;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::string addr;
  uint16_t port = 0;
  std::atomic<uint64_t> accepted{0};
  std::atomic<bool> shuttingDown{false};

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<ServerConn*, std::weak_ptr<ServerConn>> conns;
  bool started = false;
  bool closed = false;
  bool ioStopped = false;
};

// A freshly accepted connection: it tells plain HTTP from TLS, runs the handshake and serves
// HTTP/1.1 itself, or hands the established stream to StartHTTP2 when ALPN chose "h2".
void StartConnection(Server::Impl& srv, srvdetail::ConnSocket sock);

// Serves HTTP/2 on an established TLS stream; `buffered` holds bytes read past the handshake.
void StartHTTP2(Server::Impl& srv, srvdetail::TLSStream stream, boost::beast::flat_buffer buffered,
                std::string remote);

}  // namespace kyrix::net
