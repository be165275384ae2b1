#include "store/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "store/env.h"

namespace kyrix::store {

using internal::Env;

namespace internal {

Error MdbError(std::string_view op, int rc) {
  if (rc == MDB_MAP_FULL) return ErrDatabaseFull();
  std::string msg = rc > 0 ? std::generic_category().message(rc) : std::string(mdb_strerror(rc));
  return Errorf("db: {}: {}", op, msg);
}

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("db: {} {}: {}", op, path, std::generic_category().message(err));
}

namespace {
// Readers kept for renewal; more than this many concurrent Views free their readers at the end.
constexpr size_t kPooledReaders = 64;
}  // namespace

bool Env::Enter(MDB_txn** reader) {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return !exclusive && exclusive_waiting == 0; });
  if (closed || broken) return false;
  ++active;
  if (reader) {
    *reader = nullptr;
    if (!readers.empty()) {
      *reader = readers.back();
      readers.pop_back();
    }
  }
  return true;
}

void Env::Leave(MDB_txn* reader) {
  std::unique_lock lock(mu);
  if (reader) {
    // Still counted as active here, so the environment cannot be closed under the abort.
    if (readers.size() < kPooledReaders) {
      readers.push_back(reader);
    } else {
      mdb_txn_abort(reader);
    }
  }
  --active;
  bool wake = active == 0 && exclusive_waiting > 0;
  lock.unlock();
  if (wake) cv.notify_all();
}

void Env::LockExclusive() {
  std::unique_lock lock(mu);
  ++exclusive_waiting;
  cv.wait(lock, [&] { return !exclusive && active == 0; });
  --exclusive_waiting;
  exclusive = true;
}

void Env::UnlockExclusive() {
  {
    std::lock_guard lock(mu);
    exclusive = false;
  }
  cv.notify_all();
}

void Env::DropReaders() {
  for (MDB_txn* txn : readers) mdb_txn_abort(txn);
  readers.clear();
}

}  // namespace internal

namespace {

using internal::MdbError;
using internal::SysError;

// The databases this thread is inside a transaction of: a nested View/Update/Close on the
// same database would wait for itself.
constexpr int kTrackedNesting = 8;
struct ThreadTxns {
  const Env* envs[kTrackedNesting];
  int n = 0;
};
thread_local ThreadTxns t_txns;

bool insideTx(const Env* env) {
  for (int i = 0; i < t_txns.n; ++i) {
    if (t_txns.envs[i] == env) return true;
  }
  return false;
}

class TxScope {
 public:
  explicit TxScope(const Env* env) : tracked_(t_txns.n < kTrackedNesting) {
    if (tracked_) t_txns.envs[t_txns.n++] = env;
  }
  ~TxScope() {
    if (tracked_) --t_txns.n;
  }
  TxScope(const TxScope&) = delete;
  TxScope& operator=(const TxScope&) = delete;

 private:
  bool tracked_;
};

// Begins (or renews) the read transaction *txn on the newest published commit.
//
// LMDB's reader takes the number N of the last published commit, then copies that commit's
// root from the meta page of N's parity, without a lock. A commit writes its meta page, waits
// for the disk, and only then publishes its number. A reader preempted between its two steps
// while commit N+1 ends and N+2 writes N's page would copy N+2's root, unpublished or torn: the
// View sees a commit that the next View does not, and the database seems to go back. Commits
// are this process's own (the file lock), and Update records each one's number before writing
// it; a reader that finds no commit past N+1 begun read its page intact, and any other begins
// again, once at most (N+1 has by then been published).
int beginRead(Env& env, MDB_txn** txn) {
  for (;;) {
    int rc = *txn ? mdb_txn_renew(*txn) : mdb_txn_begin(env.env, nullptr, MDB_RDONLY, txn);
    if (rc) return rc;
    if (env.committing.load() <= mdb_txn_id(*txn) + 1) return 0;
    mdb_txn_reset(*txn);
  }
}

uint64_t roundUp(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

// Mapping sizes are kept multiples of 1 MiB, a multiple of every page size LMDB supports.
constexpr uint64_t kMapUnit = uint64_t{1} << 20;

std::string lockFilePath(const std::string& path) { return path + "-lock"; }

Error syncParentDir(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open directory", dir.string(), errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return SysError("sync directory", dir.string(), err);
  return {};
}

// Polls for the exclusive flock; a blocking flock could not honour the timeout.
Error lockFile(int fd, const std::string& path, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return SysError("lock", path, errno);
    auto now = Clock::now();
    if (now >= deadline) return ErrTimeout();
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return {};
}

Error invalid(std::string_view reason) {
  return Wrapf(ErrInvalidDatabase(), "{}: {}", ErrInvalidDatabase().Message(), reason);
}

// Checks the layout marker; a database without any entry gets one (and the bucket counter)
// when `create` allows it.
Error checkLayout(Env& env, bool create) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env.env, nullptr, MDB_RDONLY, &txn);
  if (rc) return MdbError("begin read transaction", rc);
  rc = mdb_dbi_open(txn, nullptr, 0, &env.dbi);
  if (rc) {
    mdb_txn_abort(txn);
    return MdbError("open main database", rc);
  }
  char key[internal::kIdSize + internal::kFormatKey.size()];
  internal::PutId(key, internal::kMetaId);
  std::copy(internal::kFormatKey.begin(), internal::kFormatKey.end(), key + internal::kIdSize);
  MDB_val k{sizeof(key), key}, v;
  rc = mdb_get(txn, env.dbi, &k, &v);
  MDB_stat st;
  int src = mdb_stat(txn, env.dbi, &st);
  // Commits the (read-only) handle of the main database for later transactions.
  int crc = mdb_txn_commit(txn);
  if (rc == 0) {
    if (internal::View(v) != internal::kFormat) return invalid("unsupported layout version");
    return crc ? MdbError("open main database", crc) : Error{};
  }
  if (rc != MDB_NOTFOUND) return MdbError("read layout", rc);
  if (crc) return MdbError("open main database", crc);
  if (src) return MdbError("stat", src);
  if (st.ms_entries != 0) return invalid("not a database of this store");
  if (!create) return invalid("empty database");

