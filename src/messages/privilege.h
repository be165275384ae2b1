// Privileges of identities: 1 SysAdmin (the node's administrator on cluster commands), 2 Admin
// (full rights in an enclave), 3 User (rights from an assigned policy). 0 means unspecified.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace kyrix::messages {

enum class Privilege : uint32_t { SysAdmin = 1, Admin = 2, User = 3 };

// "SysAdmin", "Admin", "User", or "!INVALID:<code>" (also for 0).
std::string ToString(Privilege p);

// The text form used on the wire: as ToString, except that 0 is the empty text.
std::string PrivilegeText(Privilege p);
// Exact, case-sensitive inverse of PrivilegeText: "" gives 0; any other unknown text fails with
// "kms: invalid privilege '<text>'".
Result<Privilege> ParsePrivilege(std::string_view text);

}  // namespace kyrix::messages

template <>
struct fmt::formatter<kyrix::messages::Privilege> : fmt::formatter<std::string_view> {
  auto format(kyrix::messages::Privilege p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kyrix::messages::ToString(p), ctx);
  }
};
