// The pprof command: start, query and stop profiling runs on several servers at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/path_error.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/term.h"
#include "client/client.h"
#include "client/db.h"
#include "client/error.h"
#include "kms/addr.h"
#include "prof/tar.h"

namespace kyrix::cli {

namespace {

constexpr const char* kPprofUsage =
    "Usage:\n"
    "    kyrix pprof [options] [HOST[:PORT]...]\n"
    "    kyrix pprof -o DIR [HOST[:PORT]...]\n"
    "    kyrix pprof --stat [HOST[:PORT]...]\n"
    "\n"
    "Options:\n"
    "        --cpu                Record a CPU profile. Defaults to true.\n"
    "        --heap               Record heap profiles. Defaults to true.\n"
    "        --thread TYPE        Thread profiles to record: 'runtime', 'os' or 'all'.\n"
    "                             Defaults to runtime.\n"
    "        --block RATE         Sample blocking events, one per RATE nanoseconds blocked.\n"
    "        --mutex FREQ         Sample lock contention, 1 of FREQ events.\n"
    "\n"
    "    -o, --output DIR         Stop profiling and write the profiles to DIR.\n"
    "                             With DIR '_' the profiles are discarded.\n"
    "        --stat               Print the profiling status.\n"
    "\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix pprof\n"
    "    $ kyrix pprof -o ./profiles\n"
    "    $ kyrix pprof --stat\n";

// Indexed by tm_mon, which runs 0 to 11, for the start-date column of the status table.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Runs op(i) for every host index at once, one thread per host, and waits for all.
void forEachHost(size_t n, const std::function<void(size_t)>& op) {
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // op is captured by reference, which holds because every thread is joined before forEachHost
    // returns. Each call runs inside Guard, and callers write only their own index of their result
    // vectors, so no lock is needed.
    threads.emplace_back([&op, i] { Guard("pprof: host", [&] { op(i); }); });
  }
  for (auto& t : threads) t.join();
}

// Prints the error lines of the hosts that failed, except cancellations. Returns whether
// any line was printed.
bool printErrors(const std::vector<Error>& errs) {
  bool printed = false;
  std::string out;
  for (const Error& err : errs) {
    if (!err || Interrupted(err)) continue;
    out += fmt::format("{}{}\n", Styled(Style::Red, "Error: "), err.Message());
    printed = true;
  }
  // stdout is flushed before the errors go to stderr, so the two streams stay in order on a shared
  // terminal; all lines go out in one Print.
  if (printed) {
    std::fflush(stdout);
    Print(stderr, out);
  }
  return printed;
}

bool anyFailed(const std::vector<Error>& errs) {
  // True if any host has an error, including an interruption that printErrors skips.
  return std::any_of(errs.begin(), errs.end(), [](const Error& e) { return bool(e); });
}

// Ends the program after a start or output run: status 1 when an error was printed, 2 when
// the user interrupted it.
void exitOnErrors(const std::vector<Error>& errs) {
  // Returns only when no host failed; interruptions alone give status 2 without any message.
  if (printErrors(errs)) std::exit(1);
  if (anyFailed(errs)) {
    std::fflush(stdout);
    std::exit(2);
  }
}

// A member name that is a plain file name: no path separator, not "." or "..".
bool plainFileName(std::string_view name) {
  // Archive member names must pass this before they become a path under the host directory, so
  // names like "../x" or "a/b" cannot write outside it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Creates dir and its missing parents with mode 0755; an existing directory is fine.
Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // An existing path that is not a directory fails with ENOTDIR.
    return MakePathError("mkdir", dir, ENOTDIR);
  }
  // Creates each prefix that ends before a '/'. The search starts at index 1, so an absolute path
  // never tries to create the empty string: "a/b/c" makes "a", then "a/b", then the full path
  // below, and EEXIST at any step is accepted.
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    const std::string parent = dir.substr(0, pos);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
      return MakePathError("mkdir", parent, errno);
    }
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return MakePathError("mkdir", dir, errno);
  return {};
}

