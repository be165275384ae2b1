/*
 * Tests the conversions in db/records.h between crypto keys, key versions, key rings, secrets,
 * enclaves and module info and their protobuf records. ToPB and FromPB map objects to and from pb
 * messages, Encode and Decode add the wire bytes on top, and CleansePB zeroes key material inside
 * a record. Seeded helpers build the same 32-byte keys and identities every time, so a decoded
 * value can be compared with a freshly built one. Error cases compare exact message text, which
 * also pins down which check fails first.
 */
#include "db/records.h"

#include <gtest/gtest.h>

#include <google/protobuf/timestamp.pb.h>

#include <array>
#include <functional>

#include "crypto/key_ring.h"

namespace kyrix::db {
namespace {

// Counts up from seed and wraps modulo 256 through the uint8_t cast. For example, seed 7 gives 7,
// 8, …, 38, so equal seeds always yield equal key material.
std::array<uint8_t, 32> bytes32(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

crypto::SecretKey aesKey(uint8_t seed = 1) {
  auto b = bytes32(seed);
  // The result is dereferenced unchecked, since 32 bytes is the length AES256 takes.
  return *crypto::NewSecretKey(crypto::SecretKeyType::AES256, b);
}

crypto::HMACKey hmacKey(uint8_t seed = 2) {
  auto b = bytes32(seed);
  return *crypto::NewHMACKey(crypto::Hash::SHA256, b);
}

mtls::Identity identity(uint8_t seed) { return mtls::Identity(bytes32(seed)); }

template <class T>
Error errOf(const Result<T>& r) {
  // Yields an empty Error on success, so a case's Message() can be compared whether or not
  // decoding failed.
  return r ? Error() : r.error();
}

// Nanoseconds since the epoch, and negative values fall before it.
Time at(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

TEST(SecretKeyRecord, AES256EncodesToExactly36Bytes) {
  auto enc = Encode(aesKey(7));
  ASSERT_TRUE(enc) << enc.error().Message();
  // 36 = 2 bytes of tag and length, 32 key bytes, and 2 bytes of tag and varint type, where AES256
  // is stored as type 1.
  ASSERT_EQ(enc->size(), 36u);
  EXPECT_EQ((*enc)[0], 0x0a);  // field 1, length-delimited
  EXPECT_EQ((*enc)[1], 32);
  auto material = bytes32(7);
  EXPECT_TRUE(std::equal(material.begin(), material.end(), enc->begin() + 2));
  EXPECT_EQ((*enc)[34], 0x10);  // field 2, varint
  EXPECT_EQ((*enc)[35], 1);

  auto back = Decode<crypto::SecretKey>(*enc);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, aesKey(7));
}

TEST(SecretKeyRecord, ChaCha20KeyDecodes) {
  pb::SecretKey rec;
  auto b = bytes32(3);
  rec.set_key(b.data(), b.size());
  // Type number 2 is the one this test expects to decode as ChaCha20.
  rec.set_type(2);
  auto key = FromPB<crypto::SecretKey>(rec);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(key->Initialized());
  EXPECT_EQ(key->Cipher(), crypto::SecretKeyType::ChaCha20);
  // And it encodes back unchanged.
  auto again = ToPB(*key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type(), 2u);
  EXPECT_EQ(again->key(), rec.key());
}

// The "length before type" case gives both a wrong length and a wrong type, and only the length is
// reported, so the length is checked first.
TEST(KeyRecords, DecodingErrors) {
  struct Case {
    const char* what;
    std::function<Error()> decode;
    std::string err;
  };
  auto secretKey = [](size_t len, uint32_t type) {
    pb::SecretKey r;
    r.set_key(std::string(len, 'k'));
    r.set_type(type);
    return errOf(FromPB<crypto::SecretKey>(r));
  };
  auto hmac = [](size_t len, uint32_t hash) {
    pb::HMACKey r;
    r.set_key(std::string(len, 'k'));
    r.set_hash(hash);
    return errOf(FromPB<crypto::HMACKey>(r));
  };
  const Case cases[] = {
      {"key of 31 bytes", [&] { return secretKey(31, 1); },
       "crypto: invalid secret key length '31'"},
      {"key of 33 bytes", [&] { return secretKey(33, 1); },
       "crypto: invalid secret key length '33'"},
      {"key type 3", [&] { return secretKey(32, 3); }, "crypto: invalid secret key type '3'"},
      {"key type 0", [&] { return secretKey(32, 0); }, "crypto: invalid secret key type '0'"},
      {"length before type", [&] { return secretKey(0, 9); },
       "crypto: invalid secret key length '0'"},
      {"hmac of 31 bytes", [&] { return hmac(31, 1); }, "crypto: invalid HMAC key length '31'"},
      {"hmac hash 2", [&] { return hmac(32, 2); }, "crypto: invalid HMAC key hash '2'"},
      {"hmac hash 0", [&] { return hmac(32, 0); }, "crypto: invalid HMAC key hash '0'"},
      {"version without key",
       [] {
         // An empty version record fails on its absent key, reported as length 0.
         pb::SecretKeyVersion r;
         return errOf(FromPB<crypto::SecretKeyVersion>(r));
       },
       "crypto: invalid secret key length '0'"},
      {"version without hmac key",
       [] {
         // With the secret key set but no HMAC key, the failure moves to the HMAC key's length.
         auto r = ToPB(aesKey());
         pb::SecretKeyVersion v;
         *v.mutable_key() = *r;
         return errOf(FromPB<crypto::SecretKeyVersion>(v));
       },
       "crypto: invalid HMAC key length '0'"},
      {"not a record",
       [] {
         const uint8_t junk[] = {0x0a, 0x20, 0x01};
         return errOf(Decode<crypto::SecretKey>(junk));
       },
       "proto: cannot parse invalid wire-format data into quexorg.kms.SecretKey"},
  };
  // c.what labels the failing case in the test output.
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode().Message(), c.err) << c.what;
  }
}

TEST(KeyRecords, EncodingErrors) {
  crypto::SecretKeyVersion noHmac;
  noHmac.Key = aesKey();
  crypto::SecretKeyVersion noKey;
  noKey.HMACKey = hmacKey();
  pb::SecretKey rec;
  auto b = bytes32(1);
  // Default-constructed keys are uninitialized, and ToPB refuses them rather than writing empty
  // material.
  EXPECT_EQ(ToPB(crypto::SecretKey()).error().Message(), "crypto: secret key is not initialized");
  EXPECT_EQ(ToPB(crypto::HMACKey()).error().Message(), "crypto: HMAC key is not initialized");
  EXPECT_EQ(Encode(noHmac).error().Message(), "crypto: HMAC key is not initialized");
  EXPECT_EQ(Encode(noKey).error().Message(), "crypto: secret key is not initialized");
  // FromRecord accepts out-of-range type and hash numbers, so the range checks inside ToPB itself
  // are exercised here.
  auto bad = crypto::SecretKey::FromRecord(crypto::SecretKeyType{5}, b);
  EXPECT_EQ(ToPB(bad).error().Message(), "crypto: invalid secret key type '5'");
  auto badHash = crypto::HMACKey::FromRecord(crypto::Hash{4}, b);
  EXPECT_EQ(ToPB(badHash).error().Message(), "crypto: invalid HMAC key hash '4'");
  Enclave e;
  // A default Enclave holds an uninitialized key, so its encoding fails on the key check.
  EXPECT_EQ(ToPB(e).error().Message(), "crypto: secret key is not initialized");
}

TEST(KeyRecords, VersionRoundTrip) {
  crypto::SecretKeyVersion v;
  v.Key = aesKey(9);
  v.HMACKey = hmacKey(10);
  v.CreatedAt = at(-1);  // before the epoch: seconds -1, nanos 999999999
  v.CreatedBy = identity(4);
  v.IsImported = true;
  auto rec = ToPB(v);
  ASSERT_TRUE(rec) << rec.error().Message();
  // Timestamp keeps nanos within [0, 999999999], so -1 ns becomes seconds -1 plus 999999999 nanos.
  EXPECT_EQ(rec->createdat().seconds(), -1);
  EXPECT_EQ(rec->createdat().nanos(), 999999999);
  EXPECT_EQ(rec->createdby(), identity(4).String());
  EXPECT_TRUE(rec->imported());
  // SHA256 is stored as hash number 1.
  EXPECT_EQ(rec->hmackey().hash(), 1u);

  auto enc = Encode(v);
  ASSERT_TRUE(enc);
  auto back = Decode<crypto::SecretKeyVersion>(*enc);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Key, v.Key);
  EXPECT_EQ(back->HMACKey, v.HMACKey);
  EXPECT_EQ(back->CreatedAt, v.CreatedAt);
  EXPECT_EQ(back->CreatedBy, v.CreatedBy);
  EXPECT_TRUE(back->IsImported);
}

