/*
 * Turns SIGPROF samples into per-stack counts through a fixed ring of slots. When the handler
 * claims a slot it goes from free to writing, it becomes ready once its stack is stored, and drain
 * returns it to free after copying. If the handler reaches a slot that has not been drained yet,
 * that sample is counted as lost. cpuProfiler::Start installs the handler, arms the timer and
 * starts the collector. Stop disarms and restores all of these before its final drain and write,
 * and mu_ keeps to one run at a time.
 */
#include "prof/cpu.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "prof/heap_internal.h"
#include "prof/profile.h"
#include "prof/stack.h"

namespace kyrix::prof {

namespace {

using namespace std::chrono_literals;

constexpr size_t kRingSlots = 2048;
// 1 s / 100 Hz gives 10,000,000 ns, which the timer gets as 10,000 µs.
constexpr std::chrono::nanoseconds kPeriod =
    std::chrono::nanoseconds(std::chrono::seconds(1)) / kCPUSampleHz;

enum slotState : uint32_t { kFree = 0, kWriting = 1, kReady = 2 };

struct slot {
  std::atomic<uint32_t> state{kFree};
  int depth = 0;
  uintptr_t pcs[kMaxDepth];
};

// Read by the signal handler; everything else belongs to the profiler under its mutex.
std::atomic<bool> gSampling{false};
std::atomic<int> gInHandler{0};
std::atomic<uint64_t> gNext{0};
std::atomic<uint64_t> gLost{0};
slot* gRing = nullptr;

void onSIGPROF(int, siginfo_t*, void* uc) {
  // The signal can land between a call and its errno check, so errno is put back before returning.
  const int savedErrno = errno;
  // Counts handlers in progress so that Stop can wait for them before its final drain.
  gInHandler.fetch_add(1);
  if (gSampling.load()) {
    // Consecutive signals take consecutive slots, wrapping after 2048.
    slot& s = gRing[gNext.fetch_add(1, std::memory_order_relaxed) % kRingSlots];
    uint32_t expected = kFree;
    if (s.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
      void* raw[kMaxDepth + 16];
      const int n = ::backtrace(raw, kMaxDepth + 16);
      // StackFromSignal gets the raw frames and the interrupted PC and returns the depth stored in
      // pcs, capped at kMaxDepth.
      s.depth = StackFromSignal(raw, n, InterruptedPC(uc), s.pcs, kMaxDepth);
      // This release pairs with drain's acquire load, so a slot seen as ready already has its
      // depth and pcs written.
      s.state.store(kReady, std::memory_order_release);
    } else {
      gLost.fetch_add(1, std::memory_order_relaxed);
    }
  }
  gInHandler.fetch_sub(1);
  errno = savedErrno;
}

class cpuProfiler {
 public:
  Error Start(io::Writer& out) {
    std::lock_guard lock(mu_);
    if (running_) return Error::New("cpu profiling already in use");
    InitStackCapture();
    // The ring is allocated here once and reused by later runs, so the handler itself never
    // allocates.
    if (gRing == nullptr) gRing = new slot[kRingSlots];
    for (size_t i = 0; i < kRingSlots; ++i) gRing[i].state.store(kFree);
    gLost.store(0);
    counts_.clear();

    struct sigaction sa {};
    sa.sa_sigaction = onSIGPROF;
    // SA_RESTART lets system calls interrupted by a sample resume instead of failing with EINTR.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGPROF, &sa, &previous_) != 0) {
      return Errorf("cpu profiling: failed to install signal handler: {}", std::strerror(errno));
    }
    // Sampling is switched on before the timer starts, so the first tick already records.
    gSampling.store(true);
    itimerval tv{};
    tv.it_interval.tv_usec = static_cast<suseconds_t>(kPeriod.count() / 1000);
    tv.it_value = tv.it_interval;
    if (::setitimer(ITIMER_PROF, &tv, nullptr) != 0) {
      const int e = errno;
      gSampling.store(false);
      restoreHandler();
      return Errorf("cpu profiling: failed to start timer: {}", std::strerror(e));
    }
    out_ = &out;
    start_ = std::chrono::system_clock::now();
    stopCollector_ = false;
    collector_ =
        std::thread([this] { Guard("prof: CPU sample collector", [this] { collect(); }); });
    running_ = true;
    return {};
  }

