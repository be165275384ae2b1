/*
 * Exercises the enclave-scoped storage functions: enclaves, the cluster commit record, key rings,
 * secrets, policies, identities and paginated listings. The DBTest fixture opens a new store file
 * in a fresh temporary directory for each test, creates enclave "e1" sealed under root_, and runs
 * every operation inside a write (update) or read (view) transaction. Several tests bypass these
 * functions and edit raw buckets directly to check that each record is bound to its key, name and
 * enclave, and how damaged or missing entries are handled. ListingTest repeats the same paging
 * checks for each listable kind, and per-kind behaviour is chosen through ListKind.
 */
#include "db/db.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <google/protobuf/timestamp.pb.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>

#include "crypto/hmac_key.h"
#include "messages/errors.h"
#include "store/db.h"
#include "store/errors.h"
#include "support/status.h"

namespace kyrix::db {
namespace {

using messages::Privilege;

// Builds a deterministic 32-byte identity from a seed. Each byte starts as the low 8 bits of
// seed*31+i, then bytes 0 and 1 are overwritten with the low 16 bits of the seed. Seeds below
// 65536 therefore give distinct identities; for example, seed 1 gives bytes 1, 0, 33, 34, and so
// on.
mtls::Identity identity(uint32_t seed) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 31 + i);
  b[0] = static_cast<uint8_t>(seed);
  b[1] = static_cast<uint8_t>(seed >> 8);
  return mtls::Identity(b);
}

// A plain User identity created by an administrator.
CreateIdentityRequest userCreatedByAdmin(const mtls::Identity& id) {
  CreateIdentityRequest req;
  req.Identity = id;
  req.Privilege = Privilege::User;
  req.ParentPrivilege = Privilege::Admin;
  return req;
}

// Collapses a Result into an Error, empty on success. This lets a callback that must return Error
// pass on the failure of a call like CreateBucket.
template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

crypto::SecretKey newKey() { return *crypto::GenerateSecretKey(crypto::SecretKeyType::AES256); }

// createdNs becomes CreatedAt, so tests can tell versions apart by reading createdat().nanos()
// back from the stored ring.
crypto::SecretKeyVersion newVersion(int64_t createdNs = 0) {
  crypto::SecretKeyVersion v;
  v.Key = newKey();
  v.HMACKey = *crypto::GenerateHMACKey(crypto::Hash::SHA256);
  v.CreatedAt = Time(std::chrono::nanoseconds(createdNs));
  return v;
}

// Each test gets its own database file and a fresh root_ and key_, so no state carries over
// between tests.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp requires the trailing XXXXXX and rewrites it in place through tmpl.data(), which is
    // why dir_ is only assigned after the call succeeds.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kyrix-db-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Permissions 0640 apply to the store file that is created. A failed open stops the test here
    // with the store's own message.
    auto opened = store::DB::Open((dir_ / "kms.db").string(), 0640);
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = std::move(*opened);
    // root_ seals enclave records and the commit, while key_ is the enclave key that seals
    // everything inside e1. The enclave is created last because it needs both keys.
    root_ = newKey();
    key_ = newKey();
    ASSERT_OK(createEnclave("e1", key_));
  }
  void TearDown() override {
    // db_ can still be null if SetUp stopped before opening, so Close is guarded.
    if (db_) {
      EXPECT_OK(db_->Close());
    }
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  // A non-empty Error returned by fn rolls back the whole write, as
  // DeleteIdentityRefusesToCascadeIntoNonServiceAccounts checks by reading everything back
  // afterwards.
  Error update(FunctionRef<Error(store::Tx&)> fn) { return db_->Update(fn); }
  Error view(FunctionRef<Error(store::Tx&)> fn) { return db_->View(fn); }

  Error createEnclave(std::string_view name, const crypto::SecretKey& key) {
    // The fixed creation time of 1700000000 seconds and creator identity(99) are the values
    // EnclaveLifecycle expects to decode again.
    Enclave e{key, Time(std::chrono::seconds(1700000000)), identity(99)};
    auto rec = ToPB(e);
    if (!rec) return rec.error();
    return update([&](store::Tx& tx) { return CreateEnclave(tx, name, *rec, root_); });
  }

  // Each call adds one new version to ring `name`. When mustNotExist is set, the call fails with
  // ErrKeyExists if the ring already holds any version.
  Error createKey(std::string_view name, bool mustNotExist = false, int64_t createdNs = 0,
                  std::string_view enclave = "e1") {
    CreateSecretKeyRequest req{std::string(enclave), key_, std::string(name), newVersion(createdNs),
                               mustNotExist};
    return update([&](store::Tx& tx) { return CreateSecretKey(tx, req); });
  }

  Result<pb::SecretKeyRing> readRing(std::string_view name) {
    // out starts as a failure so that callers never see a default-constructed ring. If view itself
    // fails, that error replaces whatever the callback stored.
    Result<pb::SecretKeyRing> out = Fail(Error::New("not run"));
    Error err = view([&](store::Tx& tx) {
      out = ReadSecretKeyRing(tx, "e1", key_, name);
      return Error();
    });
    if (err) return Fail(err);
    return out;
  }

  // Version 0 selects the ring's latest version, as KeyRingVersions shows.
  Error removeKey(std::string_view name, uint32_t version, std::string_view enclave = "e1") {
    return update([&](store::Tx& tx) { return RemoveSecretKey(tx, enclave, key_, name, version); });
  }

  // An empty `by` means the identity has no creator, and such an identity reads back with an empty
  // createdby.
  Error createIdentity(const mtls::Identity& id, Privilege p, Privilege parent,
                       bool serviceAccount = false, const mtls::Identity& by = {},
                       std::map<std::string, std::string> tags = {},
                       std::string_view enclave = "e1") {
    return update([&](store::Tx& tx) {
      return CreateIdentity(tx, enclave, key_,
                            {.Identity = id,
                             .Privilege = p,
                             .CreatedAt = Time(std::chrono::seconds(5)),
                             .CreatedBy = by,
                             .ParentPrivilege = parent,
                             .IsServiceAccount = serviceAccount,
                             .Tags = tags});
    });
  }

  Result<pb::Identity> readIdentity(const mtls::Identity& id) {
    Result<pb::Identity> out = Fail(Error::New("not run"));
    Error err = view([&](store::Tx& tx) {
      out = ReadIdentity(tx, "e1", key_, id);
      return Error();
    });
    if (err) return Fail(err);
    return out;
  }

  Error deleteIdentity(const mtls::Identity& id) {
    return update([&](store::Tx& tx) { return DeleteIdentity(tx, "e1", key_, id); });
  }

  Error createPolicy(std::string_view name, std::string_view enclave = "e1") {
    UpdatePolicyRequest req{std::string(enclave), key_, std::string(name), {}};
    // One allow rule is enough to give the policy a non-empty body for tests that only need the
    // policy to exist.
    req.Policy.Allow[cmds::KeyEncrypt] = messages::RuleSet{"app-*"};
    return update([&](store::Tx& tx) { return UpdatePolicy(tx, req); });
  }

  Error assignPolicy(std::string_view policy, const mtls::Identity& id) {
    return update([&](store::Tx& tx) { return AssignPolicy(tx, "e1", key_, policy, id); });
  }

  // The bucket path below the root, for tampering with stored values.
  Result<store::Bucket> bucket(store::Tx& tx, std::initializer_list<std::string_view> path) {
    // The first name is looked up on the transaction and each later name inside the previous
    // bucket. A missing bucket fails with "no bucket", and a lookup error is passed on unchanged.
    std::optional<store::Bucket> b;
    for (std::string_view name : path) {
      auto next = b ? b->GetBucket(name) : tx.GetBucket(name);
      if (!next) return Fail(next.error());
      if (!*next) return Fail(Error::New("no bucket"));
      b = **next;
    }
    return *b;
  }

  // Root of the per-test temporary directory, which TearDown removes recursively.
  std::filesystem::path dir_;
  std::unique_ptr<store::DB> db_;
  // Key that seals enclave records and the cluster commit.
  crypto::SecretKey root_;
  // Enclave key of e1, used for keys, secrets, policies and identities stored inside it.
  crypto::SecretKey key_;
};

