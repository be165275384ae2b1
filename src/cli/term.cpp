#include "cli/term.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kyrix::cli {

namespace {
bool gStyles = false;
bool gColors = false;
bool gTerminal = false;

const char* codes(Style s) {
  switch (s) {
    case Style::Bold:
      return "1";
    case Style::Faint:
      return "2";
    case Style::Underline:
      return "4";
    case Style::Red:
      return "31";
    case Style::Blue:
      return "34";
    case Style::Green:
      return "32";
    case Style::Yellow:
      return "33";
  }
  return "0";
}

bool isColor(Style s) {
  return s == Style::Red || s == Style::Blue || s == Style::Green || s == Style::Yellow;
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}
}  // namespace

void InitTerminal() {
  gTerminal = isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
  gStyles = gTerminal;
  const char* clicolor = std::getenv("CLICOLOR");
  bool plain = envSet("NO_COLOR") ||
               (clicolor && std::string_view(clicolor) == "0" && !std::getenv("CLICOLOR_FORCE"));
  gColors = gStyles && !plain;
}

bool IsTerminal() { return gTerminal; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO); }

std::string Styled(Style s, std::string_view text) {
  if (!gStyles || (isColor(s) && !gColors)) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", codes(s), text);
}

void Print(std::FILE* f, std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool flushed = std::fflush(f) == 0;
  if (written && flushed) return;
  // Output that did not arrive (a full disk, a closed pipe) is a failed command, never a silent
  // success: `kyrix identity > key` must not leave an empty key file behind with status 0.
  // A failing standard error has nobody left to tell.
  const int e = errno;
  if (f != stdout) return;
  std::clearerr(stdout);
  Exit(fmt::format("failed to write output: {}", e != 0 ? std::strerror(e) : "short write"));
}

void PrintBestEffort(std::FILE* f, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
    std::clearerr(f);
  }
}

void Exit(std::string_view message) {
  std::fflush(stdout);
  Print(stderr, fmt::format("{}{}\n", Styled(Style::Red, "Error: "), message));
  std::exit(1);
}

}  // namespace kyrix::cli