  Error Stop() {
    std::lock_guard lock(mu_);
    if (!running_) return {};
    heapinternal::PauseSampling pause;
    running_ = false;
    // The timer is disarmed first so that no new signals are generated while the handler is being
    // restored.
    itimerval off{};
    ::setitimer(ITIMER_PROF, &off, nullptr);
    gSampling.store(false);
    restoreHandler();
    // A handler that began before sampling was switched off may still be writing its slot.
    while (gInHandler.load() != 0) std::this_thread::yield();
    {
      std::lock_guard cl(collectMu_);
      stopCollector_ = true;
    }
    collectCV_.notify_all();
    collector_.join();
    // Picks up samples that finished after the collector's last pass.
    drain();

    const auto end = std::chrono::system_clock::now();
    ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"},
                     kPeriod.count());
    b.SetTime(start_, end - start_);
    for (const auto& [stack, n] : counts_) {
      // For example, 37 samples on one stack give 37 samples and 370,000,000 ns of CPU.
      const int64_t v[] = {n, n * kPeriod.count()};
      b.AddSample(stack, v);
    }
    if (const auto lost = static_cast<int64_t>(gLost.load()); lost > 0) {
      const int64_t v[] = {lost, lost * kPeriod.count()};
      b.AddSample({}, v, {}, "[lost samples]");
    }
    counts_.clear();
    io::Writer* out = out_;
    // Cleared so that the next Start supplies its own writer.
    out_ = nullptr;
    return b.Write(*out);
  }

  bool Running() {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  void restoreHandler() {
    // A SIGPROF still pending must not reach the default action, which ends the process.
    struct sigaction sa = previous_;
    if (sa.sa_handler == SIG_DFL && !(sa.sa_flags & SA_SIGINFO)) sa.sa_handler = SIG_IGN;
    ::sigaction(SIGPROF, &sa, nullptr);
  }

  void collect() {
    pthread_setname_np(pthread_self(), "kyrix-cpuprof");
    heapinternal::PauseSampling pause;
    std::unique_lock lock(collectMu_);
    while (!stopCollector_) {
      // Wakes every 100 ms, or at once when Stop sets stopCollector_, and drains either way.
      collectCV_.wait_for(lock, 100ms, [this] { return stopCollector_; });
      drain();
    }
  }

  // Moves finished samples out of the ring. Runs on the collector, or after it ended.
  void drain() {
    std::lock_guard lock(countsMu_);
    for (size_t i = 0; i < kRingSlots; ++i) {
      slot& s = gRing[i];
      if (s.state.load(std::memory_order_acquire) != kReady) continue;
      std::vector<uintptr_t> stack(s.pcs, s.pcs + s.depth);
      // The slot is freed only after its pcs are copied, because the handler may refill it right
      // away.
      s.state.store(kFree, std::memory_order_release);
      ++counts_[std::move(stack)];
    }
  }

  std::mutex mu_;
  bool running_ = false;
  io::Writer* out_ = nullptr;
  std::chrono::system_clock::time_point start_;
  struct sigaction previous_ {};

  std::thread collector_;
  std::mutex collectMu_;
  std::condition_variable collectCV_;
  bool stopCollector_ = false;

  std::mutex countsMu_;
  std::map<std::vector<uintptr_t>, int64_t> counts_;
};

cpuProfiler& profiler() {
  static auto* p = new cpuProfiler;
  return *p;
}

}  // namespace

Error StartCPUProfile(io::Writer& out) { return profiler().Start(out); }
Error StopCPUProfile() { return profiler().Stop(); }
bool CPUProfileRunning() { return profiler().Running(); }

}  // namespace kyrix::prof
