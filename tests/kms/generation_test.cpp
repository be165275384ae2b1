#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "kms/state.h"

namespace kyrix::kms {
namespace {

// Caches of database state rely on these three properties of State::Generation.
TEST(StateGeneration, MovesWithEveryExclusiveUnlockOnly) {
  State a;
  const uint64_t g0 = a.Generation();
  { std::shared_lock r(a); }
  EXPECT_EQ(a.Generation(), g0) << "readers change nothing";
  { std::unique_lock w(a); }
  const uint64_t g1 = a.Generation();
  EXPECT_NE(g1, g0);
  ASSERT_TRUE(a.TryLock());
  a.Unlock();
  EXPECT_NE(a.Generation(), g1);
}

// A hold marked KeepGeneration (heartbeats) keeps the value, for that hold only.
TEST(StateGeneration, KeptOnlyByTheMarkedHold) {
  State a;
  const uint64_t g0 = a.Generation();
  {
    std::unique_lock w(a);
    a.KeepGeneration();
  }
  EXPECT_EQ(a.Generation(), g0);
  { std::unique_lock w(a); }
  EXPECT_NE(a.Generation(), g0) << "the mark must not outlive its hold";
}

TEST(StateGeneration, NeverSharedBetweenStates) {
  State a, b;
  EXPECT_NE(a.Generation(), b.Generation());
  { std::unique_lock w(a); }
  EXPECT_NE(a.Generation(), b.Generation());
}

}  // namespace
}  // namespace kyrix::kms
