/*
 * Builds the client for the tool's commands and shares their output helpers. NewClient picks the
 * hosts (given, else the environment, else a local default), parses the API key into a private
 * key, derives a client certificate from it and trusts the system roots plus certificate pairs
 * under the home directory. InterruptContext lazily starts a thread that waits for SIGINT;
 * commands pass its context to requests, and ExitRequestError uses it to end quietly when
 * interrupted. The rest formats JSON, durations, sizes and dates, checks UTF-8, reads files and
 * batches table rows, wiping buffers that held secrets.
 */
#include "cli/client.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <openssl/crypto.h>

#include "base/path_error.h"
#include "cli/flags.h"
#include "cli/term.h"
#include "client/client.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"

namespace kyrix::cli {

namespace {

// OPENSSL_cleanse zeroes the bytes in a way the compiler does not remove as a dead store; the
// string keeps its length, only its content is cleared.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

std::string trimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The user's home directory, or empty when it cannot be found.
std::string homeDir() {
  // $HOME wins when set and non-empty; otherwise the password entry of the real user id is used,
  // and an entry that does not fit the 16 KiB buffer fails the lookup, giving an empty result.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
    return res->pw_dir;
  }
  return "";
}

// Adds the leaf of the certificate/key pair in dir to the pool; pairs that do not load are
// skipped, since the directory may hold anything.
void addPair(mtls::CertPool& pool, const std::filesystem::path& dir) {
  // Only the parsed leaf certificate goes into the pool; a missing leaf or a failed Add is ignored
  // like a missing pair.
  auto cert =
      mtls::ReadCertificate((dir / "public.crt").string(), (dir / "private.key").string(), "");
  if (cert && cert->Leaf) (void)pool.Add(cert->Leaf.get());
}

// The system roots plus the certificates the server command keeps in the tool's directory, so a
// tool run on a server's machine trusts that server. Null when the home directory or the system
// roots are not available: the platform's default trust then applies.
std::optional<mtls::CertPool> toolTrust() {
  const std::string home = homeDir();
  if (home.empty()) return std::nullopt;
  auto pool = mtls::CertPool::System();
  if (!pool) return std::nullopt;
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(home) / ".kyrix";
  // The pair directly in the tool's directory comes first, then one directly in certs, then one in
  // each subdirectory of certs, one level deep.
  addPair(*pool, dir);
  const fs::path certs = dir / "certs";
  std::error_code ec;
  fs::directory_iterator it(certs, ec);
  if (ec) return std::move(*pool);
  addPair(*pool, certs);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (it->is_directory(dec)) addPair(*pool, it->path());
  }
  return std::move(*pool);
}

std::vector<std::string> clientHosts(const std::vector<std::string>& given) {
  if (!given.empty()) return given;
  const char* env = std::getenv("QUEXA_KMS_SERVER");
  if (!env) return {"https://127.0.0.1:7373"};
  std::vector<std::string> hosts;
  std::string_view rest = env;
  for (;;) {
    size_t comma = rest.find(',');
    std::string host = trimSpace(rest.substr(0, comma));
    if (host.starts_with("http://")) host.erase(0, 7);
    if (host.starts_with("https://")) host.erase(0, 8);
    // Empty entries ("a,,b", a trailing comma) name no node; a balancer would only fail on them.
    if (!host.empty()) hosts.push_back(std::move(host));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A variable that is set but names no node ends the process instead of falling back to the local
  // default.
  if (hosts.empty()) Exit("'QUEXA_KMS_SERVER' contains no URLs");
  return hosts;
}

struct Interrupt {
  Context ctx = Context::WithCancel(Context::Background());

  // SIGINT is blocked before the thread is created, so the new thread inherits the mask and
  // sigwait takes the signal instead of a handler running.
  Interrupt() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, ctx = ctx] {
      int sig = 0;
      bool first = true;
      // The first SIGINT cancels the context so requests can wind down; any later one ends the
      // process at once with status 2 through _Exit, skipping exit handlers.
      while (sigwait(&set, &sig) == 0) {
        if (!first) std::_Exit(2);
        first = false;
        ctx.Cancel();
      }
    }).detach();
  }
};

