/*
 * Tests the CPU profiler end to end. A profile is started into an in-memory writer, two threads
 * burn process CPU time in a named function, and the parsed pprof output is checked for its
 * schema, its 10 ms period and for most samples falling in that function. A second test checks
 * that only one profile runs at a time, that a rejected start writes nothing, and that a second
 * stop does no harm before a new profile starts.
 */
#include "prof/cpu.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/pprof_reader.h"
#include "support/status.h"

namespace kyrix::prof {
namespace {

// Collects everything the profiler writes so it can be parsed after StopCPUProfile; Write never
// fails.
class stringWriter final : public io::Writer {
 public:
  Error Write(std::span<const uint8_t> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
  std::string data;
};

// CPU time of the whole process, summed over all its threads, so two burning threads reach a
// deadline about twice as fast as one.
double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Each burn loop adds its result here so the compiler cannot drop the loop as having no visible
// effect.
std::atomic<uint64_t> gSink{0};

// Burns CPU until the process as a whole has used `seconds` more CPU time.
[[gnu::noinline]] void cpuProfileTestBurn(double until) {
  uint64_t x = 1;
  while (processCPUSeconds() < until) {
    for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  }
  gSink += x;
}

TEST(CPUProfile, SamplesBusyThreadsByFunction) {
  stringWriter out;
  ASSERT_OK(StartCPUProfile(out));
  EXPECT_TRUE(CPUProfileRunning());
  // until is an absolute process CPU time, so both threads stop once together they have used 0.6 s
  // more, about 0.3 s each.
  const double until = processCPUSeconds() + 0.6;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([until] { cpuProfileTestBurn(until); });
  for (auto& t : threads) t.join();
  ASSERT_OK(StopCPUProfile());
  EXPECT_FALSE(CPUProfileRunning());

  std::string why;
  auto p = testing::ParsePProf(out.data, &why);
  ASSERT_TRUE(p) << why;
  ASSERT_EQ(p->SampleTypes.size(), 2u);
  EXPECT_EQ(p->SampleTypes[0].Type, "samples");
  EXPECT_EQ(p->SampleTypes[1].Type, "cpu");
  EXPECT_EQ(p->SampleTypes[1].Unit, "nanoseconds");
  EXPECT_EQ(p->PeriodType.Type, "cpu");
  EXPECT_EQ(p->Period, 10000000);
  EXPECT_GT(p->DurationNanos, 0);
  // 0.6 s of CPU at 100 Hz is about 60 samples; most of them in the burn loop.
  const int64_t total = p->Total(0);
  const int64_t burn = p->TotalWith(0, "cpuProfileTestBurn");
  EXPECT_GE(total, 20);
  EXPECT_GE(burn, total / 2) << "samples in the burn loop: " << burn << " of " << total;
  // Each sample's cpu value is one period, so the nanosecond total is the count times 10,000,000;
  // for example, 60 samples give 600,000,000.
  EXPECT_EQ(p->Total(1), p->Total(0) * p->Period);
}

TEST(CPUProfile, OneAtATime) {
  stringWriter a, b;
  ASSERT_OK(StartCPUProfile(a));
  Error second = StartCPUProfile(b);
  EXPECT_EQ(second.Message(), "cpu profiling already in use");
  ASSERT_OK(StopCPUProfile());
  // The rejected start must not have written anything into b.
  EXPECT_TRUE(b.data.empty());
  EXPECT_TRUE(testing::ParsePProf(a.data));
  // Stopping again does nothing; a new profile may start.
  EXPECT_OK(StopCPUProfile());
  ASSERT_OK(StartCPUProfile(b));
  ASSERT_OK(StopCPUProfile());
  EXPECT_TRUE(testing::ParsePProf(b.data));
}

}  // namespace
}  // namespace kyrix::prof
