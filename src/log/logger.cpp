#include "log/logger.h"

#include <iterator>
#include <optional>

#include "log/caller.h"

namespace kyrix::log {

namespace {

// Records are built in a per-thread scratch record so that logging allocates nothing once the
// buffers are warm. A handler that logs while a record is being handled gets a fresh record.
struct Scratch {
  Record record;
  ~Scratch();
};
thread_local bool scratchBusy = false;  // also set for good once the scratch record is gone
thread_local Scratch scratch;
Scratch::~Scratch() { scratchBusy = true; }

constexpr size_t kKeepCapacity = 64 * 1024;  // larger buffers are released after use

void reset(Record& r) {
  r.Message.clear();
  r.Method.clear();
  r.Path.clear();
  r.IP.clear();
  r.Identity = {};
  r.FrameCount = 0;
}

void shrink(std::string& s) {
  if (s.capacity() > kKeepCapacity) std::string().swap(s);
}

}  // namespace

Logger Logger::make(std::shared_ptr<log::Handler> handler) {
  auto multi = std::dynamic_pointer_cast<MultiHandler>(handler);
  if (!multi) multi = std::make_shared<MultiHandler>(std::move(handler));
  Logger l(std::move(multi));
  l.captureCaller_ = true;
  return l;
}

void Logger::formatInto(Record& r, fmt::string_view format, fmt::format_args args) {
  try {
    fmt::vformat_to(std::back_inserter(r.Message), format, args);
  } catch (const fmt::format_error& e) {
    // Only run-time format strings get here; keep the text rather than lose the record.
    r.Message.assign(format.data(), format.size());
    r.Message.append(" (bad log format: ").append(e.what()).append(")");
  }
}

void Logger::write(log::Level level, const std::source_location& loc,
                   FunctionRef<void(Record&)> fill) {
  auto ret = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  std::optional<Record> own;
  const bool reuse = !scratchBusy;
  Record& r = reuse ? scratch.record : own.emplace();
  struct Release {
    bool active;
    ~Release() {
      if (!active) return;
      shrink(scratch.record.Message);
      shrink(scratch.record.Path);
      scratchBusy = false;
    }
  } release{reuse};
  if (reuse) {
    scratchBusy = true;
    reset(r);
  }

  r.Level = level;
  r.Time = std::chrono::system_clock::now();
  fill(r);
  if (captureCaller_) detail::CaptureCaller(r, loc, ret, level >= log::Level::Error);
  (void)multi_->Handle(r);
}

}  // namespace kyrix::log
