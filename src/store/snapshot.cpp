// Tx::Size and Tx::WriteTo. LMDB's own copy functions start their own read transaction, so
// their copy can be newer than the caller's transaction (and a Size taken from the caller's
// view would not match). Instead the copy is rebuilt from the caller's transaction: every
// key in order, appended to a fresh environment in an unlinked temporary file. The result is
// a compact database holding exactly this transaction's data, and its length is known before
// the first byte is sent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "store/env.h"
#include "store/errors.h"
#include "store/tx.h"

namespace kyrix::store {

using internal::MdbError;
using internal::SysError;

namespace {

// The fresh environment commits every this many bytes, keeping its dirty-page list small.
constexpr size_t kCommitBytes = size_t{64} << 20;
constexpr size_t kChunk = size_t{256} << 10;

// A temporary file beside the database (its file system is where the space is planned for),
// else in the system's temporary directory. The caller unlinks it once LMDB has opened it.
Result<std::pair<int, std::string>> makeTempFile(const std::string& db_path) {
  std::vector<std::string> templates = {db_path + ".snapshot-XXXXXX"};
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) templates.push_back((tmp / "kyrix-snapshot-XXXXXX").string());
  int err = 0;
  for (auto& t : templates) {
    int fd = ::mkostemp(t.data(), O_CLOEXEC);
    if (fd >= 0) return std::pair{fd, t};
    err = errno;
  }
  return Fail(SysError("create snapshot file beside", db_path, err));
}

class EnvCloser {
 public:
  explicit EnvCloser(MDB_env* env) : env_(env) {}
  ~EnvCloser() { mdb_env_close(env_); }
  EnvCloser(const EnvCloser&) = delete;
  EnvCloser& operator=(const EnvCloser&) = delete;

 private:
  MDB_env* env_;
};

// Appends every entry visible to `src` to the empty environment at `path`.
Error copyInto(MDB_txn* src, MDB_dbi src_dbi, uint64_t map_size, const std::string& path) {
  MDB_env* dst = nullptr;
  int rc = mdb_env_create(&dst);
  if (rc) return MdbError("snapshot environment", rc);
  EnvCloser closer(dst);
  rc = mdb_env_set_mapsize(dst, map_size);
  if (rc) return MdbError("snapshot environment", rc);
  // Private and throw-away: no lock file, no syncs (the bytes are read back from the page
  // cache through our own descriptor).
  rc = mdb_env_open(dst, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC, 0600);
  ::unlink(path.c_str());
  if (rc) return MdbError("snapshot environment", rc);

  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(dst, nullptr, 0, &txn);
  if (rc) return MdbError("snapshot transaction", rc);
  MDB_dbi dbi;
  rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
  if (rc) {
    mdb_txn_abort(txn);
    return MdbError("snapshot transaction", rc);
  }
  MDB_cursor* cursor = nullptr;
  rc = mdb_cursor_open(src, src_dbi, &cursor);
  if (rc) {
    mdb_txn_abort(txn);
    return MdbError("open cursor", rc);
  }
  Error err;
  size_t pending = 0;
  MDB_val k, v;
  rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
  while (rc == 0) {
    int prc = mdb_put(txn, dbi, &k, &v, MDB_APPEND);
    if (prc) {
      err = MdbError("snapshot put", prc);
      break;
    }
    pending += k.mv_size + v.mv_size;
    if (pending >= kCommitBytes) {
      pending = 0;
      int crc = mdb_txn_commit(txn);
      txn = nullptr;
      if (crc == 0) crc = mdb_txn_begin(dst, nullptr, 0, &txn);
      if (crc) {
        err = MdbError("snapshot commit", crc);
        break;
      }
    }
    rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cursor);
  if (!err && rc != MDB_NOTFOUND) err = MdbError("snapshot read", rc);
  if (err) {
    if (txn) mdb_txn_abort(txn);
    return err;
  }
  rc = mdb_txn_commit(txn);
  return rc ? MdbError("snapshot commit", rc) : Error{};
}

}  // namespace

Error Tx::ensureSnapshot() {
  if (snapshot_) return {};
  auto file = makeTempFile(env_->path);
  if (!file) return file.error();
  auto snap = std::make_unique<internal::Snapshot>();
  snap->fd = file->first;

  // The compact copy is never larger than the pages in use now (which include everything
  // this transaction sees); the slack covers the page headers of a tiny database.
  MDB_envinfo info;
  MDB_stat st;
  mdb_env_info(env_->env, &info);
  mdb_env_stat(env_->env, &st);
  uint64_t used = (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
  uint64_t map = (used * 2 + (uint64_t{64} << 20) + st.ms_psize - 1) / st.ms_psize * st.ms_psize;
  if (Error err = copyInto(txn_, env_->dbi, map, file->second)) {
    ::unlink(file->second.c_str());
    return err;
  }
  struct stat fst;
  if (::fstat(snap->fd, &fst) != 0) return SysError("stat snapshot of", env_->path, errno);
  snap->size = static_cast<uint64_t>(fst.st_size);
  snapshot_ = std::move(snap);
  return {};
}

Result<uint64_t> Tx::Size() {
  if (Error err = ensureSnapshot()) return Fail(err);
  return snapshot_->size;
}

Result<uint64_t> Tx::WriteTo(FunctionRef<Error(std::string_view chunk)> sink) {
  if (Error err = ensureSnapshot()) return Fail(err);
  const uint64_t size = snapshot_->size;
  auto buf = std::make_unique<char[]>(kChunk);
  Error err;
  uint64_t off = 0;
  while (off < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - off));
    ssize_t n = ::pread(snapshot_->fd, buf.get(), want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SysError("read snapshot of", env_->path, errno);
      break;
    }
    if (n == 0) {
      err = Errorf("db: snapshot of {} ended after {} of {} bytes", env_->path, off, size);
      break;
    }
    if ((err = sink(std::string_view(buf.get(), static_cast<size_t>(n))))) break;
    off += static_cast<uint64_t>(n);
  }
  OPENSSL_cleanse(buf.get(), kChunk);
  if (err) return Fail(err);
  return off;
}

}  // namespace kyrix::store
