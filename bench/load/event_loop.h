// The load generator's HTTP/1.1 engine: many mutual-TLS connections per thread, driven by one
// epoll loop each, with non-blocking sockets and OpenSSL called on them directly.
//
// A thread per connection spends most of its CPU in being woken and switched to; on the
// benchmark's one load CPU that made the load side the ceiling of every run. Here a thread
// sleeps only when none of its connections can make progress, so at 16 connections one thread
// costs well under what the server spends answering it.
//
// Each connection sends one request at a time (HTTP/1.1 keep-alive, no pipelining): as fast as
// answers come or, with a target rate, on its own fixed schedule. Latency counts from the
// scheduled start when paced (a late send is charged to the request) and the lateness is kept
// separately, so the loop's own delay can be told apart from the server's.
//
// Thread safety: Run blocks until every connection is done; the callbacks are called from the
// loop threads, concurrently for different threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "base/context.h"
#include "base/error.h"
#include "load/histogram.h"

namespace kyrix::load {

using LoadClock = std::chrono::steady_clock;

// What one thread of the load measured.
struct Tally {
  Histogram Latency;
  Histogram Lateness;
  Histogram Service;  // from the actual send to the answer, paced runs only
  uint64_t Requests = 0;
  uint64_t Errors = 0;
  std::map<std::string, uint64_t> ErrorTexts;  // the first distinct failure texts
  LoadClock::time_point LastEnd{};

  void Fail(std::string text);
};

// Where one connection sends: TCP host and port, the Host header and the request path.
struct EventTarget {
  std::string Host;  // name or IP literal to connect to
  std::string Port;
  std::string Authority;  // Host header
  std::string Path;
};

// A request to send: the index of its operation (handed back to Check) and its body.
struct EventRequest {
  size_t Op = 0;
  std::span<const uint8_t> Body;
};

struct EventPlan {
  SSL_CTX* TLS = nullptr;  // client context with certificate and trust; not owned
  std::string ServerName;  // name to send and verify instead of each target's host
  bool Insecure = false;
  std::vector<EventTarget> Targets;  // one per connection
  size_t Threads = 1;
  double Rate = 0;  // requests/s over all connections; 0: unpaced

  LoadClock::time_point Begin{}, End{};  // the measured window
  bool Timed = true;                     // else count mode: Remaining
  std::atomic<int64_t>* Remaining = nullptr;

  // The next request of connection conn (called on its loop thread; conn's own requests come
  // one at a time). The body must stay valid until the next call for the same connection.
  std::function<EventRequest(size_t conn)> Next;
  // The failure text of an answer (empty: success).
  std::function<std::string(size_t op, int status, std::span<const uint8_t> body)> Check;
};

struct EventResult {
  std::vector<Tally> Threads;
  uint64_t Dials = 0;
};

// Runs the plan until the window ends (or Remaining runs out) and every connection has its
// last answer. Fails only when no loop could be set up.
Result<EventResult> RunEventLoops(const Context& ctx, const EventPlan& plan);

}  // namespace kyrix::load
