/*
 * Turns each line written by a byte-stream library into one record for the handler, and does
 * nothing when the handler is disabled at the writer's level.
 */
#include "log/handler_writer.h"

#include <chrono>

#include "log/caller.h"

namespace kyrix::log {

Error HandlerWriter::Write(std::span<const uint8_t> line) {
  // Read before any other call, so this is the address Write returns to in its caller; CaptureAt
  // records it as the record's first frame.
  auto ret = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  if (!h_->Enabled(level_)) return {};
  std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  if (text.ends_with('\n')) text.remove_suffix(1);
  Record r;
  r.Level = level_;
  r.Time = std::chrono::system_clock::now();
  r.Message.assign(text);
  detail::CaptureAt(r, ret, level_ >= log::Level::Error);
  Error err = h_->Handle(r);
  asm volatile("");  // keeps this frame on the stack during the capture above
  return err;
}

}  // namespace kyrix::log
