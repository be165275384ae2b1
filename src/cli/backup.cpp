// Database backups: backup (download a node's database) and restore (upload one to a node).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/path_error.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/term.h"
#include "client/client.h"
#include "client/db.h"
#include "net/gzip.h"

namespace kyrix::cli {

namespace {

// Help text for backup, passed to ClientFlags and printed as it is by -h/--help.
constexpr const char* kBackupUsage =
    "Usage:\n"
    "    kyrix backup [options] [FILE]\n"
    "\n"
    "Options:\n"
    "        --compress TYPE      Compress the backup file. Defaults to gzip.\n"
    "                             Use '--compress off' to disable compression.\n"
    "        --force              Overwrites the backup file, if it exists.\n"
    "\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix backup\n"
    "    $ kyrix backup --compress off /backup/kms.db\n";

// Help text for restore; restoreCmd also prints it to standard error when it gets no arguments at
// all.
constexpr const char* kRestoreUsage =
    "Usage:\n"
    "    kyrix restore [options] HOST[:PORT] FILE\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix restore 10.1.2.3:7373 2024-05-01_101500_kms.db.gz\n";

// Reads a file descriptor that it owns.
class fileReader final : public io::Reader {
 public:
  fileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Closes the descriptor it was given, so the owner of this reader must not close it again;
  // restoreCmd never closes its fd itself.
  ~fileReader() override { ::close(fd_); }
  fileReader(const fileReader&) = delete;
  fileReader& operator=(const fileReader&) = delete;

  // Retries a read interrupted by a signal (EINTR); any other failure becomes a path error naming
  // the file, and 0 is the end of the file.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(MakePathError("read", path_, errno));
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// Writes to a file descriptor (not owned).
class fileWriter final : public io::Writer {
 public:
  fileWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}

  // write(2) may accept fewer bytes than asked, so the loop drops the written prefix and tries
  // again, and EINTR retries without losing progress.
  Error Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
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

// "2024-05-01_101500_kms.db" from the local date and time.
std::string defaultBackupName() {
  // Local time, not UTC: tm_year counts from 1900 and tm_mon from 0, so tm_year 124 and tm_mon 4
  // give 2024-05.
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  return fmt::format("{:04d}-{:02d}-{:02d}_{:02d}{:02d}{:02d}_kms.db", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// Copies the download into the open file fd, through gzip when compressing, and syncs it.
Error writeBackup(int fd, const std::string& path, client::ReadDBResponse& src, bool compress) {
  fileWriter file(fd, path);
  if (!compress) {
    auto n = io::Copy(file, src);
    if (!n) return n.error();
  } else {
    auto gz = net::GzipWriter::New(file, -1);
    if (!gz) return gz.error();
    auto n = io::Copy(**gz, src);
    if (!n) return n.error();
    // The gzip writer is closed before the sync, so whatever it writes on closing is in the file
    // that fsync flushes.
    if (Error err = (*gz)->Close()) return err;
  }
  // fsync makes the data durable before success is reported; a failed sync counts as a failed
  // backup.
  if (::fsync(fd) != 0) return MakePathError("sync", path, errno);
  return {};
}

}  // namespace

void backupCmd(const std::string& name, const Args& args) {
  bool force = false;
  std::string compress = "gzip";
  ClientFlags flags(name, kBackupUsage, ClientFlags::kAPIKey);
  flags.Bool("--force", &force, "Overwrites the backup file, if it exists.");
  flags.String("--compress", &compress,
               "Compress the backup file. Defaults to gzip.\n"
               "Use '--compress off' to disable compression.");
  flags.ParseOrExit(args);
  if (flags.Args().size() > 1) Exit("too many arguments");
  if (compress != "gzip" && compress != "off") {
    Exitf("compression type '{}' is not supported", compress);
  }
  const bool compressed = compress == "gzip";
  std::string path = flags.Args().empty() ? defaultBackupName() : flags.Args().front();
  // The .gz suffix goes only on the generated name; a FILE the user names is used exactly,
  // compressed or not.
  if (flags.Args().empty() && compressed) path += ".gz";

  auto c = flags.NewClient();
  Context ctx = InterruptContext();
  // The download is requested before any file is opened, so a refused request leaves nothing on
  // disk.
  auto db = client::ReadDB(ctx, *c, "");
  if (!db) {
    ExitRequestError(db.error(), "failed to download database backup");
  }

  // Without --force, O_EXCL makes open fail when the file exists, so an earlier backup is kept;
  // with it, O_TRUNC empties that file first.
  int flagsOpen = O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
  // A backup holds every key of the cluster (sealed): readable by its owner only.
  int fd = ::open(path.c_str(), flagsOpen, 0600);
  // Exiting here, before the cleanup below, means a file that already existed is never unlinked.
  if (fd < 0) {
    Exitf("failed to create database backup: {}", MakePathError("open", path, errno));
  }
  // From here on a failure must not leave a partial backup behind.
  Error err = writeBackup(fd, path, **db, compressed);
  // A close error is kept only when writing had not already failed, so the first failure is the
  // one reported.
  if (::close(fd) != 0 && !err) err = MakePathError("close", path, errno);
  // writeBackup read the stream to its end, which closes it and reports a failed close.
  (void)(*db)->Close();
  // Only a file this run opened for writing reaches here; with --force that may be a truncated
  // earlier backup, which is removed too.
  if (err) {
    ::unlink(path.c_str());
    ExitRequestError(err, "failed to create database backup");
  }
  Print(stdout, fmt::format("Successfully created database backup: '{}'\n", path));
}

void restoreCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kRestoreUsage, ClientFlags::kAPIKey);
  flags.ParseOrExit(args);
  const auto& rest = flags.Args();
  // With no arguments at all the full help is printed and the status is 1, unlike the errors
  // below.
  if (rest.empty()) {
    Print(stderr, kRestoreUsage);
    std::exit(1);
  }
  if (rest.size() == 1) Exit("no snapshot provided");
  if (rest.size() > 2) Exit("too many arguments");
  const std::string& host = rest[0];
  const std::string& path = rest[1];

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Exit(MakePathError("open", path, errno));
  // The reader now owns fd and closes it when destroyed.
  fileReader file(fd, path);

  // A gzip file is decompressed while it is sent; anything else goes as it is, with its size.
  io::Reader* body = &file;
  // -1 tells WriteDB the length is unknown; gzip input keeps it, since its decompressed size is
  // not known in advance.
  int64_t length = -1;
  std::unique_ptr<net::GzipReader> gz;
  // GzipReader::New reads the start of the file; any failure is taken as not gzip and the file is
  // sent as it is.
  if (auto r = net::GzipReader::New(file)) {
    gz = std::move(*r);
    body = gz.get();
  } else {
    // The gzip probe consumed bytes from the descriptor, so it is rewound to send the file from
    // its first byte.
    if (::lseek(fd, 0, SEEK_SET) != 0) Exit(MakePathError("seek", path, errno));
    struct stat st {};
    // Only a regular file has a meaningful st_size; for a pipe or device, or when fstat fails, the
    // length stays -1.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) length = st.st_size;
  }

  // The client talks only to the named node, overriding the hosts from the environment or the
  // local default.
  flags.Options.Hosts = {host};
  auto c = flags.NewClient();
  Context ctx = InterruptContext();
  if (Error err = client::WriteDB(ctx, *c, host, *body, length)) {
    ExitRequestError(err, "failed to restore database backup");
  }
}

}  // namespace kyrix::cli
