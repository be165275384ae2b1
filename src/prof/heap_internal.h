// What the replaced operator new/delete (heap_hooks.cpp) call into; see heap.h.
#pragma once

#include <atomic>
#include <cstddef>

namespace kyrix::prof::heapinternal {

// Set while a heap profile runs; read with a relaxed load on every allocation and release.
extern std::atomic<bool> gSampling;
// Set at start-up when the sampling operators are the program's (heap_hooks.cpp was linked).
extern std::atomic<bool> gHooksLinked;

// Called by operator new for every allocation while sampling; decides whether to sample p.
// Must be called directly from the operator new that returns p: it skips exactly two frames
// (itself and that operator) when it takes the stack.
void SampleAlloc(void* p, size_t n);
// Called by operator delete, before the memory is freed, while sampling.
void NoteFree(void* p);

// Keeps the calling thread's allocations out of the heap profile while it lives: the
// profiler's own work (symbol tables, rendering) is not what a heap profile is asked about.
class PauseSampling {
 public:
  PauseSampling();
  ~PauseSampling();
  PauseSampling(const PauseSampling&) = delete;
  PauseSampling& operator=(const PauseSampling&) = delete;

 private:
  bool was_;
};

}  // namespace kyrix::prof::heapinternal
