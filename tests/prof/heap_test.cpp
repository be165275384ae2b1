#include "prof/heap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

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

testing::PProfile heapProfile() {
  stringWriter out;
  EXPECT_OK(WriteHeapProfile(out));
  std::string why;
  auto p = testing::ParsePProf(out.data, &why);
  EXPECT_TRUE(p) << why;
  return p ? *p : testing::PProfile{};
}

using blocks = std::vector<std::unique_ptr<char[]>>;

// Allocates n blocks of size bytes each; named so the profile can be searched for it. The
// caller reserves room in out, so the blocks are all these functions allocate.
[[gnu::noinline]] void heapTestAllocate(blocks& out, size_t n, size_t size) {
  for (size_t i = 0; i < n; ++i) out.emplace_back(new char[size]);
}

// Differs from heapTestAllocate, so the compiler cannot fold the two into one function.
[[gnu::noinline]] void heapTestOtherAllocate(blocks& out, size_t n, size_t size) {
  for (size_t i = 0; i < n; ++i) out.emplace_back(new char[size]())[0] = 1;
}

constexpr size_t kBlock = 4096;
constexpr size_t kBlocks = 16384;  // 64 MiB in all: about 128 samples at one per 512 KiB

TEST(HeapProfile, SamplesAllocationsAndTracksReleases) {
  if (!HeapProfileSupported()) GTEST_SKIP() << "operator new is the sanitizer's";
  StartHeapProfile();
  ASSERT_TRUE(HeapProfileRunning());
  blocks kept, released;
  kept.reserve(kBlocks);
  released.reserve(kBlocks);
  heapTestAllocate(kept, kBlocks / 2, kBlock);
  heapTestOtherAllocate(released, kBlocks / 2, kBlock);
  released.clear();

  testing::PProfile p = heapProfile();
  ASSERT_EQ(p.SampleTypes.size(), 4u);
  EXPECT_EQ(p.SampleTypes[0].Type, "alloc_objects");
  EXPECT_EQ(p.SampleTypes[1].Type, "alloc_space");
  EXPECT_EQ(p.SampleTypes[2].Type, "inuse_objects");
  EXPECT_EQ(p.SampleTypes[3].Type, "inuse_space");
  EXPECT_EQ(p.SampleTypes[3].Unit, "bytes");
  EXPECT_EQ(p.PeriodType.Type, "space");
  EXPECT_EQ(p.Period, kHeapSampleRate);

  // 32 MiB from each function: the scaled estimates land well within a factor of two.
  const int64_t half = static_cast<int64_t>(kBlocks / 2 * kBlock);
  const int64_t keptAlloc = p.TotalWith(1, "heapTestAllocate");
  const int64_t keptInuse = p.TotalWith(3, "heapTestAllocate");
  const int64_t freedAlloc = p.TotalWith(1, "heapTestOtherAllocate");
  const int64_t freedInuse = p.TotalWith(3, "heapTestOtherAllocate");
  EXPECT_GT(keptAlloc, half / 2);
  EXPECT_LT(keptAlloc, half * 2);
  EXPECT_EQ(keptInuse, keptAlloc);
  EXPECT_GT(freedAlloc, half / 2);
  EXPECT_LT(freedAlloc, half * 2);
  EXPECT_EQ(freedInuse, 0);
  for (const auto& s : p.Samples) {
    const auto stack = p.Stack(s);
    ASSERT_FALSE(stack.empty());
    // The stack starts at the allocating code, not inside the allocator.
    EXPECT_EQ(stack.front().find("operator new"), std::string::npos) << stack.front();
  }

  kept.clear();
  p = heapProfile();
  EXPECT_EQ(p.TotalWith(3, "heapTestAllocate"), 0);
  EXPECT_EQ(p.TotalWith(1, "heapTestAllocate"), keptAlloc);

  // After the run nothing more is sampled, and the data stay until the next run clears them.
  StopHeapProfile();
  EXPECT_FALSE(HeapProfileRunning());
  heapTestOtherAllocate(kept, kBlocks / 2, kBlock);
  p = heapProfile();
  EXPECT_EQ(p.TotalWith(1, "heapTestOtherAllocate"), freedAlloc);
  kept.clear();
  StartHeapProfile();
  p = heapProfile();
  EXPECT_EQ(p.TotalWith(1, "heapTest"), 0);
  StopHeapProfile();
}

// Many threads allocate and release at once, so live entries keep moving in the table of
// sampled addresses; once everything is released, nothing may be left in use.
TEST(HeapProfile, ConcurrentReleasesLeaveNothingInUse) {
  if (!HeapProfileSupported()) GTEST_SKIP() << "operator new is the sanitizer's";
  StartHeapProfile();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      blocks b;
      b.reserve(1024);
      for (int round = 0; round < 20; ++round) {
        heapTestAllocate(b, 512 + static_cast<size_t>(t) * 64, 1024 + static_cast<size_t>(round));
        // Release in an order unlike the allocation order.
        for (size_t i = round % 2; i < b.size(); i += 2) b[i].reset();
        b.clear();
      }
    });
  }
  for (auto& t : threads) t.join();
  testing::PProfile p = heapProfile();
  StopHeapProfile();
  EXPECT_GT(p.TotalWith(0, "heapTestAllocate"), 0);
  EXPECT_EQ(p.TotalWith(2, "heapTestAllocate"), 0);
  EXPECT_EQ(p.TotalWith(3, "heapTestAllocate"), 0);
}

}  // namespace
}  // namespace kyrix::prof
