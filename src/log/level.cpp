/*
 * Names levels by range, so every int32 value gets a name, and parses the four base names back
 * into their levels.
 */
#include "log/level.h"

#include <fmt/format.h>

namespace kyrix::log {

std::string_view LevelName(Level level) noexcept {
  if (level < Level::Info) return "DEBUG";
  if (level < Level::Warn) return "INFO";
  if (level < Level::Error) return "WARN";
  return "ERROR";
}

std::string_view LevelLabel(Level level) noexcept {
  if (level < Level::Info) return "DEBUG";
  if (level < Level::Warn) return "INFO ";
  if (level < Level::Error) return "WARN ";
  return "ERROR";
}

std::string LevelString(Level level) {
  auto v = static_cast<int64_t>(level);  // 64 bits: the offset from DEBUG can exceed int32
  auto named = [&](std::string_view name, int64_t base) {
    // For level 6: the WARN range with base 4 gives "WARN+2"; level 8 equals its base and gives
    // "ERROR".
    return v == base ? std::string(name) : fmt::format("{}{:+d}", name, v - base);
  };
  // Below INFO, offsets count from DEBUG: -1 gives "DEBUG+3" and -5 gives "DEBUG-1".
  if (level < Level::Info) return named("DEBUG", -4);
  if (level < Level::Warn) return named("INFO", 0);
  if (level < Level::Error) return named("WARN", 4);
  return named("ERROR", 8);
}

std::optional<Level> LevelFromName(std::string_view name) noexcept {
  auto eq = [&](std::string_view want) {
    if (name.size() != want.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      // Only ASCII capitals are folded, and want is always lowercase, so "Info" and "INFO" match
      // while any other byte must be equal.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want[i]) return false;
    }
    return true;
  };
  if (eq("debug")) return Level::Debug;
  if (eq("info")) return Level::Info;
  if (eq("warn")) return Level::Warn;
  if (eq("error")) return Level::Error;
  return std::nullopt;
}

}  // namespace kyrix::log
