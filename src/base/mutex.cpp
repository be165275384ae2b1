#include "base/mutex.h"

#include <chrono>

namespace kyrix {

namespace internal {
std::atomic<ContentionSink> gContentionSink{nullptr};
}  // namespace internal

void SetContentionSink(ContentionSink sink) {
  internal::gContentionSink.store(sink, std::memory_order_release);
}

namespace {

int64_t nanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

// Keeps the call to the sink out of tail position, so the slow path's frame stays on the stack
// the sink captures.
inline void keepFrame() { __asm__ volatile("" ::: "memory"); }

}  // namespace

// The slow paths stay out of line: they are the frames the profiles attribute waits to, and
// keeping them here keeps the inline fast path small.
[[gnu::noinline]] void Mutex::lockSlow(ContentionSink sink) {
  if (mu_.try_lock()) return;
  const auto start = std::chrono::steady_clock::now();
  mu_.lock();
  sink(nanosSince(start));
  keepFrame();
}

[[gnu::noinline]] void SharedMutex::lockSlow(ContentionSink sink) {
  if (mu_.try_lock()) return;
  const auto start = std::chrono::steady_clock::now();
  mu_.lock();
  sink(nanosSince(start));
  keepFrame();
}

[[gnu::noinline]] void SharedMutex::lockSharedSlow(ContentionSink sink) {
  if (mu_.try_lock_shared()) return;
  const auto start = std::chrono::steady_clock::now();
  mu_.lock_shared();
  sink(nanosSince(start));
  keepFrame();
}

}  // namespace kyrix
