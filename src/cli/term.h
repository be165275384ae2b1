// Terminal output of the tool: styles, error exits and the JSON/indent decision.
//
// Styles are decided once at start-up (InitTerminal) and read-only afterwards.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace kyrix::cli {

enum class Style { Bold, Faint, Underline, Red, Blue, Green, Yellow };

// Decides whether styles and colours are on (both standard streams terminals; colours unless
// NO_COLOR / CLICOLOR=0 ask for plain output).
void InitTerminal();
// Whether standard output and standard error are both terminals.
bool IsTerminal();
// Whether standard output alone is a terminal.
bool StdoutIsTerminal();

// The text wrapped in the style's escape sequence, or plain when styles are off.
std::string Styled(Style s, std::string_view text);

// Writes "Error: " (red when colours are on), the message and a line end to standard error,
// then ends the process with status 1.
[[noreturn]] void Exit(std::string_view message);
[[noreturn]] inline void Exit(const Error& err) { Exit(err.Message()); }
template <class... Args>
[[noreturn]] void Exitf(fmt::format_string<Args...> f, Args&&... args) {
  Exit(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}

// Writes the whole text to a stream in one call and flushes it. When standard output cannot take
// it, the command fails (Exit) with the cause.
void Print(std::FILE* f, std::string_view text);
// As Print, but a failed write is ignored: for the informational lines of a running server,
// which must keep serving when its terminal or log pipe is gone.
void PrintBestEffort(std::FILE* f, std::string_view text);

}  // namespace kyrix::cli