// ---- enclaves and the commit ----

TEST_F(DBTest, EnclaveLifecycle) {
  pb::Enclave rec;
  ASSERT_OK(view([&](store::Tx& tx) {
    // Reading the enclave back with root_ and decoding it must reproduce the key, creator and time
    // given in createEnclave.
    auto r = ReadEnclave(tx, "e1", root_);
    if (!r) return r.error();
    rec = *r;
    return Error();
  }));
  auto e = FromPB<Enclave>(rec);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Key, key_);
  EXPECT_EQ(e->CreatedBy, identity(99));
  EXPECT_EQ(e->CreatedAt, Time(std::chrono::seconds(1700000000)));

  // A second create under an existing name is refused, even with a different key.
  EXPECT_EQ(createEnclave("e1", newKey()), messages::ErrEnclaveExists());
  EXPECT_EQ(view([&](store::Tx& tx) { return ReadEnclave(tx, "e2", root_).error(); }),
            messages::ErrEnclaveNotFound());

  // Deleting takes everything inside along.
  ASSERT_OK(createKey("k"));
  ASSERT_OK(createPolicy("p"));
  // The first delete removes e1 together with key "k" and policy "p". The second delete finds
  // nothing and reports that the enclave is missing.
  ASSERT_OK(update([&](store::Tx& tx) { return DeleteEnclave(tx, "e1"); }));
  EXPECT_EQ(update([&](store::Tx& tx) { return DeleteEnclave(tx, "e1"); }),
            messages::ErrEnclaveNotFound());
  // Recreating e1 with the same key must give an empty enclave, so nothing from before the delete
  // is visible.
  ASSERT_OK(createEnclave("e1", key_));
  EXPECT_EQ(readRing("k").error(), messages::ErrKeyNotFound());
  EXPECT_EQ(view([&](store::Tx& tx) { return ReadPolicy(tx, "e1", key_, "p").error(); }),
            messages::ErrPolicyNotFound());
}

TEST_F(DBTest, MissingEnclaveBucketsAndMeta) {
  // A fresh database without any enclave at all.
  std::unique_ptr<store::DB> fresh =
      std::move(*store::DB::Open((dir_ / "fresh.db").string(), 0640));
  EXPECT_EQ(fresh->View([&](store::Tx& tx) { return ReadEnclave(tx, "e1", root_).error(); }),
            messages::ErrEnclaveNotFound());
  EXPECT_EQ(fresh->Update([&](store::Tx& tx) { return DeleteEnclave(tx, "e1"); }),
            messages::ErrEnclaveNotFound());
  EXPECT_OK(fresh->View([&](store::Tx& tx) -> Error {
    auto l = ListEnclaves(tx, "", "", 0, root_);
    if (!l) return l.error();
    EXPECT_TRUE(l->Entries.empty());
    return {};
  }));
  // The extra database is closed before the fixture's own db_ is used again.
  ASSERT_OK(fresh->Close());

  // An enclave bucket without ".meta" is no enclave.
  ASSERT_OK(update([&](store::Tx& tx) -> Error {
    // A bare bucket under the enclave root, with no metadata record, is created to see how reads
    // and listings treat it.
    auto root = bucket(tx, {kEnclaveBucket});
    if (!root) return root.error();
    return errOf(root->CreateBucket("broken"));
  }));
  EXPECT_EQ(view([&](store::Tx& tx) { return ReadEnclave(tx, "broken", root_).error(); }),
            messages::ErrEnclaveNotFound());
  // Listing does not skip the bucket that lacks metadata; the listing as a whole fails with
  // ErrEnclaveNotFound.
  EXPECT_EQ(view([&](store::Tx& tx) { return ListEnclaves(tx, "", "", 0, root_).error(); }),
            messages::ErrEnclaveNotFound());
}

