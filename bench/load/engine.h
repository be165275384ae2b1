// The load generator: N persistent mutual-TLS connections sending KMS requests (or, in raw
// mode, the same HTTP request to any HTTPS URL) and measuring what comes back.
//
// Requests go as fast as answers come (one at a time per HTTP/1.1 connection or HTTP/2
// stream) or, with a target rate, on a fixed schedule, in which case latency is counted from
// the scheduled start so that a slow answer also charges the requests it held up. Prepared
// bytes, over HTTP/1.1 or HTTP/2, are driven by a few event loops (load/event_loop.h), so the
// load costs little CPU of its own; typed requests through the client library keep a thread
// per connection. The first Warmup of the run is not measured. Setup (enclave, key, a ciphertext
// for decryption) happens before the clock starts.
//
// Thread safety: Run is a blocking call; run one at a time per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "load/histogram.h"
#include "load/options.h"

namespace kyrix::load {

struct ErrorCount {
  std::string Message;
  uint64_t Count = 0;
};

struct Report {
  double Seconds = 0;     // length of the measured window
  uint64_t Requests = 0;  // answered with 200 (and well-formed) in the window
  uint64_t Ops = 0;       // Requests times the frames per request
  uint64_t Errors = 0;    // failed requests in the window
  Histogram Latency;      // of the successful requests, in nanoseconds
  // With a target rate, in nanoseconds: how long requests waited for a free connection or
  // stream after their scheduled start (earlier answers were slower than the schedule), and
  // how late they left after that, which is the load side's own delay. Both are charged to the
  // request's latency; these show where it came from.
  Histogram Queued;
  Histogram Lateness;
  // With a target rate: latency counted from the actual send instead of the schedule (Latency
  // minus what Queued and Lateness charged to it).
  Histogram Service;
  std::vector<ErrorCount> ErrorSamples;  // the first distinct failure texts with their counts
  uint64_t Dials = 0;                    // TCP+TLS connections opened over the whole run
  double LoadCPU = 0;                    // this process's CPU time / window, in cores
  double ServerCPU = -1;                 // the sampled server's, in cores; -1: not sampled
  double ServerRSSMiB = -1;              // its largest resident set in the window; -1: not sampled

  double RequestsPerSec() const { return Seconds > 0 ? Requests / Seconds : 0; }
  double OpsPerSec() const { return Seconds > 0 ? Ops / Seconds : 0; }
};

// Prepares and runs the load described by o (which must pass Validate). Fails only when the run
// cannot start (configuration, TLS set-up, setup requests); failures of measured requests are
// counted in the report.
Result<Report> Run(const Context& ctx, const Options& o);

// A human-readable summary of r.
std::string FormatText(const Options& o, const Report& r);
// One line of key=value pairs (numbers without units: seconds, nanoseconds, MiB) for scripts.
std::string FormatKV(const Options& o, const Report& r);

}  // namespace kyrix::load
