/*
 * Encodes each record into a fresh local buffer and passes it to a MutexWriter in one Write, so
 * records never interleave. The two handlers differ only in framing: a trailing newline for JSON,
 * a 4-byte length prefix for the binary form. Both levels are read from the options on every call,
 * so a LevelVar change applies to the next record.
 */
#include "log/json_handler.h"

#include "log/format.h"

namespace kyrix::log {

namespace {

// Absent options fall back to INFO for output and ERROR for frames.
log::Level levelOf(const HandlerOptions& o) { return o.Level ? o.Level->Get() : log::Level::Info; }
log::Level traceOf(const HandlerOptions& o) {
  return o.TraceLevel ? o.TraceLevel->Get() : log::Level::Error;
}
std::span<const uint8_t> bytes(const detail::Buffer& b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

}  // namespace

JSONHandler::JSONHandler(std::shared_ptr<io::Writer> w, HandlerOptions opts)
    : w_(std::move(w), opts.WriteAsync), opts_(std::move(opts)) {}

bool JSONHandler::Enabled(log::Level level) const { return level >= levelOf(opts_); }

Error JSONHandler::Handle(const Record& r) {
  detail::Buffer b;
  detail::AppendJSONRecord(b, r, r.Level >= traceOf(opts_));
  b.push_back('\n');
  return w_.Write(bytes(b));
}

ProtoHandler::ProtoHandler(std::shared_ptr<io::Writer> w, HandlerOptions opts)
    : w_(std::move(w), opts.WriteAsync), opts_(std::move(opts)) {}

bool ProtoHandler::Enabled(log::Level level) const { return level >= levelOf(opts_); }

Error ProtoHandler::Handle(const Record& r) {
  detail::Buffer b;
  // Reserves the prefix first, so the record is encoded once and never moved.
  b.resize(4);  // the length, filled in below
  detail::AppendBinaryRecord(b, r, r.Level >= traceOf(opts_));
  size_t n = b.size() - 4;
  // Checked before the prefix is written, because a larger size cannot be stored in four bytes.
  if (n > UINT32_MAX) return Errorf("log: record of {} bytes is too large", n);
  // Most significant byte first: n = 300 gives 0x00 0x00 0x01 0x2C.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(n >> (24 - 8 * i));
  return w_.Write(bytes(b));
}

std::shared_ptr<JSONHandler> NewJSONHandler(std::shared_ptr<io::Writer> w,
                                            std::optional<HandlerOptions> opts) {
  // nullopt means all defaults.
  return std::make_shared<JSONHandler>(std::move(w), opts.value_or(HandlerOptions{}));
}

std::shared_ptr<ProtoHandler> NewProtoHandler(std::shared_ptr<io::Writer> w,
                                              std::optional<HandlerOptions> opts) {
  return std::make_shared<ProtoHandler>(std::move(w), opts.value_or(HandlerOptions{}));
}

}  // namespace kyrix::log
