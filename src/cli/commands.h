// The tool's sub-commands. Each receives its full name and the arguments after it, and ends the
// process itself on errors.
#pragma once

#include <string>
#include <vector>

namespace kyrix::cli {

using Args = std::vector<std::string>;
using CommandFunc = void (*)(const std::string& name, const Args& args);

void serverCmd(const std::string& name, const Args& args);
void helpCmd(const std::string& name, const Args& args);
void envCmd(const std::string& name, const Args& args);

// The tool's usage text (printed for a missing command and by -h).
extern const char* const kToolUsage;

}  // namespace kyrix::cli
