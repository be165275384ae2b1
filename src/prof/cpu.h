// The CPU profile: where the process spends its CPU time.
//
// While a profile runs, the kernel's profiling timer (setitimer ITIMER_PROF) fires after every
// 10 ms of CPU time used by the process as a whole, and Linux delivers its SIGPROF to a thread
// that was running at that moment. The signal handler records that thread's stack into a
// preallocated ring, without allocating or locking; a collector thread drains the ring every
// 100 ms into counts per stack, so a run of any length fits. StopCPUProfile stops the timer and
// writes the profile (sample types samples/count and cpu/nanoseconds, period 10 ms of CPU) to
// the writer given to StartCPUProfile. Samples lost because the ring was full appear under the
// pseudo-frame "[lost samples]".
//
// While no profile runs nothing samples: no timer is armed and no handler is installed.
//
// One CPU profile at a time per process. Start and Stop are thread-safe.
#pragma once

#include <chrono>

#include "base/error.h"
#include "base/io.h"

namespace kyrix::prof {

inline constexpr int kCPUSampleHz = 100;

// Starts sampling. The profile goes to out at StopCPUProfile; out must stay valid until then.
// Fails with "cpu profiling already in use" while a profile runs.
Error StartCPUProfile(io::Writer& out);

// Stops sampling and writes the gzip-compressed profile to the writer given to Start; returns
// the writer's error. Without a running profile, does nothing.
Error StopCPUProfile();

bool CPUProfileRunning();

}  // namespace kyrix::prof
