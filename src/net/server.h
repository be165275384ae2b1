// The HTTPS server: HTTP/1.1 and HTTP/2 over TLS on one TCP listener, chosen per connection by
// ALPN (the server offers "h2" first). Both serve the same routes with the same rules.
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

// Limits of HTTP/2 connections. A peer past one of them gets a stream error (its stream is
// refused or reset) or, for abuse of the connection itself, GOAWAY and the connection closed.
struct HTTP2Limits {
  // Streams a client may have open at once (advertised); a stream opened while this many
  // handlers of the connection still run, counting those of streams the client already reset,
  // is refused as well.
  uint32_t MaxConcurrentStreams = 100;
  // Flow-control window of each request body: the request bytes held per stream before the
  // handler reads them.
  uint32_t StreamWindow = 256 * 1024;
  // Flow-control window of the whole connection.
  uint32_t ConnectionWindow = 4 << 20;
  // Largest received frame payload (advertised).
  uint32_t MaxFrameSize = 16384;
  // Header and CONTINUATION frames of one header block; more is a connection error.
  size_t MaxContinuations = 8;
  // Streams reset by the client: a burst, then so many per second; past it, GOAWAY.
  uint64_t ResetBurst = 1000;
  uint64_t ResetRate = 33;
  // SETTINGS, PING and other frames whose answers are queued but not yet sent; past it the
  // connection is closed.
  size_t MaxOutboundAcks = 1000;
  // Entries of one SETTINGS frame.
  size_t MaxSettings = 32;
  // Connection closed when its outgoing bytes make no progress this long (a peer that
  // stopped reading).
  std::chrono::nanoseconds WriteStallTimeout = std::chrono::seconds(30);
};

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
  // Largest request header block (HTTP/1.1: the bytes of the header; HTTP/2: the decoded
  // header list, advertised as SETTINGS_MAX_HEADER_LIST_SIZE); larger ones get 431.
  size_t MaxHeaderBytes = 1 << 20;
  HTTP2Limits HTTP2;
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
