#include "kms/verify.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "db.pb.h"
#include "db/db.h"
#include "db/records.h"

namespace kyrix::kms {

namespace {

namespace pb = ::quexorg::kms;

// More threads than this gain nothing on the machines a node runs on: the walk is bound by
// decryption and memory.
constexpr size_t kMaxVerifyThreads = 8;

template <class Record>
Error verifyBucket(const store::Bucket& enclave, std::string_view enclaveName,
                   std::string_view kind, const crypto::SecretKey& key) {
  auto bucket = enclave.GetBucket(kind);
  if (!bucket) return bucket.error();
  if (!*bucket) return {};
  auto cursor = (*bucket)->Cursor();
  if (!cursor) return cursor.error();
  for (auto e = cursor->First();; e = cursor->Next()) {
    if (!e) return e.error();
    if (!*e) return {};
    if ((*e)->IsBucket()) continue;
    Record rec;
    auto found = db::ReadRecord(**bucket, (*e)->key, key,
                                {db::kEnclaveBucket, enclaveName, kind, (*e)->key}, rec);
    if constexpr (requires { db::CleansePB(rec); }) db::CleansePB(rec);
    if (!found) {
      return Wrapf(found.error(), "kms: database record enclave '{}' {} '{}' is damaged: {}",
                   enclaveName, kind, (*e)->key, found.error().Message());
    }
  }
}

// The records of one enclave, in the order a walk over the database meets them: the enclave's
// own record, then its keys, identities, policies and secrets.
Error verifyEnclave(store::Tx& tx, const store::Bucket& enclaves, const std::string& name,
                    const crypto::SecretKey& rootKey) {
  auto rec = db::ReadEnclave(tx, name, rootKey);
  if (!rec) {
    return Wrapf(rec.error(), "kms: database record enclave '{}' is damaged: {}", name,
                 rec.error().Message());
  }
  crypto::SecretKey key;
  Error err = db::UnmarshalPB(rec->key(), key);
  db::CleansePB(*rec);
  if (err) {
    return Wrapf(err, "kms: database record enclave '{}' is damaged: {}", name, err.Message());
  }
  auto bucket = enclaves.GetBucket(name);
  if (!bucket) return bucket.error();
  if (!*bucket) return {};
  if (Error err = verifyBucket<pb::SecretKeyRing>(**bucket, name, db::kKeyBucket, key)) return err;
  if (Error err = verifyBucket<pb::Identity>(**bucket, name, db::kIdentityBucket, key)) return err;
  if (Error err = verifyBucket<pb::Policy>(**bucket, name, db::kPolicyBucket, key)) return err;
  return verifyBucket<pb::Secret>(**bucket, name, db::kSecretBucket, key);
}

}  // namespace

Error VerifyRecords(store::DB& database, const crypto::SecretKey& rootKey, const Context& ctx) {
  std::vector<std::string> names;
  Error listed = database.View([&](store::Tx& tx) -> Error {
    auto enclaves = tx.GetBucket(db::kEnclaveBucket);
    if (!enclaves) return enclaves.error();
    if (!*enclaves) return {};
    auto cursor = (*enclaves)->Cursor();
    if (!cursor) return cursor.error();
    for (auto e = cursor->First();; e = cursor->Next()) {
      if (!e) return e.error();
      if (!*e) return {};
      if ((*e)->IsBucket()) names.emplace_back((*e)->key);
    }
  });
  if (listed) return listed;
  if (names.empty()) return {};

  // Enclaves are independent, so each thread takes the next one not yet taken, in its own read
  // transaction (all see the same database: nothing writes before the node serves). The error
  // reported is that of the first damaged enclave in name order, as a single walk would find;
  // once one is found, enclaves after it are not started.
  const size_t threads =
      std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxVerifyThreads);
  std::atomic<size_t> next{0};
  std::atomic<size_t> firstBad{names.size()};
  std::mutex mu;
  Error firstErr;
  auto work = [&] {
    Error err = database.View([&](store::Tx& tx) -> Error {
      auto enclaves = tx.GetBucket(db::kEnclaveBucket);
      if (!enclaves) return enclaves.error();
      if (!*enclaves) return Error::New("kms: database enclaves disappeared during verification");
      for (size_t i = next.fetch_add(1); i < firstBad.load() && !ctx.Done();
           i = next.fetch_add(1)) {
        Error e = GuardedCall("kms: verifying database records",
                              [&] { return verifyEnclave(tx, **enclaves, names[i], rootKey); });
        if (!e) continue;
        std::lock_guard lock(mu);
        if (i < firstBad.load()) {
          firstBad.store(i);
          firstErr = std::move(e);
        }
        return {};
      }
      return {};
    });
    if (err) {
      // A failure of the transaction itself: reported ahead of any damage found meanwhile.
      std::lock_guard lock(mu);
      firstBad.store(0);
      firstErr = std::move(err);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < std::min(threads, names.size()); ++t) helpers.emplace_back(work);
    work();
  }
  // Stopped early, the enclaves not started may hide an earlier damage than the one found.
  if (ctx.Done()) return ctx.Err();
  return firstErr;
}

}  // namespace kyrix::kms
