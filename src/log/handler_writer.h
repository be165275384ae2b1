// HandlerWriter: an io::Writer that turns each written line into a record, for libraries that
// report through a byte stream (the HTTP stack's error output).
//
// Each Write is one line at the fixed level (INFO unless given): when the handler is not
// enabled at that level nothing happens; otherwise a record with the current time, the line
// without one trailing newline and the caller of Write as its first frame goes to the handler,
// and the handler's error is returned. Thread-safe as far as the handler is.
#pragma once

#include <memory>

#include "base/io.h"
#include "log/handler.h"

namespace kyrix::log {

class HandlerWriter final : public io::Writer {
 public:
  explicit HandlerWriter(std::shared_ptr<Handler> h, log::Level level = log::Level::Info)
      : h_(std::move(h)), level_(level) {}

  // Identifies its caller by its own return address: never inlined.
  [[gnu::noinline]] Error Write(std::span<const uint8_t> line) override;

 private:
  std::shared_ptr<Handler> h_;
  log::Level level_;
};

}  // namespace kyrix::log
