#include "kms/crash_point.h"

#ifdef KYRIX_CRASH_POINTS

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

namespace kyrix::kms {

namespace {

struct armedPoint {
  std::string name;  // empty: none armed
  long long at = 1;  // the pass that dies
  std::atomic<long long> passes{0};
};

// Read once: the variable is part of how the process was started, not something that changes.
armedPoint& armed() {
  static armedPoint* p = [] {
    auto* a = new armedPoint;
    const char* v = std::getenv("KYRIX_CRASH_POINT");
    if (v == nullptr) return a;
    std::string_view text(v);
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
      long long n = 0;
      auto rest = text.substr(colon + 1);
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      if (ec != std::errc{} || end != rest.data() + rest.size() || n < 1) return a;
      a->at = n;
      text = text.substr(0, colon);
    }
    a->name = std::string(text);
    return a;
  }();
  return *p;
}

}  // namespace

void CrashPoint(std::string_view name) {
  armedPoint& a = armed();
  if (a.name.empty() || a.name != name) return;
  if (a.passes.fetch_add(1) + 1 != a.at) return;
  ::kill(::getpid(), SIGKILL);
  // SIGKILL cannot be caught; the process ends before the call returns.
  for (;;) ::pause();
}

}  // namespace kyrix::kms

#endif
