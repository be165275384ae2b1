// Silences the protobuf library's own log lines (for example about invalid UTF-8 in string
// fields): the fuzzer produces them by the thousand, and they slow the run down without telling
// anything the target's checks do not.
#pragma once

#include <google/protobuf/stubs/logging.h>

namespace kyrix::fuzz {

inline const bool kProtobufQuiet = [] {
  google::protobuf::SetLogHandler(nullptr);
  return true;
}();

}  // namespace kyrix::fuzz
