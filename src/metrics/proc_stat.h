// Reading the process's CPU accounting from /proc. Pure parsing plus two file reads;
// thread-safe.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kyrix::metrics {

struct ProcStat {
  double UserSeconds = 0;    // CPU time in user mode (utime)
  double SystemSeconds = 0;  // CPU time in the kernel on the process's behalf (stime)
  double StartSeconds = 0;   // start time after system boot (starttime)
};

// Parses the text of /proc/<pid>/stat; times in clock ticks of `ticksPerSecond`. The command
// name (field 2) may contain spaces and parentheses: fields are counted after its last ')'.
Result<ProcStat> ParseProcStat(std::string_view text, long ticksPerSecond);

// The process's accounting and the system's uptime (seconds since boot, /proc/uptime).
Result<ProcStat> ReadProcStat();
Result<double> ReadUptime();

}  // namespace kyrix::metrics
