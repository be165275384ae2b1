/*
 * Keeps header lines in the slots [0, n_) of lines_, and every lookup is a linear scan that
 * compares names by EqualFold. Slots from n_ onward hold lines left behind by Clear, Set or Del,
 * and Add refills them in place, so their strings' storage is reused.
 */
#include "api/header.h"

#include <utility>

namespace kyrix::api {

// Folds only ASCII A-Z; every other byte, non-ASCII letters included, must match exactly.
bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Header::Get(std::string_view name) const noexcept {
  for (size_t i = 0; i < n_; ++i) {
    if (EqualFold(lines_[i].name, name)) return lines_[i].value;
  }
  return {};
}

bool Header::Has(std::string_view name) const noexcept {
  for (size_t i = 0; i < n_; ++i) {
    if (EqualFold(lines_[i].name, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < n_; ++i) {
    if (EqualFold(lines_[i].name, name)) out.emplace_back(lines_[i].value);
  }
  return out;
}

void Header::Add(std::string_view name, std::string_view value) {
  // The vector grows only when no left-behind slot remains, and assign reuses the old strings'
  // capacity.
  if (n_ == lines_.size()) lines_.emplace_back();
  lines_[n_].name.assign(name);
  lines_[n_].value.assign(value);
  ++n_;
}

void Header::Set(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < n_; ++i) {
    if (EqualFold(lines_[i].name, name)) {
      lines_[i].value.assign(value);
      // Drop later lines of the same name, keeping the first line's position.
      size_t out = i + 1;
      // Example: lines [Accept, Host, accept, Date] with Set("ACCEPT", v) become [Accept=v, Host,
      // Date] with n_ 3; the dropped line is swapped into slot 3 for reuse.
      for (size_t j = i + 1; j < n_; ++j) {
        if (!EqualFold(lines_[j].name, name)) {
          if (out != j) std::swap(lines_[out], lines_[j]);
          ++out;
        }
      }
      n_ = out;
      return;
    }
  }
  Add(name, value);
}

void Header::Del(std::string_view name) {
  size_t out = 0;
  for (size_t j = 0; j < n_; ++j) {
    if (!EqualFold(lines_[j].name, name)) {
      if (out != j) std::swap(lines_[out], lines_[j]);
      ++out;
    }
  }
  n_ = out;
}

}  // namespace kyrix::api
