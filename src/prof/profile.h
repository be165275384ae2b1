// ProfileBuilder: profiles in the pprof protobuf format (the public perftools.profiles.Profile
// schema), gzip-compressed as that format prescribes, readable by standard pprof tooling.
//
// A profile is a list of samples, each a stack (code addresses, innermost first, as captured by
// prof/stack.h) with one value per sample type and optional labels. Write symbolizes every
// address with a Symbolizer of this process (function names demangled, one Mapping per
// executable file mapping from /proc/self/maps), deduplicates locations and functions, and
// writes the encoded profile through gzip.
//
// Not thread-safe; one builder per profile.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace kyrix::prof {

class Symbolizer;

struct ValueType {
  std::string Type;  // for example "cpu"
  std::string Unit;  // for example "nanoseconds"
};

// A sample label: a text value (Str) or a number (Num, with an optional unit).
struct Label {
  std::string Key;
  std::string Str;
  int64_t Num = 0;
  std::string NumUnit;
  bool IsNum = false;

  static Label Text(std::string key, std::string value) {
    return Label{std::move(key), std::move(value), 0, "", false};
  }
  static Label Number(std::string key, int64_t value, std::string unit = "") {
    return Label{std::move(key), "", value, std::move(unit), true};
  }
};

class ProfileBuilder {
 public:
  // sampleTypes: the meaning of each sample value, in order.
  ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType, int64_t period);

  // When the profile was taken and over how long (the whole run for CPU profiles).
  void SetTime(std::chrono::system_clock::time_point start, std::chrono::nanoseconds duration);

  // One sample; values must have one entry per sample type (missing ones count as 0). An empty
  // stack gets the single pseudo-frame `unknownFrame`, so the sample still shows up.
  void AddSample(std::span<const uintptr_t> stack, std::span<const int64_t> values,
                 std::vector<Label> labels = {}, std::string_view unknownFrame = "[unknown]");

  size_t Samples() const { return samples_.size(); }

  // Encodes the profile, symbolized with sym, and writes it gzip-compressed to w.
  Error Write(io::Writer& w, const Symbolizer& sym) const;
  // The same with a Symbolizer of the current process.
  Error Write(io::Writer& w) const;

 private:
  struct sample {
    std::vector<uintptr_t> stack;
    std::vector<int64_t> values;
    std::vector<Label> labels;
    std::string pseudo;  // set when stack is empty
  };

  std::vector<ValueType> sampleTypes_;
  ValueType periodType_;
  int64_t period_;
  int64_t timeNanos_ = 0;
  int64_t durationNanos_ = 0;
  std::vector<sample> samples_;
};

// Compresses data as one gzip stream at `level` (zlib's levels; -1 for its default) into w.
Error WriteGzip(io::Writer& w, std::span<const uint8_t> data, int level = -1);

}  // namespace kyrix::prof
