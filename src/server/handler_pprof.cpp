/*
 * Runs one administrator-only profiling session at a time: POST starts a run, GET reports its
 * settings, and DELETE stops it and streams a gzip-compressed tar of the collected profiles. The
 * atomic enabled_ flag lets only one POST start a run and lets GET and DELETE reject early. The
 * mutex mu_ guards the run's fields and serializes start, status, stop and destruction. The CPU
 * profile goes into a temporary file through fdWriter and is copied into the archive at stop,
 * while each other profile is rendered into a pooled buffer and written as one member. clearLocked
 * returns the handler to idle.
 */
#include "server/handler_pprof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "api/headers.h"
#include "api/pool.h"
#include "base/path_error.h"
#include "base/status.h"
#include "log/record.h"
#include "messages/errors.h"
#include "messages/response.h"
#include "prof/contention.h"
#include "prof/cpu.h"
#include "prof/heap.h"
#include "prof/tar.h"
#include "prof/threads.h"
#include "response.pb.h"
#include "server/auth.h"
#include "server/state.h"

namespace kyrix::server {

namespace {

// Every profile but the CPU one is rendered into a pooled buffer of this size first.
constexpr size_t kProfileBufferSize = 512000;
// Chunk size for copying the CPU file into the archive.
constexpr size_t kCopyBufferSize = 64 * 1024;

log::RequestAttrs attrs(const api::Request& r) {
  return log::RequestAttrs{r.Method, r.Path, r.IP(), r.Identity};
}

// Case-insensitive for ASCII letters only; other bytes must match exactly, e.g. "TRUE" equals
// "true".
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error invalidArgument(std::string_view value, std::string_view name) {
  return Error::Status(status::BadRequest,
                       fmt::format("invalid argument '{}' for '{}' query parameter", value, name));
}

// Defaults for absent parameters: CPU, heap and runtime thread profiles on, OS thread profile off,
// block and mutex sampling off.
struct startOptions {
  bool cpu = true;
  bool heap = true;
  bool runtimeThread = true;
  bool thread = false;
  uint32_t block = 0;
  uint32_t mutex = 0;
};

Result<bool> parseBool(const api::Request& r, std::string_view name, bool def) {
  const std::string v = r.Query(name);
  // A missing or empty parameter yields def, and anything other than true or false in any letter
  // case fails with 400.
  if (v.empty()) return def;
  if (equalFold(v, "true")) return true;
  if (equalFold(v, "false")) return false;
  return Fail(invalidArgument(v, name));
}

// An unsigned 32-bit decimal number: digits only.
Result<uint32_t> parseUint32(const api::Request& r, std::string_view name) {
  const std::string v = r.Query(name);
  if (v.empty()) return 0u;
  uint32_t n = 0;
  const char* end = v.data() + v.size();
  auto [p, ec] = std::from_chars(v.data(), end, n, 10);
  // The first character must be a digit, the whole string must be consumed and the value must fit
  // in 32 bits, e.g. "12x" and "4294967296" both fail with 400.
  if (v.front() < '0' || v.front() > '9' || ec != std::errc() || p != end) {
    return Fail(invalidArgument(v, name));
  }
  return n;
}

// The query parameters of a POST; the first bad one is the error.
Result<startOptions> parseStart(const api::Request& r) {
  startOptions o;
  auto cpu = parseBool(r, "cpu", true);
  if (!cpu) return Fail(cpu.error());
  o.cpu = *cpu;
  auto heap = parseBool(r, "heap", true);
  if (!heap) return Fail(heap.error());
  o.heap = *heap;
  // thread chooses the thread profiles: runtime, os or all, in any letter case; an absent value
  // keeps the default of runtime only.
  if (const std::string t = r.Query("thread"); !t.empty()) {
    if (equalFold(t, "runtime")) {
      o.runtimeThread = true;
      o.thread = false;
    } else if (equalFold(t, "os")) {
      o.runtimeThread = false;
      o.thread = true;
    } else if (equalFold(t, "all")) {
      o.runtimeThread = true;
      o.thread = true;
    } else {
      return Fail(invalidArgument(t, "thread"));
    }
  }
  auto block = parseUint32(r, "block");
  if (!block) return Fail(block.error());
  o.block = *block;
  auto mutex = parseUint32(r, "mutex");
  if (!mutex) return Fail(mutex.error());
  o.mutex = *mutex;
  return o;
}

// Writes to a file descriptor that it does not own.
class fdWriter final : public io::Writer {
 public:
  fdWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Error Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      // write may write only part of the data; the loop moves past what was written and retries
      // after EINTR.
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
  std::string path_;
};

class bufferWriter final : public io::Writer {
 public:
  explicit bufferWriter(api::Buffer& b) : b_(b) {}
  Error Write(std::span<const uint8_t> data) override {
    b_.append(data);
    return {};
  }