TEST_F(DBTest, CommitIsStoredUnderTheRootKey) {
  pb::Commit c;
  c.set_num(7);
  c.set_cmdtype(5);
  c.set_cmd("encoded");
  // The commit is written twice, and the second write with num 8 replaces the first, so only the
  // last one is read back.
  ASSERT_OK(update([&](store::Tx& tx) { return UpdateCommit(tx, c, root_); }));
  c.set_num(8);
  ASSERT_OK(update([&](store::Tx& tx) { return UpdateCommit(tx, c, root_); }));
  ASSERT_OK(view([&](store::Tx& tx) -> Error {
    auto b = bucket(tx, {kClusterBucket});
    if (!b) return b.error();
    pb::Commit back;
    // found reports whether the key exists. The place path {"cluster","commit"} and root_ must
    // match the ones used when writing.
    auto found = ReadRecord(*b, kCommitKey, root_, {"cluster", "commit"}, back);
    if (!found) return found.error();
    EXPECT_TRUE(*found);
    EXPECT_EQ(back.num(), 8u);
    EXPECT_EQ(back.cmdtype(), 5u);
    EXPECT_EQ(back.cmd(), "encoded");
    // Bound to its place and key.
    EXPECT_EQ(ReadRecord(*b, kCommitKey, root_, {"cluster", "info"}, back).error(),
              messages::ErrInvalidCiphertext());
    EXPECT_EQ(ReadRecord(*b, kCommitKey, key_, {"cluster", "commit"}, back).error(),
              messages::ErrInvalidCiphertext());
    return {};
  }));
}

// ---- keys ----

TEST_F(DBTest, KeyRingVersions) {
  // Three versions are created, with CreatedAt nanoseconds 1, 2 and 3, numbered 1 to 3.
  for (int i = 1; i <= 3; ++i) ASSERT_OK(createKey("k", false, i));
  auto ring = readRing("k");
  ASSERT_TRUE(ring) << ring.error().Message();
  EXPECT_EQ(ring->versions_size(), 3);
  EXPECT_EQ(ring->total(), 3u);
  EXPECT_EQ(ring->latest(), 3u);
  for (uint32_t v = 1; v <= 3; ++v) {
    ASSERT_TRUE(ring->versions().contains(v));
    EXPECT_EQ(ring->versions().at(v).createdat().nanos(), static_cast<int32_t>(v));
  }

  // Removing version 3 lowers latest to 2, but total keeps counting every version ever created and
  // stays 3.
  ASSERT_OK(removeKey("k", 3));
  ring = readRing("k");
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->latest(), 2u);
  EXPECT_EQ(ring->total(), 3u);
  EXPECT_FALSE(ring->versions().contains(3));

  // The next version number is total+1, which is 4, not latest+1, so a removed number is never
  // reused.
  ASSERT_OK(createKey("k"));
  ring = readRing("k");
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->latest(), 4u);
  EXPECT_EQ(ring->total(), 4u);
  EXPECT_TRUE(ring->versions().contains(4));

  // Removing an older version keeps the latest; version 0 is the latest.
  ASSERT_OK(removeKey("k", 1));
  ASSERT_OK(removeKey("k", 0));
  ring = readRing("k");
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->latest(), 2u);
  EXPECT_EQ(ring->versions_size(), 1);

  // Removing a number that is already gone fails, and so does removing from a ring that never
  // existed.
  EXPECT_EQ(removeKey("k", 3), messages::ErrKeyNotFound());
  EXPECT_EQ(removeKey("nokey", 0), messages::ErrKeyNotFound());
  EXPECT_EQ(createKey("k", /*mustNotExist=*/true), messages::ErrKeyExists());

  // Removing the only version removes the key.
  ASSERT_OK(removeKey("k", 2));
  EXPECT_EQ(readRing("k").error(), messages::ErrKeyNotFound());
  ASSERT_OK(createKey("k", /*mustNotExist=*/true));
  ring = readRing("k");
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->total(), 1u);  // a new key starts over
}

TEST_F(DBTest, StoredVersionDecodesToTheCreatedKey) {
  // The request carries its own CreatedBy and IsImported, which must survive the trip through the
  // stored ring.
  CreateSecretKeyRequest req{"e1", key_, "k", newVersion(42), false};
  req.Key.CreatedBy = identity(3);
  req.Key.IsImported = true;
  ASSERT_OK(update([&](store::Tx& tx) { return CreateSecretKey(tx, req); }));
  auto ring = readRing("k");
  ASSERT_TRUE(ring);
  auto decoded = FromPB<crypto::SecretKeyRing>(*ring);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // Get(0) returns the latest version, which is the only one here.
  const auto* v = decoded->Get(0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Key, req.Key.Key);
  EXPECT_EQ(v->HMACKey, req.Key.HMACKey);
  EXPECT_EQ(v->CreatedBy, identity(3));
  EXPECT_TRUE(v->IsImported);

  // A version that cannot be encoded changes nothing.
  CreateSecretKeyRequest bad{"e1", key_, "k", newVersion(), false};
  bad.Key.HMACKey = crypto::HMACKey();
  EXPECT_EQ(update([&](store::Tx& tx) { return CreateSecretKey(tx, bad); }).Message(),
            "crypto: HMAC key is not initialized");
  EXPECT_EQ(readRing("k")->total(), 1u);
}

TEST_F(DBTest, KeyVersionLimits) {
  // Writes a hand-built ring straight into the key bucket, under the same place path that
  // CreateSecretKey uses. The key bucket is created on demand because e1 may not have one yet.
  auto storeRing = [&](std::string_view name, const pb::SecretKeyRing& ring) {
    return update([&](store::Tx& tx) -> Error {
      auto keys = bucket(tx, {kEnclaveBucket, "e1"});
      if (!keys) return keys.error();
      auto k = keys->CreateBucketIfNotExists(kKeyBucket);
      if (!k) return k.error();
      return WriteRecord(*k, name, ring, key_, {"enclave", "e1", "key", name});
    });
  };
  auto version = *ToPB(newVersion());

  // Both total and latest are at the uint32 maximum, so there is no next version number and
  // creating one fails with a 409.
  pb::SecretKeyRing exhausted;
  (*exhausted.mutable_versions())[std::numeric_limits<uint32_t>::max()] = version;
  exhausted.set_total(std::numeric_limits<uint32_t>::max());
  exhausted.set_latest(std::numeric_limits<uint32_t>::max());
  ASSERT_FALSE(storeRing("exhausted", exhausted));
  EXPECT_EQ(createKey("exhausted"), ErrKeyVersionLimit());
  EXPECT_EQ(ErrKeyVersionLimit().Code(), 409);

  pb::SecretKeyRing full;
  // This ring already holds 10000 versions, so one more is refused with a 409.
  for (uint32_t i = 1; i <= 10000; ++i) (*full.mutable_versions())[i] = version;
  full.set_total(10000);
  full.set_latest(10000);
  ASSERT_FALSE(storeRing("full", full));
  EXPECT_EQ(createKey("full"), ErrTooManyKeyVersions());
  EXPECT_EQ(ErrTooManyKeyVersions().Code(), 409);

  // With version 1 erased, 9999 versions remain, so a new version is accepted. It is numbered
  // total+1, which is 10001.
  full.mutable_versions()->erase(1);
  ASSERT_FALSE(storeRing("full", full));
  ASSERT_OK(createKey("full"));
  EXPECT_EQ(readRing("full")->latest(), 10001u);
}

