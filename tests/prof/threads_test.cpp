/*
 * Tests the two thread profiles. WriteRuntimeThreadProfile lists only threads that registered a
 * role through RuntimeThreadScope, while WriteThreadProfile lists every task of the process. The
 * parked helper starts a thread that may block all signals and take a role, names it and holds it
 * in a named noinline function until destruction, so its tid and stack are known while a profile
 * is taken. Each sample is matched to a thread by its tid label, and its stack is checked for the
 * parked frame, the placeholder or the collecting function.
 */
#include "prof/threads.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/runtime_threads.h"
#include "support/pprof_reader.h"
#include "support/status.h"

namespace kyrix::prof {
namespace {

class stringWriter final : public io::Writer {
 public:
  Error Write(std::span<const uint8_t> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
  std::string data;
};

testing::PProfile parse(const std::string& data) {
  std::string why;
  auto p = testing::ParsePProf(data, &why);
  EXPECT_TRUE(p) << why;
  return p ? *p : testing::PProfile{};
}

// A thread parked in a named function until released.
class parked {
 public:
  // The constructor returns only after the thread has stored its tid, so Tid() is valid and the
  // thread is already inside threadsTestPark.
  parked(const char* role, bool blockSignals) {
    t_ = std::thread([this, role, blockSignals] {
      if (blockSignals) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      // The scope lasts until the thread leaves threadsTestPark; with a null role the thread never
      // registers.
      std::optional<RuntimeThreadScope> scope;
      if (role != nullptr) scope.emplace(role);
      pthread_setname_np(pthread_self(), "parked-test");
      threadsTestPark();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return tid_ != 0; });
  }
  // release_ is set under the lock before notifying, so the parked thread cannot miss the wakeup;
  // the join ends the thread before mu_ and cv_ are destroyed.
  ~parked() {
    {
      std::lock_guard lk(mu_);
      release_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  pid_t Tid() const { return tid_; }

 private:
  [[gnu::noinline]] void threadsTestPark() {
    std::unique_lock lk(mu_);
    // tid_ is set and the constructor notified while mu_ is held; the wait then releases mu_ so
    // the constructor can see the tid.
    tid_ = ::gettid();
    cv_.notify_all();
    cv_.wait(lk, [this] { return release_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  pid_t tid_ = 0;
  bool release_ = false;
  std::thread t_;
};

// The tids of this process's threads, one per /proc/self/task entry; the "." and ".." entries are
// skipped.
std::set<pid_t> tasks() {
  std::set<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') out.insert(std::stoi(e->d_name));
  }
  ::closedir(d);
  return out;
}

TEST(ThreadProfile, RuntimeThreadsAreTheRegisteredOnes) {
  parked worker("worker", false);
  parked other(nullptr, false);
  stringWriter out;
  ASSERT_OK(WriteRuntimeThreadProfile(out));
  testing::PProfile p = parse(out.data);
  ASSERT_EQ(p.SampleTypes.size(), 1u);
  EXPECT_EQ(p.SampleTypes[0].Type, "threads");
  // Only the worker took a role, so the other parked thread and the test's own thread are left
  // out.
  ASSERT_EQ(p.Samples.size(), 1u);
  const auto& s = p.Samples[0];
  EXPECT_EQ(s.Values, std::vector<int64_t>{1});
  EXPECT_EQ(testing::PProfile::LabelOf(s, "role"), "worker");
  EXPECT_EQ(testing::PProfile::LabelOf(s, "thread"), "parked-test");
  bool sawTid = false;
  for (const auto& l : s.Labels) sawTid |= l.Key == "tid" && l.Num == worker.Tid();
  EXPECT_TRUE(sawTid);
  // The stack is the one the thread is parked in, taken inside that thread.
  bool parkedFrame = false;
  for (const std::string& f : p.Stack(s))
    parkedFrame |= f.find("threadsTestPark") != std::string::npos;
  EXPECT_TRUE(parkedFrame);
}

TEST(ThreadProfile, OSThreadsAreEveryTask) {
  parked a(nullptr, false);
  parked mute(nullptr, true);  // blocks every signal: cannot be asked for its stack
  // Every task listed here must appear in the profile, matched by its tid label.
  const std::set<pid_t> before = tasks();
  stringWriter out;
  ASSERT_OK(WriteThreadProfile(out));
  testing::PProfile p = parse(out.data);
  std::set<pid_t> seen;
  for (const auto& s : p.Samples) {
    int64_t tid = 0;
    for (const auto& l : s.Labels) {
      if (l.Key == "tid") tid = l.Num;
    }
    seen.insert(static_cast<pid_t>(tid));
    EXPECT_EQ(testing::PProfile::LabelOf(s, "role"), "");
    const auto stack = p.Stack(s);
    ASSERT_FALSE(stack.empty());
    // The thread that blocks every signal gives only the placeholder frame.
    if (tid == mute.Tid()) {
      EXPECT_EQ(stack, std::vector<std::string>{"[stack unavailable]"});
    } else if (tid == a.Tid()) {
      bool parkedFrame = false;
      for (const std::string& f : stack)
        parkedFrame |= f.find("threadsTestPark") != std::string::npos;
      EXPECT_TRUE(parkedFrame);
    } else if (tid == ::gettid()) {
      // The collecting thread takes its own stack directly.
      bool self = false;
      for (const std::string& f : stack) self |= f.find("WriteThreadProfile") != std::string::npos;
      EXPECT_TRUE(self);
    }
  }
  // The tids seen must be exactly the tasks listed before the profile was taken: none missing and
  // none extra.
  EXPECT_EQ(seen, before);
}

}  // namespace
}  // namespace kyrix::prof
