// Running shell commands and reading whole files from tests that drive outside tools
// (compilers, packagers, installers).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kyrix::testing {

struct Shell {
  int Status = -1;     // exit status, -1 when the command could not run or was signalled
  std::string Output;  // standard output and error
};

// Runs command with sh, its standard error merged into its output.
inline Shell sh(const std::string& command) {
  Shell r;
  FILE* p = ::popen(("( " + command + " ) 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.Output.append(buf, n);
  const int st = ::pclose(p);
  r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The whole file, empty when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kyrix::testing