TEST_F(DBTest, ValueMovedToAnotherPlaceFailsToDecrypt) {
  ASSERT_OK(createKey("a"));
  ASSERT_OK(createKey("b"));
  ASSERT_OK(update([&](store::Tx& tx) -> Error {
    auto keys = bucket(tx, {kEnclaveBucket, "e1", kKeyBucket});
    if (!keys) return keys.error();
    // The ciphertext stored for "a" is copied over "b". The stored value is bound to its name, so
    // "b" no longer decrypts, while "a" is left untouched.
    auto a = keys->Get("a");
    if (!a) return a.error();
    std::string copy(**a);
    return keys->Put("b", copy);
  }));
  auto err = readRing("b").error();
  EXPECT_EQ(err, messages::ErrInvalidCiphertext());
  EXPECT_EQ(err.Code(), 400);
  EXPECT_TRUE(readRing("a"));

  // The same ring under the same name in another enclave, even with the same key, fails too.
  ASSERT_OK(createEnclave("e2", key_));
  // Copying ring "a" from e1 to the same name in e2 still fails, even though both enclaves share
  // key_. This shows the enclave name is part of the binding as well.
  ASSERT_OK(update([&](store::Tx& tx) -> Error {
    auto from = bucket(tx, {kEnclaveBucket, "e1", kKeyBucket});
    if (!from) return from.error();
    auto e2 = bucket(tx, {kEnclaveBucket, "e2"});
    if (!e2) return e2.error();
    auto to = e2->CreateBucketIfNotExists(kKeyBucket);
    if (!to) return to.error();
    std::string copy(**from->Get("a"));
    return to->Put("a", copy);
  }));
  EXPECT_EQ(view([&](store::Tx& tx) { return ReadSecretKeyRing(tx, "e2", key_, "a").error(); }),
            messages::ErrInvalidCiphertext());
}

TEST_F(DBTest, DeletingInANeverUsedEnclave) {
  // In an enclave whose inner buckets were never created, deleting a secret, a key version or an
  // identity succeeds quietly. Deleting a whole ring or a policy reports that it is not found.
  EXPECT_OK(update([&](store::Tx& tx) { return DeleteSecret(tx, "e1", "s"); }));
  EXPECT_OK(removeKey("k", 0));
  EXPECT_OK(removeKey("k", 3));
  EXPECT_OK(deleteIdentity(identity(1)));
  EXPECT_EQ(update([&](store::Tx& tx) { return DeleteSecretKeyRing(tx, "e1", "k"); }),
            messages::ErrKeyNotFound());
  EXPECT_EQ(update([&](store::Tx& tx) { return DeletePolicy(tx, "e1", "p"); }),
            messages::ErrPolicyNotFound());
  EXPECT_EQ(readRing("k").error(), messages::ErrKeyNotFound());
  EXPECT_EQ(readIdentity(identity(1)).error(), messages::ErrIdentityNotFound());

  // Nothing is created by these.
  EXPECT_OK(view([&](store::Tx& tx) -> Error {
    // After those calls, none of the four inner buckets exist, so they must not be created as a
    // side effect.
    auto e = bucket(tx, {kEnclaveBucket, "e1"});
    if (!e) return e.error();
    for (auto name : {kKeyBucket, kSecretBucket, kIdentityBucket, kPolicyBucket}) {
      EXPECT_FALSE(*e->GetBucket(name)) << name;
    }
    return {};
  }));
}

TEST_F(DBTest, MissingEnclaveFailsEveryEnclaveOperation) {
  const Error notFound = messages::ErrEnclaveNotFound();
  // Each entry pairs a label with one operation aimed at the missing enclave "nope". The label
  // names the failing case in the loop output.
  const std::pair<const char*, std::function<Error(store::Tx&)>> ops[] = {
      {"create key",
       [&](store::Tx& tx) {
         return CreateSecretKey(tx, {"nope", key_, "k", newVersion(), false});
       }},
      {"remove key", [&](store::Tx& tx) { return RemoveSecretKey(tx, "nope", key_, "k", 0); }},
      {"delete ring", [&](store::Tx& tx) { return DeleteSecretKeyRing(tx, "nope", "k"); }},
      {"read ring",
       [&](store::Tx& tx) { return ReadSecretKeyRing(tx, "nope", key_, "k").error(); }},
      {"create secret", [&](store::Tx& tx) { return CreateSecret(tx, "nope", key_, "s", {}); }},
      {"delete secret", [&](store::Tx& tx) { return DeleteSecret(tx, "nope", "s"); }},
      {"create identity",
       [&](store::Tx& tx) {
         return CreateIdentity(tx, "nope", key_, userCreatedByAdmin(identity(1)));
       }},
      {"read identity",
       [&](store::Tx& tx) { return ReadIdentity(tx, "nope", key_, identity(1)).error(); }},
      {"delete identity",
       [&](store::Tx& tx) { return DeleteIdentity(tx, "nope", key_, identity(1)); }},
      {"update policy",
       [&](store::Tx& tx) {
         return UpdatePolicy(tx, {"nope", key_, "p", {}});
       }},
      {"assign policy",
       [&](store::Tx& tx) { return AssignPolicy(tx, "nope", key_, "p", identity(1)); }},
      {"read policy", [&](store::Tx& tx) { return ReadPolicy(tx, "nope", key_, "p").error(); }},
      {"delete policy", [&](store::Tx& tx) { return DeletePolicy(tx, "nope", "p"); }},
  };
  // Every operation in the table, reads included, must fail with ErrEnclaveNotFound inside a write
  // transaction.
  for (const auto& [what, op] : ops) {
    EXPECT_EQ(update([&](store::Tx& tx) { return op(tx); }), notFound) << what;
  }
  // Listings of a missing enclave are empty instead.
  EXPECT_OK(view([&](store::Tx& tx) -> Error {
    // The listings are dereferenced directly because, for a missing enclave, they are expected to
    // succeed with no entries.
    EXPECT_TRUE(ListSecretKeys(tx, "nope", key_, "", "", 0)->Entries.empty());
    EXPECT_TRUE(ListPolicies(tx, "nope", key_, "", "", 0)->Entries.empty());
    EXPECT_TRUE(ListIdentities(tx, "nope", key_, "", "", 0)->Entries.empty());
    return {};
  }));
}

