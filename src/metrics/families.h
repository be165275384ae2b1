// The metric families of a KMS node: cluster information, request counting and the runtime.
//
// WithClusterInfo, WithRequestCounter and WithRuntime register their families on a registry
// once, at server start; a registration error means the server must not start. The returned
// objects are safe for concurrent use and keep their families alive.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "metrics/registry.h"

namespace kyrix::metrics {

// The "cluster" info family: the cluster ID and the build's version and commit.
Error WithClusterInfo(Registry& reg, std::string_view clusterID);
// Changes the cluster ID of the "cluster" info family (a node that took over another
// cluster's database by joining it or by a restore).
Error SetClusterID(Registry& reg, std::string_view clusterID);

// "http_request" (counter by "api" and "status") and "http_request_duration" (histogram in
// seconds by "api", bounds 0.001 to 10).
class RequestCounter {
 public:
  RequestCounter(std::shared_ptr<CounterVec> requests, std::shared_ptr<HistogramVec> duration)
      : requests_(std::move(requests)), duration_(std::move(duration)) {}

  // Counts one request of `api` answered with `status` and observes its duration, rounded to
  // whole milliseconds (half away from zero), in seconds: 1.4 ms is observed as 0.001.
  void Observe(std::string_view api, int status, std::chrono::nanoseconds elapsed);

 private:
  std::shared_ptr<CounterVec> requests_;
  std::shared_ptr<HistogramVec> duration_;
};

Result<std::shared_ptr<RequestCounter>> WithRequestCounter(Registry& reg);

// The duration as observed by RequestCounter: whole milliseconds, in seconds.
double RoundedSeconds(std::chrono::nanoseconds elapsed);

// The "runtime" info family and the runtime gauges, refreshed by Measure from the process's
// own accounting (/proc/self/stat, /proc/self/status and the allocator).
class Runtime {
 public:
  struct Gauges {
    std::shared_ptr<Gauge> CPUTime, CPUUser, CPUIdle;
    std::shared_ptr<Gauge> GCTime, GCPause, GCCycles;
    std::shared_ptr<Gauge> Mem, Heap, HeapObjects, Stack;
    std::shared_ptr<Gauge> Threads, Routines, RoutinesBlock;
  };
  explicit Runtime(Gauges g) : g_(std::move(g)) {}

  // Refreshes every gauge; a value that cannot be read keeps its previous reading.
  void Measure();

 private:
  Gauges g_;
};

Result<std::shared_ptr<Runtime>> WithRuntime(Registry& reg);

}  // namespace kyrix::metrics
