/*
 * Stores the panic handler as a shared_ptr behind a mutex. ReportPanic copies the pointer under
 * the lock and calls the handler outside it, while SetPanicHandler swaps it.
 */
#include "base/panic.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace kyrix {
namespace {

using PanicFunc = std::function<void(std::string_view, std::string_view)>;

std::mutex& panicMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const PanicFunc>& panicHandler() {
  static std::shared_ptr<const PanicFunc> fn;
  return fn;
}

}  // namespace

void SetPanicHandler(PanicFunc fn) {
  std::shared_ptr<const PanicFunc> p;
  // An empty function leaves p null, which restores the standard-error default.
  if (fn) p = std::make_shared<const PanicFunc>(std::move(fn));
  std::lock_guard lk(panicMu());
  panicHandler() = std::move(p);
}

void ReportPanic(std::string_view where, std::exception_ptr e) noexcept {
  // This text is kept for a null exception_ptr or an exception not derived from std::exception;
  // otherwise what() replaces it.
  std::string what = "unknown exception";
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  // The copy keeps the handler alive for this call even if another thread replaces it meanwhile,
  // and the lock is not held while the handler runs.
  std::shared_ptr<const PanicFunc> fn;
  {
    std::lock_guard lk(panicMu());
    fn = panicHandler();
  }
  try {
    if (fn) {
      (*fn)(where, what);
      return;
    }
  } catch (...) {
    // The handler itself failed: fall back to standard error.
  }
  // Reached when no handler is installed or when the handler threw. %.*s prints where without
  // needing a terminating null.
  std::fprintf(stderr, "%.*s: unexpected exception: %s\n", static_cast<int>(where.size()),
               where.data(), what.c_str());
}

}  // namespace kyrix