// ---- secrets ----

TEST_F(DBTest, Secrets) {
  crypto::Secret secret;
  crypto::SecretVersion v;
  v.Type = 3;
  // Adding the first version to a Secret numbers it 1, which is why the stored record is later
  // read at versions().at(1).
  secret.Add(std::move(v));
  auto rec = *ToPB(secret);
  ASSERT_OK(update([&](store::Tx& tx) { return CreateSecret(tx, "e1", key_, "s", rec); }));
  // A second create under the same name fails with ErrSecretExists (409) instead of replacing the
  // secret.
  EXPECT_EQ(update([&](store::Tx& tx) { return CreateSecret(tx, "e1", key_, "s", rec); }),
            ErrSecretExists());
  EXPECT_EQ(ErrSecretExists().Code(), 409);
  ASSERT_OK(view([&](store::Tx& tx) -> Error {
    auto b = bucket(tx, {kEnclaveBucket, "e1", kSecretBucket});
    if (!b) return b.error();
    pb::Secret back;
    auto found = ReadRecord(*b, "s", key_, {"enclave", "e1", "secret", "s"}, back);
    if (!found) return found.error();
    EXPECT_TRUE(*found);
    // The version's Type of 3 is stored as the record's kind.
    EXPECT_EQ(back.versions().at(1).kind(), 3u);
    return {};
  }));
  // Deleting twice succeeds both times, and the name can then be used for a new secret.
  ASSERT_OK(update([&](store::Tx& tx) { return DeleteSecret(tx, "e1", "s"); }));
  ASSERT_OK(update([&](store::Tx& tx) { return DeleteSecret(tx, "e1", "s"); }));
  EXPECT_OK(update([&](store::Tx& tx) { return CreateSecret(tx, "e1", key_, "s", rec); }));
}

// ---- policies ----

TEST_F(DBTest, Policies) {
  UpdatePolicyRequest req{"e1", key_, "p", {}};
  req.Policy.Allow[cmds::KeyEncrypt] = messages::RuleSet{"app-*"};
  req.Policy.Deny[cmds::KeyEncrypt] = messages::RuleSet{"app-secret"};
  req.Policy.CreatedBy = identity(4);
  ASSERT_OK(update([&](store::Tx& tx) { return UpdatePolicy(tx, req); }));
  // Reads policy "p" in its own transaction and decodes it. Both a read failure and a decode
  // failure come back as the Result's error.
  auto read = [&]() {
    Result<iam::Policy> out = Fail(Error::New("not run"));
    EXPECT_OK(view([&](store::Tx& tx) -> Error {
      auto r = ReadPolicy(tx, "e1", key_, "p");
      if (!r) {
        out = Fail(r.error());
      } else {
        out = FromPB<iam::Policy>(*r);
      }
      return {};
    }));
    return out;
  };
  auto p = read();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Allow, req.Policy.Allow);
  EXPECT_EQ(p->Deny, req.Policy.Deny);
  EXPECT_EQ(p->CreatedBy, identity(4));

  // Replacing.
  req.Policy.Deny.clear();
  // UpdatePolicy replaces the whole stored policy, so the cleared Deny reads back empty.
  ASSERT_OK(update([&](store::Tx& tx) { return UpdatePolicy(tx, req); }));
  EXPECT_TRUE(read()->Deny.empty());

  // Deleting leaves the name with the identities that hold it.
  ASSERT_OK(createIdentity(identity(1), Privilege::User, Privilege::Admin));
  ASSERT_OK(assignPolicy("p", identity(1)));
  // The policy record is removed, but the name "p" stays on identity(1), as the last check shows.
  ASSERT_OK(update([&](store::Tx& tx) { return DeletePolicy(tx, "e1", "p"); }));
  EXPECT_EQ(read().error(), messages::ErrPolicyNotFound());
  EXPECT_EQ(update([&](store::Tx& tx) { return DeletePolicy(tx, "e1", "p"); }),
            messages::ErrPolicyNotFound());
  EXPECT_EQ(readIdentity(identity(1))->policy(), "p");
}

TEST_F(DBTest, AssignPolicy) {
  const auto user = identity(1), admin = identity(2), sa1 = identity(3), sa2 = identity(4);
  ASSERT_OK(createPolicy("p"));
  // The policy exists but the identity does not, so the identity lookup is what fails.
  EXPECT_EQ(assignPolicy("p", user), messages::ErrIdentityNotFound());
  ASSERT_OK(createIdentity(user, Privilege::User, Privilege::Admin));
  ASSERT_OK(createIdentity(admin, Privilege::Admin, Privilege::Admin));
  ASSERT_OK(createIdentity(sa1, Privilege::User, Privilege::User, true, user));
  ASSERT_OK(createIdentity(sa2, Privilege::User, Privilege::User, true, user));
  // A listed account that no longer exists is skipped.
  ASSERT_OK(update([&](store::Tx& tx) -> Error {
    auto ids = bucket(tx, {kEnclaveBucket, "e1", kIdentityBucket});
    if (!ids) return ids.error();
    return ids->Delete(sa2.String());
  }));

  EXPECT_EQ(assignPolicy("nope", user), messages::ErrPolicyNotFound());
  // Only plain user identities can take a policy. An admin and a service account are each refused
  // with their own 409 error.
  EXPECT_EQ(assignPolicy("p", admin), ErrIdentityNotUser());
  EXPECT_EQ(assignPolicy("p", sa1), ErrIdentityIsServiceAccount());
  EXPECT_EQ(ErrIdentityNotUser().Code(), 409);
  EXPECT_EQ(ErrIdentityIsServiceAccount().Code(), 409);

  // Assigning to user also sets the policy on each of user's service accounts that still exist.
  // sa2 is skipped, and admin is left without a policy.
  ASSERT_OK(assignPolicy("p", user));
  EXPECT_EQ(readIdentity(user)->policy(), "p");
  EXPECT_EQ(readIdentity(sa1)->policy(), "p");
  EXPECT_EQ(readIdentity(sa2).error(), messages::ErrIdentityNotFound());
  EXPECT_EQ(readIdentity(admin)->policy(), "");
}

