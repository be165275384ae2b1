// Test writers for the log handlers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "base/io.h"

namespace kyrix::log::testing {

// Collects everything written; thread-safe.
class MemoryWriter : public io::Writer {
 public:
  // Appends under the lock and counts the write even when an error is set, then returns that
  // error.
  Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lk(mu_);
    data_.append(reinterpret_cast<const char*>(data.data()), data.size());
    ++writes_;
    return fail_;
  }
  // Returns a copy, so the caller reads without holding the lock.
  std::string Data() const {
    std::lock_guard lk(mu_);
    return data_;
  }
  int Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }
  void FailWith(Error e) {
    std::lock_guard lk(mu_);
    fail_ = std::move(e);
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::string data_;
  int writes_ = 0;
  Error fail_;
};

}  // namespace kyrix::log::testing
