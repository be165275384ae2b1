/*
 * Keeps a process-wide list of thread IDs and roles under a mutex. A RuntimeThreadScope adds its
 * thread on construction and removes the first entry with its ID on destruction. RuntimeThreads
 * returns a copy of the list.
 */
#include "base/runtime_threads.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace kyrix {

namespace {

struct registry {
  std::mutex mu;
  std::vector<RuntimeThreadInfo> threads;
};

registry& threadRegistry() {
  // Never destroyed: threads may still leave while static objects are being torn down.
  static registry* r = new registry;
  return *r;
}

}  // namespace

// The kernel thread ID captured here is the key the destructor matches on.
RuntimeThreadScope::RuntimeThreadScope(const char* role) : tid_(::gettid()) {
  registry& r = threadRegistry();
  std::lock_guard lock(r.mu);
  r.threads.push_back(RuntimeThreadInfo{tid_, role});
}

RuntimeThreadScope::~RuntimeThreadScope() {
  registry& r = threadRegistry();
  std::lock_guard lock(r.mu);
  auto it = std::find_if(r.threads.begin(), r.threads.end(),
                         [&](const RuntimeThreadInfo& t) { return t.Tid == tid_; });
  if (it != r.threads.end()) r.threads.erase(it);
}

std::vector<RuntimeThreadInfo> RuntimeThreads() {
  registry& r = threadRegistry();
  std::lock_guard lock(r.mu);
  // Returned by value, so callers read the list without holding the lock.
  return r.threads;
}

}  // namespace kyrix