// ---- identities ----

TEST_F(DBTest, CreateIdentityRules) {
  const auto admin = identity(1), user = identity(2), sa = identity(3), x = identity(4);
  // The admin has no creator and carries a tag value with '/' and '.' in it, which must read back
  // unchanged.
  ASSERT_OK(createIdentity(admin, Privilege::Admin, Privilege::SysAdmin, false, {},
                           {{"env", "prod/eu.1"}}));
  ASSERT_OK(createIdentity(user, Privilege::User, Privilege::Admin, false, admin));
  ASSERT_OK(createIdentity(sa, Privilege::User, Privilege::User, true, user));

  // Each case describes one invalid combination for creating x and the error it must produce.
  struct Case {
    const char* what;
    Privilege privilege, parent;
    bool serviceAccount;
    mtls::Identity by;
    Error err;
  };
  const Case cases[] = {
      {"sysadmin", Privilege::SysAdmin, Privilege::SysAdmin, false, {}, ErrSysAdminInEnclave()},
      {"sysadmin by user", Privilege::SysAdmin, Privilege::User, true, user,
       ErrSysAdminInEnclave()},
      {"service account of sysadmin",
       Privilege::User,
       Privilege::SysAdmin,
       true,
       {},
       ErrSysAdminServiceAccount()},
      {"plain identity by user", Privilege::User, Privilege::User, false, user,
       messages::ErrAccessDenied()},
      {"admin service account by user", Privilege::Admin, Privilege::User, true, user,
       messages::ErrAccessDenied()},
      {"service account of unknown creator", Privilege::User, Privilege::Admin, true, identity(77),
       messages::ErrAccessDenied()},
      {"service account of no creator",
       Privilege::User,
       Privilege::Admin,
       true,
       {},
       messages::ErrAccessDenied()},
      {"service account of a service account", Privilege::User, Privilege::User, true, sa,
       messages::ErrAccessDenied()},
  };
  // Every case fails, so x must still not exist after the loop.
  for (const auto& c : cases) {
    EXPECT_EQ(createIdentity(x, c.privilege, c.parent, c.serviceAccount, c.by), c.err) << c.what;
  }
  EXPECT_EQ(ErrSysAdminInEnclave().Code(), 422);
  EXPECT_EQ(ErrSysAdminServiceAccount().Code(), 422);
  EXPECT_EQ(readIdentity(x).error(), messages::ErrIdentityNotFound());
  // The privilege checks come before the enclave lookup.
  EXPECT_EQ(createIdentity(x, Privilege::SysAdmin, Privilege::Admin, false, {}, {}, "nope"),
            ErrSysAdminInEnclave());

  auto a = readIdentity(admin);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->privilege(), 2u);
  EXPECT_EQ(a->policy(), "");
  EXPECT_FALSE(a->isserviceaccount());
  // The admin was created with an empty `by`, so its stored creator is empty.
  EXPECT_EQ(a->createdby(), "");
  EXPECT_EQ(a->createdat().seconds(), 5);
  EXPECT_EQ(a->tags().at("env"), "prod/eu.1");

  // An admin may create service accounts too; each is listed once with its creator.
  ASSERT_OK(createIdentity(x, Privilege::Admin, Privilege::Admin, true, admin));
  ASSERT_OK(createIdentity(x, Privilege::Admin, Privilege::Admin, true, admin));
  auto s = readIdentity(x);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->isserviceaccount());
  EXPECT_EQ(s->createdby(), admin.String());
  a = readIdentity(admin);
  ASSERT_EQ(a->serviceaccounts_size(), 1);
  EXPECT_EQ(a->serviceaccounts(0), x.String());
}

TEST_F(DBTest, DeleteIdentityCascades) {
  const auto user = identity(1), sa1 = identity(2), sa2 = identity(3), other = identity(4);
  ASSERT_OK(createIdentity(user, Privilege::User, Privilege::Admin));
  ASSERT_OK(createIdentity(other, Privilege::User, Privilege::Admin));
  ASSERT_OK(createIdentity(sa1, Privilege::User, Privilege::User, true, user));
  ASSERT_OK(createIdentity(sa2, Privilege::User, Privilege::User, true, user));
  // Both service accounts appear in the creator's list.
  ASSERT_EQ(readIdentity(user)->serviceaccounts_size(), 2);

  // Deleting a service account removes it from its creator's list.
  ASSERT_OK(deleteIdentity(sa1));
  EXPECT_EQ(readIdentity(sa1).error(), messages::ErrIdentityNotFound());
  auto u = readIdentity(user);
  ASSERT_EQ(u->serviceaccounts_size(), 1);
  EXPECT_EQ(u->serviceaccounts(0), sa2.String());
  EXPECT_EQ(deleteIdentity(sa1), messages::ErrIdentityNotFound());

  // Deleting the creator deletes its accounts (a listed one that is gone is skipped).
  ASSERT_OK(createIdentity(sa1, Privilege::User, Privilege::User, true, user));
  // sa1 is re-added to user's list, then only its record is deleted. This leaves a list entry
  // whose identity no longer exists.
  ASSERT_OK(update([&](store::Tx& tx) -> Error {
    auto ids = bucket(tx, {kEnclaveBucket, "e1", kIdentityBucket});
    if (!ids) return ids.error();
    return ids->Delete(sa1.String());
  }));
  // Deleting user also deletes sa2 and skips the missing sa1. The unrelated identity "other" is
  // kept.
  ASSERT_OK(deleteIdentity(user));
  EXPECT_EQ(readIdentity(user).error(), messages::ErrIdentityNotFound());
  EXPECT_EQ(readIdentity(sa2).error(), messages::ErrIdentityNotFound());
  EXPECT_TRUE(readIdentity(other));
}

