// The block and lock-contention profiles, fed by kyrix::Mutex and kyrix::SharedMutex
// (base/mutex.h), the locks of the server's hot shared state (node state, key and access
// caches, log subscriptions, worker pool queue).
//
// - Block profile ("block" in a Go runtime): time threads spent waiting to acquire those locks.
//   With rate R > 0, a wait of at least R ns is always recorded; a shorter wait of d ns with
//   probability d / R and then weighted R / d, so the totals stay unbiased. On average one
//   event is kept per R ns blocked.
// - Lock-contention profile ("mutex"): contended acquisitions, each kept with probability 1/F
//   for fraction F > 0 and weighted F.
// Both attribute an event to the waiting thread's stack (innermost frame: the lock's slow
// path). Sample types contentions/count and delay/nanoseconds, period type contentions/count,
// period 1.
//
// While both settings are 0, no sink is installed and the locks pay one relaxed load. Turning a
// setting on from 0 clears that profile's earlier data, so each run sees its own events;
// turning it off keeps them for writing.
//
// All functions are thread-safe.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/io.h"

namespace kyrix::prof {

// rate <= 0 turns block sampling off.
void SetBlockProfileRate(int64_t rate);
// fraction <= 0 turns lock-contention sampling off.
void SetMutexProfileFraction(int64_t fraction);
int64_t BlockProfileRate();
int64_t MutexProfileFraction();

Error WriteBlockProfile(io::Writer& w);
Error WriteMutexProfile(io::Writer& w);

}  // namespace kyrix::prof
