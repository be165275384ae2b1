/*
 * Tests the latency histogram. An empty histogram reports zero everywhere, small values are
 * counted exactly, and larger ones keep percentiles within 1/64 relative error. Merging must equal
 * recording everything into one histogram, and values up to UINT64_MAX must not overflow.
 */
#include "load/histogram.h"

#include <gtest/gtest.h>

#include <random>

namespace kyrix::load {
namespace {

TEST(Histogram, EmptyReportsZero) {
  Histogram h;
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_EQ(h.Percentile(0.5), 0u);
  EXPECT_EQ(h.Min(), 0u);
  EXPECT_EQ(h.Max(), 0u);
  EXPECT_EQ(h.Mean(), 0.0);
}

TEST(Histogram, SmallValuesAreExact) {
  Histogram h;
  for (uint64_t v = 1; v <= 100; ++v) h.Record(v);
  // With values 1 to 100, q is taken as a rank over the count: 0.5 gives the 50th value, 50, and
  // 0.99 gives the 99th.
  EXPECT_EQ(h.Percentile(0.5), 50u);
  EXPECT_EQ(h.Percentile(0.99), 99u);
  EXPECT_EQ(h.Percentile(1.0), 100u);
  EXPECT_EQ(h.Percentile(0.0), 1u);  // the smallest value still counts
  EXPECT_EQ(h.Min(), 1u);
  EXPECT_DOUBLE_EQ(h.Mean(), 50.5);
}

// Percentiles of uniformly spread latencies from 1 us to 100 ms stay within the promised
// relative error at every scale, and never leave [min, max].
TEST(Histogram, PercentilesWithinRelativeError) {
  Histogram h;
  const uint64_t n = 100000;
  // The values run from 1000 to 100,000,000, which is 1 us to 100 ms in nanoseconds.
  for (uint64_t i = 1; i <= n; ++i) h.Record(i * 1000);
  struct Case {
    double q;
    uint64_t exact;
  };
  for (const Case& c : {Case{0.5, 50000000}, Case{0.9, 90000000}, Case{0.99, 99000000},
                        Case{0.999, 99900000}, Case{0.00001, 1000}}) {
    const double got = static_cast<double>(h.Percentile(c.q));
    // The tolerance is 1/64 of the exact value, for example 781,250 around a p50 of 50,000,000.
    EXPECT_NEAR(got, static_cast<double>(c.exact), c.exact / 64.0) << "q=" << c.q;
  }
  EXPECT_EQ(h.Percentile(1.0), h.Max());
  EXPECT_EQ(h.Max(), n * 1000);
}

// One outlier among many fast answers shows at p99.9 only when it is more than 0.1 %.
TEST(Histogram, TailIsNotHiddenByTheBody) {
  Histogram h;
  for (int i = 0; i < 9980; ++i) h.Record(100000);  // 100 us
  // The 9980 fast values fill ranks up to 99.8 %, so p99 stays at 100 us while p99.9, rank 9990,
  // lands among the slow ones.
  for (int i = 0; i < 20; ++i) h.Record(50000000);  // 50 ms: 0.2 %
  EXPECT_NEAR(static_cast<double>(h.Percentile(0.99)), 100000, 100000 / 64.0);
  EXPECT_NEAR(static_cast<double>(h.Percentile(0.999)), 50000000, 50000000 / 64.0);
}

TEST(Histogram, MergeEqualsRecordingEverythingInOne) {
  // A fixed seed keeps the data the same on every run.
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> latency(12, 1.5);
  Histogram a, b, all;
  for (int i = 0; i < 20000; ++i) {
    const auto v = static_cast<uint64_t>(latency(rng));
    (i % 3 ? a : b).Record(v);
    all.Record(v);
  }
  a.Merge(b);
  EXPECT_EQ(a.Count(), all.Count());
  EXPECT_EQ(a.Min(), all.Min());
  EXPECT_EQ(a.Max(), all.Max());
  EXPECT_DOUBLE_EQ(a.Mean(), all.Mean());
  // Equality is exact, so merging loses nothing compared with recording everything into one
  // histogram.
  for (double q : {0.5, 0.9, 0.99, 0.999}) EXPECT_EQ(a.Percentile(q), all.Percentile(q));
}

TEST(Histogram, HugeValuesDoNotOverflow) {
  Histogram h;
  h.Record(UINT64_MAX);
  h.Record(uint64_t{1} << 40);
  EXPECT_EQ(h.Max(), UINT64_MAX);
  EXPECT_EQ(h.Percentile(1.0), UINT64_MAX);
  // Of the two values, p50 is the lower one, 2^40, and it must come back within 1/64.
  EXPECT_NEAR(static_cast<double>(h.Percentile(0.5)), static_cast<double>(uint64_t{1} << 40),
              static_cast<double>(uint64_t{1} << 40) / 64.0);
}

}  // namespace
}  // namespace kyrix::load