TEST_F(DBTest, DeleteIdentityRefusesToCascadeIntoNonServiceAccounts) {
  const auto user = identity(1), sa = identity(2), plain = identity(3);
  ASSERT_OK(createIdentity(user, Privilege::User, Privilege::Admin));
  ASSERT_OK(createIdentity(plain, Privilege::User, Privilege::Admin));
  ASSERT_OK(createIdentity(sa, Privilege::User, Privilege::User, true, user));
  // Make the creator list an identity that is not a service account.
  ASSERT_OK(update([&](store::Tx& tx) -> Error {
    auto ids = bucket(tx, {kEnclaveBucket, "e1", kIdentityBucket});
    if (!ids) return ids.error();
    // The creator's record is rewritten under the same key and place path, with a plain user added
    // to its service account list.
    pb::Identity rec = *ReadIdentity(tx, "e1", key_, user);
    rec.add_serviceaccounts(plain.String());
    return WriteRecord(*ids, user.String(), rec, key_,
                       {"enclave", "e1", "identity", user.String()});
  }));
  // Cascading into a listed identity that is not a service account aborts the whole delete with a
  // plain error that carries no status.
  Error err = deleteIdentity(user);
  EXPECT_EQ(err.Message(), "db: identity '" + plain.String() + "' is not a service account");
  EXPECT_FALSE(err.HasStatus());
  // The transaction rolled back: nothing is gone.
  EXPECT_TRUE(readIdentity(user));
  EXPECT_TRUE(readIdentity(sa));
  EXPECT_TRUE(readIdentity(plain));
}

TEST_F(DBTest, DeleteIdentityRemovesUnreadableAccountsAndGoesOn) {
  const auto user = identity(1), sa1 = identity(2), sa2 = identity(3);
  ASSERT_OK(createIdentity(user, Privilege::User, Privilege::Admin));
  ASSERT_OK(createIdentity(sa1, Privilege::User, Privilege::User, true, user));
  ASSERT_OK(createIdentity(sa2, Privilege::User, Privilege::User, true, user));
  ASSERT_OK(update([&](store::Tx& tx) -> Error {
    auto ids = bucket(tx, {kEnclaveBucket, "e1", kIdentityBucket});
    if (!ids) return ids.error();
    // Raw bytes replace sa1's stored record, so it no longer decrypts.
    return ids->Put(sa1.String(), "garbage that does not decrypt");
  }));
  EXPECT_EQ(readIdentity(sa1).error(), messages::ErrInvalidCiphertext());
  // Deleting user still succeeds. The unreadable sa1 is removed anyway, and so is sa2.
  ASSERT_OK(deleteIdentity(user));
  EXPECT_OK(view([&](store::Tx& tx) -> Error {
    auto ids = bucket(tx, {kEnclaveBucket, "e1", kIdentityBucket});
    if (!ids) return ids.error();
    for (const auto& id : {user, sa1, sa2}) EXPECT_FALSE(ids->Get(id.String())->has_value());
    return {};
  }));
}

// ---- listings ----

struct ListKind {
  // Kind name used to choose which list function runs.
  const char* what;
  // Page size cap for the kind; a larger or non-positive limit falls back to it.
  int max;
  // True when a continue-at value that names no entry yields an empty page, instead of resuming at
  // the next name.
  bool exactContinue;
};

class ListingTest : public DBTest, public ::testing::WithParamInterface<ListKind> {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Enclave listings see only the enclaves of the test.
    if (std::string(GetParam().what) == "enclaves") {
      // The enclaves listing would otherwise also return e1, so it is removed before the test adds
      // its own enclaves.
      ASSERT_OK(update([&](store::Tx& tx) { return DeleteEnclave(tx, "e1"); }));
    }
  }

  // n names of the listed kind, in ascending order.
  std::vector<std::string> makeNames(int n) {
    // Identity strings do not sort in seed order, so they are sorted. Other kinds use zero-padded
    // names like n00042, whose text order matches their numeric order.
    std::vector<std::string> names;
    std::string kind = GetParam().what;
    if (kind == "identities") {
      for (int i = 0; i < n; ++i) names.push_back(identity(1000 + i).String());
      std::sort(names.begin(), names.end());
    } else {
      for (int i = 0; i < n; ++i) names.push_back(fmt::format("n{:05}", i));
    }
    return names;
  }

  Error add(store::Tx& tx, const std::string& name) {
    std::string kind = GetParam().what;
    if (kind == "enclaves") {
      // Each enclave gets key_ and an empty time and creator. Only its name matters for listing.
      return CreateEnclave(tx, name, *ToPB(Enclave{key_, {}, {}}), root_);
    }
    if (kind == "keys") return CreateSecretKey(tx, {"e1", key_, name, newVersion(), false});
    if (kind == "policies") return UpdatePolicy(tx, {"e1", key_, name, {}});
    // For identities, the name is the identity string, which is parsed back into an identity
    // before creating it as a plain user.
    auto id = mtls::ParseIdentity(name);
    if (!id) return id.error();
    return CreateIdentity(tx, "e1", key_, userCreatedByAdmin(*id));
  }

  Error addAll(const std::vector<std::string>& names) {
    // All names are added in one transaction, and the first error aborts the whole batch.
    return update([&](store::Tx& tx) -> Error {
      for (const auto& n : names) {
        if (Error err = add(tx, n)) return err;
      }
      return {};
    });
  }

  struct Page {
    std::vector<std::string> names;
    std::string next;
  };

  Result<Page> list(std::string_view prefix, std::string_view continueAt, int limit) {
    Result<Page> out = Fail(Error::New("not run"));
    std::string kind = GetParam().what;
    Error err = view([&](store::Tx& tx) -> Error {
      Page p;
      // This generic lambda accepts each kind's listing Result, since all of them expose Entries
      // with Name and a ContinueAt.
      auto collect = [&](auto& listing) -> Error {
        if (!listing) return listing.error();
        for (auto& e : listing->Entries) p.names.push_back(e.Name);
        p.next = listing->ContinueAt;
        return {};
      };
      Error err;
      if (kind == "enclaves") {
        auto l = ListEnclaves(tx, prefix, continueAt, limit, root_);
        err = collect(l);
      } else if (kind == "keys") {
        auto l = ListSecretKeys(tx, "e1", key_, prefix, continueAt, limit);
        err = collect(l);
      } else if (kind == "policies") {
        auto l = ListPolicies(tx, "e1", key_, prefix, continueAt, limit);
        err = collect(l);
      } else {
        auto l = ListIdentities(tx, "e1", key_, prefix, continueAt, limit);
        err = collect(l);
      }
      if (err) {
        out = Fail(err);
      } else {
        out = std::move(p);
      }
      return {};
    });
    if (err) return Fail(err);
    return out;
  }
};

