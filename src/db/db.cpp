/*
 * Stores enclave records (identities, policies, secret key rings, secrets) and cluster records in
 * nested buckets of a transactional store, each value sealed with a crypto::SecretKey. Enclave
 * metadata and the cluster commit are sealed with the root key; everything inside an enclave is
 * sealed with that enclave's key. Every write goes serialize, then encrypt in place, then Put,
 * through sealAndPut; every read goes copy, then decrypt in place, then parse, through openValue.
 * Both work in a per-thread Scratch buffer that is cleansed afterwards. The associated data of
 * each value is its bucket path plus its name, so a sealed value opens only under the name and
 * place it was written with. Listings page through a bucket with walk and return a continuation
 * name.
 */
#include "db/db.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "base/function_ref.h"
#include "base/status.h"
#include "messages/errors.h"
#include "messages/wire.h"
#include "store/errors.h"

namespace kyrix::db {
namespace {

// The associated data of a stored value, built without allocating for the usual name lengths.
// Not copyable: the view points into the object itself.
class AssociatedData {
 public:
  // The path parts are joined with '/' and empty parts are left out, so {"a", "", "bc"} yields
  // "a/bc". The size counted in the first pass is one byte more than the joined length (5 in that
  // example), which leaves room for the separators.
  explicit AssociatedData(std::initializer_list<std::string_view> parts) {
    size_t size = 0;
    for (std::string_view p : parts) {
      if (!p.empty()) size += p.size() + 1;
    }
    char* out = small_;
    // A joined path that fits in the 256-byte array needs no allocation. A longer one is built in
    // heap_, and bytes_ then points into that string.
    if (size > sizeof(small_)) {
      heap_.resize(size);
      out = heap_.data();
    }
    size_t n = 0;
    for (std::string_view p : parts) {
      if (p.empty()) continue;
      // A separator goes only between parts, never before the first or after the last, so a single
      // part "x" gives just "x".
      if (n > 0) out[n++] = '/';
      std::memcpy(out + n, p.data(), p.size());
      n += p.size();
    }
    // bytes_ points into small_ or heap_ of this same object, so the view stays valid only as long
    // as the object lives.
    bytes_ = {reinterpret_cast<const uint8_t*>(out), n};
  }
  // A copy would keep a view into the source object's buffer, which is why copying is deleted.
  AssociatedData(const AssociatedData&) = delete;
  AssociatedData& operator=(const AssociatedData&) = delete;

  std::span<const uint8_t> Bytes() const { return bytes_; }

