// The embedded transactional store: one database file with nested buckets, ordered cursors and
// consistent snapshots (store/tx.h). LMDB keeps the data; this layer adds buckets, an
// exclusive lock on the file and the snapshot stream.
//
// Thread safety: a DB is shared by all threads. Views run beside each other and beside one
// Update; Updates are serialized. A thread must not start a transaction on a DB while it is
// inside one on the same DB (the inner call fails with ErrNestedTx instead of deadlocking).
//
// Files: the database file at `path` and LMDB's reader table "<path>-lock" beside it, which
// Close removes. Open holds flock(2) on the database file itself until Close, so a second
// Open of the same file, from this or any other process, waits up to lock_timeout and then
// fails with ErrTimeout. flock rather than fcntl locks: an fcntl lock belongs to the process
// and is dropped when any descriptor of the file is closed, which LMDB does on its own.
//
// Layout in LMDB (one unnamed LMDB database; every key begins with a big-endian 64-bit id):
//   id 0, "format"          -> "store-v1" (written on creation, checked on every Open)
//   id 0, "next-bucket-id"  -> next unused bucket id (8 bytes, big-endian)
//   bucket id, name         -> 0x01 + value bytes     (a value)
//   bucket id, name         -> 0x02 + child bucket id (a nested bucket)
// The root bucket has id 1. Entries of one bucket are therefore one contiguous key range in
// byte-wise name order, whatever the depth of the bucket, so the key limit applies to each
// name alone (Tx::kMaxKeySize) and not to the whole path. Deleting a bucket deletes its range
// and, recursively, the ranges of its nested buckets.
//
// Durability: Update returns after the commit is on disk (LMDB syncs the data pages, then the
// meta page that makes them current; the second sync is what makes the commit safe to
// acknowledge).
//
// Mapping: LMDB maps the file into a fixed amount of address space (not disk space). Open
// reserves max(Options::map_size, twice the file size); before each Update the mapping is
// doubled once the file uses more than half of it (waiting for running transactions to end).
// A single transaction larger than the free half fails with ErrDatabaseFull, and the next
// Update first grows the mapping to fit it, so a retry succeeds; transactions are never re-run
// behind the caller's back (fn may have effects outside the database).
//
// Read transactions: the environment uses MDB_NOTLS, so a reader slot belongs to a
// transaction rather than to a thread. Finished read transactions are reset and pooled, and
// View renews one: no allocation and no reader-table search per View. (LMDB has no free-page
// tuning option; it keeps free pages in its own internal table.)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/function_ref.h"
#include "store/errors.h"
#include "store/tx.h"

namespace kyrix::store {

struct Options {
  // How long Open waits for another holder of the database file's lock.
  std::chrono::milliseconds lock_timeout{3000};
  // Address space reserved for the file mapping at open (grows on demand).
  uint64_t map_size = uint64_t{1} << 30;
  // When false, a missing or empty file is an error rather than a new database: for proving
  // that a file (an upload) is a database without turning it into an empty one.
  bool create = true;
};

class DB {
 public:
  // Opens or creates the database file (created with `mode`, subject to the umask). Every entry
  // is read once first (store/verify.cpp), so the time taken grows with the database.
  // Fails with ErrTimeout when the file stays locked, with ErrInvalidDatabase (wrapped with
  // the reason) when it is not a database of this store, is truncated or is damaged.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, uint32_t mode,
                                          const Options& options = {});

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();  // Closes.

  // Waits for running transactions, then closes the file and releases the lock. Later calls
  // of View/Update fail with ErrDatabaseNotOpen; closing again is no error.
  Error Close();

  // Runs fn in a read-only transaction on a consistent snapshot and returns its error.
  Error View(FunctionRef<Error(Tx&)> fn);
  // Runs fn in a read-write transaction. An empty error from fn commits durably; an error
  // rolls everything back and is returned unchanged. A failed change that fn ignored still
  // prevents the commit and is returned.
  Error Update(FunctionRef<Error(Tx&)> fn);

  const std::string& Path() const;

 private:
  explicit DB(std::unique_ptr<internal::Env> env);
  Error growIfNeeded();

  std::unique_ptr<internal::Env> env_;
};

}  // namespace kyrix::store
