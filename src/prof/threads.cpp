#include "prof/threads.h"

#include <dirent.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime_threads.h"
#include "prof/profile.h"
#include "prof/stack.h"

namespace kyrix::prof {

namespace {

constexpr auto kThreadTimeout = std::chrono::milliseconds(200);

enum requestPhase : uint64_t { kIdle = 0, kWaiting = 1, kWriting = 2, kDone = 3, kCancelled = 4 };

// The one outstanding stack request: written by the collector, answered by the signal handler
// on the target thread. `state` holds a request number (upper bits) and a phase (low 3 bits),
// so a signal that arrives late can never answer a later request.
struct stackRequest {
  std::atomic<pid_t> tid{0};
  std::atomic<uint64_t> state{kIdle};
  uint64_t seq = 0;  // collector only
  int depth = 0;
  uintptr_t pcs[kMaxDepth];
  sem_t done;
};

constexpr uint64_t phaseOf(uint64_t state) { return state & 7; }
constexpr uint64_t withPhase(uint64_t state, uint64_t phase) {
  return (state & ~uint64_t{7}) | phase;
}

std::atomic<stackRequest*> gRequest{nullptr};

int stackSignal() { return SIGRTMIN + 4; }

void onStackSignal(int, siginfo_t*, void* uc) {
  const int savedErrno = errno;
  stackRequest* req = gRequest.load();
  if (req != nullptr) {
    uint64_t st = req->state.load();
    if (phaseOf(st) == kWaiting && req->tid.load() == static_cast<pid_t>(::gettid()) &&
        req->state.compare_exchange_strong(st, withPhase(st, kWriting))) {
      void* raw[kMaxDepth + 16];
      const int n = ::backtrace(raw, kMaxDepth + 16);
      req->depth = StackFromSignal(raw, n, InterruptedPC(uc), req->pcs, kMaxDepth);
      req->state.store(withPhase(st, kDone));
      ::sem_post(&req->done);
    }
  }
  errno = savedErrno;
}

std::mutex& collectMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Under collectMutex. Installs the handler on first use; it stays installed, because a late
// signal for a request that timed out must never meet the default action (which would end the
// process).
Error ensureHandler() {
  if (gRequest.load() != nullptr) return {};
  InitStackCapture();
  auto* req = new stackRequest;
  if (::sem_init(&req->done, 0, 0) != 0) {
    delete req;
    return Errorf("thread profile: sem_init: {}", std::strerror(errno));
  }
  struct sigaction sa {};
  sa.sa_sigaction = onStackSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(stackSignal(), &sa, nullptr) != 0) {
    const int e = errno;
    ::sem_destroy(&req->done);
    delete req;
    return Errorf("thread profile: failed to install signal handler: {}", std::strerror(e));
  }
  gRequest.store(req);
  return {};
}

struct threadStack {
  bool exists = true;            // false: the thread ended before it could be asked
  std::vector<uintptr_t> stack;  // empty: it did not answer
};

// Under collectMutex, with the handler installed.
threadStack stackOf(pid_t tid) {
  threadStack out;
  if (tid == static_cast<pid_t>(::gettid())) {
    uintptr_t pcs[kMaxDepth];
    const int n = CaptureStack(pcs, kMaxDepth, 0);
    out.stack.assign(pcs, pcs + n);
    return out;
  }
  stackRequest& req = *gRequest.load();
  req.depth = 0;
  req.tid.store(tid);
  const uint64_t waiting = (++req.seq << 3) | kWaiting;
  req.state.store(waiting);
  if (::syscall(SYS_tgkill, ::getpid(), tid, stackSignal()) != 0) {
    req.state.store(withPhase(waiting, kIdle));
    req.tid.store(0);
    out.exists = false;
    return out;
  }
  timespec deadline{};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  const auto ns = std::chrono::nanoseconds(kThreadTimeout).count();
  deadline.tv_nsec += ns % 1000000000;
  deadline.tv_sec += ns / 1000000000 + deadline.tv_nsec / 1000000000;
  deadline.tv_nsec %= 1000000000;
  bool answered = false;
  for (;;) {
    if (::sem_timedwait(&req.done, &deadline) == 0) {
      answered = true;
      break;
    }
    if (errno == EINTR) continue;
    // Timed out: withdraw the request unless the handler is already answering it.
    uint64_t expected = waiting;
    if (req.state.compare_exchange_strong(expected, withPhase(waiting, kCancelled))) break;
    while (::sem_wait(&req.done) != 0 && errno == EINTR) {
    }
    answered = true;
    break;
  }
  if (answered) out.stack.assign(req.pcs, req.pcs + req.depth);
  req.tid.store(0);
  return out;
}

std::string threadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<pid_t> osThreads() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    pid_t tid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (ec == std::errc() && p == name.data() + name.size() && tid > 0) out.push_back(tid);
  }
  ::closedir(d);
  return out;
}

struct target {
  pid_t tid;
  const char* role;  // null for OS threads
};

Error writeThreadProfile(io::Writer& w, const std::vector<target>& targets) {
  ProfileBuilder b({{"threads", "count"}}, {"threads", "count"}, 1);
  b.SetTime(std::chrono::system_clock::now(), std::chrono::nanoseconds(0));
  {
    std::lock_guard lock(collectMutex());
    if (Error err = ensureHandler()) return err;
    for (const target& t : targets) {
      threadStack ts = stackOf(t.tid);
      if (!ts.exists) continue;
      std::vector<Label> labels;
      if (t.role != nullptr) labels.push_back(Label::Text("role", t.role));
      labels.push_back(Label::Text("thread", threadName(t.tid)));
      labels.push_back(Label::Number("tid", t.tid));
      const int64_t one[] = {1};
      b.AddSample(ts.stack, one, std::move(labels), "[stack unavailable]");
    }
  }
  return b.Write(w);
}

}  // namespace

Error WriteRuntimeThreadProfile(io::Writer& w) {
  std::vector<target> targets;
  for (const RuntimeThreadInfo& t : RuntimeThreads()) targets.push_back(target{t.Tid, t.Role});
  return writeThreadProfile(w, targets);
}

Error WriteThreadProfile(io::Writer& w) {
  std::vector<target> targets;
  for (pid_t tid : osThreads()) targets.push_back(target{tid, nullptr});
  return writeThreadProfile(w, targets);
}

}  // namespace kyrix::prof
