// An elastic pool of worker threads for handler code that may block (locks, fsync, calls to
// other nodes). It keeps `min` threads, starts more (up to `max`) when every thread is busy and
// lets the extra ones exit after `idle` without work, so a burst of long requests (log
// streams, peers waiting on each other) never starves the others.
//
// Thread-safe. Shutdown() (also run by the destructor) waits for queued and running tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/mutex.h"

namespace kyrix::net {

class WorkerPool {
 public:
  WorkerPool(size_t min, size_t max,
             std::chrono::steady_clock::duration idle = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn; false after Shutdown.
  bool Submit(std::move_only_function<void()> fn);
  void Shutdown();

  size_t Threads() const;

 private:
  void run(std::list<std::thread>::iterator self);
  void reapLocked(std::unique_lock<std::mutex>& lk);

  const size_t min_, max_;
  const std::chrono::steady_clock::duration idle_;
  mutable Mutex mu_;  // reports waits to the contention profiles; Acquire() for cv_
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::vector<std::thread> exited_;
  size_t idleThreads_ = 0;
  bool stopping_ = false;
};

}  // namespace kyrix::net
