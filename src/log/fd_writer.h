// FdWriter: an io::Writer over an operating-system file descriptor that it does not own (for
// example standard error). Each Write writes all bytes, retrying after interruptions and
// partial writes. Safe for concurrent use as far as the descriptor is; callers that need whole
// records not to interleave serialize their writes (the output handlers do).
#pragma once

#include "base/io.h"

namespace kyrix::log {

class FdWriter final : public io::Writer {
 public:
  explicit FdWriter(int fd) noexcept : fd_(fd) {}
  Error Write(std::span<const uint8_t> data) override;
  int Fd() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace kyrix::log
