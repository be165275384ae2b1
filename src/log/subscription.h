// Subscription: a handler that queues records for a reader in another thread.
//
// Handle copies the record into a bounded queue and returns at once; when the queue is full
// the record is dropped and counted, so a reader that falls behind (or never reads) loses
// records but never slows down the threads that log. Next waits for the next record.
//
//   auto sub = std::make_shared<log::Subscription>(log::Level::Debug, 1024);
//   logger.Handler()->Add(sub);
//   while (auto r = sub->Next(ctx)) { ... }
//   logger.Handler()->Remove(sub);
//
// Thread-safe: any number of threads may call Handle; Next/TryNext may be called from any
// thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "log/handler.h"

namespace kyrix::log {

class Subscription final : public Handler {
 public:
  // `capacity` records are allocated up front (at least 1).
  explicit Subscription(LevelSource level = log::Level::Info, size_t capacity = 1024);

  bool Enabled(log::Level level) const override;
  // Queues a copy of r, or drops it when the queue is full or the subscription is closed.
  Error Handle(const Record& r) override;

  // The oldest queued record; waits until one arrives. nullopt once ctx has ended, or when the
  // subscription is closed and its queue drained.
  std::optional<Record> Next(const Context& ctx);
  // The oldest queued record, or nullopt when the queue is empty.
  std::optional<Record> TryNext();

  // Records dropped because the queue was full.
  uint64_t Dropped() const;
  // Ends the subscription: Next returns the queued records, then nullopt; new records are
  // dropped (not counted).
  void Close();

 private:
  struct Queue {
    Mutex mu;  // reports waits to the contention profiles; Acquire() for the cv
    std::condition_variable cv;
    std::vector<Record> ring;
    size_t head = 0;
    size_t size = 0;
    uint64_t dropped = 0;
    bool closed = false;
  };
  std::optional<Record> popLocked();

  LevelSource level_;
  std::shared_ptr<Queue> q_;  // shared with wake-up callbacks that may outlive a Next call
};

}  // namespace kyrix::log
