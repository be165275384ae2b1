#include "kms/verify.h"

#include <string>

#include "db.pb.h"
#include "db/db.h"
#include "db/records.h"

namespace kyrix::kms {

namespace {

namespace pb = ::quexorg::kms;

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

}  // namespace

Error VerifyRecords(store::DB& database, const crypto::SecretKey& rootKey) {
  return database.View([&](store::Tx& tx) -> Error {
    auto enclaves = tx.GetBucket(db::kEnclaveBucket);
    if (!enclaves) return enclaves.error();
    if (!*enclaves) return {};
    auto cursor = (*enclaves)->Cursor();
    if (!cursor) return cursor.error();
    for (auto e = cursor->First();; e = cursor->Next()) {
      if (!e) return e.error();
      if (!*e) return {};
      if (!(*e)->IsBucket()) continue;
      const std::string name((*e)->key);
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
      auto bucket = (*enclaves)->GetBucket(name);
      if (!bucket) return bucket.error();
      if (!*bucket) continue;
      if (Error err = verifyBucket<pb::SecretKeyRing>(**bucket, name, db::kKeyBucket, key))
        return err;
      if (Error err = verifyBucket<pb::Identity>(**bucket, name, db::kIdentityBucket, key))
        return err;
      if (Error err = verifyBucket<pb::Policy>(**bucket, name, db::kPolicyBucket, key)) return err;
      if (Error err = verifyBucket<pb::Secret>(**bucket, name, db::kSecretBucket, key)) return err;
    }
  });
}

}  // namespace kyrix::kms
