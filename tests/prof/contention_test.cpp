#include "prof/contention.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "support/pprof_reader.h"

namespace kyrix::prof {
namespace {

using namespace std::chrono_literals;

class stringWriter final : public io::Writer {
 public:
  Error Write(std::span<const uint8_t> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
  std::string data;
};

testing::PProfile write(Error (*fn)(io::Writer&)) {
  stringWriter out;
  EXPECT_FALSE(fn(out));
  std::string why;
  auto p = testing::ParsePProf(out.data, &why);
  EXPECT_TRUE(p) << why;
  return p ? *p : testing::PProfile{};
}

// The scheduler state letter of a thread of this process ('R', 'S', ...).
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Makes this thread wait for mu in a named function: another thread takes mu, waits until
// this thread sleeps in lock(), holds on for `hold` more and only then lets go. So the wait
// is real and lasts at least `hold`, however the threads are scheduled.
template <class M>
[[gnu::noinline]] void contentionTestWait(M& mu, std::chrono::milliseconds hold) {
  std::atomic<bool> held{false}, locking{false};
  const pid_t self = ::gettid();
  std::thread holder([&] {
    mu.lock();
    held = true;
    while (!locking || threadState(self) != 'S') std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(hold);
    mu.unlock();
  });
  while (!held) std::this_thread::yield();
  locking = true;
  mu.lock();
  mu.unlock();
  holder.join();
}

TEST(ContentionProfile, OffMeansNoSinkAndNoEvents) {
  SetBlockProfileRate(0);
  SetMutexProfileFraction(0);
  EXPECT_EQ(internal::gContentionSink.load(), nullptr);
  EXPECT_EQ(BlockProfileRate(), 0);
  EXPECT_EQ(MutexProfileFraction(), 0);
  SetMutexProfileFraction(1);
  EXPECT_NE(internal::gContentionSink.load(), nullptr);
  SetMutexProfileFraction(0);
  EXPECT_EQ(internal::gContentionSink.load(), nullptr);
  // Off: a contended lock adds nothing to what earlier runs left.
  const int64_t mutexBefore = write(WriteMutexProfile).Total(0);
  const int64_t blockBefore = write(WriteBlockProfile).Total(0);
  Mutex mu;
  contentionTestWait(mu, 20ms);
  EXPECT_EQ(write(WriteMutexProfile).Total(0), mutexBefore);
  EXPECT_EQ(write(WriteBlockProfile).Total(0), blockBefore);
}

TEST(ContentionProfile, RecordsWaitsOnBothLockKinds) {
  SetBlockProfileRate(1000);  // 1 µs: every wait below is far longer
  SetMutexProfileFraction(1);
  Mutex mu;
  SharedMutex smu;
  contentionTestWait(mu, 50ms);
  contentionTestWait(smu, 50ms);
  SetBlockProfileRate(0);
  SetMutexProfileFraction(0);

  for (auto fn : {WriteBlockProfile, WriteMutexProfile}) {
    testing::PProfile p = write(fn);
    ASSERT_EQ(p.SampleTypes.size(), 2u);
    EXPECT_EQ(p.SampleTypes[0].Type, "contentions");
    EXPECT_EQ(p.SampleTypes[1].Type, "delay");
    EXPECT_EQ(p.SampleTypes[1].Unit, "nanoseconds");
    EXPECT_EQ(p.TotalWith(0, "contentionTestWait"), 2);
    // Each wait lasted at least as long as the lock was held after the waiter slept.
    EXPECT_GE(p.TotalWith(1, "contentionTestWait"), 2 * 50'000'000);
    for (const auto& s : p.Samples) {
      const auto stack = p.Stack(s);
      ASSERT_GE(stack.size(), 2u);
      EXPECT_NE(stack[0].find("lockSlow"), std::string::npos) << stack[0];
    }
  }
  // Turning a profile on again starts it afresh.
  SetMutexProfileFraction(1);
  SetMutexProfileFraction(0);
  EXPECT_EQ(write(WriteMutexProfile).Samples.size(), 0u);
}

TEST(ContentionProfile, MutexEventsAreWeightedByFraction) {
  SetMutexProfileFraction(1000000);
  Mutex mu;
  // With 1 in a million kept, these few waits are almost surely all dropped; whatever is kept
  // counts a million times.
  for (int i = 0; i < 3; ++i) contentionTestWait(mu, 1ms);
  SetMutexProfileFraction(0);
  testing::PProfile p = write(WriteMutexProfile);
  EXPECT_EQ(p.Total(0) % 1000000, 0);
}

}  // namespace
}  // namespace kyrix::prof
