// Mutexes that can report how long threads wait for them, for the block and lock-contention
// profiles.
//
// kyrix::Mutex and kyrix::SharedMutex behave exactly like std::mutex and std::shared_mutex and
// meet the same Lockable / SharedLockable requirements. While no contention sink is installed
// (the normal case) a lock costs one relaxed atomic load on top of the plain lock. While one is
// installed (a profiling run asked for block or lock-contention profiles), an acquisition that
// cannot succeed at once is timed, and the wait is handed to the sink on the waiting thread
// right after it got the lock, so the sink may capture that thread's stack. Uncontended
// acquisitions are never reported.
//
// Condition variables: Mutex::Acquire() locks like lock() and returns a std::unique_lock on the
// underlying std::mutex, so a std::condition_variable can wait on it. Re-acquisitions inside
// such a wait are not reported.
//
// Thread safety: as the standard mutexes. SetContentionSink may be called at any time from any
// thread; a sink must be thread-safe and must not take a kyrix::Mutex or kyrix::SharedMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace kyrix {

// Receives one contended acquisition: the nanoseconds the calling thread waited for the lock.
using ContentionSink = void (*)(int64_t waitedNanos);

namespace internal {
extern std::atomic<ContentionSink> gContentionSink;
}  // namespace internal

// Installs sink (nullptr: stops reporting). Waits that began before the change may still be
// reported to the previous sink.
void SetContentionSink(ContentionSink sink);

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    ContentionSink sink = internal::gContentionSink.load(std::memory_order_relaxed);
    if (sink == nullptr) [[likely]] {
      mu_.lock();
      return;
    }
    lockSlow(sink);
  }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }

  // Locks (reporting contention like lock()) and hands the lock over to a std::unique_lock of
  // the underlying mutex.
  std::unique_lock<std::mutex> Acquire() {
    lock();
    return std::unique_lock<std::mutex>(mu_, std::adopt_lock);
  }

 private:
  void lockSlow(ContentionSink sink);
  std::mutex mu_;
};

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() {
    ContentionSink sink = internal::gContentionSink.load(std::memory_order_relaxed);
    if (sink == nullptr) [[likely]] {
      mu_.lock();
      return;
    }
    lockSlow(sink);
  }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }

  void lock_shared() {
    ContentionSink sink = internal::gContentionSink.load(std::memory_order_relaxed);
    if (sink == nullptr) [[likely]] {
      mu_.lock_shared();
      return;
    }
    lockSharedSlow(sink);
  }
  void unlock_shared() { mu_.unlock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }

 private:
  void lockSlow(ContentionSink sink);
  void lockSharedSlow(ContentionSink sink);
  std::shared_mutex mu_;
};

}  // namespace kyrix
