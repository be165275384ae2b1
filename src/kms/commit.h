// Command types and the commit record of replicated commands.
//
// A Commit is the last command a node applied: its number (1 for the first command ever
// applied in the cluster, 0 for none yet), its type and its encoding. Plain value type; the
// encoding is cleansed when freed.
#pragma once

#include <cstdint>
#include <string>
#include "base/error.h"
#include "base/secure_bytes.h"

namespace quexorg::kms {
class Commit;
}

namespace kyrix::kms {

// The code of a replicated command. Code 8 ("RemoveSecret") is named but has no command.
enum class CmdType : uint32_t {
  JoinCluster = 1,
  LeaveCluster = 2,
  CreateEnclave = 3,
  DeleteEnclave = 4,
  CreateSecretKey = 5,
  DeleteSecretKey = 6,
  CreateSecret = 7,
  RemoveSecret = 8,
  DeleteSecret = 9,
  CreateIdentity = 10,
  DeleteIdentity = 11,
  CreatePolicy = 12,
  DeletePolicy = 13,
  AssignPolicy = 14,
};

// The name of the type ("CreatePolicy"), or "!INVALID:<code>" for a code outside 1 to 14.
std::string ToString(CmdType t);

struct Commit {
  uint64_t Num = 0;
  CmdType Type = CmdType{0};
  SecureBytes Cmd;  // the encoded command; may hold key material

  // Field-by-field record conversion; never fails.
  using Proto = quexorg::kms::Commit;
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);

  bool operator==(const Commit&) const = default;
};

}  // namespace kyrix::kms