TEST(IdentityText, EmptyIsZeroAndBadTextFails) {
  crypto::SecretKeyVersion v;
  v.Key = aesKey();
  v.HMACKey = hmacKey();
  auto rec = *ToPB(v);
  // A zero CreatedBy encodes as the empty string, and the empty string decodes back to a zero
  // identity.
  EXPECT_EQ(rec.createdby(), "");
  EXPECT_TRUE(rec.has_createdat());  // also for the zero time

  rec.set_createdby("");
  auto zero = FromPB<crypto::SecretKeyVersion>(rec);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->CreatedBy.IsZero());

  const std::string shortText = "h1:AAAA";
  // The expected message is whatever the identity parser reports. Version, enclave and secret
  // version decoding must all pass that error through unchanged.
  const std::string parserErr = mtls::ParseIdentity(shortText).error().Message();
  rec.set_createdby(shortText);
  EXPECT_EQ(FromPB<crypto::SecretKeyVersion>(rec).error().Message(), parserErr);

  pb::Enclave e;
  *e.mutable_key() = *ToPB(aesKey());
  e.set_createdby(shortText);
  EXPECT_EQ(FromPB<Enclave>(e).error().Message(), parserErr);

  pb::SecretVersion s;
  s.set_createdby(shortText);
  EXPECT_EQ(FromPB<crypto::SecretVersion>(s).error().Message(), parserErr);
}

