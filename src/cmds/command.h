// The catalogue of KMS API commands.
//
// A Command is the 16-bit code of one API operation; codes below 201 act on the cluster or the
// set of enclaves, codes from 201 up act inside one enclave. Most codes have a text name
// ("KEY:CREATE"); the key import (203) has none, so no policy can name it, and every code outside
// the catalogue is unknown. The name tables are constant; everything here is thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "cmds/catalogue.h"

namespace kyrix::cmds {

class Command {
 public:
  constexpr Command() = default;
  constexpr explicit Command(uint16_t code) : code_(code) {}

  constexpr uint16_t Code() const noexcept { return code_; }

  // The catalogue name, or "" for a code without one.
  std::string_view Name() const noexcept;
  // The catalogue name, or "!INVALID:" followed by the code in decimal.
  std::string String() const;
  // The catalogue name; fails with "kms: invalid cmd '<code>'" for a code without one.
  Result<std::string> MarshalText() const;
  // Parse(text); *this changes only on success.
  Error UnmarshalText(std::string_view text);
  // True for the codes that change state (the import command 203 included).
  bool IsWrite() const noexcept;

  constexpr auto operator<=>(const Command&) const = default;

 private:
  uint16_t code_ = 0;
};

// Looks up a name without regard to ASCII case; fails with "kms: invalid cmd '<text>'" naming the
// text as given.
Result<Command> Parse(std::string_view text);

// One constant per catalogue row (cmds/catalogue.h): cmds::KeyCreate and so on.
#define KYRIX_CMDS_CONSTANT(Ident, Code, ...) inline constexpr Command Ident{Code};
KYRIX_COMMANDS(KYRIX_CMDS_CONSTANT)
#undef KYRIX_CMDS_CONSTANT

}  // namespace kyrix::cmds

template <>
struct fmt::formatter<kyrix::cmds::Command> : fmt::formatter<std::string_view> {
  auto format(const kyrix::cmds::Command& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.String(), ctx);
  }
};
