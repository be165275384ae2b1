// Handlers: where log records go.
//
// A Handler decides per level whether it wants records (Enabled) and consumes them (Handle).
// Handlers are shared between threads: Enabled and Handle may be called concurrently from any
// number of threads, and Handle must not keep references into the record after it returns.
// Handlers are compared by identity (the object), never by value.
#pragma once

#include <optional>

#include "base/error.h"
#include "log/level.h"
#include "log/record.h"

namespace kyrix::log {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(log::Level level) const = 0;
  virtual Error Handle(const Record& r) = 0;
};

// Options of the output handlers.
struct HandlerOptions {
  // Lowest level written; absent means INFO.
  std::optional<LevelSource> Level;
  // Drop a record instead of waiting while another record is being written.
  bool WriteAsync = false;
  // Lowest level whose records are written with their frames; absent means ERROR.
  std::optional<LevelSource> TraceLevel;
};

}  // namespace kyrix::log