TEST(KeyRingRecord, DecodesVersionsAsStored) {
  pb::SecretKeyRing rec;
  crypto::SecretKeyVersion v;
  v.Key = aesKey(1);
  v.HMACKey = hmacKey(2);
  (*rec.mutable_versions())[1] = *ToPB(v);
  v.Key = aesKey(3);
  (*rec.mutable_versions())[3] = *ToPB(v);
  rec.set_total(3);
  rec.set_latest(3);

  auto ring = FromPB<crypto::SecretKeyRing>(rec);
  ASSERT_TRUE(ring) << ring.error().Message();
  EXPECT_EQ(ring->Total(), 3u);
  EXPECT_EQ(ring->Latest(), 3u);
  // Get(0) resolves to the latest number, 3, whose key was built from seed 3.
  ASSERT_NE(ring->Get(0), nullptr);
  EXPECT_EQ(ring->Get(0)->Key, aesKey(3));
  // No entry 2 exists, so Get returns null rather than failing.
  EXPECT_EQ(ring->Get(2), nullptr);

  // A latest number that names no version is taken as it is.
  rec.set_latest(2);
  // With latest set to 2, decoding still succeeds, and Get(0) finds nothing.
  ring = FromPB<crypto::SecretKeyRing>(rec);
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->Get(0), nullptr);

  // One bad version fails the whole ring.
  (*rec.mutable_versions())[2].mutable_key()->set_type(3);
  (*rec.mutable_versions())[2].mutable_key()->set_key(std::string(32, 'x'));
  // Adding a version 2 with type 3 makes decoding of the whole ring fail with that version's
  // error.
  EXPECT_EQ(FromPB<crypto::SecretKeyRing>(rec).error().Message(),
            "crypto: invalid secret key type '3'");
}

