// "/v1/debug/pprof": profiling runs of this node, for the node's administrator only.
//
// POST starts a run (query parameters cpu, heap, thread, block, mutex), GET reports the open
// run as a ProfileStatusResponse, DELETE ends it and answers with a gzip-compressed tar archive
// of pprof profiles ("cpu.pprof", "heap_base.pprof", "heap.pprof", ...; see prof/). At most one
// run is open per server: `enabled` decides which of two concurrent POSTs wins, and a mutex
// keeps status and stop from seeing a half-started or half-stopped run. A run stays open
// until a DELETE ends it, whatever happens while the archive is sent. Other methods get 405.
//
// The members and what records them (prof/), with the runtime notion each stands for:
//   cpu.pprof                  CPU time by stack: SIGPROF every 10 ms of process CPU time
//   heap_base.pprof, heap.pprof           sampled operator new allocations, total and live
//   runtime_thread_base.pprof, runtime_thread.pprof
//                              the runtime's own tasks ("goroutines"): the current stacks of the
//                              server's worker pool and HTTPS I/O threads
//   thread_base.pprof, thread.pprof       every OS thread of the process with its current stack
//   block.pprof, mutex.pprof   waits for and contention on the server's main locks
//                              (kyrix::Mutex / kyrix::SharedMutex)
// A "_base" member is rendered at stop time right before its partner, from the same live data.
//
// The CPU profile is recorded into a temporary file "kyrix-cpu-profile-*.pprof" (mode 0600) in
// $TMPDIR or /tmp, which the DELETE copies into the archive and removes.
#pragma once

#include <memory>

#include "api/request.h"

namespace kyrix::server {

class serverState;

// The handler of "/v1/debug/pprof", bound to s (which must outlive it). It owns the server's
// profiling state, created empty. Thread-safe.
std::shared_ptr<api::Handler> NewPprofHandler(serverState& s);

}  // namespace kyrix::server
