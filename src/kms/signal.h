// Server events raised by commands and consumed by the server's signal dispatcher.
//
// SignalQueue holds at most one pending signal. TrySend never blocks: a signal raised while
// another is still pending is dropped. Receive blocks until a signal arrives or the context
// ends. All methods are thread-safe; the queue is shared through a shared_ptr between the server
// (receiver) and the node state (sender); create it with Create().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace kyrix::kms {

using Signal = uint32_t;

inline constexpr Signal kSignalStarted = 0;     // the server is about to serve
inline constexpr Signal kSignalUnused = 1;      // never raised
inline constexpr Signal kSignalNodeJoined = 2;  // a node joined the cluster
inline constexpr Signal kSignalNodeLeft = 3;    // another node left the cluster

class SignalQueue : public std::enable_shared_from_this<SignalQueue> {
 public:
  static std::shared_ptr<SignalQueue> Create() {
    return std::shared_ptr<SignalQueue>(new SignalQueue);
  }

  // Queues s unless a signal is already pending; returns whether s was queued.
  bool TrySend(Signal s);
  // The pending signal, if any, without waiting.
  std::optional<Signal> TryReceive();
  // Waits for a signal; nothing when ctx ends first.
  std::optional<Signal> Receive(const Context& ctx);

 private:
  SignalQueue() = default;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Signal> pending_;
};

}  // namespace kyrix::kms
