#include "prof/stack.h"

#include <execinfo.h>
#include <ucontext.h>

#include <mutex>

namespace kyrix::prof {

namespace {

// Larger than any stack we keep plus the frames callers skip.
constexpr int kRawDepth = kMaxDepth + 16;

}  // namespace

void InitStackCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* frames[4];
    (void)::backtrace(frames, 4);
  });
}

[[gnu::noinline]] int CaptureStack(uintptr_t* out, int max, int skip) {
  void* raw[kRawDepth];
  const int n = ::backtrace(raw, kRawDepth);
  // The caller's frame is the one holding our return address; usually raw[1], but a
  // sanitizer's interceptor of backtrace adds a frame of its own in front.
  const void* ret = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n && i < 4; ++i) {
    if (raw[i] == ret) {
      first = i;
      break;
    }
  }
  first += skip;
  int count = 0;
  for (int i = first; i < n && count < max; ++i) {
    out[count++] = reinterpret_cast<uintptr_t>(raw[i]) - 1;
  }
  return count;
}

int StackFromSignal(void* const* raw, int n, uintptr_t pc, uintptr_t* out, int max) {
  if (max <= 0) return 0;
  int at = -1;
  for (int i = 0; i < n; ++i) {
    if (reinterpret_cast<uintptr_t>(raw[i]) == pc) {
      at = i;
      break;
    }
  }
  out[0] = pc;
  if (at < 0) return 1;
  int count = 1;
  for (int i = at + 1; i < n && count < max; ++i) {
    out[count++] = reinterpret_cast<uintptr_t>(raw[i]) - 1;
  }
  return count;
}

uintptr_t InterruptedPC(const void* ucontext) {
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
#error "profiling: unsupported architecture"
#endif
}

}  // namespace kyrix::prof
