// A latency histogram with bounded relative error, for the load generator.
//
// Values (nanoseconds) are counted in log-linear buckets: exact below 128, above that 64
// buckets per power of two, so any reported percentile is within 1/64 (1.6 %) of a recorded
// value. Recording is a few instructions and never allocates, which keeps the measuring out of
// the measured path.
//
// Thread safety: none; each worker owns one Histogram and the results are merged afterwards.
#pragma once

#include <array>
#include <cstdint>

namespace kyrix::load {

class Histogram {
 public:
  void Record(uint64_t value);
  // Adds every count of o to this histogram.
  void Merge(const Histogram& o);

  uint64_t Count() const { return count_; }
  uint64_t Min() const { return count_ ? min_ : 0; }
  uint64_t Max() const { return max_; }
  double Mean() const { return count_ ? static_cast<double>(sum_) / count_ : 0; }

  // The smallest recorded bucket value v such that at least q of all values are <= v (q in
  // [0, 1]); reported as the bucket's midpoint, clamped to [Min, Max]. 0 when empty.
  uint64_t Percentile(double q) const;

 private:
  static constexpr int kSubBits = 6;             // 64 buckets per power of two
  static constexpr int kLinear = 2 << kSubBits;  // values below 128 are exact
  static constexpr int kBuckets = kLinear + (64 - kSubBits - 1) * (1 << kSubBits);

  static int bucketOf(uint64_t v);
  // The smallest value and the width of bucket i.
  static uint64_t bucketLow(int i);
  static uint64_t bucketWidth(int i);

  std::array<uint64_t, kBuckets> counts_{};
  uint64_t count_ = 0;
  uint64_t min_ = UINT64_MAX;
  uint64_t max_ = 0;
  unsigned __int128 sum_ = 0;
};

}  // namespace kyrix::load
