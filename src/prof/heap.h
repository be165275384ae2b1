// The heap profile: sampled C++ allocations (operator new) and which of them are still live.
//
// The global operator new and delete of every program that links this module are replaced
// (heap_hooks.cpp) by plain malloc/free plus one relaxed atomic load of "sampling on?". Only
// between StartHeapProfile and StopHeapProfile is that flag set; then each thread samples on
// average one allocation per kHeapSampleRate bytes it allocates (exponentially distributed
// intervals, so every size has a fair chance), records the allocating stack, and the release
// of a sampled allocation is noted. Memory allocated with malloc directly (C libraries) is not
// seen. Under a sanitizer, whose runtime brings its own operator new, the operators are not
// replaced and heap profiles stay empty (HeapProfileSupported is false).
//
// The profile has the sample types of the standard heap profile: alloc_objects/count,
// alloc_space/bytes (everything sampled since StartHeapProfile) and inuse_objects/count,
// inuse_space/bytes (sampled allocations not yet released), scaled up to estimate the
// unsampled totals, with period_type space/bytes and period kHeapSampleRate. The data stay
// after StopHeapProfile until the next StartHeapProfile.
//
// All functions are thread-safe.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/io.h"

namespace kyrix::prof {

inline constexpr int64_t kHeapSampleRate = 512 * 1024;

// Clears the data of an earlier run and starts sampling.
void StartHeapProfile();
// Stops sampling; the data are kept.
void StopHeapProfile();
bool HeapProfileRunning();
// Whether allocations can be sampled at all in this program.
bool HeapProfileSupported();

// Writes the gzip-compressed heap profile of the current data.
Error WriteHeapProfile(io::Writer& w);

}  // namespace kyrix::prof
