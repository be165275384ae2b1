/*
 * Gathers heap figures from glibc's mallinfo2, stack, mapping and thread figures from
 * /proc/self/status, and processor counts. ReadMemStats leaves the /proc fields at zero when the
 * file cannot be opened, and statusField reads a missing or unparsable field as zero too.
 */
#include "sys/mem.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace kyrix::sys {

namespace {

// The number of a "Name:   123" line of /proc/self/status (sizes there are in kB).
uint64_t statusField(const char* text, const char* name) {
  // The first match anywhere in the text is taken, so callers pass the name with its colon.
  const char* p = std::strstr(text, name);
  if (!p) return 0;
  p += std::strlen(name);
  unsigned long long v = 0;
  if (std::sscanf(p, " %llu", &v) != 1) return 0;
  return v;
}

uint64_t defaultThreadStack() {
  pthread_attr_t attr;
  // 8 MiB stays only when the attributes cannot be initialised; pthread_attr_getstacksize
  // overwrites it otherwise.
  size_t size = 8 << 20;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

// Read once during static initialisation; hardware_concurrency may give 0 when unknown, and NumCPU
// then reports 0.
const uint32_t kCPUs = static_cast<uint32_t>(std::thread::hardware_concurrency());

}  // namespace

MemStats ReadMemStats() {
  MemStats m;
  struct mallinfo2 mi = mallinfo2();
  m.HeapInUse = mi.uordblks + mi.hblkhd;
  m.HeapTotal = mi.arena + mi.hblkhd;
  m.HeapObjects = mi.ordblks + mi.hblks;

  char buf[4096];
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    // At most 4095 bytes are read, leaving room for the terminator; a field past that point reads
    // as zero.
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = 0;
    m.Threads = statusField(buf, "Threads:");
    uint64_t stack = statusField(buf, "VmStk:") * 1024;
    m.Mapped = statusField(buf, "VmData:") * 1024 + stack;
    // An estimate: the main stack plus a full default stack per other thread, e.g. 5 threads with
    // 8 MiB stacks add 32 MiB.
    m.StackInUse = stack + (m.Threads > 0 ? (m.Threads - 1) * defaultThreadStack() : 0);
  }
  return m;
}

uint32_t NumCPU() { return kCPUs; }

uint32_t UsableCPUs() {
  cpu_set_t set;
  // When the affinity call fails, the start-up count is returned instead.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<uint32_t>(CPU_COUNT(&set));
  return kCPUs;
}

}  // namespace kyrix::sys
