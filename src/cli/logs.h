// The text forms of the logs command: levels, trace levels, points in time and record lines.
// Pure functions (FormatLogRecord reads the tool's style settings); thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/logs.h"

namespace kyrix::cli {

// "debug", "info", "warn", "error" in any case, or a decimal integer; otherwise
// "invalid level '<text>'".
Result<int32_t> ParseLogLevel(std::string_view text);

// "DEBUG", "INFO", "WARN", "ERROR", "NEVER" (the largest level), "ALWAYS" (the smallest) in any
// case, or a decimal 32-bit integer; otherwise "invalid trace level '<text>'".
Result<int32_t> ParseTraceLevel(std::string_view text);

// A --since value relative to now: "today", "yesterday", "N day(s) ago", "N hour(s) ago",
// "N min ago", "N sec ago", "<duration> ago", "15:04:05" (UTC, on the current local date),
// "2006-01-02", "2006-01-02 15:04:05" (UTC) or RFC 3339 with zone; otherwise
// "invalid '--since <text>'".
Result<std::chrono::system_clock::time_point> ParseSince(std::string_view text,
                                                         std::chrono::system_clock::time_point now);

// One record as printed: the UTC time, the level label and the message; unless shortForm, the
// request attributes and one line per stack frame (for records that carry frames).
std::string FormatLogRecord(const client::LogRecord& r, bool shortForm);

}  // namespace kyrix::cli
