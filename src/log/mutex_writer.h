// MutexWriter (internal): serializes whole-record writes to one io::Writer, so that records
// never interleave. With `async`, a write that finds another write in progress drops its bytes
// and reports success instead of waiting: a slow output loses records but never slows down the
// threads that log. Thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "base/io.h"

namespace kyrix::log::detail {

class MutexWriter {
 public:
  MutexWriter(std::shared_ptr<io::Writer> w, bool async) : w_(std::move(w)), async_(async) {}

  Error Write(std::span<const uint8_t> data) {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) {
      if (async_) return {};
      lk.lock();
    }
    return w_->Write(data);
  }

  io::Writer& Underlying() const noexcept { return *w_; }

 private:
  std::shared_ptr<io::Writer> w_;
  const bool async_;
  std::mutex mu_;
};

}  // namespace kyrix::log::detail
