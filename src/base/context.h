// Context carries cancellation and a deadline through calls that block or call out.
//
// A Context is a cheap handle; copies refer to the same state. Cancelling a context cancels all
// contexts derived from it. Done() may be polled from any thread; Wait*() blocks until the
// context ends; OnDone() registers a callback run once when it ends (at once when it already has).
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace kyrix {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();
  // A child that is cancelled by Cancel() or when the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or the parent's, whichever is earlier).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration d) {
    return WithDeadline(parent, Clock::now() + d);
  }

  void Cancel() const;
  bool Done() const;
  // Why the context ended: "context canceled" or "context deadline exceeded"; empty while live.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until Done() or until `d` elapsed; returns Done().
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

  // Runs fn once when the context ends. Returns an id for Unregister.
  uint64_t OnDone(std::function<void()> fn) const;
  void Unregister(uint64_t id) const;

  static const Error& Canceled();
  static const Error& DeadlineExceeded();

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kyrix
