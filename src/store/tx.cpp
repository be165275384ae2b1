/*
 * Implements transactions, buckets and cursors over one LMDB key space in which every key is an
 * 8-byte big-endian bucket id followed by the name, and every value is tagged as a plain value or
 * a child bucket id. Tx holds a single key buffer: encodeKey fills it, and getRaw, putRaw and
 * delRaw read it. Each Bucket method therefore encodes its key again whenever another encode, such
 * as the one in nextBucketId, came in between. The first write failure is kept in failed_, and
 * checkWritable returns it to every later change, so a poisoned transaction cannot commit. Cursors
 * count themselves in open_cursors_, which must be zero before Nested and when the Tx ends.
 */
#include "store/tx.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/env.h"
#include "store/errors.h"

namespace kyrix::store {

using internal::GetId;
using internal::kIdSize;
using internal::kTagBucket;
using internal::kTagValue;
using internal::MdbError;
using internal::PutId;

namespace {

// What a stored entry of a bucket is.
struct Stored {
  enum Kind { kAbsent, kValue, kBucket } kind = kAbsent;
  std::string_view value;  // kValue: the value without its tag
  uint64_t child = 0;      // kBucket: the nested bucket's id
};

// A value is tag 1 followed by any bytes, possibly none; a bucket is tag 2 followed by exactly 8
// id bytes. A missing entry decodes as kAbsent, and anything else, including an empty stored
// value, is ErrCorrupt.
Result<Stored> decode(std::optional<std::string_view> raw) {
  if (!raw) return Stored{};
  std::string_view v = *raw;
  if (!v.empty() && v[0] == kTagValue) return Stored{Stored::kValue, v.substr(1), 0};
  if (v.size() == 1 + kIdSize && v[0] == kTagBucket) {
    return Stored{Stored::kBucket, {}, GetId(v.data() + 1)};
  }
  return Fail(ErrCorrupt());
}

}  // namespace

// ---- Tx ----

Tx::Tx(internal::Env* env, MDB_txn* txn, bool writable)
    : env_(env), txn_(txn), writable_(writable) {}

Tx::~Tx() {
  if (open_cursors_ != 0) {
    // LMDB frees a write transaction's cursors when it ends; the surviving handle would free
    // them again.
    std::fputs("kyrix: store cursor outlived its transaction\n", stderr);
    std::abort();
  }
  // Values pass through here on their way into the database.
  if (writable_) {
    // Resizing to the capacity first lets the wipe reach bytes left from earlier, longer values,
    // not only the last one.
    value_buf_.resize(value_buf_.capacity());
    OPENSSL_cleanse(value_buf_.data(), value_buf_.size());
  }
}

// Returns false before touching key_ when the name is too long, so encodedKey() must not be used
// after a false return. For example, bucket 5 and name "ab" give 00 00 00 00 00 00 00 05 61 62, 10
// bytes. An empty name gives the bare 8-byte prefix, which Seek uses to reach a bucket's first
// entry.
bool Tx::encodeKey(uint64_t bucket, std::string_view name) {
  if (name.size() > kMaxKeySize) return false;
  PutId(key_, bucket);
  if (!name.empty()) std::memcpy(key_ + kIdSize, name.data(), name.size());
  key_len_ = kIdSize + name.size();
  return true;
}

// Looks up whatever encodeKey last encoded; the view points into LMDB's memory and stays valid
// only until the next change or the end of the transaction.
Result<std::optional<std::string_view>> Tx::getRaw() {
  MDB_val k = internal::Val(encodedKey());
  MDB_val v;
  int rc = mdb_get(txn_, env_->dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc) return Fail(MdbError("get", rc));
  return internal::View(v);
}

// written_ counts the key and value bytes of every attempted put, failed ones included;
// writeFailed reports this as the space needed when the map fills.
Error Tx::putRaw(std::string_view stored) {
  MDB_val k = internal::Val(encodedKey());
  MDB_val v = internal::Val(stored);
  written_ += k.mv_size + v.mv_size;
  int rc = mdb_put(txn_, env_->dbi, &k, &v, 0);
  return rc ? writeFailed("put", rc) : Error{};
}

Error Tx::delRaw() {
  MDB_val k = internal::Val(encodedKey());
  int rc = mdb_del(txn_, env_->dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return {};
  return rc ? writeFailed("delete", rc) : Error{};
}

// A read transaction refuses every change, and a write transaction that already failed returns its
// first failure again.
Error Tx::checkWritable() const {
  if (!writable_) return ErrTxNotWritable();
  return failed_;
}

// Keeps only the first failure in failed_, which blocks the commit. On MDB_MAP_FULL it stores the
// bytes written so far in env_->grow, at least 1 because 0 means no growth is pending.
Error Tx::writeFailed(std::string_view op, int rc) {
  if (rc == MDB_MAP_FULL) env_->grow = std::max<uint64_t>(written_, 1);
  Error err = MdbError(op, rc);
  if (!failed_) failed_ = err;
  return err;
}

// Runs fn in an LMDB child transaction. If a write inside fn failed, the child is aborted and the
// failure is copied into this transaction, and fn's own error is preferred as the result. If fn
// only returned an error, the child is aborted and the parent stays usable. Otherwise the child
// commits into the parent.
Error Tx::Nested(FunctionRef<Error(Tx&)> fn) {
  if (Error err = checkWritable()) return err;
  if (open_cursors_ != 0) return Error::New("db: nested transaction under an open cursor");
  MDB_txn* child = nullptr;
  if (int rc = mdb_txn_begin(env_->env, txn_, 0, &child)) {
    return writeFailed("begin nested transaction", rc);
  }
  Error err;
  Error failed;
  uint64_t written = 0;
  {
    // The inner Tx is scoped so that its destructor, with its cursor check and buffer wipe, runs
    // before the child is committed or aborted.
    Tx tx(env_, child, true);
    err = fn(tx);
    failed = tx.failed_;
    written = tx.written_;
  }
  // Bytes written in the child count toward the parent even when the child is discarded.
  written_ += written;
  if (failed) {
    mdb_txn_abort(child);
    if (!failed_) failed_ = failed;
    // Raises grow to the parent's running total, so the next Update sizes the mapping for the
    // whole transaction and not only the child's part.
    if (env_->grow != 0) env_->grow = std::max(env_->grow.load(), written_);
    return err ? err : failed;
  }
  if (err) {
    mdb_txn_abort(child);
    return err;
  }
  if (int rc = mdb_txn_commit(child)) return writeFailed("commit nested transaction", rc);
  return {};
}

// Reads the counter stored under the meta id, writes back id+1 and returns the old id; a missing
// counter, or one that is not 8 bytes, is ErrCorrupt. This overwrites key_.
Result<uint64_t> Tx::nextBucketId() {
  encodeKey(internal::kMetaId, internal::kNextIdKey);
  auto raw = getRaw();
  if (!raw) return Fail(raw.error());
  if (!*raw || (*raw)->size() != kIdSize) return Fail(ErrCorrupt());
  uint64_t id = GetId((*raw)->data());
  char next[kIdSize];
  PutId(next, id + 1);
  if (Error err = putRaw(std::string_view(next, kIdSize))) return Fail(err);
  return id;
}

Result<MDB_cursor*> Tx::openCursor() {
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(txn_, env_->dbi, &c);
  if (rc) return Fail(MdbError("open cursor", rc));
  return c;
}

// Deletes every entry of bucket `id` and of the buckets below it. Any failure poisons the
// transaction: a half-deleted tree must never be committed.
Error Tx::deleteTree(uint64_t id) {
  // Walks the tree depth-first with an explicit stack of ids. For each id it repeatedly seeks to
  // the first key at or after the bucket's prefix and deletes it, so it never steps a cursor after
  // a delete. A child's id is pushed before its marker is removed.
  auto cursor = openCursor();
  if (!cursor) {
    if (!failed_) failed_ = cursor.error();
    return cursor.error();
  }
  MDB_cursor* c = *cursor;
  std::vector<uint64_t> pending{id};
  Error err;
  while (!pending.empty() && !err) {
    char prefix[kIdSize];
    PutId(prefix, pending.back());
    pending.pop_back();
    for (;;) {
      MDB_val k{kIdSize, prefix}, v;
      int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
      if (rc == MDB_NOTFOUND) break;
      if (rc) {
        err = writeFailed("delete bucket", rc);
        break;
      }
      // The first key outside the prefix means the bucket's range is used up.
      if (k.mv_size < kIdSize || std::memcmp(k.mv_data, prefix, kIdSize) != 0) break;
      auto stored = decode(internal::View(v));
      if (!stored) {
        err = stored.error();
        if (!failed_) failed_ = err;
        break;
      }
      if (stored->kind == Stored::kBucket) pending.push_back(stored->child);
      rc = mdb_cursor_del(c, 0);
      if (rc) {
        err = writeFailed("delete bucket", rc);
        break;
      }
    }
  }
  mdb_cursor_close(c);
  return err;
}

// The Tx-level bucket and cursor functions act on the root bucket, id 1.
Result<std::optional<Bucket>> Tx::GetBucket(std::string_view name) {
  return Bucket(this, internal::kRootId).GetBucket(name);
}

Result<Bucket> Tx::CreateBucket(std::string_view name) {
  return Bucket(this, internal::kRootId).CreateBucket(name);
}

Result<Bucket> Tx::CreateBucketIfNotExists(std::string_view name) {
  return Bucket(this, internal::kRootId).CreateBucketIfNotExists(name);
}

Error Tx::DeleteBucket(std::string_view name) {
  return Bucket(this, internal::kRootId).DeleteBucket(name);
}

Result<store::Cursor> Tx::Cursor() { return Bucket(this, internal::kRootId).Cursor(); }

// ---- Bucket ----

bool Bucket::Writable() const { return tx_->writable_; }

Result<std::optional<Bucket>> Bucket::GetBucket(std::string_view name) const {
  // A name that cannot be stored cannot exist.
  if (name.empty() || !tx_->encodeKey(id_, name)) return std::nullopt;
  auto raw = tx_->getRaw();
  if (!raw) return Fail(raw.error());
  auto stored = decode(*raw);
  if (!stored) return Fail(stored.error());
  if (stored->kind != Stored::kBucket) return std::nullopt;
  return Bucket(tx_, stored->child);
}

// Checks in order that the transaction is writable, the name is present, the name fits and nothing
// exists under it. Only then does it take an id, so a rejected call consumes none.
Result<Bucket> Bucket::CreateBucket(std::string_view name) const {
  if (Error err = tx_->checkWritable()) return Fail(err);
  if (name.empty()) return Fail(ErrBucketNameRequired());
  if (!tx_->encodeKey(id_, name)) return Fail(ErrKeyTooLarge());
  auto raw = tx_->getRaw();
  if (!raw) return Fail(raw.error());
  auto stored = decode(*raw);
  if (!stored) return Fail(stored.error());
  if (stored->kind == Stored::kBucket) return Fail(ErrBucketExists());
  if (stored->kind == Stored::kValue) return Fail(ErrIncompatibleValue());
  auto id = tx_->nextBucketId();
  if (!id) return Fail(id.error());
  char marker[1 + kIdSize];
  marker[0] = kTagBucket;
  PutId(marker + 1, *id);
  // Re-encoded because nextBucketId replaced the key buffer with the counter's key.
  tx_->encodeKey(id_, name);
  if (Error err = tx_->putRaw(std::string_view(marker, sizeof(marker)))) return Fail(err);
  return Bucket(tx_, *id);
}

Result<Bucket> Bucket::CreateBucketIfNotExists(std::string_view name) const {
  auto created = CreateBucket(name);
  // Only ErrBucketExists falls through to the lookup; every other result, success or failure, is
  // returned as it is.
  if (created || !Is(created.error(), ErrBucketExists())) return created;
  auto existing = GetBucket(name);
  if (!existing) return Fail(existing.error());
  // The same entry was just read as a bucket, so failing to find it now is treated as corruption.
  if (!*existing) return Fail(ErrCorrupt());
  return **existing;
}

Error Bucket::DeleteBucket(std::string_view name) const {
  if (Error err = tx_->checkWritable()) return err;
  // An empty or overlong name cannot have been stored, so it is simply not found.
  if (name.empty() || !tx_->encodeKey(id_, name)) return ErrBucketNotFound();
  auto raw = tx_->getRaw();
  if (!raw) return raw.error();
  auto stored = decode(*raw);
  if (!stored) return stored.error();
  if (stored->kind == Stored::kAbsent) return ErrBucketNotFound();
  if (stored->kind == Stored::kValue) return ErrIncompatibleValue();
  // Removes the child's range and all its descendants before the marker. Every failure inside
  // deleteTree sets failed_, so a marker left behind is never committed.
  if (Error err = tx_->deleteTree(stored->child)) return err;
  tx_->encodeKey(id_, name);
  return tx_->delRaw();
}

// Returns nullopt for an absent name, an unstorable name and a name holding a bucket.
Result<std::optional<std::string_view>> Bucket::Get(std::string_view key) const {
  if (key.empty() || !tx_->encodeKey(id_, key)) return std::nullopt;
  auto raw = tx_->getRaw();
  if (!raw) return Fail(raw.error());
  auto stored = decode(*raw);
  if (!stored) return Fail(stored.error());
  if (stored->kind != Stored::kValue) return std::nullopt;
  return stored->value;
}

Error Bucket::Put(std::string_view key, std::string_view value) const {
  if (Error err = tx_->checkWritable()) return err;
  if (key.empty()) return ErrKeyRequired();
  if (value.size() > Tx::kMaxValueSize) return ErrValueTooLarge();
  if (!tx_->encodeKey(id_, key)) return ErrKeyTooLarge();
  // Copied before anything changes: `value` may point into this transaction's own pages.
  tx_->value_buf_.assign(1, kTagValue);
  tx_->value_buf_.append(value);
  // The lookup only refuses a bucket's name; an existing value is overwritten.
  auto raw = tx_->getRaw();
  if (!raw) return raw.error();
  auto stored = decode(*raw);
  if (!stored) return stored.error();
  if (stored->kind == Stored::kBucket) return ErrIncompatibleValue();
  return tx_->putRaw(tx_->value_buf_);
}

Error Bucket::Delete(std::string_view key) const {
  if (Error err = tx_->checkWritable()) return err;
  // Deleting an absent or unstorable key succeeds. Refusing a bucket's name keeps Delete from
  // leaving its nested entries unreachable.
  if (key.empty() || !tx_->encodeKey(id_, key)) return {};
  auto raw = tx_->getRaw();
  if (!raw) return raw.error();
  auto stored = decode(*raw);
  if (!stored) return stored.error();
  if (stored->kind == Stored::kAbsent) return {};
  if (stored->kind == Stored::kBucket) return ErrIncompatibleValue();
  return tx_->delRaw();
}

Result<store::Cursor> Bucket::Cursor() const {
  auto c = tx_->openCursor();
  if (!c) return Fail(c.error());
  return store::Cursor(tx_, id_, *c);
}

// ---- Cursor ----

Cursor::Cursor(Tx* tx, uint64_t bucket, MDB_cursor* cursor)
    : tx_(tx), bucket_(bucket), cursor_(cursor) {
  ++tx_->open_cursors_;
}

// The moved-from cursor keeps a null handle, so its release does nothing and open_cursors_ is
// decremented only once.
Cursor::Cursor(Cursor&& o) noexcept
    : tx_(o.tx_),
      bucket_(o.bucket_),
      cursor_(o.cursor_),
      positioned_(o.positioned_),
      started_(o.started_),
      deleted_(o.deleted_),
      deleted_key_(std::move(o.deleted_key_)) {
  o.cursor_ = nullptr;
  o.tx_ = nullptr;
}

Cursor& Cursor::operator=(Cursor&& o) noexcept {
  if (this != &o) {
    release();
    tx_ = o.tx_;
    bucket_ = o.bucket_;
    cursor_ = o.cursor_;
    positioned_ = o.positioned_;
    started_ = o.started_;
    deleted_ = o.deleted_;
    deleted_key_ = std::move(o.deleted_key_);
    o.cursor_ = nullptr;
    o.tx_ = nullptr;
  }
  return *this;
}

Cursor::~Cursor() { release(); }

void Cursor::release() {
  if (!cursor_) return;
  mdb_cursor_close(cursor_);
  cursor_ = nullptr;
  --tx_->open_cursors_;
}

// positioned_ is cleared first and set only on a hit inside the bucket, so after a miss, an error
// or a step past the range, Delete refuses and Next ends. A bucket entry comes back with the value
// left at its default.
Result<std::optional<Entry>> Cursor::land(int rc, const void* k, size_t klen, const void* v,
                                          size_t vlen) {
  positioned_ = false;
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc) return Fail(MdbError("cursor", rc));
  char prefix[kIdSize];
  PutId(prefix, bucket_);
  // Past the bucket's key range: the end.
  if (klen < kIdSize || std::memcmp(k, prefix, kIdSize) != 0) return std::nullopt;
  auto stored = decode(std::string_view(static_cast<const char*>(v), vlen));
  if (!stored) return Fail(stored.error());
  Entry e;
  e.key = std::string_view(static_cast<const char*>(k) + kIdSize, klen - kIdSize);
  if (stored->kind == Stored::kValue) e.value = stored->value;
  positioned_ = true;
  return e;
}

Result<std::optional<Entry>> Cursor::First() { return Seek(std::string_view()); }

// Takes the key's first kMaxKeySize bytes when it is longer. If the limit were 3 and the key
// "abcd", the seek target would be "abc"; a stored "abc" sorts before "abcd", so Next skips it,
// while a stored "abd" is returned directly.
Result<std::optional<Entry>> Cursor::Seek(std::string_view key) {
  started_ = true;
  deleted_ = false;
  // No stored key is longer than kMaxKeySize: seek to the longest possible prefix and step
  // over an exact match of it, which sorts before `key`.
  const bool truncated = key.size() > Tx::kMaxKeySize;
  std::string_view target = truncated ? key.substr(0, Tx::kMaxKeySize) : key;
  tx_->encodeKey(bucket_, target);
  MDB_val k = internal::Val(tx_->encodedKey()), v;
  int rc = mdb_cursor_get(cursor_, &k, &v, MDB_SET_RANGE);
  auto e = land(rc, k.mv_data, k.mv_size, v.mv_data, v.mv_size);
  if (truncated && e && *e && (*e)->key == target) return Next();
  return e;
}

Result<std::optional<Entry>> Cursor::Next() {
  // Before any seek, Next behaves as First.
  if (!started_) return First();
  // After Delete, it seeks to the deleted full key; the first key at or after it is the old
  // successor, so no entry is skipped.
  if (deleted_) {
    deleted_ = false;
    MDB_val k = internal::Val(deleted_key_), v;
    int rc = mdb_cursor_get(cursor_, &k, &v, MDB_SET_RANGE);
    return land(rc, k.mv_data, k.mv_size, v.mv_data, v.mv_size);
  }
  // After the end or an error, Next keeps reporting the end.
  if (!positioned_) return std::nullopt;
  MDB_val k, v;
  int rc = mdb_cursor_get(cursor_, &k, &v, MDB_NEXT);
  return land(rc, k.mv_data, k.mv_size, v.mv_data, v.mv_size);
}

// Only values can be deleted through a cursor. The full encoded key is saved so that Next can
// resume from it.
Error Cursor::Delete() {
  if (Error err = tx_->checkWritable()) return err;
  if (!positioned_) return ErrCursorNotPositioned();
  MDB_val k, v;
  int rc = mdb_cursor_get(cursor_, &k, &v, MDB_GET_CURRENT);
  if (rc) return MdbError("cursor", rc);
  auto stored = decode(internal::View(v));
  if (!stored) return stored.error();
  if (stored->kind == Stored::kBucket) return ErrIncompatibleValue();
  deleted_key_.assign(static_cast<const char*>(k.mv_data), k.mv_size);
  rc = mdb_cursor_del(cursor_, 0);
  // Goes through writeFailed so that the failure poisons the transaction.
  if (rc) return tx_->writeFailed("cursor delete", rc);
  positioned_ = false;
  deleted_ = true;
  return {};
}

}  // namespace kyrix::store
