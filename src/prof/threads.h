// Thread profiles: the current stack of each thread, one sample per thread.
//
// Two views, named after the profiles of runtimes with their own scheduler:
// - Runtime threads ("goroutines" in a Go server) are the threads that run this server's own
//   tasks: the worker pool threads that run request handlers and the I/O threads of the HTTPS
//   server and client, as registered through base/runtime_threads.h. Each sample carries the
//   labels "role" (worker, io, ...), "thread" (the thread's name) and "tid".
// - OS threads are all threads of the process as /proc/self/task lists them, whoever started
//   them (libraries included), labelled "thread" and "tid".
// Sample type threads/count, period type threads/count, period 1.
//
// A thread's stack is taken inside the thread itself: a real-time signal (SIGRTMIN + 4,
// installed once and kept) interrupts it and its handler unwinds the stack into a shared slot,
// while the collecting thread waits at most 200 ms per thread. A thread that does not answer
// (it blocks the signal, or is stuck in the kernel) is listed with the pseudo-frame
// "[stack unavailable]"; a thread that ended meanwhile is left out. The calling thread takes
// its own stack directly.
//
// Thread-safe; collections are serialized.
#pragma once

#include "base/error.h"
#include "base/io.h"

namespace kyrix::prof {

Error WriteRuntimeThreadProfile(io::Writer& w);
Error WriteThreadProfile(io::Writer& w);

}  // namespace kyrix::prof
