/*
 * Reads the process's CPU accounting and the system's uptime from /proc: readSmallFile pulls a
 * file's text with one read, ParseProcStat turns the stat line's tick counts into seconds, and
 * ReadProcStat and ReadUptime join the two, using the clock tick rate from sysconf for the
 * conversion.
 */
#include "metrics/proc_stat.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>

namespace kyrix::metrics {

namespace {

// A single fread of at most 2048 bytes; the "e" mode flag, a glibc extension, opens the file
// close-on-exec. A short or failed read returns what was read, and an empty text is then rejected
// by both parsers as malformed.
Result<std::string> readSmallFile(const char* path) {
  std::FILE* f = std::fopen(path, "re");
  if (!f) return Fail(Errorf("metrics: failed to open {}", path));
  char buf[2048];
  size_t n = std::fread(buf, 1, sizeof(buf), f);
  std::fclose(f);
  return std::string(buf, n);
}

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view text, long ticksPerSecond) {
  auto bad = [] { return Fail(Error::New("metrics: malformed /proc stat line")); };
  if (ticksPerSecond <= 0) return bad();
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return bad();
  text.remove_prefix(close + 1);

  // Fields after the command name, numbered as in proc(5): field 3 (state) comes first.
  constexpr int kUtime = 14, kStime = 15, kStarttime = 22;
  unsigned long long utime = 0, stime = 0, start = 0;
  // Example: with 100 ticks per second, a utime of 250 becomes 2.5 seconds. Fields other than 14,
  // 15 and 22 are skipped unparsed, and the loop ends after field 22, so the trailing newline is
  // never read.
  int field = 3;
  while (field <= kStarttime) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) return bad();
    size_t end = text.find(' ');
    std::string_view tok = text.substr(0, end);
    unsigned long long* dst = field == kUtime       ? &utime
                              : field == kStime     ? &stime
                              : field == kStarttime ? &start
                                                    : nullptr;
    if (dst) {
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), *dst);
      if (ec != std::errc() || p != tok.data() + tok.size()) return bad();
    }
    text.remove_prefix(tok.size());
    ++field;
  }
  double hz = static_cast<double>(ticksPerSecond);
  return ProcStat{static_cast<double>(utime) / hz, static_cast<double>(stime) / hz,
                  static_cast<double>(start) / hz};
}

Result<ProcStat> ReadProcStat() {
  auto text = readSmallFile("/proc/self/stat");
  if (!text) return Fail(text.error());
  return ParseProcStat(*text, sysconf(_SC_CLK_TCK));
}

Result<double> ReadUptime() {
  auto text = readSmallFile("/proc/uptime");
  if (!text) return Fail(text.error());
  double up = 0;
  // from_chars stops at the first space, so only the first number of the file (the uptime) is
  // read.
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), up);
  if (ec != std::errc()) return Fail(Error::New("metrics: malformed /proc/uptime"));
  return up;
}

}  // namespace kyrix::metrics