  rc = mdb_txn_begin(env.env, nullptr, 0, &txn);
  if (rc) return MdbError("begin write transaction", rc);
  char next[internal::kIdSize + internal::kNextIdKey.size()];
  internal::PutId(next, internal::kMetaId);
  std::copy(internal::kNextIdKey.begin(), internal::kNextIdKey.end(), next + internal::kIdSize);
  char id[internal::kIdSize];
  internal::PutId(id, internal::kFirstBucketId);
  MDB_val fk{sizeof(key), key}, fv = internal::Val(internal::kFormat);
  MDB_val nk{sizeof(next), next}, nv{sizeof(id), id};
  rc = mdb_put(txn, env.dbi, &fk, &fv, 0);
  if (rc == 0) rc = mdb_put(txn, env.dbi, &nk, &nv, 0);
  if (rc) {
    mdb_txn_abort(txn);
    return MdbError("initialize", rc);
  }
  rc = mdb_txn_commit(txn);
  return rc ? MdbError("initialize", rc) : Error{};
}

}  // namespace

internal::Snapshot::~Snapshot() {
  if (fd >= 0) ::close(fd);
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, uint32_t mode,
                                     const Options& options) {
  auto env = std::make_unique<Env>();
  env->path = path;
  bool created = false;
  int fd = -1;
  if (options.create) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    if (fd >= 0) {
      created = true;
    } else if (errno != EEXIST) {
      return Fail(SysError("open", path, errno));
    }
  }
  if (fd < 0) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open", path, errno));
  }
  // Until the lock is ours nothing but this descriptor may be touched: the lock file and the
  // data belong to whoever holds the lock.
  if (Error err = lockFile(fd, path, options.lock_timeout)) {
    ::close(fd);
    return Fail(err);
  }
  env->lock_fd = fd;

  bool opened = false;
  auto fail = [&](Error err) -> std::unexpected<Error> {
    if (env->env) mdb_env_close(env->env);
    if (opened) ::unlink(lockFilePath(path).c_str());
    // A file this call created holds nothing worth keeping.
    if (created) ::unlink(path.c_str());
    ::close(fd);
    return Fail(std::move(err));
  };

  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(invalid("not a regular file"));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0 && !options.create) return fail(invalid("empty file"));
  if (created) {
    if (Error err = syncParentDir(path)) return fail(err);
  }

  int rc = mdb_env_create(&env->env);
  if (rc) {
    env->env = nullptr;
    return fail(MdbError("create environment", rc));
  }
  uint64_t map = roundUp(std::max<uint64_t>({options.map_size, size * 2, kMapUnit}), kMapUnit);
  rc = mdb_env_set_mapsize(env->env, map);
  if (rc == 0) rc = mdb_env_set_maxreaders(env->env, 1024);
  if (rc) return fail(MdbError("configure environment", rc));
  rc = mdb_env_open(env->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, static_cast<mode_t>(mode));
  opened = true;
  if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH) return fail(invalid(mdb_strerror(rc)));
  if (rc) return fail(MdbError("open " + path, rc));
  // LMDB opens its data descriptor without close-on-exec; keep it out of child processes.
  int data_fd = -1;
  if (mdb_env_get_fd(env->env, &data_fd) == 0 && data_fd >= 0) {
    ::fcntl(data_fd, F_SETFD, ::fcntl(data_fd, F_GETFD) | FD_CLOEXEC);
  }
  if (mdb_env_get_maxkeysize(env->env) < static_cast<int>(internal::kLmdbMaxKey)) {
    return fail(Errorf("db: LMDB key size limit {} is below the required {}",
                       mdb_env_get_maxkeysize(env->env), internal::kLmdbMaxKey));
  }
  if (size > 0) {
    // A cut-off file (a partial upload) would pass LMDB's checks of the meta pages and then
    // fault on the first access to a page past its end.
    MDB_envinfo info;
    MDB_stat est;
    mdb_env_info(env->env, &info);
    mdb_env_stat(env->env, &est);
    if (size < (static_cast<uint64_t>(info.me_last_pgno) + 1) * est.ms_psize) {
      return fail(invalid("truncated"));
    }
  }
  // The walk comes first: it is the one reader that survives a damaged page.
  if (Error err = internal::VerifyEntries(*env)) return fail(err);
  if (Error err = checkLayout(*env, options.create)) return fail(err);
  return std::unique_ptr<DB>(new DB(std::move(env)));
}

