// Entry point of the kyrix command-line tool.
#pragma once

#include <string>
#include <vector>

namespace kyrix::cli {

// The names of the tool's sub-commands, sorted (for generated shell completion).
std::vector<std::string> CommandNames();

// Runs the tool with the process arguments and returns the exit status.
int Main(int argc, char** argv);

}  // namespace kyrix::cli
