/*
 * Keeps a log-linear latency histogram. Values below kLinear each get an exact bucket; larger
 * values are bucketed by their top kSubBits+1 bits, giving 2^kSubBits buckets per power of two,
 * each 2^shift wide. Percentile walks the buckets and returns a midpoint, so its error stays
 * within half a bucket.
 */
#include "load/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kyrix::load {

int Histogram::bucketOf(uint64_t v) {
  if (v < static_cast<uint64_t>(kLinear)) return static_cast<int>(v);
  // shift drops every bit below the top kSubBits+1; sub is those top bits minus the leading one.
  const int shift = std::bit_width(v) - (kSubBits + 1);
  const int sub = static_cast<int>(v >> shift) - (1 << kSubBits);
  // The first power-of-two range has shift 1, hence shift - 1.
  return kLinear + (shift - 1) * (1 << kSubBits) + sub;
}

// This is the inverse of bucketOf: it rebuilds the leading one and the sub bits, then shifts them
// back.
uint64_t Histogram::bucketLow(int i) {
  if (i < kLinear) return static_cast<uint64_t>(i);
  const int j = i - kLinear;
  const int shift = j / (1 << kSubBits) + 1;
  const uint64_t sub = static_cast<uint64_t>(j % (1 << kSubBits) + (1 << kSubBits));
  return sub << shift;
}

uint64_t Histogram::bucketWidth(int i) {
  if (i < kLinear) return 1;
  return uint64_t{1} << ((i - kLinear) / (1 << kSubBits) + 1);
}

void Histogram::Record(uint64_t value) {
  ++counts_[static_cast<size_t>(bucketOf(value))];
  ++count_;
  sum_ += value;
  min_ = std::min(min_, value);
  max_ = std::max(max_, value);
}

void Histogram::Merge(const Histogram& o) {
  for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
  count_ += o.count_;
  sum_ += o.sum_;
  min_ = std::min(min_, o.min_);
  max_ = std::max(max_, o.max_);
}

uint64_t Histogram::Percentile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // The rank of the value asked for, 1-based: at least one value is always covered.
  const uint64_t rank =
      std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_))));
  // The extremes are known exactly.
  if (rank == 1) return Min();
  // The rank is count_ or more only for q near 1, and the exact max answers that.
  if (rank >= count_) return max_;
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += counts_[static_cast<size_t>(i)];
    if (seen >= rank) {
      // The bucket midpoint is clamped so it never falls outside the values seen.
      const uint64_t mid = bucketLow(i) + bucketWidth(i) / 2;
      return std::clamp(mid, Min(), max_);
    }
  }
  return max_;
}

}  // namespace kyrix::load
