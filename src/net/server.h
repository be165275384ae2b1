// The HTTPS server: HTTP/1.1 over TLS on one TCP listener.
//
// Network I/O runs on IOThreads threads, each with its own io_context; each connection stays on
// one of them (assigned in turn). Every request is handed to a worker pool, where handler code
// may block, except on Inline routes, whose handlers answer on the I/O thread. Small request
// bodies (within the route's limit and the declared length, up to 1 MiB) of routes with a write
// deadline are read completely before dispatch and must arrive within that deadline, or the
// connection is closed; other bodies are streamed to the handler.
//
// Per connection: the TLS configuration is chosen per handshake from the client's server name
// (SNI); client certificates are requested and accepted without verification (routes check the
// identity); a plain-HTTP request is answered 400 "client sent HTTP request to HTTPS server";
// the handshake and each request's header must arrive within ReadHeaderTimeout; idle
// keep-alive connections are closed after IdleTimeout; a route's write deadline cuts off a
// response that is not finished in time.
//
// Lifecycle: Listen binds (port 0 picks a free port); Start serves in the background; Shutdown
// stops accepting, lets in-flight requests finish (bounded), then closes what remains; Close
// closes everything at once. Both are idempotent and thread-safe, but Shutdown must not be
// called from a handler (it would wait for itself); the destructor closes and waits for running
// handlers to return.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/mux.h"
#include "base/context.h"
#include "base/error.h"
#include "net/tls.h"

namespace kyrix::net {

struct ServerConfig {
  // "host:port", "[v6]:port" or ":port" (all interfaces); port 0 picks a free port.
  std::string Address;
  std::shared_ptr<const api::Mux> Handler;
  // Configuration for clients whose server name SelectTLS does not claim.
  std::shared_ptr<TLSContext> TLS;
  // Per handshake: the configuration for the client's server name ("" without SNI); null
  // means TLS.
  std::function<std::shared_ptr<TLSContext>(std::string_view server_name)> SelectTLS;

  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(90);
  size_t MaxHeaderBytes = 1 << 20;
  size_t IOThreads = 2;
  size_t MinWorkers = 4;
  size_t MaxWorkers = 4096;
  // Every request context derives from it; its end does not stop the server by itself.
  kyrix::Context BaseContext = kyrix::Context::Background();
  // Transport-level failures (handshakes, malformed requests); may be empty. Called from the
  // I/O threads, so it must be thread-safe.
  std::function<void(std::string_view)> ErrorLog;
};

// "http: Server closed": Wait's result after Shutdown or Close.
const Error& ErrServerClosed();

class Server {
 public:
  static Result<std::unique_ptr<Server>> Listen(ServerConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address ("127.0.0.1:34567") and port.
  std::string Addr() const;
  uint16_t Port() const;

  // Starts accepting in the background.
  Error Start();
  // Blocks until the server has been shut down or closed; returns ErrServerClosed().
  Error Wait();

  // Graceful shutdown: stop accepting, close idle connections, wait for in-flight requests up
  // to `timeout` (negative: without bound), then close the rest. Returns "context deadline
  // exceeded" when connections had to be cut off.
  Error Shutdown(std::chrono::nanoseconds timeout);
  // Closes the listener and every connection at once.
  Error Close();

  // Accepted TCP connections so far, and those still open.
  uint64_t AcceptedConnections() const;
  size_t OpenConnections() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kyrix::net
