#include "metrics/families.h"

#include <algorithm>
#include <charconv>

#include "metrics/proc_stat.h"
#include "sys/build_info.h"
#include "sys/mem.h"

namespace kyrix::metrics {

// ---- cluster information ----

Error WithClusterInfo(Registry& reg, std::string_view clusterID) {
  auto info = sys::ReadBinaryInfo();
  if (!info) return info.error();
  return reg.NewInfo(
      {"cluster",
       "Cluster information including the cluster ID that is unique for each cluster and "
       "identical on all cluster nodes.",
       ""},
      {{"cluster_id", std::string(clusterID)},
       {"version", info->Version},
       {"commit", info->CommitID}});
}

Error SetClusterID(Registry& reg, std::string_view clusterID) {
  auto info = sys::ReadBinaryInfo();
  if (!info) return info.error();
  return reg.SetInfo("cluster", {std::string(clusterID), info->Version, info->CommitID});
}

// ---- request counting ----

double RoundedSeconds(std::chrono::nanoseconds elapsed) {
  int64_t ns = elapsed.count();
  int64_t ms = ns >= 0 ? (ns + 500000) / 1000000 : -((-ns + 500000) / 1000000);
  // Division (not multiplication by 0.001) gives the double nearest to ms/1000, so that a
  // duration of exactly one bound lands in that bound's bucket.
  return static_cast<double>(ms) / 1000.0;
}

void RequestCounter::Observe(std::string_view api, int status, std::chrono::nanoseconds elapsed) {
  char code[12];
  auto r = std::to_chars(code, code + sizeof(code), status);
  std::string_view codeText(code, static_cast<size_t>(r.ptr - code));
  if (auto c = requests_->With({api, codeText})) (*c)->Inc();
  if (auto h = duration_->With({api})) (*h)->Observe(RoundedSeconds(elapsed));
}

Result<std::shared_ptr<RequestCounter>> WithRequestCounter(Registry& reg) {
  auto requests = reg.NewCounterVec(
      {"http_request", "HTTP requests received. Paritioned by node, API and status code.", ""},
      {"api", "status"});
  if (!requests) return Fail(requests.error());
  auto duration =
      reg.NewHistogramVec({"http_request_duration",
                           "HTTP request processing time. Paritioned by node and API.", "seconds"},
                          {0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 3, 10}, {"api"});
  if (!duration) return Fail(duration.error());
  return std::make_shared<RequestCounter>(*requests, *duration);
}

// ---- runtime ----
//
// This program has no garbage collector and no task scheduler of its own, so the runtime
// families are filled from the operating system's view of the process:
//   runtime_cpu_time        elapsed time since process start x usable CPUs
//   runtime_cpu_time_user   user + system CPU time of the process (/proc/self/stat): all CPU time
//                           is spent by the program's own code or by the kernel on its behalf
//   runtime_cpu_time_idle   runtime_cpu_time - runtime_cpu_time_user, not below 0
//   runtime_gc_*            0: memory is freed deterministically, no collector ever runs
//   runtime_mem             read-write mapped memory (VmData + VmStk)
//   runtime_mem_heap        heap bytes obtained by the allocator: in use plus free (mallinfo2)
//   runtime_mem_heap_objects  allocated heap blocks (mallinfo2)
//   runtime_mem_stack       main stack plus the reserved stacks of the other threads
//   runtime_threads         CPUs this process may use at once
//   runtime_routines        OS threads of the process: every concurrent task (request handler,
//                           I/O loop, background loop) runs on a thread of its own
//   runtime_routines_block  0: the C++ standard locks keep no wait-time accounting

void Runtime::Measure() {
  sys::MemStats mem = sys::ReadMemStats();
  double cpus = static_cast<double>(sys::UsableCPUs());
  auto stat = ReadProcStat();
  auto uptime = ReadUptime();
  if (stat && uptime) {
    double elapsed = std::max(0.0, *uptime - stat->StartSeconds);
    double total = elapsed * cpus;
    double used = stat->UserSeconds + stat->SystemSeconds;
    g_.CPUTime->Set(total);
    g_.CPUUser->Set(used);
    g_.CPUIdle->Set(std::max(0.0, total - used));
  }
  g_.GCTime->Set(0);
  g_.GCPause->Set(0);
  g_.GCCycles->Set(0);
  g_.Mem->Set(static_cast<double>(mem.Mapped));
  g_.Heap->Set(static_cast<double>(mem.HeapTotal));
  g_.HeapObjects->Set(static_cast<double>(mem.HeapObjects));
  g_.Stack->Set(static_cast<double>(mem.StackInUse));
  g_.Threads->Set(cpus);
  g_.Routines->Set(static_cast<double>(mem.Threads));
  g_.RoutinesBlock->Set(0);
}

Result<std::shared_ptr<Runtime>> WithRuntime(Registry& reg) {
  auto info = sys::ReadBinaryInfo();
  if (!info) return Fail(info.error());
  if (Error err = reg.NewInfo({"runtime",
                               "Runtime information including runtime version, operating system, "
                               "CPU architecture and compiler toolchain",
                               ""},
                              {{"version", info->Runtime},
                               {"os", sys::OS()},
                               {"arch", sys::Arch()},
                               {"compiler", info->Compiler}})) {
    return Fail(err);
  }

  struct spec {
    std::shared_ptr<Gauge> Runtime::Gauges::*field;
    const char* name;
    const char* unit;
    const char* help;
  };
  static constexpr spec kGauges[] = {
      {&Runtime::Gauges::CPUTime, "runtime_cpu_time", "seconds",
       "Estimated total available CPU time for user code or the runtime."},
      {&Runtime::Gauges::CPUUser, "runtime_cpu_time_user", "seconds",
       "Estimated total CPU time spent running user, non-runtime, code."},
      {&Runtime::Gauges::CPUIdle, "runtime_cpu_time_idle", "seconds",
       "Estimated total available CPU time not spent executing any user or runtime code. The "
       "part of 'runtime_cpu_time_total' that was unused"},
      {&Runtime::Gauges::GCTime, "runtime_gc_time", "seconds",
       "Estimated total CPU time spent performing GC tasks."},
      {&Runtime::Gauges::GCPause, "runtime_gc_time_pause", "seconds",
       "Estimated total CPU time spent with the application code paused by the GC."},
      {&Runtime::Gauges::GCCycles, "runtime_gc_cycles", "", "Count of all completed GC cycles."},
      {&Runtime::Gauges::Mem, "runtime_mem", "bytes",
       "All memory mapped by the runtime into the current process as read-write. Does not "
       "include externally mapped memory, like a mmap file."},
      {&Runtime::Gauges::Heap, "runtime_mem_heap", "bytes",
       "Memory occupied by the runtime for heap objects. Includes reserved but unused and not "
       "yet freed space."},
      {&Runtime::Gauges::HeapObjects, "runtime_mem_heap_objects", "",
       "Number of objects, live or unswept, occupying heap memory."},
      {&Runtime::Gauges::Stack, "runtime_mem_stack", "bytes",
       "Memory allocated on all application and runtime OS thread stacks."},
      {&Runtime::Gauges::Threads, "runtime_threads", "",
       "The number of OS threads that can execute user-level code simultaneously."},
      {&Runtime::Gauges::Routines, "runtime_routines", "",
       "The number of concurrent coroutines executing user-level code simultaneously."},
      {&Runtime::Gauges::RoutinesBlock, "runtime_routines_block", "seconds",
       "Approximate cumulative time tasks of the program have spent blocked on locks."},
  };
  Runtime::Gauges g;
  for (const spec& s : kGauges) {
    auto gauge = reg.NewGauge({s.name, s.help, s.unit});
    if (!gauge) return Fail(gauge.error());
    g.*(s.field) = *gauge;
  }
  return std::make_shared<Runtime>(std::move(g));
}

}  // namespace kyrix::metrics
