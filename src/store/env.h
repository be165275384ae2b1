// Internal to the store: the shared state of one open database and the key layout helpers.
#pragma once

#include <lmdb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kyrix::store::internal {

inline constexpr uint64_t kMetaId = 0;
inline constexpr uint64_t kRootId = 1;
inline constexpr uint64_t kFirstBucketId = 2;
inline constexpr size_t kIdSize = 8;
inline constexpr char kTagValue = 1;
inline constexpr char kTagBucket = 2;
inline constexpr std::string_view kFormatKey = "format";
inline constexpr std::string_view kFormat = "store-v1";
inline constexpr std::string_view kNextIdKey = "next-bucket-id";
// LMDB's key limit; Open refuses a library built with a smaller one.
inline constexpr size_t kLmdbMaxKey = 511;

inline void PutId(char* p, uint64_t id) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<char>(id & 0xff);
    id >>= 8;
  }
}

inline uint64_t GetId(const char* p) {
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | static_cast<unsigned char>(p[i]);
  return id;
}

inline std::string_view View(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

inline MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// "db: <op>: <LMDB or system message>", with the store's own errors for the LMDB codes that
// callers act on (map full, invalid file).
Error MdbError(std::string_view op, int rc);
// "db: <op> <path>: <system message>" for errno values.
Error SysError(std::string_view op, const std::string& path, int err);

// The state of one open database, shared by DB and its transactions.
struct Env {
  std::string path;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  int lock_fd = -1;

  // Serializes Updates (and the mapping growth that precedes them).
  std::mutex write_mu;
  // Set when a transaction ran out of mapped space, to the bytes it had written (at least 1);
  // the next Update grows the mapping to fit such a transaction.
  std::atomic<uint64_t> grow{0};
  // The number of the commit being written, or of the last one written: set by Update before
  // LMDB writes it, read by each View as it begins (store/db.cpp, beginRead).
  std::atomic<uint64_t> committing{0};

  // Gate: transactions enter shared; Close and mapping growth take it exclusively, which
  // waits for running transactions and holds new ones back (exclusive waiters go first).
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int exclusive_waiting = 0;
  bool exclusive = false;
  bool closed = false;
  // A failed remap left no usable mapping: transactions fail, Close still releases the file.
  bool broken = false;
  // Reset read transactions ready for renewal.
  std::vector<MDB_txn*> readers;

  // Enters shared; false when closed. Pops a pooled reader into *reader when asked.
  bool Enter(MDB_txn** reader);
  // Leaves shared; a reset reader (or nullptr) is pooled or freed.
  void Leave(MDB_txn* reader);
  void LockExclusive();
  void UnlockExclusive();
  // Frees pooled readers; call with the gate held exclusively.
  void DropReaders();
};

// Walks every entry of a freshly opened environment (store/verify.cpp): ErrInvalidDatabase,
// wrapped with the reason, when the file is not a database of this store or is damaged (an
// entry malformed, out of order, unlinked, not found by its key, or missing).
Error VerifyEntries(Env& env);

// The copy behind Tx::Size/WriteTo: an unlinked temporary file, freed with the transaction.
struct Snapshot {
  int fd = -1;
  uint64_t size = 0;
  ~Snapshot();
};

}  // namespace kyrix::store::internal