 private:
  api::Buffer& b_;
};

// Passes writes on to the response and remembers whether one failed, which tells a failure to
// send (the client is gone) from a failure of our own.
class sendTracker final : public io::Writer {
 public:
  explicit sendTracker(io::Writer& w) : w_(w) {}
  Error Write(std::span<const uint8_t> data) override {
    Error err = w_.Write(data);
    // failed_ is never reset, so any failure after a failed send is still attributed to the send.
    if (err) failed_ = true;
    return err;
  }
  bool Failed() const { return failed_; }

 private:
  io::Writer& w_;
  bool failed_ = false;
};

std::string tempDir() {
  const char* d = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  return d != nullptr && *d != '\0' ? std::string(d) : std::string("/tmp");
}

class pprofHandler final : public api::Handler {
 public:
  explicit pprofHandler(serverState& s) : s_(s) {}

  // A run still open when the server goes away must not leave sampling on or its file behind.
  ~pprofHandler() override {
    std::lock_guard lock(mu_);
    // With no run active there is no sampling or file to undo.
    if (!enabled_.load()) return;
    prof::SetBlockProfileRate(0);
    prof::SetMutexProfileFraction(0);
    clearLocked();
    enabled_.store(false);
  }

  void ServeAPI(api::Request& r) override {
    // Authorization comes first, so a caller who is not the administrator gets 403 for every
    // method, including unsupported ones.
    if (!isAdmin(s_, r.Identity)) {
      r.Error(messages::ErrAccessDenied());
      return;
    }
    if (r.Method == "POST") {
      start(r);
    } else if (r.Method == "GET") {
      status(r);
    } else if (r.Method == "DELETE") {
      stop(r);
    } else {
      r.Response->Headers().Set("Allow", "GET, POST, DELETE");
      r.Failf(status::MethodNotAllowed, "invalid HTTP method '{}' for route", r.Method);
    }
  }

 private:
  // A member of the archive rendered from a live profile.
  struct member {
    const char* name;
    Error (*render)(io::Writer&);
    const char* what;  // for log messages: "failed to send <what>: ..."
  };

  void start(api::Request& r) {
    // Parameters are checked before enabled_ is claimed, so a bad request neither starts a run nor
    // blocks one.
    auto opts = parseStart(r);
    if (!opts) {
      r.Error(opts.error());
      return;
    }
    // exchange tests and claims the flag in one step, so of two concurrent POSTs only one goes on;
    // the other gets 409 without waiting for mu_.
    if (enabled_.exchange(true)) {
      r.Failf(status::Conflict, "profiling already enabled");
      return;
    }
    std::lock_guard lock(mu_);
    // Clears any leftover state of an earlier run before the new one begins.
    clearLocked();
    started_ = std::chrono::system_clock::now();

    if (opts->cpu) {
      if (Error err = startCPU()) {
        s_.log.Log(log::Level::Error, fmt::format("failed to start CPU profiling: {}", err),
                   attrs(r));
        r.Failf(status::InternalServerError, "failed to start CPU profiling");
        return;
      }
    }
    if (opts->heap) {
      prof::StartHeapProfile();
      heap_ = true;
    }
    runtimeThread_ = opts->runtimeThread;
    thread_ = opts->thread;
    // A rate of 0 leaves block sampling off and blockRate_ at 0, so stop adds no block member; the
    // same holds for mutex below.
    if (opts->block > 0) {
      prof::SetBlockProfileRate(opts->block);
      blockRate_ = opts->block;
    }
    if (opts->mutex > 0) {
      prof::SetMutexProfileFraction(opts->mutex);
      mutexFraction_ = opts->mutex;
    }
    r.Reply(status::OK, std::string_view{});
  }

  // Under mu_: creates the CPU file and starts the CPU profile into it.
  Error startCPU() {
    std::string path = tempDir() + "/kyrix-cpu-profile-XXXXXX.pprof";
    // mkostemps replaces the XXXXXX in front of the 6-character suffix ".pprof" with a unique name
    // and opens the file with close-on-exec.
    const int fd = ::mkostemps(path.data(), 6, O_CLOEXEC);
    // The error shows the name pattern rather than path.
    if (fd < 0) return MakePathError("open", tempDir() + "/kyrix-cpu-profile-*.pprof", errno);
    auto out = std::make_unique<fdWriter>(fd, path);
    // If the profile cannot start, the new file is closed and removed, and out is destroyed on
    // return, so nothing of the attempt remains.
    if (Error err = prof::StartCPUProfile(*out)) {
      ::close(fd);
      ::unlink(path.c_str());
      return err;
    }
    cpuFd_ = fd;
    cpuPath_ = std::move(path);
    // Holding cpuOut_ keeps the writer the CPU profile writes through alive until the run is
    // cleared.
    cpuOut_ = std::move(out);
    return {};
  }

