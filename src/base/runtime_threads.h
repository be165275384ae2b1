// The server's runtime threads: the threads that run its own work, as opposed to whatever
// threads libraries start. Today these are the worker pool threads that run handlers and the
// I/O threads of the HTTPS server and of the HTTPS client; each registers itself for as long
// as it runs, so the profiler can list them and take their stacks.
//
// Thread-safe. Registration is cheap but takes a lock: do it once per thread, not per task.
#pragma once

#include <sys/types.h>

#include <vector>

namespace kyrix {

// Registers the calling thread under `role` (a string literal such as "worker") until the
// scope ends. Create and destroy it on the same thread.
class RuntimeThreadScope {
 public:
  explicit RuntimeThreadScope(const char* role);
  ~RuntimeThreadScope();
  RuntimeThreadScope(const RuntimeThreadScope&) = delete;
  RuntimeThreadScope& operator=(const RuntimeThreadScope&) = delete;

 private:
  pid_t tid_;
};

struct RuntimeThreadInfo {
  pid_t Tid = 0;               // the kernel's thread ID
  const char* Role = nullptr;  // as registered
};

// The registered threads, in registration order.
std::vector<RuntimeThreadInfo> RuntimeThreads();

}  // namespace kyrix