TEST(SecretRecords, SecretEncodesEveryVersion) {
  auto version = [] {
    crypto::SecretVersion sv;
    const std::string_view value = "sec";
    sv.Value.assign(value.begin(), value.end());
    sv.Type = 42;
    // 1'500'000'000'000'000'001 ns splits into 1'500'000'000 seconds and 1 nanosecond, which is
    // checked below.
    sv.CreatedAt = at(1'500'000'000'000'000'001);
    sv.CreatedBy = identity(8);
    return sv;
  };
  const crypto::SecretVersion sv = version();
  crypto::Secret secret;
  // Adding the first version to an empty secret makes total and latest 1 and stores it under key
  // 1.
  secret.Add(version());
  auto rec = ToPB(secret);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->total(), 1u);
  EXPECT_EQ(rec->latest(), 1u);
  ASSERT_TRUE(rec->versions().contains(1));
  const auto& v = rec->versions().at(1);
  EXPECT_EQ(v.value(), "sec");
  EXPECT_EQ(v.kind(), 42u);
  EXPECT_EQ(v.createdat().seconds(), 1'500'000'000);
  EXPECT_EQ(v.createdat().nanos(), 1);

  auto back = FromPB<crypto::SecretVersion>(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Value, sv.Value);
  EXPECT_EQ(back->Type, 42u);
  EXPECT_EQ(back->CreatedAt, sv.CreatedAt);
  EXPECT_EQ(back->CreatedBy, sv.CreatedBy);
}

TEST(ModuleRecords, EnclaveAndInfoRoundTrip) {
  Enclave e{aesKey(5), at(1'600'000'000'000'000'000), identity(6)};
  auto enc = Encode(e);
  ASSERT_TRUE(enc);
  auto back = Decode<Enclave>(*enc);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Key, e.Key);
  EXPECT_EQ(back->CreatedAt, e.CreatedAt);
  EXPECT_EQ(back->CreatedBy, e.CreatedBy);

  pb::Enclave noKey;
  // An enclave record without a key fails on key length 0.
  EXPECT_EQ(FromPB<Enclave>(noKey).error().Message(), "crypto: invalid secret key length '0'");

  Info info{"3f0c6d2e-8a1b-4c5d-9e7f-0a1b2c3d4e5f", "2026-01-02T03-04-05Z", "abc123",
            at(1'700'000'000'000'000'007)};
  // The Encode result is dereferenced unchecked. Info carries no key, and the four fields must
  // survive the round trip.
  auto infoBack = Decode<Info>(*Encode(info));
  ASSERT_TRUE(infoBack);
  EXPECT_EQ(infoBack->ID, info.ID);
  EXPECT_EQ(infoBack->Version, info.Version);
  EXPECT_EQ(infoBack->CommitID, info.CommitID);
  EXPECT_EQ(infoBack->InitAt, info.InitAt);
}

TEST(ModuleRecords, CleansingWipesKeyMaterial) {
  crypto::SecretKeyVersion v;
  v.Key = aesKey(1);
  v.HMACKey = hmacKey(2);
  pb::SecretKeyRing ring;
  (*ring.mutable_versions())[1] = *ToPB(v);
  // CleansePB overwrites key bytes in place and keeps their length, so each key reads as 32 zero
  // bytes.
  CleansePB(ring);
  const auto& r = ring.versions().at(1);
  EXPECT_EQ(r.key().key(), std::string(32, '\0'));
  EXPECT_EQ(r.hmackey().key(), std::string(32, '\0'));
}

}  // namespace
}  // namespace kyrix::db