 private:
  char small_[256];
  std::string heap_;
  std::span<const uint8_t> bytes_;
};

// A per-thread buffer for the plaintext of the value being read or written, so the hot read
// path does not allocate per request. The used part is cleansed when the lease ends; a buffer
// grown beyond kKeep (a large key ring) is released then. A nested lease on the same thread
// gets a buffer of its own.
class Scratch {
 public:
  // The first lease on a thread uses the thread's shared buffer and grows it when it is too small.
  // A lease taken while that buffer is in use gets a private allocation, so two leases never share
  // memory. Either way the contents are uninitialised.
  explicit Scratch(size_t size) : size_(size) {
    Buffer& b = buffer();
    if (!b.inUse) {
      b.inUse = true;
      shared_ = &b;
      // Growing discards the old contents, which is fine because a lease never relies on earlier
      // data. Capacity only grows here and is shrunk back only in the destructor, once it exceeds
      // kKeep.
      if (b.capacity < size) {
        b.data.reset();
        b.data = std::make_unique_for_overwrite<uint8_t[]>(size);
        b.capacity = size;
      }
      data_ = b.data.get();
    } else {
      own_ = std::make_unique_for_overwrite<uint8_t[]>(size);
      data_ = own_.get();
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // The destructor cleanses exactly the leased size_ bytes. Any larger capacity left over from
  // earlier leases was already cleansed when those leases ended.
  ~Scratch() {
    // A zero-size lease can have a null data_ (a fresh thread buffer with capacity 0), so it is
    // not passed to OPENSSL_cleanse.
    if (size_ > 0) OPENSSL_cleanse(data_, size_);
    if (shared_ != nullptr) {
      // For example, a 100 KiB ring read frees the shared buffer afterwards, while a 2 KiB record
      // leaves it in place for the next request on this thread.
      if (shared_->capacity > kKeep) {
        shared_->data.reset();
        shared_->capacity = 0;
      }
      shared_->inUse = false;
    }
  }

  std::span<uint8_t> Span() { return {data_, size_}; }

 private:
  static constexpr size_t kKeep = 64 * 1024;

  struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    bool inUse = false;
  };
  // A function-local thread_local gives each thread its own buffer, so inUse needs no locking.
  static Buffer& buffer() {
    thread_local Buffer b;
    return b;
  }

  size_t size_;
  uint8_t* data_ = nullptr;
  Buffer* shared_ = nullptr;
  std::unique_ptr<uint8_t[]> own_;
};

// Serializes rec into the first size bytes of a scratch buffer that has room for the 44-byte tail.
// It then encrypts the whole buffer in place and stores the resulting size + Overhead() bytes
// under name. A 100-byte record is therefore stored as 144 bytes.
Error sealAndPut(const store::Bucket& b, std::string_view name,
                 const google::protobuf::MessageLite& rec, const crypto::SecretKey& key,
                 const AssociatedData& ad) {
  const size_t size = rec.ByteSizeLong();
  // SerializeToArray takes an int length, so anything larger than INT_MAX is refused before the
  // cast.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Errorf("proto: {} is too large to encode", rec.GetTypeName());
  }
  Scratch buf(size + key.Overhead());
  auto out = buf.Span();
  if (!rec.SerializeToArray(out.data(), static_cast<int>(size))) {
    return Errorf("proto: failed to encode {}", rec.GetTypeName());
  }
  // EncryptInPlace encrypts out[0, size) and writes the tag, derivation value and nonce into the
  // last 44 bytes. The buffer must already hold the serialized record at this point.
  if (Error err = key.EncryptInPlace(out, ad.Bytes())) return err;
  return b.Put(name, std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

// Copies the stored bytes out of the store's memory (decryption works in place), decrypts
// and parses them.
Error openValue(std::string_view stored, const crypto::SecretKey& key, const AssociatedData& ad,
                google::protobuf::MessageLite& out) {
  // The scratch buffer is exactly the stored length. DecryptInPlace needs the full ciphertext,
  // tail included, and leaves the plaintext at the front.
  Scratch buf(stored.size());
  auto bytes = buf.Span();
  if (!stored.empty()) std::memcpy(bytes.data(), stored.data(), stored.size());
  // A stored value shorter than 44 bytes, a wrong key or a different associated data all fail
  // here. For example, a value written under another enclave name does not authenticate, so
  // nothing is parsed.
  auto n = key.DecryptInPlace(bytes, ad.Bytes());
  if (!n) return n.error();
  // Only the first n bytes are plaintext: a 144-byte stored value gives n = 100. The rest of the
  // buffer is not part of the record.
  return ParsePB(bytes.first(*n), out);
}

// Reads and opens name of b; notFound when absent.
Error readValue(const store::Bucket& b, std::string_view name, const crypto::SecretKey& key,
                const AssociatedData& ad, google::protobuf::MessageLite& out,
                const Error& notFound) {
  // Get yields an error, no value (mapped to the caller's notFound error), or a view of the stored
  // bytes.
  auto v = b.Get(name);
  if (!v) return v.error();
  if (!*v) return notFound;
  return openValue(**v, key, ad, out);
}

// The nested bucket name of parent, or nullopt.
Result<std::optional<store::Bucket>> child(const store::Bucket& parent, std::string_view name) {
  return parent.GetBucket(name);
}

// The bucket of enclave E, or nullopt when "enclave" or E is missing.
Result<std::optional<store::Bucket>> findEnclave(store::Tx& tx, std::string_view enclave) {
  // A missing top-level enclave bucket means no enclave exists yet. That gives nullopt, as an
  // unknown enclave name does.
  auto root = tx.GetBucket(kEnclaveBucket);
  if (!root) return Fail(root.error());
  if (!*root) return std::nullopt;
  return child(**root, enclave);
}

// The bucket of enclave E; missing enclave when absent.
Result<store::Bucket> enclaveBucket(store::Tx& tx, std::string_view enclave) {
  auto b = findEnclave(tx, enclave);
  if (!b) return Fail(b.error());
  if (!*b) return Fail(messages::ErrEnclaveNotFound());
  return **b;
}

// The nested bucket `kind` of enclave E: missing enclave fails, a missing nested bucket gives
// nullopt.
Result<std::optional<store::Bucket>> enclaveChild(store::Tx& tx, std::string_view enclave,
                                                  std::string_view kind) {
  auto e = enclaveBucket(tx, enclave);
  if (!e) return Fail(e.error());
  return child(*e, kind);
}

// As enclaveChild, but creating the nested bucket when missing.
Result<store::Bucket> enclaveChildForWrite(store::Tx& tx, std::string_view enclave,
                                           std::string_view kind) {
  auto e = enclaveBucket(tx, enclave);
  if (!e) return Fail(e.error());
  return e->CreateBucketIfNotExists(kind);
}

// As enclaveChild, but a missing enclave gives nullopt too (listings of a missing enclave are
// empty).
Result<std::optional<store::Bucket>> enclaveChildIfAny(store::Tx& tx, std::string_view enclave,
                                                       std::string_view kind) {
  auto e = findEnclave(tx, enclave);
  if (!e) return Fail(e.error());
  if (!*e) return std::nullopt;
  return child(**e, kind);
}

// A limit outside [1, max] falls back to max. With max 100, a limit of 0 or 500 gives 100 and a
// limit of 20 gives 20, so a page is never empty and never larger than max.
size_t pageSize(int limit, int max) {
  return static_cast<size_t>(limit >= 1 && limit <= max ? limit : max);
}

// Parameters of one walk over a bucket: prefix bounds the listing, and continueAt, when set, is
// where a previous page stopped.
struct Walk {
  std::string_view prefix;
  std::string_view continueAt;
  size_t pageSize = 0;
  bool buckets = false;        // list nested buckets (else plain values)
  bool exactContinue = false;  // continueAt must name an entry exactly
};

// Visits the entries of the listed kind in b, starting at continueAt (else prefix), while their
// names begin with prefix, at most pageSize of them. Sets *next to the name of the next entry
// when more follow.
Error walk(
    const store::Bucket& b, const Walk& w, std::string* next,
    FunctionRef<Error(const std::string& name, std::optional<std::string_view> value)> take) {
  // The cursor is opened before the prefix check, so a cursor error is reported even for a
  // continueAt that would give an empty page.
  auto cursor = b.Cursor();
  if (!cursor) return cursor.error();
  // Pages continue only inside the prefix.
  if (!w.continueAt.empty() && !w.continueAt.starts_with(w.prefix)) return {};
  Result<std::optional<store::Entry>> e;
  // Seek positions the cursor at the first key not before continueAt, or reports nullopt past the
  // end. A Seek or First error is caught by the check at the top of the loop.
  if (!w.continueAt.empty()) {
    e = cursor->Seek(w.continueAt);
    if (!e) return e.error();
    // With exactContinue, a continuation name that no longer exists, for example one deleted
    // between pages, ends the listing with no entries and no error.
    if (w.exactContinue && (!*e || (*e)->key != w.continueAt)) return {};
  } else if (!w.prefix.empty()) {
    e = cursor->Seek(w.prefix);
  } else {
    e = cursor->First();
  }
  // taken counts only entries of the listed kind. Nested buckets are skipped when plain values are
  // listed and vice versa, and they do not use up the page.
  size_t taken = 0;
  std::string name;
  for (;;) {
    if (!e) return e.error();
    // Keys come in sorted order, so the first key that does not start with prefix ends the run of
    // matching keys.
    if (!*e || !(*e)->key.starts_with(w.prefix)) break;
    if ((*e)->IsBucket() == w.buckets) {
      // The entry after a full page becomes the continuation. For example, with pageSize 2 and
      // keys a1, a2, a3, the walk takes a1 and a2, sets *next to "a3" and stops. When no further
      // entry of the kind matches, *next is left untouched.
      if (taken == w.pageSize) {
        next->assign((*e)->key);
        break;
      }
      // The entry key is copied into a reused string, so take receives a name that does not depend
      // on the cursor position.
      name.assign((*e)->key);
      if (Error err = take(name, (*e)->value)) return err;
      ++taken;
    }
    // An error from Next is returned at the top of the next iteration.
    e = cursor->Next();
  }
  return {};
}

// Guard that cleanses a record holding key material when it goes out of scope.
template <class PB>
struct Cleansed {
  PB& rec;
  ~Cleansed() { CleansePB(rec); }
};

}  // namespace

// Each error is a function-local static built once on first use. Callers get the same object every
// time, which lets Is comparisons match it.
const Error& ErrSecretExists() {
  static const Error e = Error::Status(status::Conflict, "secret already exists");
  return e;
}
const Error& ErrSysAdminInEnclave() {
  static const Error e =
      Error::Status(status::UnprocessableEntity, "cannot create sysadmin within enclave");
  return e;
}
const Error& ErrSysAdminServiceAccount() {
  static const Error e = Error::Status(status::UnprocessableEntity,
                                       "cannot create sysadmin service account within enclave");
  return e;
}
const Error& ErrIdentityNotUser() {
  static const Error e = Error::Status(status::Conflict, "identity is not a user");
  return e;
}
const Error& ErrIdentityIsServiceAccount() {
  static const Error e = Error::Status(status::Conflict, "identity is a service account");
  return e;
}
const Error& ErrKeyVersionLimit() {
  static const Error e = Error::Status(
      status::Conflict, "secret key version limit exceeded: no more secret key versions available");
  return e;
}
const Error& ErrTooManyKeyVersions() {
  static const Error e = Error::Status(status::Conflict, "too many secret key versions");
  return e;
}

// The place parts become the associated data, so ReadRecord must be given the same parts, in the
// same order, to open the value.
Error WriteRecord(const store::Bucket& b, std::string_view name,
                  const google::protobuf::MessageLite& rec, const crypto::SecretKey& key,
                  std::initializer_list<std::string_view> place) {
  AssociatedData ad(place);
  return sealAndPut(b, name, rec, key, ad);
}

// Returns false without error when name is absent, and true once the value has been decrypted and
// parsed into out. A failure to open or parse is an error, not false.
Result<bool> ReadRecord(const store::Bucket& b, std::string_view name, const crypto::SecretKey& key,
                        std::initializer_list<std::string_view> place,
                        google::protobuf::MessageLite& out) {
  auto v = b.Get(name);
  if (!v) return Fail(v.error());
  if (!*v) return false;
  AssociatedData ad(place);
  if (Error err = openValue(**v, key, ad, out)) return Fail(std::move(err));
  return true;
}

// ---- cluster ----

Error UpdateCommit(store::Tx& tx, const pb::Commit& commit, const crypto::SecretKey& rootKey) {
  // The cluster bucket is created on first commit. The commit is sealed with the root key, and its
  // associated data is the cluster bucket and commit key names.
  auto b = tx.CreateBucketIfNotExists(kClusterBucket);
  if (!b) return b.error();
  AssociatedData ad({kClusterBucket, kCommitKey});
  return sealAndPut(*b, kCommitKey, commit, rootKey, ad);
}

// ---- enclaves ----

namespace {

// The enclave name is part of the associated data, so metadata copied to another enclave's bucket
// does not open there. A missing meta value is reported as ErrEnclaveNotFound.
Result<pb::Enclave> readEnclaveMeta(const store::Bucket& e, std::string_view name,
                                    const crypto::SecretKey& rootKey) {
  pb::Enclave rec;
  // On failure the partly parsed record may hold key material, so it is cleansed before the error
  // is returned.
  AssociatedData ad({kEnclaveBucket, name, kMetaKey});
  if (Error err = readValue(e, kMetaKey, rootKey, ad, rec, messages::ErrEnclaveNotFound())) {
    CleansePB(rec);
    return Fail(std::move(err));
  }
  return rec;
}

}  // namespace

Error CreateEnclave(store::Tx& tx, std::string_view name, const pb::Enclave& enclave,
                    const crypto::SecretKey& rootKey) {
  auto root = tx.CreateBucketIfNotExists(kEnclaveBucket);
  if (!root) return root.error();
  // CreateBucket fails when the enclave bucket already exists. That store error is mapped to
  // ErrEnclaveExists, and any other error passes through.
  auto e = root->CreateBucket(name);
  if (!e) {
    if (Is(e.error(), store::ErrBucketExists())) return messages::ErrEnclaveExists();
    return e.error();
  }
  // The metadata, including the enclave's own key, is sealed with the root key. The enclave key
  // therefore cannot be read without the root key.
  AssociatedData ad({kEnclaveBucket, name, kMetaKey});
  return sealAndPut(*e, kMetaKey, enclave, rootKey, ad);
}

Result<pb::Enclave> ReadEnclave(store::Tx& tx, std::string_view name,
                                const crypto::SecretKey& rootKey) {
  auto e = enclaveBucket(tx, name);
  if (!e) return Fail(e.error());
  return readEnclaveMeta(*e, name, rootKey);
}

Result<crypto::SecretKey> ReadEnclaveKey(store::Tx& tx, std::string_view name,
                                         const crypto::SecretKey& rootKey) {
  auto rec = ReadEnclave(tx, name, rootKey);
  if (!rec) return Fail(rec.error());
  crypto::SecretKey key;
  // The enclave record holds the key material. It is cleansed whether or not unmarshalling
  // succeeded, and only the SecretKey value leaves this function.
  Error err = UnmarshalPB(rec->key(), key);
  CleansePB(*rec);
  if (err) return Fail(std::move(err));
  return key;
}

Error DeleteEnclave(store::Tx& tx, std::string_view name) {
  auto root = tx.GetBucket(kEnclaveBucket);
  if (!root) return root.error();
  if (!*root) return messages::ErrEnclaveNotFound();
  // Deleting the enclave bucket removes all of its nested buckets with it: identities, policies,
  // keys and secrets. An absent name is mapped to ErrEnclaveNotFound.
  Error err = (*root)->DeleteBucket(name);
  if (err && Is(err, store::ErrBucketNotFound())) return messages::ErrEnclaveNotFound();
  return err;
}

Result<Listing<pb::Enclave>> ListEnclaves(store::Tx& tx, std::string_view prefix,
                                          std::string_view continueAt, int limit,
                                          const crypto::SecretKey& rootKey) {
  Listing<pb::Enclave> out;
  auto root = tx.GetBucket(kEnclaveBucket);
  if (!root) return Fail(root.error());
  if (!*root) return out;
  const store::Bucket& enclaves = **root;
  // Enclaves are nested buckets, so the walk lists buckets, not values. continueAt need not name
  // an existing enclave; listing resumes at the next name after it.
  Walk w{prefix, continueAt, pageSize(limit, kMaxEnclavePage), /*buckets=*/true, false};
  Error err = walk(enclaves, w, &out.ContinueAt,
                   [&](const std::string& name, std::optional<std::string_view>) -> Error {
                     // Each listed enclave's meta is opened with the root key. A nested bucket
                     // that disappears between the cursor step and this lookup is reported as not
                     // found.
                     auto e = child(enclaves, name);
                     if (!e) return e.error();
                     if (!*e) return messages::ErrEnclaveNotFound();
                     auto rec = readEnclaveMeta(**e, name, rootKey);
                     if (!rec) return rec.error();
                     out.Entries.push_back({name, std::move(*rec)});
                     return {};
                   });
  // Entries gathered before a failure hold enclave keys, so they are cleansed before the error is
  // returned.
  if (err) {
    for (auto& entry : out.Entries) CleansePB(entry.Value);
    return Fail(std::move(err));
  }
  return out;
}

// ---- identities ----

namespace {

// The privilege is matched by exact code, not by rank: a higher privilege does not count as User.
bool hasPrivilege(uint32_t code, messages::Privilege p) { return code == static_cast<uint32_t>(p); }

// The associated data binds the record to both the enclave and the identity text. A record stored
// under one identity name cannot be read as another.
Error readIdentity(const store::Bucket& ids, std::string_view enclave, std::string_view id,
                   const crypto::SecretKey& key, pb::Identity& out) {
  AssociatedData ad({kEnclaveBucket, enclave, kIdentityBucket, id});
  return readValue(ids, id, key, ad, out, messages::ErrIdentityNotFound());
}

Error writeIdentity(const store::Bucket& ids, std::string_view enclave, std::string_view id,
                    const crypto::SecretKey& key, const pb::Identity& rec) {
  AssociatedData ad({kEnclaveBucket, enclave, kIdentityBucket, id});
  return sealAndPut(ids, id, rec, key, ad);
}

}  // namespace

// Creates an identity in the enclave. A service account is also recorded in its creator's
// serviceaccounts list. Privilege checks come before any store access, so a refused request
// changes nothing.
Error CreateIdentity(store::Tx& tx, std::string_view enclave, const crypto::SecretKey& enclaveKey,
                     const CreateIdentityRequest& req) {
  using messages::Privilege;
  const mtls::Identity& identity = req.Identity;
  const Privilege privilege = req.Privilege;
  const Privilege parentPrivilege = req.ParentPrivilege;
  const bool isServiceAccount = req.IsServiceAccount;
  // SysAdmin can never be granted inside an enclave, whoever creates it.
  if (privilege == Privilege::SysAdmin) return ErrSysAdminInEnclave();
  if (parentPrivilege == Privilege::SysAdmin && isServiceAccount) {
    return ErrSysAdminServiceAccount();
  }
  // A User creator may create only a User-privileged service account. Any other creator privilege
  // that got past the checks above may create any non-SysAdmin identity.
  if (parentPrivilege == Privilege::User && !(isServiceAccount && privilege == Privilege::User)) {
    return messages::ErrAccessDenied();
  }
  // The identity bucket is created if missing. The enclave itself must exist, or
  // ErrEnclaveNotFound is returned.
  auto ids = enclaveChildForWrite(tx, enclave, kIdentityBucket);
  if (!ids) return ids.error();

  const std::string idText = messages::IdentityText(identity);
  const std::string creatorText = messages::IdentityText(req.CreatedBy);
  // A service account needs a creator stored in this enclave. A missing creator yields access
  // denied rather than not found.
  if (isServiceAccount) {
    pb::Identity creator;
    Error err = readIdentity(*ids, enclave, creatorText, enclaveKey, creator);
    if (err) {
      if (Is(err, messages::ErrIdentityNotFound())) return messages::ErrAccessDenied();
      return err;
    }
    // Service accounts cannot create further service accounts, so account chains are only one
    // level deep.
    if (creator.isserviceaccount()) return messages::ErrAccessDenied();
    const auto& listed = creator.serviceaccounts();
    // The account is added only when it is not already listed. Recreating an account therefore
    // does not duplicate it in the creator's list.
    if (std::find(listed.begin(), listed.end(), idText) == listed.end()) {
      creator.add_serviceaccounts(idText);
      if (Error err = writeIdentity(*ids, enclave, creatorText, enclaveKey, creator)) return err;
    }
  }

  // The new record lists no service accounts of its own. Its createdby is the creator's identity
  // text, which DeleteIdentity uses to find the creator again.
  pb::Identity rec;
  rec.set_privilege(static_cast<uint32_t>(privilege));
  messages::TimeToPB(req.CreatedAt, rec.mutable_createdat());
  rec.set_createdby(creatorText);
  rec.set_isserviceaccount(isServiceAccount);
  rec.mutable_tags()->insert(req.Tags.begin(), req.Tags.end());
  return writeIdentity(*ids, enclave, idText, enclaveKey, rec);
}

// A missing identity bucket and a missing entry both give ErrIdentityNotFound. A missing enclave
// gives ErrEnclaveNotFound.
Result<pb::Identity> ReadIdentity(store::Tx& tx, std::string_view enclave,
                                  const crypto::SecretKey& enclaveKey,
                                  const mtls::Identity& identity) {
  auto ids = enclaveChild(tx, enclave, kIdentityBucket);
  if (!ids) return Fail(ids.error());
  if (!*ids) return Fail(messages::ErrIdentityNotFound());
  pb::Identity rec;
  const std::string idText = messages::IdentityText(identity);
  if (Error err = readIdentity(**ids, enclave, idText, enclaveKey, rec)) {
    return Fail(std::move(err));
  }
  return rec;
}

// Deletes an identity and keeps creator links consistent. A service account is removed from its
// creator's list; a creator's listed accounts are deleted along with it.
Error DeleteIdentity(store::Tx& tx, std::string_view enclave, const crypto::SecretKey& enclaveKey,
                     const mtls::Identity& identity) {
  auto found = enclaveChild(tx, enclave, kIdentityBucket);
  if (!found) return found.error();
  // Without an identity bucket there is nothing to delete, and this returns success.
  if (!*found) return {};
  const store::Bucket& ids = **found;

  const std::string idText = messages::IdentityText(identity);
  pb::Identity rec;
  if (Error err = readIdentity(ids, enclave, idText, enclaveKey, rec)) return err;

  bool creatorUpdated = false;
  // For a service account whose creator still exists, the creator's list is rewritten without this
  // account. If the creator is already gone, creatorUpdated stays false and the loop below runs
  // over this record's own list.
  if (rec.isserviceaccount()) {
    pb::Identity creator;
    Error err = readIdentity(ids, enclave, rec.createdby(), enclaveKey, creator);
    if (!err) {
      auto* listed = creator.mutable_serviceaccounts();
      listed->erase(std::remove(listed->begin(), listed->end(), idText), listed->end());
      if (Error err = writeIdentity(ids, enclave, rec.createdby(), enclaveKey, creator)) {
        return err;
      }
      creatorUpdated = true;
    } else if (!Is(err, messages::ErrIdentityNotFound())) {
      return err;
    }
  }
  if (!creatorUpdated) {
    // Each listed name that is stored is deleted, and names with no stored value are skipped.
    for (const std::string& account : rec.serviceaccounts()) {
      auto stored = ids.Get(account);
      if (!stored) return stored.error();
      if (!*stored) continue;
      pb::Identity acc;
      AssociatedData ad({kEnclaveBucket, enclave, kIdentityBucket, account});
      // An entry that cannot be opened is still listed as this identity's account: it goes,
      // and the cascade goes on so that no other account outlives its creator.
      Error err = openValue(**stored, enclaveKey, ad, acc);
      // An entry that opens but is not a plain service account stops the whole deletion with an
      // error. That covers a user, or an account that itself lists accounts.
      if (!err && (!acc.isserviceaccount() || acc.serviceaccounts_size() > 0)) {
        return Errorf("db: identity '{}' is not a service account", account);
      }
      if (Error err = ids.Delete(account)) return err;
    }
  }
  // The identity itself is deleted last, after its creator's list or its accounts have been
  // handled.
  return ids.Delete(idText);
}

Result<Listing<pb::Identity>> ListIdentities(store::Tx& tx, std::string_view enclave,
                                             const crypto::SecretKey& enclaveKey,
                                             std::string_view prefix, std::string_view continueAt,
                                             int limit) {
  Listing<pb::Identity> out;
  auto found = enclaveChildIfAny(tx, enclave, kIdentityBucket);
  if (!found) return Fail(found.error());
  if (!*found) return out;
  const store::Bucket& ids = **found;
  // Identities are plain values. exactContinue means continueAt must still name a stored identity,
  // otherwise the page is empty.
  Walk w{prefix, continueAt, pageSize(limit, kMaxIdentityPage), false, /*exactContinue=*/true};
  Error err = walk(ids, w, &out.ContinueAt,
                   [&](const std::string& name, std::optional<std::string_view> value) -> Error {
                     pb::Identity rec;
                     AssociatedData ad({kEnclaveBucket, enclave, kIdentityBucket, name});
                     // value is always set here because only plain values are listed, and nested
                     // buckets never reach take.
                     if (Error err = openValue(*value, enclaveKey, ad, rec)) return err;
                     out.Entries.push_back({name, std::move(rec)});
                     return {};
                   });
  if (err) return Fail(std::move(err));
  return out;
}

// ---- policies ----

Error UpdatePolicy(store::Tx& tx, const UpdatePolicyRequest& req) {
  // The policy bucket is created on first write. A missing enclave still fails with
  // ErrEnclaveNotFound.
  auto policies = enclaveChildForWrite(tx, req.Enclave, kPolicyBucket);
  if (!policies) return policies.error();
  pb::Policy rec;
  if (Error err = req.Policy.MarshalPB(rec)) return err;
  // Writing under an existing name replaces that policy's sealed value.
  AssociatedData ad({kEnclaveBucket, req.Enclave, kPolicyBucket, req.Name});
  return sealAndPut(*policies, req.Name, rec, req.EnclaveKey, ad);
}

// Attaches a policy name to a user identity and to each of that user's service accounts.
Error AssignPolicy(store::Tx& tx, std::string_view enclave, const crypto::SecretKey& enclaveKey,
                   std::string_view policy, const mtls::Identity& identity) {
  auto e = enclaveBucket(tx, enclave);
  if (!e) return e.error();
  auto policies = child(*e, kPolicyBucket);
  if (!policies) return policies.error();
  if (!*policies) return messages::ErrPolicyNotFound();
  // The policy is only checked for presence and is not decrypted, so the enclave key is not used
  // to validate it.
  auto stored = (*policies)->Get(policy);
  if (!stored) return stored.error();
  if (!*stored) return messages::ErrPolicyNotFound();

  auto found = child(*e, kIdentityBucket);
  if (!found) return found.error();
  if (!*found) return messages::ErrIdentityNotFound();
  const store::Bucket& ids = **found;
  const std::string idText = messages::IdentityText(identity);
  pb::Identity rec;
  if (Error err = readIdentity(ids, enclave, idText, enclaveKey, rec)) return err;
  // Only an identity with exactly the User privilege code that is not a service account can be
  // assigned a policy directly. Its accounts inherit the policy below.
  if (!hasPrivilege(rec.privilege(), messages::Privilege::User)) return ErrIdentityNotUser();
  if (rec.isserviceaccount()) return ErrIdentityIsServiceAccount();

  rec.set_policy(std::string(policy));
  // Listed accounts that no longer exist, or that are not service accounts, are skipped. Any other
  // read or write error stops the assignment.
  for (const std::string& account : rec.serviceaccounts()) {
    pb::Identity acc;
    Error err = readIdentity(ids, enclave, account, enclaveKey, acc);
    if (err && Is(err, messages::ErrIdentityNotFound())) continue;
    if (err) return err;
    if (!acc.isserviceaccount()) continue;
    acc.set_policy(std::string(policy));
    if (Error err = writeIdentity(ids, enclave, account, enclaveKey, acc)) return err;
  }
  // The user record is written after its accounts, so an error while updating an account leaves
  // the user record unwritten.
  return writeIdentity(ids, enclave, idText, enclaveKey, rec);
}

// A missing policy bucket and a missing entry both give ErrPolicyNotFound.
Result<pb::Policy> ReadPolicy(store::Tx& tx, std::string_view enclave,
                              const crypto::SecretKey& enclaveKey, std::string_view name) {
  auto policies = enclaveChild(tx, enclave, kPolicyBucket);
  if (!policies) return Fail(policies.error());
  if (!*policies) return Fail(messages::ErrPolicyNotFound());
  pb::Policy rec;
  AssociatedData ad({kEnclaveBucket, enclave, kPolicyBucket, name});
  if (Error err = readValue(**policies, name, enclaveKey, ad, rec, messages::ErrPolicyNotFound())) {
    return Fail(std::move(err));
  }
  return rec;
}

Error DeletePolicy(store::Tx& tx, std::string_view enclave, std::string_view name) {
  auto policies = enclaveChild(tx, enclave, kPolicyBucket);
  if (!policies) return policies.error();
  if (!*policies) return messages::ErrPolicyNotFound();
  // Presence is checked first, so deleting an unknown policy reports ErrPolicyNotFound. No key is
  // needed because nothing is decrypted.
  auto stored = (*policies)->Get(name);
  if (!stored) return stored.error();
  if (!*stored) return messages::ErrPolicyNotFound();
  return (*policies)->Delete(name);
}

Result<Listing<pb::Policy>> ListPolicies(store::Tx& tx, std::string_view enclave,
                                         const crypto::SecretKey& enclaveKey,
                                         std::string_view prefix, std::string_view continueAt,
                                         int limit) {
  Listing<pb::Policy> out;
  auto found = enclaveChildIfAny(tx, enclave, kPolicyBucket);
  if (!found) return Fail(found.error());
  if (!*found) return out;
  // Without exactContinue, continueAt only needs to lie inside the prefix; the page starts at the
  // first stored name not before it.
  Walk w{prefix, continueAt, pageSize(limit, kMaxPolicyPage), false, false};
  Error err = walk(**found, w, &out.ContinueAt,
                   [&](const std::string& name, std::optional<std::string_view> value) -> Error {
                     pb::Policy rec;
                     AssociatedData ad({kEnclaveBucket, enclave, kPolicyBucket, name});
                     if (Error err = openValue(*value, enclaveKey, ad, rec)) return err;
                     out.Entries.push_back({name, std::move(rec)});
                     return {};
                   });
  if (err) return Fail(std::move(err));
  return out;
}

// ---- keys ----

namespace {

// The associated data is the ring's full place, enclave, key bucket and ring name, so a ring opens
// only under its own name.
Error readRing(const store::Bucket& keys, std::string_view enclave, std::string_view name,
               const crypto::SecretKey& key, pb::SecretKeyRing& out) {
  AssociatedData ad({kEnclaveBucket, enclave, kKeyBucket, name});
  return readValue(keys, name, key, ad, out, messages::ErrKeyNotFound());
}

// Where one version's record lies inside an encoded SecretKeyRing.
struct ringScan {
  uint32_t Latest = 0;
  // Each entry seen is counted, so an encoding that repeats a version number counts it more than
  // once.
  int Versions = 0;  // map entries seen
  bool Found = false;
  // Stays empty when the matching entry has no value field. Found is still set in that case, and
  // parsing the empty span gives a default record.
  std::span<const uint8_t> Record;  // the encoded SecretKeyVersion of the version looked for
};

// Walks the encoded ring once without parsing it: reads Latest, counts the Versions entries and
// finds the entry of version num (when num is not 0), taking only its key and the position of
// its value. As with a full parse, a later entry or Latest field wins over an earlier one.
Error scanRing(std::span<const uint8_t> data, uint32_t num, ringScan& out) {
  using google::protobuf::io::CodedInputStream;
  using WFL = google::protobuf::internal::WireFormatLite;
  // These tags follow the map wire form: the ring's map entries are field 1, Latest is field 3,
  // and each entry carries key field 1 and value field 2. Any other field is skipped at either
  // level.
  static constexpr uint32_t kEntryTag = WFL::MakeTag(1, WFL::WIRETYPE_LENGTH_DELIMITED);
  static constexpr uint32_t kLatestTag = WFL::MakeTag(3, WFL::WIRETYPE_VARINT);
  static constexpr uint32_t kEntryKeyTag = WFL::MakeTag(1, WFL::WIRETYPE_VARINT);
  static constexpr uint32_t kEntryValueTag = WFL::MakeTag(2, WFL::WIRETYPE_LENGTH_DELIMITED);
  auto invalid = [] {
    return Errorf("proto: cannot parse invalid wire-format data into {}",
                  pb::SecretKeyRing::default_instance().GetTypeName());
  };
  // Lengths are checked against what is left, so a limit never reaches past the data.
  auto left = [&](const CodedInputStream& in) {
    // The bytes still unread in data. A declared length larger than this is rejected before
    // PushLimit or Skip.
    return static_cast<uint32_t>(data.size() - static_cast<size_t>(in.CurrentPosition()));
  };
  // CodedInputStream takes an int size, so larger input is refused as invalid.
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return invalid();
  CodedInputStream in(data.data(), static_cast<int>(data.size()));
  out = ringScan{};
  // ReadTag returns 0 at the end of input, or at the end of the pushed limit in the inner loop.
  for (uint32_t tag; (tag = in.ReadTag()) != 0;) {
    if (tag == kLatestTag) {
      if (!in.ReadVarint32(&out.Latest)) return invalid();
    } else if (tag == kEntryTag) {
      uint32_t len = 0;
      if (!in.ReadVarint32(&len) || len > left(in)) return invalid();
      // The limit confines the entry's fields to its declared length, so an entry cannot read into
      // the next one.
      const auto limit = in.PushLimit(static_cast<int>(len));
      uint32_t key = 0;
      std::span<const uint8_t> value;
      for (uint32_t etag; (etag = in.ReadTag()) != 0;) {
        if (etag == kEntryKeyTag) {
          if (!in.ReadVarint32(&key)) return invalid();
        } else if (etag == kEntryValueTag) {
          uint32_t vlen = 0;
          if (!in.ReadVarint32(&vlen) || vlen > left(in)) return invalid();
          // The value bytes are not copied; only their offset and length into data are kept.
          const int at = in.CurrentPosition();
          if (!in.Skip(static_cast<int>(vlen))) return invalid();
          value = data.subspan(static_cast<size_t>(at), vlen);
        } else if (!WFL::SkipField(&in, etag)) {
          return invalid();
        }
      }
      // The entry must end exactly at its limit. A field that runs past it, or a malformed
      // trailing tag, makes the whole ring invalid.
      if (!in.ConsumedEntireMessage() || in.BytesUntilLimit() != 0) return invalid();
      in.PopLimit(limit);
      ++out.Versions;
      // num 0 never matches because version numbers start at 1. A later entry with the same key
      // replaces an earlier match. For example, entries 1, 2, 3 with num 2 give Versions 3, Found
      // true and Record pointing at entry 2's value.
      if (num != 0 && key == num) {
        out.Found = true;
        out.Record = value;
      }
    } else if (!WFL::SkipField(&in, tag)) {
      return invalid();
    }
  }
  // The whole input must be consumed. A bad tag that stopped ReadTag before the end is caught
  // here.
  if (!in.ConsumedEntireMessage() || in.CurrentPosition() != static_cast<int>(data.size())) {
    return invalid();
  }
  return {};
}

// Decrypts a stored ring and decodes only version num (0: the latest) into out.
Error openRingVersion(std::string_view stored, const crypto::SecretKey& key,
                      const AssociatedData& ad, uint32_t num, KeyRingVersion& out) {
  // The whole ring is decrypted in a scratch buffer, but only one version is parsed out of it.
  Scratch buf(stored.size());
  auto bytes = buf.Span();
  if (!stored.empty()) std::memcpy(bytes.data(), stored.data(), stored.size());
  auto n = key.DecryptInPlace(bytes, ad.Bytes());
  if (!n) return n.error();
  const auto plain = bytes.first(*n);
  ringScan scan;
  if (Error err = scanRing(plain, num, scan)) return err;
  // For num 0, the first scan cannot find an entry, since no version is 0. A nonzero Latest
  // triggers a second scan for that version. For example, Latest 3 rescans with num 3 and finds
  // entry 3.
  if (num == 0 && scan.Latest != 0) {
    // The latest number is known only at the end of the ring's encoding.
    if (Error err = scanRing(plain, scan.Latest, scan)) return err;
  }
  // With num 0 and Latest 0, Num is 0 and no record is found.
  out.Num = num != 0 ? num : scan.Latest;
  out.Versions = scan.Versions;
  // A version that is not in the ring is not an error: the result has Num and Versions set and no
  // Record.
  out.Record.reset();
  if (!scan.Found) return {};
  // Record points into the scratch buffer, which is cleansed when buf goes out of scope, so the
  // version must be parsed before this function returns.
  if (Error err = ParsePB(scan.Record, out.Record.emplace())) {
    CleansePB(*out.Record);
    out.Record.reset();
    return err;
  }
  return {};
}

Error writeRing(const store::Bucket& keys, std::string_view enclave, std::string_view name,
                const crypto::SecretKey& key, const pb::SecretKeyRing& ring) {
  AssociatedData ad({kEnclaveBucket, enclave, kKeyBucket, name});
  return sealAndPut(keys, name, ring, key, ad);
}

}  // namespace

// Appends a version to a named ring, creating the ring when absent unless MustNotExist forbids an
// existing one. New versions always become the latest.
Error CreateSecretKey(store::Tx& tx, const CreateSecretKeyRequest& req) {
  auto keys = enclaveChildForWrite(tx, req.Enclave, kKeyBucket);
  if (!keys) return keys.error();

  pb::SecretKeyRing ring;
  // The ring holds every version's key material. The guard cleanses it on every return, including
  // the successful write.
  Cleansed<pb::SecretKeyRing> guard{ring};
  auto stored = keys->Get(req.Name);
  if (!stored) return stored.error();
  if (*stored) {
    if (req.MustNotExist) return messages::ErrKeyExists();
    if (Error err = readRing(*keys, req.Enclave, req.Name, req.EnclaveKey, ring)) return err;
    // total is the highest number ever given out. At the uint32 maximum, total + 1 would wrap to
    // 0, so creation stops.
    if (ring.total() == std::numeric_limits<uint32_t>::max()) return ErrKeyVersionLimit();
    // This caps the number of live versions, which can be less than total once versions have been
    // removed.
    if (static_cast<size_t>(ring.versions_size()) >= crypto::SecretKeyRing::kMaxVersions) {
      return ErrTooManyKeyVersions();
    }
  }
  // Numbers follow total, not the live count, so removed numbers are never reused. For example,
  // total 5 with live versions {3, 5} gives new version 6.
  const uint32_t num = ring.total() + 1;
  pb::SecretKeyVersion version;
  Cleansed<pb::SecretKeyVersion> versionGuard{version};
  // The marshalled version is swapped into the map entry below. The guard then cleanses only the
  // emptied local.
  if (Error err = MarshalPB(req.Key, version)) return err;
  (*ring.mutable_versions())[num].Swap(&version);
  // total and latest both become the new number. An empty ring (total 0) starts at version 1.
  ring.set_total(num);
  ring.set_latest(num);
  return writeRing(*keys, req.Enclave, req.Name, req.EnclaveKey, ring);
}

// Removes one version; version 0 means the current latest. The ring is rewritten, or deleted once
// no version is left.
Error RemoveSecretKey(store::Tx& tx, std::string_view enclave, const crypto::SecretKey& enclaveKey,
                      std::string_view name, uint32_t version) {
  auto keys = enclaveChild(tx, enclave, kKeyBucket);
  if (!keys) return keys.error();
  if (!*keys) return {};
  pb::SecretKeyRing ring;
  Cleansed<pb::SecretKeyRing> guard{ring};
  if (Error err = readRing(**keys, enclave, name, enclaveKey, ring)) return err;

  // For example, with versions {1, 2, 4} and latest 4, removing version 0 removes 4, and latest
  // becomes 2 below.
  const uint32_t num = version == 0 ? ring.latest() : version;
  auto* versions = ring.mutable_versions();
  auto it = versions->find(num);
  if (it == versions->end()) return messages::ErrKeyNotFound();
  // The version's key material is cleansed before the map entry is erased.
  CleansePB(it->second);
  versions->erase(it);
  if (versions->empty()) return (*keys)->Delete(name);
  // total is left as it is, so the next created version still gets a fresh number above every
  // earlier one.
  if (num == ring.latest()) {
    uint32_t highest = 0;
    for (const auto& [n, v] : *versions) highest = std::max(highest, n);
    ring.set_latest(highest);
  }
  return writeRing(**keys, enclave, name, enclaveKey, ring);
}

// Presence is checked first, so an unknown ring reports ErrKeyNotFound. No key is needed because
// nothing is decrypted.
Error DeleteSecretKeyRing(store::Tx& tx, std::string_view enclave, std::string_view name) {
  auto keys = enclaveChild(tx, enclave, kKeyBucket);
  if (!keys) return keys.error();
  if (!*keys) return messages::ErrKeyNotFound();
  auto stored = (*keys)->Get(name);
  if (!stored) return stored.error();
  if (!*stored) return messages::ErrKeyNotFound();
  return (*keys)->Delete(name);
}

Result<pb::SecretKeyRing> ReadSecretKeyRing(store::Tx& tx, std::string_view enclave,
                                            const crypto::SecretKey& enclaveKey,
                                            std::string_view name) {
  auto keys = enclaveChild(tx, enclave, kKeyBucket);
  if (!keys) return Fail(keys.error());
  if (!*keys) return Fail(messages::ErrKeyNotFound());
  pb::SecretKeyRing ring;
  // A partly parsed ring may hold key material, so it is cleansed before the error is returned.
  if (Error err = readRing(**keys, enclave, name, enclaveKey, ring)) {
    CleansePB(ring);
    return Fail(std::move(err));
  }
  return ring;
}

// Unlike ReadSecretKeyRing, only the requested version is parsed (0 means the latest). A missing
// ring is ErrKeyNotFound, while a missing version succeeds with no Record.
Result<KeyRingVersion> ReadSecretKeyVersion(store::Tx& tx, std::string_view enclave,
                                            const crypto::SecretKey& enclaveKey,
                                            std::string_view name, uint32_t version) {
  auto keys = enclaveChild(tx, enclave, kKeyBucket);
  if (!keys) return Fail(keys.error());
  if (!*keys) return Fail(messages::ErrKeyNotFound());
  auto stored = (*keys)->Get(name);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(messages::ErrKeyNotFound());
  KeyRingVersion out;
  AssociatedData ad({kEnclaveBucket, enclave, kKeyBucket, name});
  if (Error err = openRingVersion(**stored, enclaveKey, ad, version, out))
    return Fail(std::move(err));
  return out;
}

// Lists each ring with its latest version. An entry's value is nullopt when the ring's latest
// version is not among its entries.
Result<Listing<std::optional<pb::SecretKeyVersion>>> ListSecretKeys(
    store::Tx& tx, std::string_view enclave, const crypto::SecretKey& enclaveKey,
    std::string_view prefix, std::string_view continueAt, int limit) {
  Listing<std::optional<pb::SecretKeyVersion>> out;
  auto found = enclaveChildIfAny(tx, enclave, kKeyBucket);
  if (!found) return Fail(found.error());
  if (!*found) return out;
  // Rings are plain values, and continueAt need not name an existing ring.
  Walk w{prefix, continueAt, pageSize(limit, kMaxKeyPage), false, false};
  Error err = walk(**found, w, &out.ContinueAt,
                   [&](const std::string& name, std::optional<std::string_view> value) -> Error {
                     KeyRingVersion latest;
                     AssociatedData ad({kEnclaveBucket, enclave, kKeyBucket, name});
                     // Each listed ring is decrypted on its own, so one ring that fails to open
                     // fails the whole page.
                     Error err = openRingVersion(*value, enclaveKey, ad, 0, latest);
                     if (!err) out.Entries.push_back({name, std::move(latest.Record)});
                     return err;
                   });
  // Entries already collected hold key material and are cleansed before the error is returned.
  if (err) {
    for (auto& entry : out.Entries) {
      if (entry.Value) CleansePB(*entry.Value);
    }
    return Fail(std::move(err));
  }
  return out;
}

// ---- secrets ----

Error CreateSecret(store::Tx& tx, std::string_view enclave, const crypto::SecretKey& enclaveKey,
                   std::string_view name, const pb::Secret& secret) {
  // The secret bucket is created on first use. A missing enclave still fails with
  // ErrEnclaveNotFound.
  auto secrets = enclaveChildForWrite(tx, enclave, kSecretBucket);
  if (!secrets) return secrets.error();
  auto stored = secrets->Get(name);
  if (!stored) return stored.error();
  // Secrets are never overwritten here: an existing name fails with ErrSecretExists, which is a
  // Conflict status.
  if (*stored) return ErrSecretExists();
  AssociatedData ad({kEnclaveBucket, enclave, kSecretBucket, name});
  return sealAndPut(*secrets, name, secret, enclaveKey, ad);
}

Error DeleteSecret(store::Tx& tx, std::string_view enclave, std::string_view name) {
  auto secrets = enclaveChild(tx, enclave, kSecretBucket);
  if (!secrets) return secrets.error();
  // With no secret bucket in the enclave there is nothing to delete, and this returns success.
  if (!*secrets) return {};
  return (*secrets)->Delete(name);
}

}  // namespace kyrix::db
