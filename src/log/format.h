// Text helpers of the output handlers (internal to the log module): time stamps, UTF-8
// repair, JSON strings and protocol-buffer wire encoding of LogRecord. Pure functions.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"
#include "log/record.h"

namespace kyrix::log::detail {

// Output is built in a 1 KiB buffer on the stack; longer records spill to the heap.
using Buffer = fmt::basic_memory_buffer<char, 1024>;

inline void Append(Buffer& b, std::string_view s) { b.append(s.data(), s.data() + s.size()); }

// "2006-01-02 15:04:05" in UTC; 19 spaces for the zero time.
void AppendClock(Buffer& b, Time t);

// Appends s with every invalid UTF-8 sequence replaced by U+FFFD.
void AppendValidUTF8(Buffer& b, std::string_view s);
using kyrix::IsValidUTF8;

// The record as a LogRecord in the proto3 JSON mapping (JSON field names, no spaces), without
// a trailing newline; frames only when `trace`.
void AppendJSONRecord(Buffer& b, const Record& r, bool trace);

// The record as a LogRecord in the binary wire format; frames only when `trace`.
void AppendBinaryRecord(Buffer& b, const Record& r, bool trace);

}  // namespace kyrix::log::detail
