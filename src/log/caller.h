// Caller capture for log records (internal to the log module).
//
// The first frame of a record is the logging call itself; records at or above the full-trace
// level also get the calling stack below it, up to Record::kMaxFrames frames in total, ending
// before the runtime's thread start-up code (libc, libstdc++, the dynamic loader, sanitizer
// runtimes, `_start` and std::thread's launch wrappers). The first frame has the exact source
// location; the others are named from the executable's symbol table (or the dynamic symbols of
// shared libraries) and carry file and line when the binary has debug information (read once,
// by the first record with a stack, through libbacktrace). Names and locations are cached per
// code address for the life of the process. Thread-safe.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "log/record.h"

namespace kyrix::log::detail {

// Sets r's frames for a logging call at `loc`. `ret` is the return address into the function
// that made the call (the frame that `loc` describes); with `full`, the frames below it follow.
// Must be called directly (not through a tail call) by the function that `ret` returns from.
void CaptureCaller(Record& r, const std::source_location& loc, uintptr_t ret, bool full);

// As CaptureCaller, for callers known only by their return address `ret`.
void CaptureAt(Record& r, uintptr_t ret, bool full);

// The qualified function name within a compiler's full function text: without return type,
// parameter list, trailing qualifiers and bracketed notes such as "[with T = int]" or
// "[clone .isra.0]". The result is a view into `pretty`.
std::string_view CleanFunctionName(std::string_view pretty) noexcept;

// True when `file` lies inside the source tree this program was built from.
bool IsOwnSource(std::string_view file) noexcept;

}  // namespace kyrix::log::detail
