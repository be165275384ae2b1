// Entry point of the kyrix command-line tool.
#pragma once

namespace kyrix::cli {

// Runs the tool with the process arguments and returns the exit status.
int Main(int argc, char** argv);

}  // namespace kyrix::cli
