// The last line of defence against exceptions that escape code run by a thread.
//
// Errors are values in this code base; an exception reaching a thread's top means a library
// threw where nobody expected it. Such an exception must end only the work it interrupted (one
// connection, one request, one call), never the process: every thread the program starts runs
// its work through Guard, which reports the exception and returns.
//
// Reports go to the handler installed with SetPanicHandler (the server logs them at ERROR);
// without one, to standard error. Thread-safe.
#pragma once

#include <exception>
#include <functional>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace kyrix {

// Replaces the handler of escaped exceptions; an empty function restores the default.
void SetPanicHandler(std::function<void(std::string_view where, std::string_view what)> fn);

// Reports the exception in flight (call only from a catch block).
void ReportPanic(std::string_view where, std::exception_ptr e) noexcept;

// Runs fn; an exception it throws is reported with `where` and swallowed. True when fn
// returned normally.
template <class F>
bool Guard(std::string_view where, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    ReportPanic(where, std::current_exception());
    return false;
  }
}

// Runs fn, which returns an Error or a Result; an exception it throws is reported and becomes
// the error "internal error", so that whoever waits for fn's outcome still gets one.
template <class F>
auto GuardedCall(std::string_view where, F&& fn) noexcept -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    ReportPanic(where, std::current_exception());
  }
  if constexpr (std::is_same_v<R, Error>) {
    return Error::New("internal error");
  } else {
    return Fail(Error::New("internal error"));
  }
}

// Runs an event loop (an io_context's run) until it returns normally: an exception thrown by one
// of its handlers is reported, and the loop goes on with the next handler.
template <class F>
void RunGuarded(std::string_view where, F&& run) noexcept {
  while (!Guard(where, run)) {
  }
}

}  // namespace kyrix