DB::DB(std::unique_ptr<Env> env) : env_(std::move(env)) {}

// Close waits for the transactions; its error has nobody to go to from a destructor.
DB::~DB() { (void)Close(); }

const std::string& DB::Path() const { return env_->path; }

Error DB::Close() {
  Env* env = env_.get();
  if (insideTx(env)) return ErrNestedTx();
  std::lock_guard writer(env->write_mu);
  env->LockExclusive();
  if (env->closed) {
    env->UnlockExclusive();
    return {};
  }
  env->closed = true;
  env->DropReaders();
  mdb_env_close(env->env);
  env->env = nullptr;
  // Safe while the file lock is held: every opener takes it before touching the lock file.
  ::unlink(lockFilePath(env->path).c_str());
  Error err;
  if (::close(env->lock_fd) != 0) err = SysError("close", env->path, errno);
  env->lock_fd = -1;
  env->UnlockExclusive();
  return err;
}

Error DB::View(FunctionRef<Error(Tx&)> fn) {
  Env* env = env_.get();
  if (insideTx(env)) return ErrNestedTx();
  MDB_txn* txn = nullptr;
  if (!env->Enter(&txn)) return ErrDatabaseNotOpen();
  int rc = beginRead(*env, &txn);
  if (rc) {
    if (txn) mdb_txn_abort(txn);
    env->Leave(nullptr);
    return MdbError("begin read transaction", rc);
  }
  Error err;
  {
    TxScope scope(env);
    Tx tx(env, txn, false);
    err = fn(tx);
  }
  mdb_txn_reset(txn);
  env->Leave(txn);
  return err;
}

Error DB::Update(FunctionRef<Error(Tx&)> fn) {
  Env* env = env_.get();
  if (insideTx(env)) return ErrNestedTx();
  std::lock_guard writer(env->write_mu);
  if (Error err = growIfNeeded()) return err;
  if (!env->Enter(nullptr)) return ErrDatabaseNotOpen();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env->env, nullptr, 0, &txn);
  if (rc) {
    env->Leave(nullptr);
    return MdbError("begin write transaction", rc);
  }
  Error err;
  Error failed;
  uint64_t written = 0;
  {
    TxScope scope(env);
    Tx tx(env, txn, true);
    err = fn(tx);
    failed = tx.failed_;
    written = tx.written_;
  }
  if (err || failed) {
    mdb_txn_abort(txn);
    env->Leave(nullptr);
    return err ? err : failed;
  }
  env->committing = mdb_txn_id(txn);
  rc = mdb_txn_commit(txn);
  env->Leave(nullptr);
  if (rc) {
    if (rc == MDB_MAP_FULL) env->grow = std::max<uint64_t>(written, 1);
    return MdbError("commit", rc);
  }
  return {};
}

// Called with write_mu held, so no Update runs and Close cannot free the environment.
Error DB::growIfNeeded() {
  Env* env = env_.get();
  {
    std::lock_guard lock(env->mu);
    if (env->closed || env->broken) return ErrDatabaseNotOpen();
  }
  MDB_envinfo info;
  MDB_stat st;
  mdb_env_info(env->env, &info);
  mdb_env_stat(env->env, &st);
  const uint64_t used = (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
  const uint64_t old_size = info.me_mapsize;
  // A transaction that ran out of space needs room for its data twice over (copy-on-write
  // pages, page overhead) on top of what is in use.
  const uint64_t failed = env->grow.exchange(0);
  const uint64_t need = used + failed * 2;
  if (failed == 0 && used * 2 <= old_size) return {};
  uint64_t size = old_size * 2;
  while (need * 2 > size) size *= 2;

  env->LockExclusive();
  // LMDB remaps only with no transaction open in the process, pooled readers included.
  env->DropReaders();
  Error err;
  int rc = mdb_env_set_mapsize(env->env, size);
  // Without the larger mapping the transaction may still fit in the old one; only a lost
  // mapping is fatal.
  if (rc && mdb_env_set_mapsize(env->env, old_size) != 0) {
    err = Errorf("db: remap to {} bytes failed: {}", size, MdbError("remap", rc).Message());
    std::lock_guard lock(env->mu);
    env->broken = true;
  }
  env->UnlockExclusive();
  return err;
}

}  // namespace kyrix::store
