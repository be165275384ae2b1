#include "server/handler_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "api/headers.h"
#include "base/path_error.h"
#include "base/status.h"
#include "kms/crash_point.h"
#include "kms/state.h"
#include "log/record.h"
#include "messages/errors.h"
#include "net/gzip.h"
#include "server/auth.h"
#include "server/handler_metrics.h"
#include "server/state.h"
#include "store/db.h"

namespace kyrix::server {

namespace {

constexpr std::string_view kRestoreFile = "kms.db.restore";
constexpr mode_t kRestoreFileMode = 0600;
// The upload is written with synchronous writes; large writes keep the number of syncs small.
constexpr size_t kRestoreBufferSize = 1 << 20;

log::RequestAttrs attrs(const api::Request& r) {
  return log::RequestAttrs{r.Method, r.Path, r.IP(), r.Identity};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void backupDB(serverState& s, api::Request& r) {
  const bool compress = api::Accepts(r.Header, "gzip");
  bool streaming = false;
  Error err = s.view([&](store::Tx& tx) -> Error {
    // Building the copy happens here, so a failure can still be answered with a status.
    auto size = tx.Size();
    if (!size) return size.error();
    api::Header& h = r.Response->Headers();
    h.Set("Content-Type", api::kContentTypeBinary);
    streaming = true;
    if (compress) {
      h.Set("Content-Encoding", "gzip");
      r.Response->WriteHeader(status::OK);
      // The compressed length is unknown up front: send the head now, so the body is streamed
      // chunked even when it would fit the transport's buffer.
      if (Error flushErr = r.Response->Flush()) return flushErr;
      auto gz = net::GzipWriter::New(*r.Response, 9);
      if (!gz) return gz.error();
      auto n = tx.WriteTo([&](std::string_view chunk) { return (*gz)->Write(bytes(chunk)); });
      if (!n) return n.error();
      return (*gz)->Close();
    }
    h.Set("Content-Length", fmt::format("{}", *size));
    r.Response->WriteHeader(status::OK);
    auto n = tx.WriteTo([&](std::string_view chunk) { return r.Response->Write(bytes(chunk)); });
    return n ? Error{} : n.error();
  });
  // Once the status is out, a failure can only cut the stream short; the client sees that.
  if (err && !streaming) {
    s.log.Log(log::Level::Error, err.Message(), attrs(r));
    r.Failf(status::InternalServerError, "failed to generate snapshot");
  }
}

// Removes a file when the scope ends, whatever happened to it meanwhile.
class removeOnExit {
 public:
  explicit removeOnExit(std::string path) : path_(std::move(path)) {}
  ~removeOnExit() { ::unlink(path_.c_str()); }
  removeOnExit(const removeOnExit&) = delete;
  removeOnExit& operator=(const removeOnExit&) = delete;

 private:
  std::string path_;
};

Error writeAll(int fd, const std::string& path, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakePathError("write", path, errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Copies the request body into a new file at path, synced to disk and closed.
Error receiveUpload(api::Request& r, const std::string& path) {
  // The upload is a whole database: its owner alone may read it (a leftover of a crash keeps its
  // old mode on open, hence the fchmod).
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC | O_NOFOLLOW,
                  kRestoreFileMode);
  if (fd < 0) return MakePathError("open", path, errno);
  if (::fchmod(fd, kRestoreFileMode) != 0) {
    Error err = MakePathError("chmod", path, errno);
    ::close(fd);
    return err;
  }
  std::vector<uint8_t> buf(kRestoreBufferSize);
  Error err;
  bool done = r.Body == nullptr;
  while (!done && !err) {
    // Fill the buffer before writing: each synchronous write costs a disk flush.
    size_t filled = 0;
    while (filled < buf.size()) {
      auto n = r.Body->Read(std::span(buf).subspan(filled));
      if (!n) {
        err = Wrapf(n.error(), "failed to read from request body: {}", n.error().Message());
        break;
      }
      if (*n == 0) {
        done = true;
        break;
      }
      filled += *n;
    }
    if (!err) err = writeAll(fd, path, std::span(buf).first(filled));
    if (!err) kms::CrashPoint(kms::kCrashRestoreReceiving);
  }
  if (!err && ::fsync(fd) != 0) {
    Error cause = MakePathError("sync", path, errno);
    err = Wrapf(cause, "fsync failed: {}", cause.Message());
  }
  if (::close(fd) != 0 && !err) err = MakePathError("close", path, errno);
  return err;
}

// Proves that the upload at path is a database this node can use: it opens as an existing
// database (an empty or foreign file is refused) and its root key unseals with the node's HSM.
// Checking the root key here, and not only after the swap, keeps the current database when the
// upload comes from a cluster with another HSM.
Error verifyUpload(serverState& s, const Context& ctx, const std::string& path) {
  store::Options opts;
  opts.create = false;
  auto db = store::DB::Open(path, kms::kFileMode, opts);
  if (!db) {
    return Wrapf(db.error(), "failed to open tmp database file: {}", db.error().Message());
  }
  auto loaded = kms::initState(ctx, **db, *s.hsm);
  if (!loaded) {
    (void)(*db)->Close();  // the file is refused; its load error is the one to report
    return loaded.error();
  }
  if (Error err = (*db)->Close()) {
    return Wrapf(err, "failed to close tmp database: {}", err.Message());
  }
  return {};
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Replaces the node's database by the verified upload at tmp. The caller holds the exclusive
// lock. See handler_db.h for what a failure leaves behind.
Error swapDatabase(serverState& s, const std::string& tmp, const std::string& dbPath) {
  kms::State& st = s.state;
  Error err = st.DB->Close();
  if (!err && ::rename(tmp.c_str(), dbPath.c_str()) != 0) {
    err = MakePathError("rename", tmp, errno);
  }
  if (err) {
    // The old file is still in place: go on with it.
    auto old = kms::OpenDB(dbPath);
    if (!old) {
      return Error::Join({err, old.error()}, fmt::format("{}; failed to reopen database: {}",
                                                         err.Message(), old.error().Message()));
    }
    st.DB = std::move(*old);
    return err;
  }
  // Make the rename itself durable before the node depends on it.
  syncDir(st.Path);

  // From here the old file is gone; the node's run context, not the request's, bounds the rest
  // so that a client hanging up cannot leave the node without a database.
  auto db = kms::OpenDB(dbPath);
  if (!db) return db.error();
  auto loaded = kms::initState(s.ctx, **db, *s.hsm);
  if (!loaded) {
    // Keep the closed handle: requests fail cleanly instead of using the new file with the old
    // root key. The load error is the one to report.
    (void)(*db)->Close();
    return loaded.error();
  }
  st.DB = std::move(*db);
  st.RootKey = std::move(loaded->RootKey);
  st.Commit = std::move(loaded->Commit);
  st.ClusterID = std::move(loaded->ClusterID);
  if (s.metrics) {
    // The page would go on naming the old cluster; the restore itself has succeeded.
    if (Error merr = metrics::SetClusterID(*s.metrics->Registry, st.ClusterID)) {
      s.log.Errorf("failed to update the cluster metric: {}", merr);
    }
  }
  return {};
}

void restoreDB(serverState& s, api::Request& r) {
  Error err;
  {
    std::unique_lock lock(s.state);
    if (s.state.Cluster.size() >= 2) {
      lock.unlock();
      r.Failf(status::UnprocessableEntity, "only single-node clusters accept state to restore");
      return;
    }
    const std::string tmp = joinPath(s.state.Path, kRestoreFile);
    const std::string dbPath = joinPath(s.state.Path, kms::kDBFile);
    // Declared after the lock, so the file is gone before another restore can begin.
    removeOnExit cleanup(tmp);

    err = receiveUpload(r, tmp);
    if (!err) err = verifyUpload(s, r.Ctx, tmp);
    if (!err) err = swapDatabase(s, tmp, dbPath);
  }
  if (err) {
    s.log.Log(log::Level::Error, err.Message(), attrs(r));
    r.Failf(status::InternalServerError, "failed to restore state");
    return;
  }
  r.Reply(status::OK, std::string_view{});
}

}  // namespace

std::shared_ptr<api::Handler> NewDBHandler(serverState& s) {
  return api::HandlerFunc([&s](api::Request& r) {
    if (r.Method == "GET") {
      if (!isAdmin(s, r.Identity)) {
        r.Error(messages::ErrAccessDenied());
        return;
      }
      backupDB(s, r);
    } else if (r.Method == "PUT") {
      if (r.Identity.IsZero() || r.Identity != s.ClusterIdentity()) {
        r.Error(messages::ErrAccessDenied());
        return;
      }
      restoreDB(s, r);
    } else {
      r.Response->Headers().Set("Allow", "GET, PUT");
      r.Failf(status::MethodNotAllowed, "invalid HTTP method '{}' for route", r.Method);
    }
  });
}

}  // namespace kyrix::server
