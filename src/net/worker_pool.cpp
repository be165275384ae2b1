/*
 * Runs queued tasks on min_ to max_ threads that share tasks_, threads_ and exited_ under mu_.
 * Submit starts a thread when queued tasks outnumber idle threads, and run takes tasks from the
 * front and runs them without the lock. A thread above min_ that stays idle for idle_ moves its
 * own std::thread into exited_, where a later Submit or Shutdown joins it.
 */
#include "net/worker_pool.h"

#include <algorithm>

#include "base/panic.h"
#include "base/runtime_threads.h"

namespace kyrix::net {

WorkerPool::WorkerPool(size_t min, size_t max, std::chrono::steady_clock::duration idle)
    : min_(std::max<size_t>(min, 1)), max_(std::max(max, std::max<size_t>(min, 1))), idle_(idle) {
  // The lock stays held until each *it is assigned, so a new thread, which takes mu_ first in run,
  // never sees its list node empty.
  std::unique_lock lk(mu_);
  for (size_t i = 0; i < min_; ++i) {
    auto it = threads_.emplace(threads_.end());
    *it = std::thread([this, it] { run(it); });
  }
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::move_only_function<void()> fn) {
  auto lk = mu_.Acquire();
  if (stopping_) return false;
  tasks_.push_back(std::move(fn));
  // With 2 idle threads and 3 queued tasks a thread is started; with 3 idle and 3 queued, none is.
  if (idleThreads_ < tasks_.size() && threads_.size() < max_) {
    reapLocked(lk);
    auto it = threads_.emplace(threads_.end());
    *it = std::thread([this, it] { run(it); });
  }
  // Unlocking before the notify lets the woken thread take mu_ at once.
  lk.unlock();
  cv_.notify_one();
  return true;
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void WorkerPool::reapLocked(std::unique_lock<std::mutex>&) {
  // Exited threads have finished running; joining them is immediate.
  for (auto& t : exited_) t.join();
  exited_.clear();
}

void WorkerPool::run(std::list<std::thread>::iterator self) {
  RuntimeThreadScope registered("worker");
  auto lk = mu_.Acquire();
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idleThreads_;
      bool woke = cv_.wait_for(lk, idle_, [&] { return stopping_ || !tasks_.empty(); });
      --idleThreads_;
      if (!woke && threads_.size() > min_) {
        // Extra thread without work: leave; the next Submit or Shutdown joins it.
        exited_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    Guard("worker", task);
    // The task's captured state is destroyed here, outside the lock.
    task = nullptr;
    lk.lock();
  }
}

void WorkerPool::Shutdown() {
  std::list<std::thread> threads;
  std::vector<std::thread> exited;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Threads leave once the queue is empty; join until none is left.
  for (;;) {
    {
      std::unique_lock lk(mu_);
      exited.swap(exited_);
      if (threads_.empty() && exited.empty()) break;
      // Exited threads are joined first, and the rest are taken only once none are left to join,
      // then joined outside the lock, which they need in order to finish.
      if (exited.empty()) {
        threads.splice(threads.end(), threads_);
      }
    }
    for (auto& t : exited) t.join();
    exited.clear();
    for (auto& t : threads) t.join();
    threads.clear();
  }
}

}  // namespace kyrix::net
