#include "prof/heap.h"

#include <sys/mman.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "prof/heap_internal.h"
#include "prof/profile.h"
#include "prof/stack.h"

namespace kyrix::prof {

namespace heapinternal {
std::atomic<bool> gSampling{false};
std::atomic<bool> gHooksLinked{false};
}  // namespace heapinternal

namespace {

using heapinternal::gSampling;

// Sampled allocations that are live at once; beyond this new samples are dropped.
constexpr size_t kTableBits = 17;
constexpr size_t kTableSize = size_t{1} << kTableBits;
constexpr size_t kTableMask = kTableSize - 1;
constexpr size_t kMaxLive = kTableSize / 2;

// Per thread: bytes left until the next sample (0: not drawn yet), the random state, and
// whether the thread holds the heap profile's lock (its allocations are then never sampled,
// and a release it makes must not take the lock again).
thread_local int64_t tlsUntilSample = 0;
thread_local uint64_t tlsRandom = 0;
thread_local bool tlsHoldsLock = false;
thread_local bool tlsPaused = false;

size_t slotOf(uintptr_t p) {
  // Fibonacci hashing; the low bits of heap addresses carry little information.
  return static_cast<size_t>((static_cast<uint64_t>(p) * 0x9E3779B97F4A7C15ull) >>
                             (64 - kTableBits));
}

struct stackHash {
  size_t operator()(const std::vector<uintptr_t>& s) const noexcept {
    uint64_t h = 1469598103934665603ull;
    for (uintptr_t a : s) h = (h ^ a) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

struct bucket {
  std::vector<uintptr_t> stack;
  int64_t allocs = 0, allocBytes = 0, frees = 0, freeBytes = 0;
};

// The live sampled allocations: an open-addressing table from address to (bucket, size).
// Lookups of addresses that are not in it (nearly every release) run without the lock; a
// sequence counter tells them to retry when a removal moved entries meanwhile. Inserts and
// removals run under the lock.
struct liveTable {
  std::atomic<uintptr_t>* keys = nullptr;  // 0: empty
  uint32_t* buckets = nullptr;
  uint64_t* sizes = nullptr;
  std::atomic<uint64_t> seq{0};
  // Set once the arrays exist; releases read it before touching them without the lock.
  std::atomic<bool> ready{false};
  size_t live = 0;
};

struct heapState {
  std::mutex mu;
  liveTable table;
  std::unordered_map<std::vector<uintptr_t>, uint32_t, stackHash> index;
  std::vector<bucket> buckets;
  uint64_t dropped = 0;
  std::chrono::system_clock::time_point start{};
};

heapState& state() {
  static auto* s = new heapState;
  return *s;
}

class heapLock {
 public:
  heapLock() : s_(state()) {
    s_.mu.lock();
    tlsHoldsLock = true;
  }
  ~heapLock() {
    tlsHoldsLock = false;
    s_.mu.unlock();
  }
  heapLock(const heapLock&) = delete;
  heapLock& operator=(const heapLock&) = delete;

 private:
  heapState& s_;
};

template <class T>
T* mapZeroed(size_t n) {
  void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}

int64_t nextInterval() {
  uint64_t& x = tlsRandom;
  if (x == 0) {
    x = reinterpret_cast<uintptr_t>(&x) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        0x2545F4914F6CDD1Dull;
    if (x == 0) x = 1;
  }
  // xorshift64*
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  const uint64_t r = x * 0x2545F4914F6CDD1Dull;
  // Uniform in (0, 1], then exponential with mean kHeapSampleRate.
  const double u = (static_cast<double>(r >> 11) + 1.0) / 9007199254740992.0;
  const double v = -std::log(u) * static_cast<double>(kHeapSampleRate);
  return v < 1.0 ? 1 : static_cast<int64_t>(v);
}

// Under the lock.
void insertLocked(heapState& s, uintptr_t p, uint32_t b, uint64_t size) {
  liveTable& t = s.table;
  size_t i = slotOf(p);
  while (t.keys[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & kTableMask;
  t.buckets[i] = b;
  t.sizes[i] = size;
  t.keys[i].store(p, std::memory_order_release);
  ++t.live;
}

// Under the lock: removes p (when present) by shifting later entries of its probe chain back,
// so that the table never holds tombstones and a failed lookup stops at the first empty slot.
void removeLocked(heapState& s, uintptr_t p) {
  liveTable& t = s.table;
  size_t i = slotOf(p);
  for (;;) {
    const uintptr_t k = t.keys[i].load(std::memory_order_relaxed);
    if (k == 0) return;
    if (k == p) break;
    i = (i + 1) & kTableMask;
  }
  if (t.buckets[i] < s.buckets.size()) {
    bucket& b = s.buckets[t.buckets[i]];
    ++b.frees;
    b.freeBytes += static_cast<int64_t>(t.sizes[i]);
  }
  // The odd count precedes every key store below, and those stores are releases: a lookup
  // that reads any of them (with acquire) then sees the count changed and tries again.
  const uint64_t seq = t.seq.load(std::memory_order_relaxed);
  t.seq.store(seq + 1, std::memory_order_relaxed);
  size_t j = i;
  for (;;) {
    j = (j + 1) & kTableMask;
    const uintptr_t k = t.keys[j].load(std::memory_order_relaxed);
    if (k == 0) break;
    const size_t home = slotOf(k);
    // An entry whose home lies cyclically in (i, j] stays; any other moves into the hole.
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    t.buckets[i] = t.buckets[j];
    t.sizes[i] = t.sizes[j];
    t.keys[i].store(k, std::memory_order_release);
    i = j;
  }
  t.keys[i].store(0, std::memory_order_release);
  --t.live;
  t.seq.store(seq + 2, std::memory_order_release);
}

// Whether p is (probably) in the table, without the lock. A false answer is exact.
bool mayContain(const liveTable& t, uintptr_t p) {
  for (;;) {
    const uint64_t before = t.seq.load(std::memory_order_acquire);
    if (before & 1) return true;  // a removal is moving entries: ask under the lock
    bool found = false;
    for (size_t i = slotOf(p), n = 0; n < kTableSize; i = (i + 1) & kTableMask, ++n) {
      const uintptr_t k = t.keys[i].load(std::memory_order_acquire);
      if (k == 0) break;
      if (k == p) {
        found = true;
        break;
      }
    }
    if (found) return true;
    if (t.seq.load(std::memory_order_acquire) == before) return false;
  }
}

}  // namespace

namespace heapinternal {

PauseSampling::PauseSampling() : was_(tlsPaused) { tlsPaused = true; }
PauseSampling::~PauseSampling() { tlsPaused = was_; }

[[gnu::noinline]] void SampleAlloc(void* p, size_t n) {
  if (tlsHoldsLock || tlsPaused) return;
  int64_t& left = tlsUntilSample;
  if (left == 0) left = nextInterval();
  left -= static_cast<int64_t>(n);
  if (left > 0) return;
  left = nextInterval();

  uintptr_t stack[kMaxDepth];
  // Frames skipped: this function and the operator new that called it.
  const int depth = CaptureStack(stack, kMaxDepth, 2);

  heapState& s = state();
  heapLock lock;
  if (!gSampling.load(std::memory_order_relaxed) || s.table.keys == nullptr) return;
  if (s.table.live >= kMaxLive) {
    ++s.dropped;
    return;
  }
  std::vector<uintptr_t> key(stack, stack + depth);
  auto [it, added] = s.index.try_emplace(std::move(key), static_cast<uint32_t>(s.buckets.size()));
  if (added) s.buckets.push_back(bucket{it->first, 0, 0, 0, 0});
  bucket& b = s.buckets[it->second];
  ++b.allocs;
  b.allocBytes += static_cast<int64_t>(n);
  insertLocked(s, reinterpret_cast<uintptr_t>(p), it->second, n);
}

void NoteFree(void* p) {
  heapState& s = state();
  if (!s.table.ready.load(std::memory_order_acquire)) return;
  const auto addr = reinterpret_cast<uintptr_t>(p);
  if (!mayContain(s.table, addr)) return;
  if (tlsHoldsLock) {
    removeLocked(s, addr);
    return;
  }
  heapLock lock;
  removeLocked(s, addr);
}

}  // namespace heapinternal

void StartHeapProfile() {
  InitStackCapture();
  heapState& s = state();
  heapLock lock;
  liveTable& t = s.table;
  if (t.keys == nullptr) {
    t.keys = mapZeroed<std::atomic<uintptr_t>>(kTableSize);
    t.buckets = mapZeroed<uint32_t>(kTableSize);
    t.sizes = mapZeroed<uint64_t>(kTableSize);
    if (!t.keys || !t.buckets || !t.sizes) {
      // Without memory for the table the profile stays empty; the server keeps running.
      t.keys = nullptr;
      return;
    }
    t.ready.store(true, std::memory_order_release);
  } else {
    for (size_t i = 0; i < kTableSize; ++i) t.keys[i].store(0, std::memory_order_relaxed);
  }
  t.live = 0;
  s.index.clear();
  s.buckets.clear();
  s.dropped = 0;
  s.start = std::chrono::system_clock::now();
  gSampling.store(true);
}

void StopHeapProfile() { gSampling.store(false); }

bool HeapProfileRunning() { return gSampling.load(); }

bool HeapProfileSupported() { return heapinternal::gHooksLinked.load(); }

Error WriteHeapProfile(io::Writer& w) {
  std::vector<bucket> buckets;
  std::chrono::system_clock::time_point start;
  {
    heapLock lock;
    buckets = state().buckets;
    start = state().start;
  }
  ProfileBuilder b({{"alloc_objects", "count"},
                    {"alloc_space", "bytes"},
                    {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}},
                   {"space", "bytes"}, kHeapSampleRate);
  const auto now = std::chrono::system_clock::now();
  b.SetTime(now, start == std::chrono::system_clock::time_point{} ? std::chrono::nanoseconds(0)
                                                                  : now - start);
  for (const bucket& bk : buckets) {
    if (bk.allocs == 0) continue;
    // An allocation of `avg` bytes is sampled with probability 1 - exp(-avg / rate).
    const double avg = static_cast<double>(bk.allocBytes) / static_cast<double>(bk.allocs);
    const double scale = 1.0 / (1.0 - std::exp(-avg / static_cast<double>(kHeapSampleRate)));
    const auto scaled = [scale](int64_t v) {
      return static_cast<int64_t>(std::llround(static_cast<double>(v) * scale));
    };
    const int64_t values[] = {scaled(bk.allocs), scaled(bk.allocBytes),
                              scaled(bk.allocs - bk.frees), scaled(bk.allocBytes - bk.freeBytes)};
    b.AddSample(bk.stack, values,
                {Label::Number("bytes", static_cast<int64_t>(std::llround(avg)), "bytes")});
  }
  return b.Write(w);
}

}  // namespace kyrix::prof
