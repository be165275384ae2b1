// Replacements of the global operator new and delete: malloc and free, plus the heap profile's
// sampling hook, which costs one relaxed atomic load while no heap profile runs.
#include <cstdlib>
#include <new>

#include "prof/heap_internal.h"

namespace {

using kyrix::prof::heapinternal::gHooksLinked;
using kyrix::prof::heapinternal::gSampling;
using kyrix::prof::heapinternal::NoteFree;
using kyrix::prof::heapinternal::SampleAlloc;

// The new-handler loop of a failed allocation: out of line, so the fast path stays small.
[[gnu::noinline]] void* allocateSlow(size_t n) {
  // Each pass runs the installed new-handler and then tries malloc again. The handler may free
  // memory, install a different handler or throw. Only when no handler is installed does the loop
  // end with std::bad_alloc, so a handler that never frees anything keeps it going.
  for (;;) {
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
    if (void* p = std::malloc(n)) return p;
  }
}

inline void* allocate(size_t n) {
  // A zero-byte request is raised to one byte, because malloc(0) may return null, and that would
  // send it into the failure path and throw.
  if (n == 0) n = 1;
  if (void* p = std::malloc(n)) [[likely]]
    return p;
  return allocateSlow(n);
}

// Both nothrow forms come through here: bad_alloc, or anything a new-handler throws, turns into a
// null return.
void* allocateNoThrow(size_t n) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}

void* allocateAligned(size_t n, std::align_val_t al) {
  size_t align = static_cast<size_t>(al);
  // posix_memalign needs an alignment that is a power of two and a multiple of sizeof(void*).
  // Smaller requests are raised to that, so on a 64-bit target alignment 4 becomes 8.
  if (align < sizeof(void*)) align = sizeof(void*);
  if (n == 0) n = 1;
  for (;;) {
    void* p = nullptr;
    // posix_memalign returns 0 on success and an error code otherwise, without setting errno. On
    // failure the same new-handler loop as allocateSlow runs.
    if (::posix_memalign(&p, align, n) == 0) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

void* allocateAlignedNoThrow(size_t n, std::align_val_t al) noexcept {
  try {
    return allocateAligned(n, al);
  } catch (...) {
    return nullptr;
  }
}

// Linking this file is what makes heap profiles possible; say so at start-up.
[[maybe_unused]] const bool gLinked = [] {
  // This runs during static initialization of this file, so HeapProfileSupported reads true from
  // start-up in any program that links it.
  gHooksLinked.store(true);
  return true;
}();

// Deleting null does nothing, and it never reaches the profile. NoteFree runs before free, so the
// address leaves the live table before malloc can hand it out again.
inline void release(void* p) noexcept {
  if (p == nullptr) return;
  if (gSampling.load(std::memory_order_relaxed)) [[unlikely]]
    NoteFree(p);
  std::free(p);
}

}  // namespace

// Each operator calls SampleAlloc itself (never through another operator), so the sampled
// stack always starts at the code that allocated.
void* operator new(size_t n) {
  void* p = allocate(n);
  if (gSampling.load(std::memory_order_relaxed)) [[unlikely]]
    SampleAlloc(p, n);
  return p;
}

void* operator new[](size_t n) {
  void* p = allocate(n);
  if (gSampling.load(std::memory_order_relaxed)) [[unlikely]]
    SampleAlloc(p, n);
  return p;
}

// The nothrow forms sample only an allocation that succeeded, so a null pointer never enters the
// live table.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = allocateNoThrow(n);
  if (p != nullptr && gSampling.load(std::memory_order_relaxed)) [[unlikely]]
    SampleAlloc(p, n);
  return p;
}

void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  void* p = allocateNoThrow(n);
  if (p != nullptr && gSampling.load(std::memory_order_relaxed)) [[unlikely]]
    SampleAlloc(p, n);
  return p;
}

// The requested size n is recorded, not the amount posix_memalign may round up to.
void* operator new(size_t n, std::align_val_t al) {
  void* p = allocateAligned(n, al);
  if (gSampling.load(std::memory_order_relaxed)) [[unlikely]]
    SampleAlloc(p, n);
  return p;
}

void* operator new[](size_t n, std::align_val_t al) {
  void* p = allocateAligned(n, al);
  if (gSampling.load(std::memory_order_relaxed)) [[unlikely]]
    SampleAlloc(p, n);
  return p;
}

void* operator new(size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  void* p = allocateAlignedNoThrow(n, al);
  if (p != nullptr && gSampling.load(std::memory_order_relaxed)) [[unlikely]]
    SampleAlloc(p, n);
  return p;
}

void* operator new[](size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  void* p = allocateAlignedNoThrow(n, al);
  if (p != nullptr && gSampling.load(std::memory_order_relaxed)) [[unlikely]]
    SampleAlloc(p, n);
  return p;
}

// Every delete form ends in release and ignores its size and alignment arguments. Memory from
// malloc and from posix_memalign is released with free alike.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