TEST_P(ListingTest, PagesPrefixesAndContinueAt) {
  auto names = makeNames(3);
  ASSERT_OK(addAll(names));
  // With 3 names and limit 2, the first page holds names 0 and 1, and continue-at points to name
  // 2.
  auto p = list("", "", 2);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->names, (std::vector<std::string>{names[0], names[1]}));
  EXPECT_EQ(p->next, names[2]);

  // Resuming at name 2 returns only that name and an empty continue-at.
  p = list("", names[2], 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->names, (std::vector<std::string>{names[2]}));
  EXPECT_EQ(p->next, "");

  // A page exactly full with nothing after it has no continue-at.
  p = list(names[0].substr(0, 3), "", 3);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->names, names);
  EXPECT_EQ(p->next, "");

  // A prefix equal to a whole name matches only that name.
  p = list(names[1], "", 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->names, (std::vector<std::string>{names[1]}));

  // A continue-at that names no entry.
  const std::string between = names[0] + "0";
  ASSERT_LT(between, names[1]);
  p = list("", between, 0);
  ASSERT_TRUE(p);
  if (GetParam().exactContinue) {
    EXPECT_TRUE(p->names.empty());
    EXPECT_EQ(p->next, "");
  } else {
    EXPECT_EQ(p->names, (std::vector<std::string>{names[1], names[2]}));
  }

  // A continue-at outside the prefix gives nothing.
  p = list(names[1], between, 0);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->names.empty());
  p = list("zz", "", 0);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->names.empty());
}

TEST_P(ListingTest, PageSizeLimits) {
  const int max = GetParam().max;
  // One name more than the cap, so a full page always leaves something after it.
  auto names = makeNames(max + 1);
  ASSERT_OK(addAll(names));
  const std::string prefix = names[0].substr(0, 1);
  struct Case {
    int limit;
    int expect;
  };
  // Limits 0 and -1 mean the cap. 5000 is cut to the cap for enclaves and identities (1000) and
  // kept for keys and policies. Any limit of max or more returns max names, and the next name
  // becomes continue-at.
  const Case cases[] = {{0, max},   {-1, max},      {5000, std::min(5000, max)},
                        {max, max}, {max + 1, max}, {1, 1}};
  for (const auto& c : cases) {
    auto p = list(prefix, "", c.limit);
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_EQ(static_cast<int>(p->names.size()), c.expect) << "limit " << c.limit;
    EXPECT_EQ(p->next, names[c.expect]) << "limit " << c.limit;
  }
  // Resuming at names[max] returns the single leftover name and an empty continue-at.
  auto rest = list(prefix, names[max], 0);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->names, (std::vector<std::string>{names[max]}));
  EXPECT_EQ(rest->next, "");
}

// Each parameter runs both listing tests. The kind's name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(Kinds, ListingTest,
                         ::testing::Values(ListKind{"enclaves", 1000, false},
                                           ListKind{"identities", 1000, true},
                                           ListKind{"keys", 10000, false},
                                           ListKind{"policies", 10000, false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(DBTest, ListSecretKeysGivesTheLatestVersion) {
  // Ring "a" ends with version 2, created at 2 ns, and ring "b" holds a single version.
  ASSERT_OK(createKey("a", false, 1));
  ASSERT_OK(createKey("a", false, 2));
  ASSERT_OK(createKey("b", false, 3));
  // A ring whose latest number names no version lists without a value.
  ASSERT_OK(update([&](store::Tx& tx) -> Error {
    auto keys = bucket(tx, {kEnclaveBucket, "e1", kKeyBucket});
    if (!keys) return keys.error();
    pb::SecretKeyRing ring = *ReadSecretKeyRing(tx, "e1", key_, "b");
    // Ring b's latest is set to 9, a number that matches none of its versions.
    ring.set_latest(9);
    if (Error err = WriteRecord(*keys, "b", ring, key_, {"enclave", "e1", "key", "b"})) return err;
    // Stray nested buckets are not keys.
    return errOf(keys->CreateBucket("a-bucket"));
  }));
  ASSERT_OK(view([&](store::Tx& tx) -> Error {
    auto l = ListSecretKeys(tx, "e1", key_, "", "", 0);
    if (!l) return l.error();
    EXPECT_EQ(l->ContinueAt, "");
    // Only the two rings are listed, and the nested bucket is skipped. Entry "a" carries its
    // latest version, with CreatedAt 2 ns. Entry "b" is listed without a value because its latest
    // number does not exist.
    EXPECT_EQ(l->Entries.size(), 2u);
    EXPECT_EQ(l->Entries[0].Name, "a");
    EXPECT_TRUE(l->Entries[0].Value.has_value());
    EXPECT_EQ(l->Entries[0].Value->createdat().nanos(), 2);
    EXPECT_EQ(l->Entries[1].Name, "b");
    EXPECT_FALSE(l->Entries[1].Value.has_value());
    return {};
  }));
}

TEST_F(DBTest, ListingStopsAtTheFirstBadEntry) {
  ASSERT_OK(createKey("a"));
  ASSERT_OK(createKey("b"));
  ASSERT_OK(update([&](store::Tx& tx) -> Error {
    auto keys = bucket(tx, {kEnclaveBucket, "e1", kKeyBucket});
    if (!keys) return keys.error();
    // Raw bytes replace b's stored ring, so it cannot be decrypted.
    return keys->Put("b", "not a ciphertext of this place");
  }));
  // Listing does not skip the damaged entry; the whole listing fails with ErrInvalidCiphertext.
  EXPECT_EQ(view([&](store::Tx& tx) { return ListSecretKeys(tx, "e1", key_, "", "", 0).error(); }),
            messages::ErrInvalidCiphertext());
}

}  // namespace
}  // namespace kyrix::db
