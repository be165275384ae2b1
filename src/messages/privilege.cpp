#include "messages/privilege.h"

namespace kyrix::messages {

// The switch has no default, so a value outside the three enumerators, 0 included, falls through
// to the "!INVALID:<code>" text.
std::string ToString(Privilege p) {
  switch (p) {
    case Privilege::SysAdmin:
      return "SysAdmin";
    case Privilege::Admin:
      return "Admin";
    case Privilege::User:
      return "User";
  }
  return fmt::format("!INVALID:{}", static_cast<uint32_t>(p));
}

std::string PrivilegeText(Privilege p) {
  if (static_cast<uint32_t>(p) == 0) return {};
  return ToString(p);
}

// Matching goes through ToString, so only exact names pass: "Admin" parses, "admin" fails.
Result<Privilege> ParsePrivilege(std::string_view text) {
  if (text.empty()) return Privilege{0};
  for (Privilege p : {Privilege::SysAdmin, Privilege::Admin, Privilege::User}) {
    if (text == ToString(p)) return p;
  }
  return Fail(Errorf("kms: invalid privilege '{}'", text));
}

}  // namespace kyrix::messages