  void status(api::Request& r) {
    // Checked once without the lock for a quick 409 and again under mu_, since a stop can end the
    // run between the two checks.
    if (!enabled_.load()) {
      r.Failf(status::Conflict, "profiling not enabled");
      return;
    }
    messages::ProfileStatusResponse st;
    {
      std::lock_guard lock(mu_);
      if (!enabled_.load()) {
        r.Failf(status::Conflict, "profiling not enabled");
        return;
      }
      st.Started = started_;
      // Whether CPU profiling is on is derived from whether the CPU file is open.
      st.CPU = cpuFd_ >= 0;
      st.Heap = heap_;
      st.RuntimeThread = runtimeThread_;
      st.Thread = thread_;
      st.BlockRate = blockRate_;
      st.MutexFraction = mutexFraction_;
    }
    messages::ProfileStatusResponse::Proto msg;
    if (Error err = st.MarshalPB(msg)) {
      r.Error(err);
      return;
    }
    r.ReplyMessage(status::OK, msg);
  }

  void stop(api::Request& r) {
    if (!enabled_.load()) {
      r.Failf(status::Conflict, "profiling not enabled");
      return;
    }
    std::lock_guard lock(mu_);
    Error cpuErr;
    // The CPU profile is stopped first so its file is complete before it is measured and copied;
    // its error is passed on to sendArchive.
    if (cpuFd_ >= 0) cpuErr = prof::StopCPUProfile();
    // Block and mutex sampling are turned off before their profiles are rendered.
    prof::SetBlockProfileRate(0);
    prof::SetMutexProfileFraction(0);

    std::vector<member> members;
    // Each enabled thread or heap profile adds two members rendered by the same function, a
    // "_base" one first and the plain one after it.
    if (heap_) {
      members.push_back({"heap_base.pprof", prof::WriteHeapProfile, "heap profile"});
      members.push_back({"heap.pprof", prof::WriteHeapProfile, "heap profile"});
    }
    if (runtimeThread_) {
      members.push_back(
          {"runtime_thread_base.pprof", prof::WriteRuntimeThreadProfile, "runtime thread profile"});
      members.push_back(
          {"runtime_thread.pprof", prof::WriteRuntimeThreadProfile, "runtime thread profile"});
    }
    if (thread_) {
      members.push_back({"thread_base.pprof", prof::WriteThreadProfile, "OS thread profile"});
      members.push_back({"thread.pprof", prof::WriteThreadProfile, "OS thread profile"});
    }
    if (blockRate_ > 0) {
      members.push_back({"block.pprof", prof::WriteBlockProfile, "block profile"});
    }
    if (mutexFraction_ > 0) {
      members.push_back({"mutex.pprof", prof::WriteMutexProfile, "mutex profile"});
    }

    // sendArchive runs while mu_ is held, so a concurrent GET waits until the archive has been
    // sent.
    sendArchive(r, cpuErr, members);

    // Whatever happened above, the run is over.
    clearLocked();
    enabled_.store(false);
  }

  void sendArchive(api::Request& r, const Error& cpuErr, const std::vector<member>& members) {
    api::Header& h = r.Response->Headers();
    // Headers are set before anything is written; every error path below removes Content-Encoding
    // again so a plain error reply is not labeled gzip.
    h.Set("Content-Encoding", "gzip");
    h.Set("Content-Type", api::kContentTypeBinary);

    uint64_t cpuSize = 0;
    if (cpuFd_ >= 0) {
      // The CPU file is checked before the archive starts, so a failure there can still be
      // answered with a 500.
      auto size = cpuFileSize(cpuErr);
      if (!size) {
        // The error reply is plain, not the archive.
        h.Del("Content-Encoding");
        s_.log.Log(log::Level::Error, fmt::format("failed to read CPU profile: {}", size.error()),
                   attrs(r));
        r.Failf(status::InternalServerError, "failed to read CPU profile");
        return;
      }
      cpuSize = *size;
    }

    // Every archive byte passes through the tracker so that endArchive can tell a failed send from
    // a failure of our own.
    sendTracker out(*r.Response);
    auto tar = prof::TarGzWriter::New(out, 9);
    if (!tar) {
      s_.log.Log(log::Level::Error, tar.error().Message(), attrs(r));
      h.Del("Content-Encoding");
      r.Failf(status::InternalServerError, "failed to create profile archive");
      return;
    }
    prof::TarGzWriter& archive = **tar;

    if (cpuFd_ >= 0) {
      if (Error err = sendCPU(archive, cpuSize)) {
        endArchive(r, archive, out, "CPU profile", err);
        return;
      }
    } else {
      // Without a CPU member, the status is sent and flushed at once, so the client gets the start
      // of the response before the other profiles are rendered.
      r.Response->WriteHeader(status::OK);
      (void)r.Response->Flush();
    }

    for (const member& m : members) {
      // Each member gets its own lease of kProfileBufferSize from the pool, which is released at
      // the end of the iteration.
      api::pool::Lease buf(kProfileBufferSize);
      bufferWriter bw(*buf);
      Error err = m.render(bw);
      // If rendering fails, WriteMember is skipped; either failure ends the archive through
      // endArchive.
      if (!err) err = archive.WriteMember(m.name, buf->span());
      if (err) {
        endArchive(r, archive, out, m.what, err);
        return;
      }
    }
    (void)archive.Close();
  }

