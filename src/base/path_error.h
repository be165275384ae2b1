// File-system errors that name the operation and the path, and can be tested for their cause.
//
// A path error reads "<op> <path>: <text>", for example "open /etc/x: No such file or directory".
// It carries a PathError detail, so callers can ask whether a failure means "does not exist"
// however deeply the error was wrapped. Plain values; thread-safe.
#pragma once

#include <string>

#include "base/error.h"

namespace kyrix {

struct PathError {
  std::string Op;
  std::string Path;
  int Errno = 0;     // 0 when the failure is not an operating-system error
  std::string Text;  // the reason, for example strerror(Errno)
};

// A path error for the operating-system error errnum.
Error MakePathError(std::string op, std::string path, int errnum);
// A path error with a reason of our own (Errno 0).
Error MakePathError(std::string op, std::string path, std::string text);

// The first PathError detail in err's wrapping chain, or nullptr.
const PathError* AsPathError(const Error& err);
// True when err was caused by a path that does not exist (ENOENT).
bool IsNotExist(const Error& err);

}  // namespace kyrix
