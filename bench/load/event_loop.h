// The load generator's engine for prepared bytes: many mutual-TLS connections per thread,
// driven by one epoll loop each, with non-blocking sockets and OpenSSL called on them directly.
// A connection speaks HTTP/1.1 (one request at a time, keep-alive, no pipelining) or HTTP/2
// (nghttp2 over the same TLS stream, up to Streams concurrent streams).
//
// A thread per connection or stream spends most of its CPU in being woken and switched to; on
// the benchmark's one load CPU that made the load side the ceiling of every run. Here a thread
// sleeps only when none of its connections can make progress, so at 16 connections one thread
// costs well under what the server spends answering it.
//
// Unpaced, every free connection (or stream) sends again at once. With a target rate each loop
// keeps one fixed schedule for all of its connections: a request whose time has come leaves on
// whichever connection or stream is free, the one free longest first. A schedule per
// connection would make each request wait for its connection's previous answer, so one slow
// answer would delay (and bunch up) every later request of that connection although others
// stood idle. Latency counts from the scheduled start (a late send is charged to the request),
// and its parts are kept apart: Queued, the wait for a free connection or stream (answers that
// were slower than the schedule); Lateness, the loop's own delay after that; Service, from the
// send to the answer.
//
// A request unanswered after Timeout fails, and its connection is closed and dialled again.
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
  // Paced runs only: from the scheduled start to a free connection or stream, from then to the
  // send, and from the send to the answer.
  Histogram Queued;
  Histogram Lateness;
  Histogram Service;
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
  size_t Streams = 0;  // 0: HTTP/1.1; else HTTP/2 with this many concurrent streams each
  double Rate = 0;     // requests/s over all connections; 0: unpaced
  // An answer not complete this long after its request left fails the request; the connection
  // it was on is closed and dialled again (as is one whose dial or handshake takes as long).
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);

  LoadClock::time_point Begin{}, End{};  // the measured window
  bool Timed = true;                     // else count mode: Remaining
  std::atomic<int64_t>* Remaining = nullptr;

  // The next request of connection conn (called on its loop thread). The body must stay valid
  // until the next call for the same connection; it is copied before that.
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