  // Ends an archive after a failed member: a failure to send is the client's affair and only
  // logged at debug level; the archive is closed as far as the connection allows. Any other
  // failure is ours: logged as an error, and the archive is cut off without its end records,
  // so the client does not take an incomplete archive for a complete one.
  void endArchive(api::Request& r, prof::TarGzWriter& archive, const sendTracker& out,
                  std::string_view what, const Error& err) {
    if (out.Failed()) {
      s_.log.Log(log::Level::Debug, fmt::format("failed to send {}: {}", what, err), attrs(r));
      (void)archive.Close();
      return;
    }
    s_.log.Log(log::Level::Error, fmt::format("failed to write {}: {}", what, err), attrs(r));
    archive.Abort();
  }

  // Under mu_: forces the CPU file to disk, rewinds it and returns its size.
  Result<uint64_t> cpuFileSize(const Error& stopErr) {
    // After a failed StopCPUProfile, the file is not read at all.
    if (stopErr) return Fail(stopErr);
    if (::fsync(cpuFd_) != 0) return Fail(MakePathError("sync", cpuPath_, errno));
    // Rewinds because profiling left the offset at the end of the file, and sendCPU reads from the
    // start.
    if (::lseek(cpuFd_, 0, SEEK_SET) != 0) return Fail(MakePathError("seek", cpuPath_, errno));
    struct stat st {};
    if (::fstat(cpuFd_, &st) != 0) return Fail(MakePathError("stat", cpuPath_, errno));
    return static_cast<uint64_t>(st.st_size);
  }

  // Copies the CPU file into the member "cpu.pprof".
  Error sendCPU(prof::TarGzWriter& archive, uint64_t size) {
    // The member size is declared up front from fstat, so exactly size bytes must follow; a file
    // that ends early is an error, not a short member.
    if (Error err = archive.BeginMember("cpu.pprof", size)) return err;
    std::vector<uint8_t> buf(kCopyBufferSize);
    uint64_t left = size;
    while (left > 0) {
      // Reads at most the remaining bytes, e.g. 150000 bytes are read as 65536, 65536 and 18928.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      const ssize_t n = ::read(cpuFd_, buf.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return MakePathError("read", cpuPath_, errno);
      }
      if (n == 0) return MakePathError("read", cpuPath_, "unexpected end of file");
      if (Error err = archive.Write(std::span(buf).first(static_cast<size_t>(n)))) return err;
      left -= static_cast<uint64_t>(n);
    }
    return {};
  }

  // Under mu_: back to idle. Closes and deletes the CPU file and stops the heap profile.
  void clearLocked() {
    // After a normal stop the profile is already off; this stops a run that is cleared by start or
    // by the destructor instead.
    if (prof::CPUProfileRunning() && cpuFd_ >= 0) (void)prof::StopCPUProfile();
    if (cpuFd_ >= 0) {
      ::close(cpuFd_);
      ::unlink(cpuPath_.c_str());
    }
    cpuFd_ = -1;
    cpuPath_.clear();
    cpuOut_.reset();
    // The heap profile is stopped only if this run started it.
    if (heap_) prof::StopHeapProfile();
    heap_ = false;
    runtimeThread_ = false;
    thread_ = false;
    blockRate_ = 0;
    mutexFraction_ = 0;
    started_ = {};
  }

  serverState& s_;
  // Read without mu_ for early rejections; set to true by start before it takes mu_, and set back
  // to false under mu_ by stop and by the destructor.
  std::atomic<bool> enabled_{false};
  std::mutex mu_;
  std::chrono::system_clock::time_point started_{};
  // -1 while no CPU file is open; every check of the CPU state uses this value.
  int cpuFd_ = -1;
  std::string cpuPath_;
  std::unique_ptr<fdWriter> cpuOut_;  // where the CPU profile writes its result
  bool heap_ = false;
  bool runtimeThread_ = false;
  bool thread_ = false;
  uint32_t blockRate_ = 0;
  uint32_t mutexFraction_ = 0;
};

}  // namespace

std::shared_ptr<api::Handler> NewPprofHandler(serverState& s) {
  return std::make_shared<pprofHandler>(s);
}

}  // namespace kyrix::server
