// The logs command: attach to a server's log and print its records.
#include "cli/logs.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/ip_addr.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/term.h"
#include "client/client.h"
#include "log.pb.h"
#include "log/caller.h"
#include "log/level.h"
#include "mtls/private_key.h"

namespace kyrix::cli {

namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Help text handed to ClientFlags in logsCmd; the defaults it names, warn for --level and error
// for --trace, match the initial values of level and trace there.
constexpr const char* kLogsUsage =
    "Usage:\n"
    "    kyrix logs [options] HOST[:PORT]\n"
    "\n"
    "Options:\n"
    "    -l, --level LEVEL        Lowest level to print: debug, info, warn or error.\n"
    "                             Defaults to warn.\n"
    "    -m, --message TEXT       Only records whose message contains TEXT.\n"
    "    -s, --since TIME         Print the records kept by the server since TIME first,\n"
    "                             such as 'today', '2 hours ago', '1h30m ago', '15:04:05',\n"
    "                             '2024-05-01' or '2024-05-01T10:00:00Z'.\n"
    "        --method METHOD      Only records of requests with this HTTP method.\n"
    "        --api PATH           Only records of requests whose path begins with PATH.\n"
    "        --identity IDENTITY  Only records of requests by this identity or API key.\n"
    "        --ip ADDRESS         Only records of requests from this IP address.\n"
    "        --trace LEVEL        Lowest level whose records carry stack frames:\n"
    "                             debug, info, warn, error, never or always.\n"
    "                             Defaults to error.\n"
    "        --short              Print one line per record.\n"
    "    -n, --records N          Stop after N records.\n"
    "    -q, --quiet              Do not print the informational line.\n"
    "        --json               Print output in JSON format.\n"
    "\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix logs 10.1.2.3:7373\n"
    "    $ kyrix logs --level debug --since '1 hour ago' 10.1.2.3:7373\n";

// Only ASCII a to z are changed and every other byte passes through, so "get" becomes "GET" for
// the --method check and "never" matches "NEVER" in ParseTraceLevel.
std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Strips blanks and tabs only, from both ends; ParseSince uses it so that "3 hours ago" and
// "3hours ago" both leave "3" for parseInt.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the whole of s as a decimal T and accepts one leading '+', which from_chars alone
// rejects. Empty input, trailing characters or a value out of T's range give nullopt: "+12" gives
// 12, "12x" gives nullopt.
template <class T>
std::optional<T> parseInt(std::string_view s) {
  T v{};
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Exactly n decimal digits at s[pos...].
std::optional<int> digits(std::string_view s, size_t pos, size_t n) {
  // Returns nullopt when the range runs past the end or holds any non-digit, so no sign or blank
  // is accepted; callers here ask for at most 4 digits, so int cannot overflow.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::optional<std::chrono::sys_days> date(int y, int m, int d) {
  std::chrono::year_month_day ymd{std::chrono::year{y},
                                  std::chrono::month{static_cast<unsigned>(m)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // year_month_day::ok rejects impossible dates such as 2024-02-30 or month 13 instead of rolling
  // them over into another day.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// "YYYY-MM-DD" at s[0..10).
std::optional<std::chrono::sys_days> parseDate(std::string_view s) {
  // Only the first 10 characters are read and longer input is accepted; ParseSince compares the
  // length to 10 itself when it wants a bare date.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  return date(*y, *m, *d);
}

// "HH:MM:SS" (the hour may have one digit) as the whole of s.
std::optional<std::chrono::seconds> parseClock(std::string_view s) {
  size_t h = s.find(':');
  // The first colon fixes the hour width, at index 1 for "9:04:05" and at 2 for "09:04:05"; the
  // text must then be exactly h + 6 characters long.
  if (h != 1 && h != 2) return std::nullopt;
  if (s.size() != h + 6 || s[h + 3] != ':') return std::nullopt;
  auto hh = digits(s, 0, h), mm = digits(s, h + 1, 2), ss = digits(s, h + 4, 2);
  // Hour 24 and second 60 are rejected.
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 59) return std::nullopt;
  return std::chrono::hours(*hh) + std::chrono::minutes(*mm) + std::chrono::seconds(*ss);
}

// RFC 3339 with a zone: "2006-01-02T15:04:05[.frac](Z|+07:00)".
std::optional<Clock::time_point> parseRFC3339(std::string_view s) {
  // 20 characters is the shortest form, "YYYY-MM-DDTHH:MM:SSZ". The clock is read as the fixed 8
  // characters at index 11, so a one-digit hour cannot pass here.
  if (s.size() < 20 || s[10] != 'T') return std::nullopt;
  auto day = parseDate(s.substr(0, 10));
  if (!day) return std::nullopt;
  auto clock = parseClock(s.substr(11, 8));
  if (!clock) return std::nullopt;
  std::string_view rest = s.substr(19);
  std::chrono::nanoseconds frac{0};
  if (!rest.empty() && rest.front() == '.') {
    size_t n = 1;
    // The fraction digits are weighted from 10^8 ns down to 1 ns for the ninth; later digits are
    // consumed but add nothing. ".5" adds 500000000 ns and ".1234567891" adds 123456789 ns.
    int64_t scale = 100000000;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      if (n <= 9) frac += std::chrono::nanoseconds((rest[n] - '0') * scale);
      scale /= 10;
      ++n;
    }
    // A dot with no digit after it is invalid.
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  std::chrono::minutes offset{0};
  // "Z" keeps the offset at zero; any other suffix must be exactly ±HH:MM.
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto oh = digits(rest, 1, 2), om = digits(rest, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // Subtracting the zone offset gives UTC: 10:00:00+02:00 becomes 08:00:00Z.
  return Clock::time_point(*day) + *clock + frac - offset;
}

// Midnight UTC of t's day; floor also rounds down for times before the epoch.
std::chrono::sys_days utcDay(Clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t);
}

void appendClock(std::string& out, Clock::time_point t) {
  // A default time point prints as 19 blanks, the width of "YYYY-MM-DD HH:MM:SS", so the level and
  // message columns stay aligned.
  if (t == Clock::time_point{}) {
    out.append(19, ' ');
    return;
  }
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss<std::chrono::seconds> hms(secs - day);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count());
}

// The colour is picked by range, not by exact value. Below Info is blue, below Warn green, below
// Error yellow, and Error or higher red, so a numeric level between two named ones takes the
// colour of the band it falls in.
std::string levelLabel(int32_t level) {
  auto l = static_cast<log::Level>(level);
  std::string_view label = log::LevelLabel(l);
  if (l < log::Level::Info) return Styled(Style::Blue, label);
  if (l < log::Level::Warn) return Styled(Style::Green, label);
  if (l < log::Level::Error) return Styled(Style::Yellow, label);
  return Styled(Style::Red, label);
}

// Converts a record into the protobuf message printed for --json.
quexa::kms::LogRecord toProto(const client::LogRecord& r) {
  quexa::kms::LogRecord m;
  m.set_level(r.Level);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(r.Time.time_since_epoch());
  // floor rather than truncation keeps nanos in [0, 1e9) for times before the epoch: -1.5 s
  // becomes seconds -2 with nanos 500000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  m.mutable_time()->set_seconds(secs.count());
  m.mutable_time()->set_nanos(static_cast<int32_t>((ns - secs).count()));
  m.set_message(r.Message);
  for (const auto& f : r.Trace) {
    auto* sf = m.add_trace();
    sf->set_function(f.Function);
    sf->set_file(f.File);
    sf->set_line(f.Line);
  }
  // req is set only when at least one request attribute is present, the same test FormatLogRecord
  // uses; otherwise it stays unset.
  if (!r.Method.empty() || !r.Path.empty() || !r.Identity.IsZero() || r.IP.Valid()) {
    auto* req = m.mutable_req();
    req->set_method(r.Method);
    req->set_path(r.Path);
    req->set_identity(r.Identity.String());
    req->set_ip(r.IP.String());
  }
  return m;
}

// Flushes after every write so each record is output as soon as it arrives from the stream. A
// short fwrite or a failed flush becomes an error that logsCmd passes to Exit.
Error writeOut(std::string_view text) {
  size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
  if (n != text.size() || std::fflush(stdout) != 0) return Error::New("short write");
  return {};
}

}  // namespace

Result<int32_t> ParseLogLevel(std::string_view text) {
  // Named levels are tried first, then any decimal int32 such as "-4" or "+2".
  if (auto l = log::LevelFromName(text)) return static_cast<int32_t>(*l);
  if (auto v = parseInt<int32_t>(text)) return *v;
  return Fail(Errorf("invalid level '{}'", text));
}

Result<int32_t> ParseTraceLevel(std::string_view text) {
  std::string up = toUpper(text);
  // NEVER and ALWAYS map to the largest and the smallest int32, the two extremes of the threshold.
  // Those two are compared upper-cased, while LevelFromName gets the original text.
  if (up == "NEVER") return std::numeric_limits<int32_t>::max();
  if (up == "ALWAYS") return std::numeric_limits<int32_t>::min();
  if (auto l = log::LevelFromName(text)) return static_cast<int32_t>(*l);
  if (auto v = parseInt<int32_t>(text)) return *v;
  return Fail(Errorf("invalid trace level '{}'", text));
}

Result<Clock::time_point> ParseSince(std::string_view text, Clock::time_point now) {
  // The forms are tried in a fixed order and the first match wins: the two keywords, the unit
  // suffixes, any other "... ago", a bare clock time, then the date forms by length, and RFC 3339
  // last.
  auto invalid = [&] { return Fail(Errorf("invalid '--since {}'", text)); };
  if (text == "today") return Clock::time_point(utcDay(now));
  if (text == "yesterday") return Clock::time_point(utcDay(now - 24h));

  struct unit {
    std::string_view suffix;
    std::chrono::nanoseconds size;
  };
  // No suffix here is the tail of another, so a text matches at most one entry; "2 hours ago" ends
  // with "hours ago" but not with "hour ago".
  static constexpr unit kUnits[] = {
      {"days ago", 24h}, {"day ago", 24h},  {"hours ago", 1h},
      {"hour ago", 1h},  {"min ago", 1min}, {"sec ago", 1s},
  };
  for (const unit& u : kUnits) {
    if (!text.ends_with(u.suffix)) continue;
    auto n = parseInt<int64_t>(trim(text.substr(0, text.size() - u.suffix.size())));
    // Rejects an N whose product with the unit in nanoseconds would overflow int64; for days the
    // bound is about 106751, so "200000 days ago" is invalid. A negative N passes and yields a
    // time after now.
    if (!n || *n > std::numeric_limits<int64_t>::max() / u.size.count() ||
        *n < std::numeric_limits<int64_t>::min() / u.size.count()) {
      return invalid();
    }
    return now - *n * u.size;
  }
  // Any other text ending in "ago", such as "1h30m ago", is trimmed and handed to ParseDuration,
  // and a failure there gives the --since error.
  if (text.ends_with("ago")) {
    auto d = ParseDuration(trim(text.substr(0, text.size() - 3)));
    if (!d) return invalid();
    return now - *d;
  }

  if (auto clock = parseClock(text)) {
    // The clock time is UTC; the day is today's date where the user is.
    std::time_t tt = Clock::to_time_t(now);
    std::tm local{};
    if (!localtime_r(&tt, &local)) return invalid();
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections; only the local calendar
    // date is taken from now.
    auto day = date(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    if (!day) return invalid();
    return Clock::time_point(*day) + *clock;
  }
  // A 10-character text can only be a plain date at this point; RFC 3339 needs at least 20
  // characters, so it is not tried.
  if (text.size() == 10) {
    if (auto day = parseDate(text)) return Clock::time_point(*day);
    return invalid();
  }
  // A date and a clock time joined by one blank and read as UTC: "2024-05-01 10:00:00" is 19
  // characters, with the blank at index 10.
  if (text.size() == 19 && text[10] == ' ') {
    auto day = parseDate(text.substr(0, 10));
    auto clock = parseClock(text.substr(11));
    if (!day || !clock) return invalid();
    return Clock::time_point(*day) + *clock;
  }
  if (auto t = parseRFC3339(text)) return *t;
  return invalid();
}

// Builds one newline-terminated record: time, coloured level and message. Unless shortForm is set,
// the req.* attributes with faint keys follow on the same line, then one indented line per stack
// frame.
std::string FormatLogRecord(const client::LogRecord& r, bool shortForm) {
  std::string out;
  appendClock(out, r.Time);
  out += ' ';
  out += levelLabel(r.Level);
  out += ' ';
  out += r.Message;
  if (!shortForm &&
      (!r.Method.empty() || !r.Path.empty() || !r.Identity.IsZero() || r.IP.Valid())) {
    auto attr = [&](std::string_view key, std::string_view value) {
      out += ' ';
      out += Styled(Style::Faint, key);
      out += value;
    };
    if (!r.Method.empty()) attr("req.method=", r.Method);
    if (!r.Path.empty()) attr("req.path=", r.Path);
    if (!r.Identity.IsZero()) attr("req.identity=", r.Identity.String());
    if (r.IP.Valid()) attr("req.ip=", r.IP.String());
  }
  out += '\n';
  if (shortForm) return out;
  for (const auto& f : r.Trace) {
    std::string_view fn = f.Function;
    // Only the part of the function name after its last '/' is kept.
    if (size_t slash = fn.rfind('/'); slash != std::string_view::npos) fn.remove_prefix(slash + 1);
    // Each frame is indented by 26 blanks and printed as file:line:function(); frames whose file
    // is not one of the tool's own sources are faint.
    std::string line = fmt::format("{:26}{}:{}:{}()", "", f.File, f.Line, fn);
    out += log::detail::IsOwnSource(f.File) ? line : Styled(Style::Faint, line);
    out += '\n';
  }
  return out;
}

// Reads the flags, validates each one into a LogRequest, opens the log stream, and then prints
// records until the stream ends, the --records limit is reached or a write fails.
void logsCmd(const std::string& name, const Args& args) {
  std::string level = "warn", message, since, method, identity, api, ip, trace = "ERROR";
  bool shortForm = false, quiet = false;
  int64_t records = 0;

  ClientFlags flags(name, kLogsUsage, ClientFlags::kAPIKey | ClientFlags::kJSON);
  flags.String("-l,--level", &level, "Lowest level to receive");
  flags.String("-m,--message", &message, "Only records whose message contains the text");
  flags.String("-s,--since", &since, "Print the kept records since this point in time first");
  flags.String("--method", &method, "Only records of requests with this HTTP method");
  flags.String("--identity", &identity, "Only records of requests by this identity");
  flags.String("--api", &api, "Only records of requests whose path begins with this path");
  flags.String("--ip", &ip, "Only records of requests from this IP address");
  flags.String("--trace", &trace, "Lowest level whose records carry stack frames");
  flags.Bool("--short", &shortForm, "Print one line per record");
  flags.Int("-n,--records", &records, "Stop after this many records");
  flags.Bool("-q,--quiet", &quiet, "Do not print the informational line");
  flags.ParseOrExit(args);
  client::LogRequest req;
  // --ip is validated right after flag parsing, before the single HOST argument is checked.
  if (!ip.empty()) {
    auto addr = ParseIP(ip);
    if (!addr) Exitf("invalid value \"{}\" for flag --ip: {}", ip, addr.error());
    req.IP = *addr;
  }
  CheckArgs(flags, 1, 1);
  req.Host = flags.Args().front();

  auto c = flags.NewClient();

  if (!method.empty()) {
    std::string up = toUpper(method);
    // Only these six methods are accepted. The upper-cased text is both compared and sent, so
    // "get" goes out as "GET".
    static constexpr std::string_view kMethods[] = {"GET",  "PUT",   "HEAD",
                                                    "POST", "PATCH", "DELETE"};
    if (std::find(std::begin(kMethods), std::end(kMethods), up) == std::end(kMethods)) {
      Exitf("invalid '--method {}'", method);
    }
    req.Method = up;
  }
  auto lvl = ParseLogLevel(level);
  if (!lvl) Exit(lvl.error());
  req.Level = *lvl;
  if (!since.empty()) {
    // now is read once, so relative forms such as "2 hours ago" count back from this moment.
    auto t = ParseSince(since, Clock::now());
    if (!t) Exit(t.error());
    req.Since = *t;
  }
  if (!identity.empty()) {
    // A "k1:" or "k2:" value is parsed as an API key, and the filter uses the identity derived
    // from it; any other value must start with "h1:" and parse as an identity, or the command
    // exits.
    if (identity.starts_with("k1:") || identity.starts_with("k2:")) {
      auto key = mtls::ParsePrivateKey(identity);
      if (!key) Exitf("invalid '--identity {}'", identity);
      req.Identity = (*key)->Identity();
    } else {
      auto id = mtls::ParseIdentity(identity);
      if (!identity.starts_with("h1:") || !id) Exitf("invalid '--identity' {}'", identity);
      req.Identity = *id;
    }
  }
  auto traceLevel = ParseTraceLevel(trace);
  if (!traceLevel) Exit(traceLevel.error());
  req.TraceLevel = *traceLevel;
  req.Message = message;
  req.Path = api;

  // The stream runs under InterruptContext; an interruption error is not treated as a failure when
  // Close is checked below.
  auto resp = client::Logs(InterruptContext(), *c, req);
  if (!resp) ExitRequestError(resp.error());

  if (!quiet && !flags.JSON) {
    std::string_view host = (*resp)->Host();
    if (host.starts_with("https://")) host.remove_prefix(8);
    if (Error err = writeOut(
            fmt::format("Successfully attached to '{}'. Log records [>= {}] are printed below.\n\n",
                        host, log::LevelString(static_cast<log::Level>(req.Level))))) {
      Exit(err);
    }
  }

  client::LogRecord r;
  // records <= 0 means no limit; n counts printed records, so "-n 5" prints at most five.
  for (int64_t n = 0; records <= 0 || n < records; ++n) {
    if (!(*resp)->Next(r)) break;
    Error err;
    if (flags.JSON) {
      err = FprintJSONMessage(stdout, toProto(r), "");
    } else {
      err = writeOut(FormatLogRecord(r, shortForm));
    }
    if (err) Exit(err);
  }
  Error err = (*resp)->Close();
  // End of stream and interruption count as a normal end; any other error from Close exits with
  // that error.
  if (err && !Is(err, client::ErrEndOfStream()) && !Interrupted(err)) Exit(err);
}

}  // namespace kyrix::cli