// Go-style fraction: v / 10^prec as ".ddd" without trailing zeros; v keeps the integer part.
std::string fraction(uint64_t& v, int prec) {
  // Works from the lowest digit up: v=1500, prec=3 fills '500', leaves v=1 and, after trimming
  // zeros, returns '.5'; v=1000 returns '' with v=1.
  std::string digits(static_cast<size_t>(prec), '0');
  bool print = false;
  for (int i = prec - 1; i >= 0; --i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits[static_cast<size_t>(i)] = static_cast<char>('0' + digit);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? "" : "." + digits;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm localTime(messages::Time t) {
  // floor, unlike a plain cast, rounds a time before the epoch down to the whole second that
  // contains it.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

std::string statusDate(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

Context InterruptContext() {
  // The static is built on the first call only, even when several threads call at once; every
  // later call returns the context of that one object.
  static Interrupt interrupt;
  return interrupt.ctx;
}

bool Interrupted(const Error& err) {
  // Either the interrupt context has ended or the error itself is a cancellation; a null error
  // never counts as an interrupt.
  return err && (InterruptContext().Done() || Is(err, Context::Canceled()));
}

void CheckArgs(const FlagSet& f, size_t min, size_t max) {
  const size_t n = f.Args().size();
  if (n < min) {
    Print(stderr, f.Usage());
    std::exit(2);
  }
  if (n > max) Exit("too many arguments");
}

namespace {

// An option whose default comes from the environment (empty when the variable is unset).
std::string fromEnv(const char* variable) {
  const char* v = std::getenv(variable);
  return v ? v : "";
}

}  // namespace

ClientFlags::ClientFlags(std::string name, std::string usage, unsigned shared)
    : FlagSet(std::move(name)) {
  Bool("-k,--insecure", &Options.Insecure, "Skip server certificate verification");
  if (shared & kAPIKey) {
    // The environment value is stored before the option is declared, so it becomes the default and
    // an explicit -a overrides it.
    Options.APIKey = fromEnv("QUEXA_KMS_API_KEY");
    String("-a,--api-key", &Options.APIKey, "API key to authenticate to the KMS cluster");
  }
  if (shared & kEnclave) {
    Enclave = fromEnv("QUEXA_KMS_ENCLAVE");
    String("-e,--enclave", &Enclave, "Operate within an enclave");
  }
  if (shared & kJSON) Bool("--json", &JSON, "Print output in JSON format");
  SetUsage(std::move(usage));
}

void ClientFlags::ParseOrExit(const std::vector<std::string>& args) {
  if (Error err = Parse(args)) Exit(err);
}

void ClientFlags::ParseOrExit(const std::vector<std::string>& args, size_t minArgs,
                              size_t maxArgs) {
  ParseOrExit(args);
  CheckArgs(*this, minArgs, maxArgs);
}

void ExitRequestError(const Error& err) {
  if (Interrupted(err)) {
    std::fflush(stdout);
    std::exit(2);
  }
  Exit(err);
}

void ExitRequestError(const Error& err, std::string_view what) {
  if (Interrupted(err)) ExitRequestError(err);
  Exitf("{}: {}", what, err);
}

std::shared_ptr<client::Client> NewClient(const ClientOptions& opts) {
  InterruptContext();  // before the client starts its threads, so they never take SIGINT

  std::vector<std::string> hosts = clientHosts(opts.Hosts);

  std::string apiKey = opts.APIKey;
  if (apiKey.empty()) {
    // An empty key falls back to the environment variable, and the process ends when that is
    // unset.
    const char* env = std::getenv("QUEXA_KMS_API_KEY");
    if (!env) Exit("no API key provided. Consider setting $QUEXA_KMS_API_KEY'");
    apiKey = env;
  }
  auto key = mtls::ParsePrivateKey(apiKey);
  // The key text is wiped right after parsing, before the exit on failure, so the secret does not
  // stay in this copy.
  wipe(apiKey);
  if (!key) Exitf("invalid API key: {}", key.error());

  auto cert = mtls::GenerateProfileCertificate(**key, mtls::CertificateProfile::Client);
  if (!cert) Exitf("generating client certificate: {}", cert.error());

  client::Config cfg;
  cfg.Endpoints = std::move(hosts);
  client::TLSConfig tls;
  tls.InsecureSkipVerify = opts.Insecure;
  tls.Certificate = std::move(*cert);
  // With --insecure no root pool is built; otherwise toolTrust may still return nothing, leaving
  // the platform default.
  if (!opts.Insecure) tls.RootCAs = toolTrust();
  cfg.TLS = std::move(tls);
  auto c = client::NewClient(std::move(cfg));
  if (!c) Exitf("failed to initialize client: {}", c.error());
  return *c;
}

Error FprintJSONMessage(std::FILE* w, const google::protobuf::Message& msg, std::string_view end) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = false;  // the declared JSON names
  opts.always_print_primitive_fields = false;
  opts.add_whitespace = false;
  std::string json;
  auto st = google::protobuf::util::MessageToJsonString(msg, &json, opts);
  if (!st.ok()) {
    wipe(json);
    return Error::New(std::string(st.message()));
  }
  // Indenting depends only on whether IsTerminal reports a terminal; both copies of the text are
  // wiped once used.
  std::string out = IsTerminal() ? IndentJSON(json, "    ") : json;
  wipe(json);
  out.append(end);
  size_t n = std::fwrite(out.data(), 1, out.size(), w);
  bool flushed = std::fflush(w) == 0;
  const size_t size = out.size();
  wipe(out);
  // A partial write and a failed flush both become one 'short write' error, returned after the
  // text is wiped.
  if (n != size || !flushed) return Error::New("short write");
  return {};
}

std::string IndentJSON(std::string_view in, std::string_view indent) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (inString) {
      out += c;
      // Inside a string a backslash copies the next character too, so an escaped quote does not
      // end the string and braces or commas in strings are left alone.
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // Looks one character ahead so an empty object or array stays '{}' or '[]' instead of
        // opening a level; this relies on compact input.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  const bool neg = ns < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string text;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    // Below one second the unit follows the size: 1500ns gets prec 3, giving '1' + '.5' + 'µs' =
    // 1.5µs.
    if (u < 1'000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = fraction(u, prec);
    text = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fraction(u, 9);
    // From one second up, seconds take the fraction and minutes and hours are prefixed as reached:
    // 90s gives 30s, then 1m30s; hours are not capped.
    text = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      text = std::to_string(u % 60) + "m" + text;
      u /= 60;
      if (u > 0) text = std::to_string(u) + "h" + text;
    }
  }
  return neg ? "-" + text : text;
}

std::string MemorySizeText(uint64_t bytes) {
  if (bytes == 0) return "0B";
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t i = 0;
  uint64_t unit = 1;
  // Moves up a unit while the value is at least 1024 of the current one, stopping at PiB: 1536
  // bytes gives unit 1024, whole 1, rest 512*100/1024 = 50, so 1.50KiB.
  while (i + 1 < std::size(units) && bytes / unit >= 1024) {
    unit *= 1024;
    ++i;
  }
  const uint64_t whole = bytes / unit;
  // The remainder in hundredths, cut (not rounded) so the whole part never changes.
  const uint64_t rest =
      static_cast<uint64_t>((static_cast<unsigned __int128>(bytes % unit) * 100) / unit);
  return fmt::format("{}.{:02}{}", whole, rest, units[i]);
}

std::string DateColumn(messages::Time t, bool dayWithoutZero) {
  const std::tm tm = localTime(t);
  const std::tm now = localTime(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  const std::string day =
      dayWithoutZero ? std::to_string(tm.tm_mday) : fmt::format("{:02}", tm.tm_mday);
  const char* month = kMonths[tm.tm_mon % 12];
  // Earlier years show the year and a trailing blank, matching the width of 'HH:MM'; this or a
  // later year shows the time.
  if (tm.tm_year < now.tm_year) {
    return fmt::format("{} {} {:04} ", day, month, tm.tm_year + 1900);
  }
  return fmt::format("{} {} {:02}:{:02}", day, month, tm.tm_hour, tm.tm_min);
}

std::string StatusDate(messages::Time t) { return statusDate(localTime(t)); }

std::string StatusDateUTC(messages::Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return statusDate(tm) + " UTC";
}

bool ValidUTF8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // The lead byte gives the number n of continuation bytes (1 to 3) and its payload bits; a
    // stray continuation byte or any byte from F8 up fails.
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the two-byte minimum 0x80, and ED A0 80 decodes to 0xD800, a
    // surrogate; both fail.
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      wipe(data);
      return Fail(MakePathError("read", path, e));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > data.capacity()) {
      // Grow by hand so that no copy of the content is left behind unwiped.
      std::string bigger;
      // The capacity at least doubles, or grows to fit exactly when a chunk needs more than that,
      // so growing copies stay few.
      bigger.reserve(std::max(data.capacity() * 2, data.size() + static_cast<size_t>(n)));
      bigger.append(data);
      wipe(data);
      data.swap(bigger);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  // The stack buffer held the last chunks of the file and is wiped before returning.
  OPENSSL_cleanse(buf, sizeof(buf));
  ::close(fd);
  return data;
}

void TableWriter::Row(std::string_view row) {
  if (!started_) {
    pending_ = heading_;
    started_ = true;
  }
  pending_.append(row);
  // Every kChunk-th row prints the batch; the destructor's Flush prints what remains.
  if (++rows_ % kChunk == 0) Flush();
}

void TableWriter::Flush() {
  if (pending_.empty()) return;
  Print(stdout, pending_);
  pending_.clear();
}

}  // namespace kyrix::cli
