// Reading one version of a key ring without decoding the others.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <google/protobuf/wrappers.pb.h>

#include <filesystem>
#include <memory>
#include <string>

#include "crypto/hmac_key.h"
#include "db/db.h"
#include "messages/errors.h"
#include "store/db.h"
#include "support/status.h"

namespace kyrix::db {
namespace {

template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

crypto::SecretKey newKey() { return *crypto::GenerateSecretKey(crypto::SecretKeyType::AES256); }

class RingVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kyrix-ring-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto opened = store::DB::Open((dir_ / "kms.db").string(), 0640);
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = std::move(*opened);
    root_ = newKey();
    key_ = newKey();
    Enclave e{key_, Time(std::chrono::seconds(1700000000)), mtls::Identity{}};
    auto rec = ToPB(e);
    ASSERT_TRUE(rec);
    ASSERT_OK(db_->Update([&](store::Tx& tx) { return CreateEnclave(tx, "e", *rec, root_); }));
  }
  void TearDown() override {
    if (db_) {
      EXPECT_OK(db_->Close());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Adds a version to ring name whose creation time is `nanos` ns after the epoch.
  Error addVersion(std::string_view name, int64_t nanos) {
    crypto::SecretKeyVersion v;
    v.Key = newKey();
    v.HMACKey = *crypto::GenerateHMACKey(crypto::Hash::SHA256);
    v.CreatedAt = Time(std::chrono::nanoseconds(nanos));
    CreateSecretKeyRequest req{"e", key_, std::string(name), v, false};
    return db_->Update([&](store::Tx& tx) { return CreateSecretKey(tx, req); });
  }

  Result<KeyRingVersion> read(std::string_view name, uint32_t version,
                              std::string_view enclave = "e") {
    Result<KeyRingVersion> out = Fail(Error::New("not run"));
    Error err = db_->View([&](store::Tx& tx) {
      out = ReadSecretKeyVersion(tx, enclave, key_, name, version);
      return Error();
    });
    if (err) return Fail(err);
    return out;
  }

  Result<pb::SecretKeyRing> ring(std::string_view name) {
    Result<pb::SecretKeyRing> out = Fail(Error::New("not run"));
    Error err = db_->View([&](store::Tx& tx) {
      out = ReadSecretKeyRing(tx, "e", key_, name);
      return Error();
    });
    if (err) return Fail(err);
    return out;
  }

  // Stores rec, encrypted, as the value of ring name.
  Error storeRaw(std::string_view name, const google::protobuf::MessageLite& rec) {
    return db_->Update([&](store::Tx& tx) -> Error {
      auto e = tx.GetBucket(kEnclaveBucket);
      if (!e || !*e) return Error::New("no enclave bucket");
      auto encl = (*e)->GetBucket("e");
      if (!encl || !*encl) return Error::New("no enclave");
      auto keys = (*encl)->CreateBucketIfNotExists(kKeyBucket);
      if (!keys) return keys.error();
      return WriteRecord(*keys, name, rec, key_, {kEnclaveBucket, "e", kKeyBucket, name});
    });
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::DB> db_;
  crypto::SecretKey root_;
  crypto::SecretKey key_;
};

// Every version of a ring with gaps, asked by number and as the latest, reads exactly as the
// full decoding of the ring has it.
TEST_F(RingVersionTest, AgreesWithTheWholeRing) {
  constexpr int kVersions = 300;
  for (int i = 1; i <= kVersions; ++i) ASSERT_OK(addVersion("k", i));
  for (uint32_t gone : {1u, 150u, 300u}) {
    ASSERT_OK(
        db_->Update([&](store::Tx& tx) { return RemoveSecretKey(tx, "e", key_, "k", gone); }));
  }
  auto whole = ring("k");
  ASSERT_TRUE(whole) << whole.error().Message();
  ASSERT_EQ(whole->latest(), 299u);  // the highest left after the latest went

  for (uint32_t v = 0; v <= kVersions + 1; ++v) {
    auto got = read("k", v);
    ASSERT_TRUE(got) << v << ": " << got.error().Message();
    const uint32_t num = v == 0 ? whole->latest() : v;
    EXPECT_EQ(got->Num, num);
    EXPECT_EQ(got->Versions, whole->versions_size());
    auto it = whole->versions().find(num);
    if (it == whole->versions().end()) {
      EXPECT_FALSE(got->Record) << v;
      continue;
    }
    ASSERT_TRUE(got->Record) << v;
    EXPECT_EQ(got->Record->SerializeAsString(), it->second.SerializeAsString()) << v;
    EXPECT_EQ(got->Record->createdat().nanos(), static_cast<int32_t>(num));
    CleansePB(*got->Record);
  }
  CleansePB(*whole);
}

TEST_F(RingVersionTest, MissingRingsAndVersions) {
  ASSERT_OK(addVersion("one", 7));
  EXPECT_TRUE(Is(errOf(read("none", 0)), messages::ErrKeyNotFound()));
  EXPECT_TRUE(Is(errOf(read("one", 0, "nope")), messages::ErrEnclaveNotFound()));

  // A ring whose Latest names no version: the number is reported, no record.
  pb::SecretKeyRing odd = *ring("one");
  odd.set_latest(9);
  ASSERT_OK(storeRaw("odd", odd));
  auto got = read("odd", 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Num, 9u);
  EXPECT_FALSE(got->Record);
  EXPECT_EQ(got->Versions, 1);

  // An empty ring: no latest, no versions.
  ASSERT_OK(storeRaw("empty", pb::SecretKeyRing{}));
  got = read("empty", 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Num, 0u);
  EXPECT_FALSE(got->Record);
  EXPECT_EQ(got->Versions, 0);
  CleansePB(odd);
}

// A BytesValue encodes as field 1, length-delimited: read as a ring, its bytes are the content
// of one Versions entry.
TEST_F(RingVersionTest, MalformedRingsFail) {
  struct Case {
    std::string name;
    std::string entry;  // content of the map entry
    uint32_t version;   // asked for
  };
  const Case cases[] = {
      {"bad-tag", "\xff", 1},
      {"value-past-entry", std::string("\x08\x01\x12\x05\x01\x02", 6), 1},
      {"truncated-key", "\x08", 1},
      {"bad-record", std::string("\x08\x01\x12\x02\x0a\x09", 6), 1},
      {"bad-record-latest", std::string("\x08\x01\x12\x02\x0a\x09", 6), 0},
  };
  for (const Case& c : cases) {
    google::protobuf::BytesValue raw;
    raw.set_value(c.entry);
    if (c.version == 0) {
      // Latest is field 3; add it as an unknown field of the wrapper.
      raw.GetReflection()->MutableUnknownFields(&raw)->AddVarint(3, 1);
    }
    ASSERT_OK(storeRaw(c.name, raw)) << c.name;
    auto got = read(c.name, c.version);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with("proto: cannot parse")) << got.error().Message();
  }
  // The lazy read decodes only the version asked for: another one's bad record goes unnoticed.
  auto other = read("bad-record", 2);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_FALSE(other->Record);
  EXPECT_EQ(other->Versions, 1);

  // Listing decodes each ring's latest version and stops at the first bad one.
  Error err = db_->View([&](store::Tx& tx) -> Error {
    return errOf(ListSecretKeys(tx, "e", key_, "bad-record-", "", 0));
  });
  EXPECT_TRUE(err.Message().starts_with("proto: cannot parse")) << err.Message();
}

}  // namespace
}  // namespace kyrix::db