// An io::Writer over a file descriptor that it neither opens nor closes. path_ appears only in
// error messages and is held by reference, so the string must outlive the writer.
class fileWriter final : public io::Writer {
 public:
  fileWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Error Write(std::span<const uint8_t> data) override {
    // write may store fewer bytes than asked, so the loop advances past what was written and
    // retries on EINTR until every byte is out or a real error occurs.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return MakePathError("write", path_, errno);
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  const std::string& path_;
};

// Writes the current member of archive to path; a failure deletes the partial file.
Error writeMember(prof::TarReader& archive, const std::string& path) {
  // An existing file of the same name is truncated; mode 0644 is further reduced by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return MakePathError("open", path, errno);
  fileWriter file(fd, path);
  auto n = io::Copy(file, archive);
  Error err = n ? Error{} : n.error();
  // A close failure is reported only if the copy succeeded, so the first error is kept; on any
  // error the partial file is removed.
  if (::close(fd) != 0 && !err) err = MakePathError("close", path, errno);
  if (err) ::unlink(path.c_str());
  return err;
}

// Stops the run on host and writes its profiles to dir/host.
Error collect(const Context& ctx, client::Client& c, const std::string& host,
              const std::string& dir) {
  // host is the normalised address string, so each server gets its own subdirectory, created
  // before profiling is stopped.
  const std::string hostDir = dir + "/" + host;
  if (::mkdir(hostDir.c_str(), 0755) != 0 && errno != EEXIST) {
    return client::MakeHostError(host, MakePathError("mkdir", hostDir, errno));
  }
  auto resp = client::StopProfiling(ctx, c, host);
  if (!resp) {
    ::rmdir(hostDir.c_str());  // only when still empty
    return resp.error();
  }
  auto archive = prof::TarReader::New(**resp);
  if (!archive) return client::MakeHostError(host, archive.error());
  // Next yields an error, an empty value at the end of the archive, or the next member header.
  // Members are streamed to files in archive order, and the first failure abandons the rest of
  // that host's files.
  for (;;) {
    auto h = (*archive)->Next();
    if (!h) return client::MakeHostError(host, h.error());
    if (!*h) break;
    if (!plainFileName((*h)->Name)) {
      return client::MakeHostError(host,
                                   Errorf("profile '{}' is not a plain file name", (*h)->Name));
    }
    if (Error err = writeMember(**archive, hostDir + "/" + (*h)->Name)) {
      return client::MakeHostError(host, err);
    }
  }
  // The error from Close, if any, becomes the host's result.
  return (*resp)->Close();
}

// Stops the run on host and reads its archive to the end without keeping it.
Error discard(const Context& ctx, client::Client& c, const std::string& host) {
  auto resp = client::StopProfiling(ctx, c, host);
  if (!resp) return resp.error();
  // The response is read in 32 KiB chunks until Read returns 0, and the bytes are dropped, so the
  // stream is drained before Close.
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = (*resp)->Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
  }
  return (*resp)->Close();
}

// Builds one row that matches the header widths in printStatus. It shows a check or a dash for CPU
// and heap, then the thread kind (a check for both kinds), then block and mutex values
// right-aligned in five columns, or a dash when not positive. The local start time follows as "DD
// Mon HH:MM", and the host is printed in bold.
std::string statusRow(const messages::ProfileStatusResponse& st, const std::string& host) {
  const auto check = [](bool on, std::string_view yes, std::string_view no) {
    return on ? Styled(Style::Green, yes) : Styled(Style::Faint, no);
  };
  const auto number = [](int64_t v) {
    return v > 0 ? Styled(Style::Green, fmt::format("{:>5} ", v)) : Styled(Style::Faint, "    - ");
  };
  std::string row = check(st.CPU, "  ✔ ", "  - ");
  row += check(st.Heap, "   ✔ ", "   - ");
  if (st.RuntimeThread && st.Thread) {
    row += Styled(Style::Green, "     ✔  ");
  } else if (st.RuntimeThread) {
    row += Styled(Style::Green, "runtime ");
  } else if (st.Thread) {
    row += Styled(Style::Green, "    os  ");
  } else {
    row += Styled(Style::Faint, "      - ");
  }
  row += number(st.BlockRate);
  row += number(st.MutexFraction);
  const std::time_t t = std::chrono::system_clock::to_time_t(st.Started);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  row += fmt::format("{:02d} {} {:02d}:{:02d} ", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_hour,
                     tm.tm_min);
  row += Styled(Style::Bold, host);
  return row;
}

