/*
 * Tests that Mutex and SharedMutex report contended waits to an installed contention sink, that
 * Mutex::Acquire gives a lock a std::condition_variable can wait on, and that runtime threads are
 * listed only while their scope lives. contend forces a real wait by reading the waiting thread's
 * state from /proc instead of relying on timing alone. countingSink adds to globals, which the
 * fixture zeroes before each test; the fixture also removes the sink after each test.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime_threads.h"

namespace kyrix {
namespace {

using namespace std::chrono_literals;

std::atomic<int> gReports{0};
std::atomic<int64_t> gWaited{0};

void countingSink(int64_t waited) {
  ++gReports;
  gWaited += waited;
}

// Reads the one-letter thread state from /proc/self/task/<tid>/stat. The command name in
// parentheses may hold spaces or ')', so the state is taken two characters after the last ')'. It
// returns '?' when the file is unreadable or too short.
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Takes `lock` on this thread while another thread holds `hold` of the same mutex until this
// thread sleeps waiting for it, then 20 ms longer.
template <class Hold, class Lock>
void contend(Hold hold, Lock lock) {
  std::atomic<bool> held{false}, locking{false};
  // /proc is keyed by kernel thread id, hence gettid rather than a std::thread id.
  const pid_t self = ::gettid();
  std::thread holder([&] {
    auto release = hold();
    held = true;
    while (!locking || threadState(self) != 'S') std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    release();
  });
  while (!held) std::this_thread::yield();
  // This is set only after held, so a sleep seen from here on belongs to the lock call and not to
  // the yield loop.
  locking = true;
  lock();
  holder.join();
}

class MutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gReports = 0;
    gWaited = 0;
  }
  // Clearing the sink keeps later tests from reporting into the counters.
  void TearDown() override { SetContentionSink(nullptr); }
};

TEST_F(MutexTest, ReportsOnlyContendedWaitsWhileASinkIsInstalled) {
  Mutex mu;
  SharedMutex smu;
  // Without a sink nothing is reported, contended or not.
  contend(
      [&] {
        mu.lock();
        return [&] { mu.unlock(); };
      },
      [&] {
        mu.lock();
        mu.unlock();
      });
  EXPECT_EQ(gReports, 0);

  SetContentionSink(countingSink);
  mu.lock();
  mu.unlock();
  smu.lock_shared();
  smu.lock_shared();  // readers do not wait for each other
  smu.unlock_shared();
  smu.unlock_shared();
  // Uncontended exclusive and shared locking produce no report.
  EXPECT_EQ(gReports, 0);

  struct testCase {
    const char* name;
    // hold takes the lock and returns the function that releases it.
    std::function<std::function<void()>()> hold;
    std::function<void()> lock;
  } cases[] = {
      {"exclusive after exclusive",
       [&] {
         mu.lock();
         return std::function<void()>([&] { mu.unlock(); });
       },
       [&] {
         mu.lock();
         mu.unlock();
       }},
      {"Acquire after exclusive",
       [&] {
         mu.lock();
         return std::function<void()>([&] { mu.unlock(); });
       },
       [&] { auto lk = mu.Acquire(); }},
      {"writer after reader",
       [&] {
         smu.lock_shared();
         return std::function<void()>([&] { smu.unlock_shared(); });
       },
       [&] {
         smu.lock();
         smu.unlock();
       }},
      {"reader after writer",
       [&] {
         smu.lock();
         return std::function<void()>([&] { smu.unlock(); });
       },
       [&] {
         smu.lock_shared();
         smu.unlock_shared();
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    gReports = 0;
    gWaited = 0;
    contend(tc.hold, tc.lock);
    EXPECT_EQ(gReports, 1);
    // There is one report per contended acquisition, and the 20'000'000 floor is the holder's 20
    // ms extra sleep expressed in nanoseconds.
    EXPECT_GE(gWaited, 20'000'000);
  }
}

TEST_F(MutexTest, AcquireWorksWithConditionVariables) {
  Mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    auto lk = mu.Acquire();
    ready = true;
    cv.notify_all();
  });
  {
    auto lk = mu.Acquire();
    // std::condition_variable accepts only std::unique_lock<std::mutex>, so this compiles only
    // because Acquire returns one.
    cv.wait(lk, [&] { return ready; });
    EXPECT_TRUE(lk.owns_lock());
  }
  t.join();
  // try_lock succeeds only if both Acquire locks were released when their scopes ended.
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(RuntimeThreads, RegisteredForTheirLifetime) {
  auto has = [](pid_t tid, const char* role) {
    for (const auto& t : RuntimeThreads()) {
      if (t.Tid == tid && std::string(t.Role) == role) return true;
    }
    return false;
  };
  std::atomic<pid_t> tid{0};
  std::atomic<bool> checked{false};
  std::thread t([&] {
    // The scope keeps this thread registered as "worker" until the lambda returns.
    RuntimeThreadScope scope("worker");
    tid = ::gettid();
    while (!checked) std::this_thread::sleep_for(1ms);
  });
  while (tid == 0) std::this_thread::yield();
  EXPECT_TRUE(has(tid, "worker"));
  EXPECT_FALSE(has(::gettid(), "worker"));
  checked = true;
  t.join();
  // After join the scope has been destroyed, so the entry is gone.
  EXPECT_FALSE(has(tid, "worker"));
}

}  // namespace
}  // namespace kyrix
