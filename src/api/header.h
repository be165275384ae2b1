// HTTP header fields: an ordered list of (name, value) lines, names compared without regard to
// case. Clear() keeps the storage of earlier lines so that a header object reused across the
// requests of one connection stops allocating once warmed up. Not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kyrix::api {

bool EqualFold(std::string_view a, std::string_view b) noexcept;

class Header {
 public:
  size_t Size() const noexcept { return n_; }
  std::string_view Name(size_t i) const noexcept { return lines_[i].name; }
  std::string_view Value(size_t i) const noexcept { return lines_[i].value; }

  // The first value of `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const noexcept;
  bool Has(std::string_view name) const noexcept;
  // Every value of `name`, one per header line, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  void Add(std::string_view name, std::string_view value);
  // Replaces all lines of `name` by one line.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() noexcept { n_ = 0; }

 private:
  struct Line {
    std::string name;
    std::string value;
  };
  std::vector<Line> lines_;
  size_t n_ = 0;
};

}  // namespace kyrix::api