void printStatus(const Context& ctx, client::Client& c, const std::vector<std::string>& hosts) {
  std::vector<Error> errs(hosts.size());
  std::vector<std::optional<messages::ProfileStatusResponse>> status(hosts.size());
  // Each thread writes only status[i] or errs[i], and the table follows the sorted host order
  // whichever reply arrives first.
  forEachHost(hosts.size(), [&](size_t i) {
    auto st = client::ProfilingStatus(ctx, c, hosts[i]);
    if (st) {
      status[i] = std::move(*st);
    } else {
      errs[i] = st.error();
    }
  });
  // Errors go to stderr first; the table is printed only if at least one host answered, and failed
  // hosts are left out of it.
  printErrors(errs);
  if (std::any_of(status.begin(), status.end(), [](const auto& s) { return s.has_value(); })) {
    std::string out = fmt::format("{} {} {}  {} {} {} {}\n", Styled(Style::Bold, "CPU"),
                                  Styled(Style::Bold, "Heap"), Styled(Style::Bold, "Thread"),
                                  Styled(Style::Bold, "Block"), Styled(Style::Bold, "Mutex"),
                                  Styled(Style::Bold, "Date Started"), Styled(Style::Bold, "Host"));
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (status[i]) out += statusRow(*status[i], hosts[i]) + "\n";
    }
    Print(stdout, out);
  }
  // Any failure, including an interruption that printErrors did not print, ends with status 1.
  if (anyFailed(errs)) std::exit(1);
}

}  // namespace

void pprofCmd(const std::string& name, const Args& args) {
  bool cpu = true, heap = true, stat = false;
  std::string thread = "runtime", output;
  int64_t block = 0, mutex = 0;
  ClientFlags flags(name, kPprofUsage, ClientFlags::kAPIKey);
  flags.Bool("--cpu", &cpu, "Record a CPU profile");
  flags.Bool("--heap", &heap, "Record heap profiles");
  flags.String("--thread", &thread, "Thread profiles to record: runtime, os or all");
  flags.Int("--block", &block, "Sample blocking events, one per RATE nanoseconds blocked");
  flags.Int("--mutex", &mutex, "Sample lock contention, 1 of FREQ events");
  flags.String("-o,--output", &output, "Stop profiling and write the profiles to DIR");
  flags.Bool("--stat", &stat, "Print the profiling status");
  flags.ParseOrExit(args);
  // Output mode follows flags.Changed for --output rather than a test of the value, and it
  // excludes --stat.
  const bool outputMode = flags.Changed("--output");
  if (stat && outputMode) Exit("'--stat' and '--output' cannot be used at the same time");

  flags.Options.Hosts = flags.Args();
  auto c = flags.NewClient();
  std::vector<std::string> hosts;
  // Hosts default to the ones the client knows. Each is normalised through ParseAddr and String,
  // and the list is sorted so that the status table lists hosts in a stable order.
  for (const std::string& h : flags.Options.Hosts.empty() ? c->Hosts() : flags.Options.Hosts) {
    auto addr = kms::ParseAddr(h);
    if (!addr) Exitf("invalid server '{}': {}", h, addr.error());
    hosts.push_back(addr->String());
  }
  std::sort(hosts.begin(), hosts.end());
  const Context ctx = InterruptContext();

  if (stat) {
    printStatus(ctx, *c, hosts);
    return;
  }

  std::vector<Error> errs(hosts.size());
  if (!outputMode) {
    client::StartProfilingRequest req;
    req.CPU = cpu;
    req.Heap = heap;
    // "runtime" sets RuntimeThread, "os" sets Thread and "all" sets both; any other value sets
    // neither.
    req.RuntimeThread = thread == "runtime" || thread == "all";
    req.Thread = thread == "os" || thread == "all";
    req.BlockRate = block;
    req.MutexFraction = mutex;
    forEachHost(hosts.size(), [&](size_t i) {
      // Each thread works on its own copy of the shared request, with only Host changed.
      client::StartProfilingRequest r = req;
      r.Host = hosts[i];
      errs[i] = client::StartProfiling(ctx, *c, r);
    });
    exitOnErrors(errs);
    return;
  }

  // The output value "_" stops profiling on every host and drains the profiles instead of writing
  // them.
  if (output == "_") {
    forEachHost(hosts.size(), [&](size_t i) { errs[i] = discard(ctx, *c, hosts[i]); });
    exitOnErrors(errs);
    return;
  }
  // The output directory is made once, before the threads start; each collect then creates only
  // its own host subdirectory.
  if (Error err = mkdirAll(output)) {
    Exitf("failed to create output directory '{}': {}", output, err);
  }
  forEachHost(hosts.size(), [&](size_t i) { errs[i] = collect(ctx, *c, hosts[i], output); });
  exitOnErrors(errs);
  // Reached only when exitOnErrors returned, that is, when no host failed.
  Print(stdout, fmt::format("Profiling results written to: {}\n", output));
}

}  // namespace kyrix::cli
