// Build information of this executable, computed once and cached for the process's life.
#pragma once

#include <string>

#include "base/error.h"

namespace kyrix::sys {

struct BinaryInfo {
  std::string Version;   // commit time of the source revision, RFC 3339 with ':' as '-'
  std::string CommitID;  // source revision
  std::string Runtime;   // C++ runtime and crypto library in use
  std::string Compiler;  // compiler name and version
};

// The build information; fails only when the binary carries no build record.
Result<BinaryInfo> ReadBinaryInfo();

// Operating system and processor architecture names ("linux", "amd64").
std::string OS();
std::string Arch();

}  // namespace kyrix::sys
