// Log levels and level sources.
//
// A Level is any 32-bit integer; the named levels are Debug -4, Info 0, Warn 4 and Error 8, and
// text output names a level by its range (below 0 DEBUG, 0-3 INFO, 4-7 WARN, 8 and above ERROR).
// LevelVar is a level that can be changed at run time from any thread; LevelSource is what
// handlers hold: a fixed level or a shared LevelVar, read at each use so that a change takes
// effect at once. All types here are safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kyrix::log {

enum class Level : int32_t {
  Debug = -4,
  Info = 0,
  Warn = 4,
  Error = 8,
};

// "DEBUG", "INFO", "WARN" or "ERROR", chosen by range.
std::string_view LevelName(Level level) noexcept;
// The 5-character column label: "DEBUG", "INFO ", "WARN " or "ERROR", chosen by range.
std::string_view LevelLabel(Level level) noexcept;
// The name, and for a level between named ones the next lower name with a signed offset
// ("INFO+2"; below INFO counted from DEBUG: "DEBUG-1").
std::string LevelString(Level level);
// "debug", "info", "warn" or "error" in any letter case; nullopt for any other text.
std::optional<Level> LevelFromName(std::string_view name) noexcept;

class LevelVar {
 public:
  explicit LevelVar(Level level = Level::Info) noexcept : v_(static_cast<int32_t>(level)) {}
  Level Get() const noexcept { return static_cast<Level>(v_.load(std::memory_order_relaxed)); }
  void Set(Level level) noexcept {
    v_.store(static_cast<int32_t>(level), std::memory_order_relaxed);
  }

 private:
  std::atomic<int32_t> v_;
};

class LevelSource {
 public:
  LevelSource(Level fixed) noexcept : fixed_(fixed) {}       // NOLINT: a level is a level source
  LevelSource(std::shared_ptr<const LevelVar> var) noexcept  // NOLINT: so is a LevelVar
      : var_(std::move(var)) {}
  LevelSource(std::shared_ptr<LevelVar> var) noexcept  // NOLINT: so is a LevelVar
      : var_(std::move(var)) {}

  Level Get() const noexcept { return var_ ? var_->Get() : fixed_; }

 private:
  std::shared_ptr<const LevelVar> var_;
  Level fixed_ = Level::Info;
};

}  // namespace kyrix::log
