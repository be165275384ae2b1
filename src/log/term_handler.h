// TermHandler: one text line per record, for terminals and plain-text streams.
//
//   2024-10-17 11:32:21 WARN  message req.method=GET req.path=/v1/kms req.ip=10.1.2.3
//
// Time in UTC (19 spaces for the zero time), the 5-character level label, the message, then the
// request attributes that are set. Records at or above the trace level are followed by one line
// per frame: 26 spaces and "file:line:function()". Colours (ANSI) are used only when the
// writer is an FdWriter whose descriptor is a terminal. Thread-safe; each record is written
// with one Write call.
#pragma once

#include <memory>
#include <optional>

#include "base/io.h"
#include "log/handler.h"
#include "log/mutex_writer.h"

namespace kyrix::log {

class TermHandler final : public Handler {
 public:
  TermHandler(std::shared_ptr<io::Writer> w, HandlerOptions opts);

  bool Enabled(log::Level level) const override;
  Error Handle(const Record& r) override;
  bool Colored() const noexcept { return color_; }

 private:
  detail::MutexWriter w_;
  HandlerOptions opts_;
  bool color_;
};

// A terminal handler; without options: INFO, no dropping, frames from ERROR on. When `w` is an
// FdWriter its descriptor is switched to blocking mode.
std::shared_ptr<TermHandler> NewTermHandler(std::shared_ptr<io::Writer> w,
                                            std::optional<HandlerOptions> opts = std::nullopt);

}  // namespace kyrix::log
