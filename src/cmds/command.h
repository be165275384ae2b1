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

inline constexpr Command ClusterAddNode{1};
inline constexpr Command ClusterRemoveNode{2};
inline constexpr Command ClusterStatus{3};
inline constexpr Command ClusterEdit{4};

inline constexpr Command EnclaveCreate{101};
inline constexpr Command EnclaveDelete{102};
inline constexpr Command EnclaveStatus{103};
inline constexpr Command EnclaveList{104};

inline constexpr Command KeyCreate{201};
inline constexpr Command KeyDelete{202};
inline constexpr Command KeyImport{203};  // has no name
inline constexpr Command KeyStatus{204};
inline constexpr Command KeyEncrypt{205};
inline constexpr Command KeyDecrypt{206};
inline constexpr Command KeyGenerate{207};
inline constexpr Command KeyList{208};
inline constexpr Command KeyListVersions{209};  // named, but not served

inline constexpr Command PolicyCreate{301};
inline constexpr Command PolicyDelete{302};
inline constexpr Command PolicyAssign{303};
inline constexpr Command PolicyGet{304};
inline constexpr Command PolicyStatus{305};
inline constexpr Command PolicyList{306};

inline constexpr Command IdentityCreate{401};
inline constexpr Command IdentityDelete{402};
inline constexpr Command IdentityStatus{403};
inline constexpr Command IdentityList{404};

}  // namespace kyrix::cmds

template <>
struct fmt::formatter<kyrix::cmds::Command> : fmt::formatter<std::string_view> {
  auto format(const kyrix::cmds::Command& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.String(), ctx);
  }
};
