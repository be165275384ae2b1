/*
 * Names the command codes and converts the Commit record field by field to and from its protobuf
 * message.
 */
#include "kms/commit.h"

#include <array>
#include <string_view>

#include "db.pb.h"

namespace kyrix::kms {

std::string ToString(CmdType t) {
  // Slot 0 is only a filler that keeps each name at its code's index.
  static constexpr std::array<std::string_view, 15> kNames = {
      "",
      "JoinCluster",
      "LeaveCluster",
      "CreateEnclave",
      "DeleteEnclave",
      "CreateSecretKey",
      "DeleteSecretKey",
      "CreateSecret",
      "RemoveSecret",
      "DeleteSecret",
      "CreateIdentity",
      "DeleteIdentity",
      "CreatePolicy",
      "DeletePolicy",
      "AssignPolicy",
  };
  auto code = static_cast<uint32_t>(t);
  // Code 8 gives "RemoveSecret", while 0 and 15 give "!INVALID:0" and "!INVALID:15".
  if (code >= 1 && code < kNames.size()) return std::string(kNames[code]);
  return "!INVALID:" + std::to_string(code);
}

Error Commit::MarshalPB(Proto& out) const {
  out.set_num(Num);
  out.set_cmdtype(static_cast<uint32_t>(Type));
  out.set_cmd(Cmd.data(), Cmd.size());
  return {};
}

Error Commit::UnmarshalPB(const Proto& in) {
  Num = in.num();
  Type = static_cast<CmdType>(in.cmdtype());
  // Copies the encoded bytes into the commit's own SecureBytes.
  Cmd.assign(in.cmd().begin(), in.cmd().end());
  return {};
}

}  // namespace kyrix::kms
