// Transactions, buckets and cursors of the store (see store/db.h for opening a database).
//
// Lifetime and threads: a Tx exists only during the View/Update callback that receives it.
// Bucket and Cursor are handles into that transaction: they must not be used, and a Cursor
// must not even be destroyed, after the callback returns (a live cursor at that point aborts
// the process: closing it later would free memory LMDB already freed). A transaction and its
// handles are used by one thread at a time.
//
// Views: every string_view returned (keys and values) points into the database's memory. It
// is valid until the transaction ends and, inside an Update, only until the next change made
// in that transaction. Never write through it; copy it before modifying (e.g. decrypting in
// place).
//
// Names and keys are arbitrary non-empty byte strings of up to kMaxKeySize bytes, ordered
// byte-wise. One name in a bucket is either a value or a nested bucket, never both. The root
// (the Tx itself) holds only buckets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/function_ref.h"

struct MDB_txn;
struct MDB_cursor;

namespace kyrix::store {

namespace internal {
struct Env;
struct Snapshot;
}  // namespace internal

class Tx;

// One step of a cursor: the entry's name and its value; a nested bucket has no value, which
// distinguishes it from an empty value.
struct Entry {
  std::string_view key;
  std::optional<std::string_view> value;

  bool IsBucket() const { return !value.has_value(); }
};

// A cursor over the direct entries (values and nested buckets) of one bucket, in ascending
// byte-wise key order. Each step returns the entry it lands on, or nullopt past the last one.
// After changes made through other handles of the same transaction, reposition it with Seek
// or First before stepping on.
class Cursor {
 public:
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&& other) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor();

  Result<std::optional<Entry>> First();
  // The first entry whose key is equal to or greater than `key`.
  Result<std::optional<Entry>> Seek(std::string_view key);
  // The entry after the current one; after Delete, the entry that followed the deleted one;
  // on a fresh cursor, the first entry.
  Result<std::optional<Entry>> Next();
  // Deletes the current entry, which must be a value (a nested bucket gives
  // ErrIncompatibleValue; use DeleteBucket). Needs a writable transaction.
  Error Delete();

 private:
  friend class Bucket;
  Cursor(Tx* tx, uint64_t bucket, MDB_cursor* cursor);
  Result<std::optional<Entry>> land(int rc, const void* k, size_t klen, const void* v, size_t vlen);
  void release();

  Tx* tx_ = nullptr;
  uint64_t bucket_ = 0;
  MDB_cursor* cursor_ = nullptr;
  bool positioned_ = false;
  bool started_ = false;
  bool deleted_ = false;  // the current entry was deleted; Next seeks to deleted_key_
  std::string deleted_key_;
};

// A bucket: a handle to a set of values and nested buckets inside one transaction. Cheap to
// copy; valid only during its transaction.
class Bucket {
 public:
  // The nested bucket `name`, or nullopt when there is none (also when `name` holds a value).
  Result<std::optional<Bucket>> GetBucket(std::string_view name) const;
  // ErrBucketExists when it exists; ErrIncompatibleValue when `name` holds a value.
  Result<Bucket> CreateBucket(std::string_view name) const;
  Result<Bucket> CreateBucketIfNotExists(std::string_view name) const;
  // Deletes the nested bucket with everything below it; ErrBucketNotFound when missing.
  Error DeleteBucket(std::string_view name) const;

  // The value of `key`, or nullopt when absent (also when `key` names a nested bucket).
  Result<std::optional<std::string_view>> Get(std::string_view key) const;
  // Inserts or replaces. ErrIncompatibleValue when `key` names a nested bucket.
  Error Put(std::string_view key, std::string_view value) const;
  // Removes the value; an absent key is no error, a nested bucket's name is
  // ErrIncompatibleValue.
  Error Delete(std::string_view key) const;

  Result<store::Cursor> Cursor() const;
  bool Writable() const;

 private:
  friend class Tx;
  friend class store::Cursor;
  Bucket(Tx* tx, uint64_t id) : tx_(tx), id_(id) {}

  Tx* tx_;
  uint64_t id_;
};

class Tx {
 public:
  // Longest key or bucket name: LMDB's 511-byte key limit less the 8-byte bucket id that
  // prefixes every stored key.
  static constexpr size_t kMaxKeySize = 503;
  // Longest value: LMDB's data size limit less the byte that tags values.
  static constexpr size_t kMaxValueSize = 0xfffffffeULL;

  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool Writable() const { return writable_; }

  // Buckets at the root; same contracts as the Bucket methods.
  Result<std::optional<Bucket>> GetBucket(std::string_view name);
  Result<Bucket> CreateBucket(std::string_view name);
  Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  Error DeleteBucket(std::string_view name);
  // A cursor over the root's buckets.
  Result<store::Cursor> Cursor();

  // Runs fn in a transaction nested in this writable one. An empty error from fn (and no
  // failed change) joins its changes to this transaction; otherwise they are all dropped and
  // this transaction goes on as before fn, and fn's error is returned. A failure of the
  // database itself (a full map, a failed write) also fails this transaction, so it is never
  // committed. This transaction must not be used while fn runs.
  Error Nested(FunctionRef<Error(Tx&)> fn);

  // Snapshot: the byte length of a database file holding exactly this transaction's view of
  // the data, and WriteTo, which passes exactly that many bytes to `sink` in order (in chunks;
  // a sink error stops the copy and is returned). Open accepts the bytes as a database.
  // The copy is built once per transaction, as a compacted file written from this
  // transaction's view into a temporary file beside the database (removed from the directory
  // at once, freed when the transaction ends), so writers go on meanwhile. Needs free disk
  // space about the size of the live data.
  Result<uint64_t> Size();
  Result<uint64_t> WriteTo(FunctionRef<Error(std::string_view chunk)> sink);

 private:
  friend class DB;
  friend class Bucket;
  friend class store::Cursor;

  Tx(internal::Env* env, MDB_txn* txn, bool writable);
  ~Tx();

  // Key encoding into key_: bucket id, then name. False when the name is too long.
  bool encodeKey(uint64_t bucket, std::string_view name);
  std::string_view encodedKey() const { return std::string_view(key_, key_len_); }
  // The raw stored value of key_ (nullopt when absent).
  Result<std::optional<std::string_view>> getRaw();
  Error putRaw(std::string_view tagged_value);
  Error delRaw();
  Error checkWritable() const;
  // Records LMDB failures that leave the transaction unusable, so Update never commits it.
  Error writeFailed(std::string_view op, int rc);
  Result<uint64_t> nextBucketId();
  Error deleteTree(uint64_t id);
  Result<MDB_cursor*> openCursor();
  Error ensureSnapshot();

  internal::Env* env_;
  MDB_txn* txn_;
  bool writable_;
  Error failed_;
  uint64_t written_ = 0;  // bytes of keys and values put, to size a mapping that fits a retry
  int open_cursors_ = 0;
  std::string value_buf_;
  std::unique_ptr<internal::Snapshot> snapshot_;
  size_t key_len_ = 0;
  char key_[8 + kMaxKeySize];
};

}  // namespace kyrix::store
