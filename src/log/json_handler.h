// JSONHandler and ProtoHandler: records as LogRecord messages, for log streams.
//
// JSONHandler writes one LogRecord per line in the proto3 JSON mapping (JSON field names, no
// spaces) followed by "\n". ProtoHandler writes each LogRecord in the binary wire format,
// preceded by its length as a 4-byte unsigned big-endian number. Frames are included only for
// records at or above the trace level. Text that is not valid UTF-8 is repaired (U+FFFD), so
// every record decodes. Thread-safe; each record is written with one Write call.
#pragma once

#include <memory>
#include <optional>

#include "base/io.h"
#include "log/handler.h"
#include "log/mutex_writer.h"

namespace kyrix::log {

class JSONHandler final : public Handler {
 public:
  JSONHandler(std::shared_ptr<io::Writer> w, HandlerOptions opts);
  bool Enabled(log::Level level) const override;
  Error Handle(const Record& r) override;

 private:
  detail::MutexWriter w_;
  HandlerOptions opts_;
};

class ProtoHandler final : public Handler {
 public:
  ProtoHandler(std::shared_ptr<io::Writer> w, HandlerOptions opts);
  bool Enabled(log::Level level) const override;
  Error Handle(const Record& r) override;

 private:
  detail::MutexWriter w_;
  HandlerOptions opts_;
};

// Defaults as for NewTermHandler: INFO, no dropping, frames from ERROR on.
std::shared_ptr<JSONHandler> NewJSONHandler(std::shared_ptr<io::Writer> w,
                                            std::optional<HandlerOptions> opts = std::nullopt);
std::shared_ptr<ProtoHandler> NewProtoHandler(std::shared_ptr<io::Writer> w,
                                              std::optional<HandlerOptions> opts = std::nullopt);

}  // namespace kyrix::log
