// The HTTPS client: HTTP/2 or HTTP/1.1 over TLS (ALPN decides per connection) with a connection
// pool per host. Over HTTP/2 the requests of all threads to one host share a connection, up to
// the server's limit of concurrent streams, beyond which another connection is opened.
//
// Requests are blocking calls, made from any thread (typically a worker); the network I/O runs
// on the client's own io_context thread(s), so a caller waiting for an answer never occupies
// the threads that serve this process's own connections. Connections are reused (up to
// MaxIdlePerHost idle per host, MaxIdle in total, each closed after IdleTimeout), TLS sessions
// are resumed from a per-client cache, and proxies come from the environment unless
// configured otherwise.
//
// Thread-safe: one Client serves any number of threads. A Response belongs to one thread; it
// keeps its connection until its body is read and it is closed (or destroyed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/header.h"
#include "api/pool.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "net/proxy.h"
#include "net/tls.h"

namespace kyrix::net {

struct ClientTLSConfig {
  // Sent whenever the server asks for a client certificate.
  std::optional<mtls::TLSCertificate> Certificate;
  // Trust roots (a reference is taken); null: the system's default roots.
  X509_STORE* RootCAs = nullptr;
  // No verification at all (the tool's --insecure).
  bool InsecureSkipVerify = false;
  // When set, replaces the chain and host name check.
  VerifyPeerFunc VerifyPeer;
  // Server name sent as SNI and checked against the certificate; empty: the URL's host.
  std::string ServerName;
  size_t SessionCacheSize = 100;
};

struct ClientConfig {
  ClientTLSConfig TLS;
  // Bound of each request including its response body; zero: none (the caller's context only).
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds ConnectTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(90);
  std::chrono::seconds KeepAlive = std::chrono::seconds(30);
  size_t MaxIdlePerHost = 50;
  size_t MaxIdle = 0;  // 0: no total bound
  // Proxy settings; nullopt: ProxySettings::FromEnvironment() at construction.
  std::optional<ProxySettings> Proxy;
  // Overrides Proxy when set: the proxy for host:port, or nullopt for a direct connection.
  std::function<Result<std::optional<ProxyTarget>>(std::string_view host, uint16_t port)> ProxyFunc;
  size_t IOThreads = 1;
  // Offer "h2" before "http/1.1" in the TLS handshake; false: HTTP/1.1 only.
  bool HTTP2 = true;
};

struct ClientRequest {
  std::string Method = "GET";
  std::string URL;  // "https://host[:port]/path[?query]"
  api::Header Header;
  // In-memory body (may be re-sent when a reused connection turns out to be dead).
  std::span<const uint8_t> Body;
  // Streamed body, read on the calling thread; used instead of Body when set.
  io::Reader* BodyReader = nullptr;
  // Length of BodyReader's body; -1: unknown, sent chunked.
  int64_t ContentLength = -1;
};

class Response final : public io::Reader {
 public:
  Response();
  ~Response() override;
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  int Status = 0;
  api::Header Header;
  int64_t ContentLength = -1;  // -1: unknown

  // Reads body bytes; 0 at the end. Blocks until data arrives.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Reads the whole body (at most max bytes, else an error) into a pooled buffer.
  Result<api::Buffer> ReadAll(size_t max);
  // Releases the connection: back to the pool when the body was read completely (a short
  // unread rest is skipped first), closed otherwise.
  Error Close();

  struct State;

 private:
  friend class Client;
  friend struct ResponseInternals;
  std::unique_ptr<State> s_;
};

// A request that Client::Start put on the wire; Wait returns its answer as Do would. Dropped
// unawaited, the request is cancelled. Belongs to one thread at a time.
class PendingResponse {
 public:
  PendingResponse();
  ~PendingResponse();
  PendingResponse(PendingResponse&&) noexcept;
  PendingResponse& operator=(PendingResponse&&) noexcept;

  // Waits for the answer's header. A request that the server refused unprocessed is sent again
  // through Do, as Do itself would.
  Result<Response> Wait();

  struct State;

 private:
  friend class Client;
  std::unique_ptr<State> s_;
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(ClientConfig cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and returns the response once its header has arrived. Cancelled when ctx ends.
  Result<Response> Do(const kyrix::Context& ctx, const ClientRequest& req);
  // Sends req and returns without waiting for the answer when an established HTTP/2 connection
  // to its host has room for it and its body is in memory; nullopt otherwise, and nothing was
  // sent (use Do). One thread can so have requests to several hosts in flight at once. req and
  // its body must stay valid until Wait returns.
  std::optional<PendingResponse> Start(const kyrix::Context& ctx, const ClientRequest& req);
  void CloseIdleConnections();

  // Counters for tests and metrics.
  size_t IdleConnections() const;
  uint64_t Dials() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  // The request's deadline: the context's, or the client's Timeout from now when sooner.
  std::optional<std::chrono::steady_clock::time_point> requestDeadline(
      const kyrix::Context& ctx) const;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kyrix::net
