/*
 * Samples waits on the base/mutex.h locks into two profiles keyed by call stack. onContention is
 * the sink and is installed only while a rate or fraction is positive; it records each wait it
 * keeps as weighted counts and delays. The settings live in atomics that the sink reads without
 * locking, and setters change them under gSettingsMu. The writers copy a profile under its mutex
 * and emit each stack's rounded totals.
 */
#include "prof/contention.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "prof/profile.h"
#include "prof/stack.h"

namespace kyrix::prof {

namespace {

struct events {
  double count = 0;
  double delay = 0;  // nanoseconds
};

// Accumulates weighted events for each distinct stack; identical stacks share one entry.
struct eventProfile {
  std::mutex mu;
  std::map<std::vector<uintptr_t>, events> stacks;
  std::chrono::system_clock::time_point start{};

  void Add(const uintptr_t* stack, int depth, double count, double delay) {
    std::lock_guard lock(mu);
    events& e = stacks[std::vector<uintptr_t>(stack, stack + depth)];
    e.count += count;
    e.delay += delay;
  }
  void Clear() {
    std::lock_guard lock(mu);
    stacks.clear();
    start = std::chrono::system_clock::now();
  }
};

std::atomic<int64_t> gBlockRate{0};
std::atomic<int64_t> gMutexFraction{0};
std::mutex gSettingsMu;  // orders changes of the two settings and of the sink

eventProfile& blockProfile() {
  // Allocated once and never destroyed, so the sink can use it from any thread without ordering
  // concerns at exit.
  static auto* p = new eventProfile;
  return *p;
}

eventProfile& mutexProfile() {
  static auto* p = new eventProfile;
  return *p;
}

// A per-thread xorshift generator; its state must not be zero, because zero stays zero under the
// shifts.
uint64_t random64() {
  thread_local uint64_t x = 0;
  if (x == 0) {
    x = reinterpret_cast<uintptr_t>(&x) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        0x9E3779B97F4A7C15ull;
    if (x == 0) x = 1;
  }
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return x * 0x2545F4914F6CDD1Dull;
}

// The sink of base/mutex.h: runs on the thread that waited, right after it got the lock.
[[gnu::noinline]] void onContention(int64_t waited) {
  if (waited < 0) waited = 0;
  const int64_t rate = gBlockRate.load(std::memory_order_relaxed);
  const int64_t fraction = gMutexFraction.load(std::memory_order_relaxed);
  // With rate 1000 and a 250 ns wait, the event is kept when the random value mod 1000 is below
  // 250, one time in four. A wait of 0 is never kept, so the division below never sees zero.
  const bool block =
      rate > 0 &&
      (waited >= rate || static_cast<int64_t>(random64() % static_cast<uint64_t>(rate)) < waited);
  const bool contention = fraction > 0 && random64() % static_cast<uint64_t>(fraction) == 0;
  if (!block && !contention) return;

  uintptr_t stack[kMaxDepth];
  // Skipped: this function; the first frame kept is the lock's slow path.
  const int depth = CaptureStack(stack, kMaxDepth, 1);
  if (block) {
    if (waited >= rate) {
      blockProfile().Add(stack, depth, 1, static_cast<double>(waited));
    } else {
      // Continuing the example, a kept 250 ns wait counts as 1000/250 = 4 contentions and 1000 ns
      // of delay, which on average matches the unsampled totals.
      blockProfile().Add(stack, depth, static_cast<double>(rate) / static_cast<double>(waited),
                         static_cast<double>(rate));
    }
  }
  if (contention) {
    const auto f = static_cast<double>(fraction);
    // With fraction 10, about one contention in ten is kept, counted as 10 with ten times its
    // wait.
    mutexProfile().Add(stack, depth, f, f * static_cast<double>(waited));
  }
}

// Under gSettingsMu.
void updateSink() {
  const bool on = gBlockRate.load() > 0 || gMutexFraction.load() > 0;
  SetContentionSink(on ? onContention : nullptr);
}

Error writeEvents(io::Writer& w, eventProfile& p) {
  std::map<std::vector<uintptr_t>, events> stacks;
  std::chrono::system_clock::time_point start;
  {
    std::lock_guard lock(p.mu);
    stacks = p.stacks;
    start = p.start;
  }
  ProfileBuilder b({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"},
                   1);
  const auto now = std::chrono::system_clock::now();
  // A profile that was never cleared has no start time and reports a zero duration.
  b.SetTime(now, start == std::chrono::system_clock::time_point{} ? std::chrono::nanoseconds(0)
                                                                  : now - start);
  for (const auto& [stack, e] : stacks) {
    const int64_t values[] = {static_cast<int64_t>(std::llround(e.count)),
                              static_cast<int64_t>(std::llround(e.delay))};
    b.AddSample(stack, values);
  }
  return b.Write(w);
}

}  // namespace

void SetBlockProfileRate(int64_t rate) {
  if (rate < 0) rate = 0;
  std::lock_guard lock(gSettingsMu);
  // Only the switch from 0 clears old data; changing one positive rate to another keeps
  // accumulating.
  if (rate > 0 && gBlockRate.load() == 0) {
    InitStackCapture();
    blockProfile().Clear();
  }
  gBlockRate.store(rate);
  updateSink();
}

void SetMutexProfileFraction(int64_t fraction) {
  if (fraction < 0) fraction = 0;
  std::lock_guard lock(gSettingsMu);
  if (fraction > 0 && gMutexFraction.load() == 0) {
    InitStackCapture();
    mutexProfile().Clear();
  }
  gMutexFraction.store(fraction);
  updateSink();
}

int64_t BlockProfileRate() { return gBlockRate.load(); }
int64_t MutexProfileFraction() { return gMutexFraction.load(); }

Error WriteBlockProfile(io::Writer& w) { return writeEvents(w, blockProfile()); }
Error WriteMutexProfile(io::Writer& w) { return writeEvents(w, mutexProfile()); }

}  // namespace kyrix::prof
