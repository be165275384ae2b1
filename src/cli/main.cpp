#include "cli/main.h"

#include <cstdio>
#include <string_view>

namespace kyrix::cli {

namespace {
constexpr std::string_view kUsage =
    "Usage:\n"
    "    kyrix [options] <command>\n"
    "\n"
    "Options:\n"
    "    -v, --version  Print version information.\n"
    "        --soft-hsm Generate a new software HSM key.\n"
    "    -h, --help     Print command line options.\n";
}  // namespace

int Main(int argc, char** argv) {
  (void)argv;
  std::fputs(kUsage.data(), argc > 1 ? stderr : stdout);
  return argc > 1 ? 2 : 0;
}

}  // namespace kyrix::cli
