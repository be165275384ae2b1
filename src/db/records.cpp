/*
 * Converts crypto keys, key versions, secrets and this module's records to and from their protobuf
 * forms. On the way in it checks that key lengths, key types and hash types are ones the code
 * accepts. Marshal functions copy raw key bytes into the message, and Unmarshal functions read an
 * already parsed message (see ParsePB) into an in-memory value. The CleansePB overloads descend
 * from containers such as a ring, a secret or an enclave down to the byte strings that hold keys
 * or values, and wipe them.
 */
#include "db/records.h"

#include <google/protobuf/timestamp.pb.h>
#include <openssl/crypto.h>

#include <limits>

#include "messages/wire.h"

namespace kyrix::db {
namespace {

// Overwrites the bytes in place without resizing, so the string keeps its length; an empty string
// is skipped.
void cleanseString(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
}

// Used when encoding and when decoding, so a stored type number outside these two is rejected
// before it is cast to SecretKeyType.
bool knownKeyType(uint32_t t) {
  return t == static_cast<uint32_t>(crypto::SecretKeyType::AES256) ||
         t == static_cast<uint32_t>(crypto::SecretKeyType::ChaCha20);
}

// A view, not a copy; it stays valid only while s is alive and unchanged.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// ParseFromArray takes an int length, so data longer than INT_MAX bytes (e.g. 2^31) is rejected
// before the cast, with the same message as malformed data.
Error ParsePB(std::span<const uint8_t> data, google::protobuf::MessageLite& out) {
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !out.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Errorf("proto: cannot parse invalid wire-format data into {}", out.GetTypeName());
  }
  return {};
}

// ---- crypto types ----

Error MarshalPB(const crypto::SecretKey& v, pb::SecretKey& out) {
  if (!v.Initialized()) return Error::New("crypto: secret key is not initialized");
  const auto type = static_cast<uint32_t>(v.Cipher());
  if (!knownKeyType(type)) return Errorf("crypto: invalid secret key type '{}'", type);
  // After this, out holds raw key bytes and should be passed to CleansePB when done.
  const auto key = v.Key();
  out.set_key(key.data(), key.size());
  out.set_type(type);
  return {};
}

Error UnmarshalPB(const pb::SecretKey& in, crypto::SecretKey& v) {
  // The length is checked first because first<kSize>() needs at least kSize bytes.
  if (in.key().size() != crypto::SecretKey::kSize) {
    return Errorf("crypto: invalid secret key length '{}'", in.key().size());
  }
  if (!knownKeyType(in.type())) return Errorf("crypto: invalid secret key type '{}'", in.type());
  v = crypto::SecretKey::FromRecord(static_cast<crypto::SecretKeyType>(in.type()),
                                    bytesOf(in.key()).first<crypto::SecretKey::kSize>());
  return {};
}

Error MarshalPB(const crypto::HMACKey& v, pb::HMACKey& out) {
  if (!v.Initialized()) return Error::New("crypto: HMAC key is not initialized");
  const auto hash = static_cast<uint32_t>(v.Hash());
  if (v.Hash() != crypto::Hash::SHA256) return Errorf("crypto: invalid HMAC key hash '{}'", hash);
  const auto key = v.Key();
  out.set_key(key.data(), key.size());
  out.set_hash(hash);
  return {};
}

Error UnmarshalPB(const pb::HMACKey& in, crypto::HMACKey& v) {
  if (in.key().size() != crypto::HMACKey::kSize) {
    return Errorf("crypto: invalid HMAC key length '{}'", in.key().size());
  }
  // Only SHA-256 is accepted, as in the HMAC MarshalPB above.
  if (in.hash() != static_cast<uint32_t>(crypto::Hash::SHA256)) {
    return Errorf("crypto: invalid HMAC key hash '{}'", in.hash());
  }
  v = crypto::HMACKey::FromRecord(crypto::Hash::SHA256,
                                  bytesOf(in.key()).first<crypto::HMACKey::kSize>());
  return {};
}

Error MarshalPB(const crypto::SecretKeyVersion& v, pb::SecretKeyVersion& out) {
  // If the HMAC key fails, out already holds the secret key's bytes.
  if (Error err = MarshalPB(v.Key, *out.mutable_key())) return err;
  if (Error err = MarshalPB(v.HMACKey, *out.mutable_hmackey())) return err;
  messages::TimeToPB(v.CreatedAt, out.mutable_createdat());
  out.set_createdby(messages::IdentityText(v.CreatedBy));
  out.set_imported(v.IsImported);
  return {};
}

Error UnmarshalPB(const pb::SecretKeyVersion& in, crypto::SecretKeyVersion& v) {
  if (Error err = UnmarshalPB(in.key(), v.Key)) return err;
  if (Error err = UnmarshalPB(in.hmackey(), v.HMACKey)) return err;
  // The identity text is parsed before CreatedAt and CreatedBy are assigned, so a bad one leaves
  // those fields as they were; v.Key and v.HMACKey are already set by then.
  auto createdBy = messages::ParseIdentityText(in.createdby());
  if (!createdBy) return createdBy.error();
  v.CreatedAt = messages::TimeFromPB(in.createdat());
  v.CreatedBy = *createdBy;
  v.IsImported = in.imported();
  return {};
}

Error UnmarshalPB(const pb::SecretKeyRing& in, crypto::SecretKeyRing& v) {
  // Versions are decoded into a local map, and v is replaced only after all of them succeed; Total
  // and Latest are taken as stored, with no check here.
  crypto::SecretKeyRing::Map versions;
  for (const auto& [num, rec] : in.versions()) {
    crypto::SecretKeyVersion version;
    if (Error err = UnmarshalPB(rec, version)) return err;
    versions.emplace(num, std::move(version));
  }
  v = crypto::SecretKeyRing(std::move(versions), in.total(), in.latest());
  return {};
}

Error MarshalPB(const crypto::SecretVersion& v, pb::SecretVersion& out) {
  out.set_value(v.Value.data(), v.Value.size());
  out.set_kind(v.Type);
  messages::TimeToPB(v.CreatedAt, out.mutable_createdat());
  out.set_createdby(messages::IdentityText(v.CreatedBy));
  return {};
}

Error UnmarshalPB(const pb::SecretVersion& in, crypto::SecretVersion& v) {
  auto createdBy = messages::ParseIdentityText(in.createdby());
  if (!createdBy) return createdBy.error();
  const auto value = bytesOf(in.value());
  v.Value.assign(value.begin(), value.end());
  v.Type = in.kind();
  v.CreatedAt = messages::TimeFromPB(in.createdat());
  v.CreatedBy = *createdBy;
  return {};
}

Error MarshalPB(const crypto::Secret& v, pb::Secret& out) {
  auto& versions = *out.mutable_versions();
  for (const auto& [num, version] : v.Versions()) {
    // versions[num] creates the entry under the same version number; an error leaves the earlier
    // entries in out.
    if (Error err = MarshalPB(version, versions[num])) return err;
  }
  out.set_total(v.Total());
  out.set_latest(v.Latest());
  return {};
}

// ---- cleansing ----

void CleansePB(pb::SecretKey& r) { cleanseString(r.mutable_key()); }
void CleansePB(pb::HMACKey& r) { cleanseString(r.mutable_key()); }

void CleansePB(pb::SecretKeyVersion& r) {
  // The has_ checks stop mutable_ from adding empty submessages to a record that lacks them.
  if (r.has_key()) CleansePB(*r.mutable_key());
  if (r.has_hmackey()) CleansePB(*r.mutable_hmackey());
}

void CleansePB(pb::SecretKeyRing& r) {
  // Only the key bytes of each version are wiped; version numbers and the ring's counters stay.
  for (auto& [num, version] : *r.mutable_versions()) CleansePB(version);
}

void CleansePB(pb::Enclave& r) {
  if (r.has_key()) CleansePB(*r.mutable_key());
}

void CleansePB(pb::SecretVersion& r) { cleanseString(r.mutable_value()); }

void CleansePB(pb::Secret& r) {
  for (auto& [num, version] : *r.mutable_versions()) CleansePB(version);
}

// ---- records of this module ----

Error Enclave::MarshalPB(Proto& out) const {
  // After this, out holds the enclave's key bytes; see CleansePB(pb::Enclave&).
  if (Error err = db::MarshalPB(Key, *out.mutable_key())) return err;
  messages::TimeToPB(CreatedAt, out.mutable_createdat());
  out.set_createdby(messages::IdentityText(CreatedBy));
  return {};
}

Error Enclave::UnmarshalPB(const Proto& in) {
  // The key is checked and decoded first; an invalid key or identity text fails the whole record.
  if (Error err = db::UnmarshalPB(in.key(), Key)) return err;
  auto createdBy = messages::ParseIdentityText(in.createdby());
  if (!createdBy) return createdBy.error();
  CreatedAt = messages::TimeFromPB(in.createdat());
  CreatedBy = *createdBy;
  return {};
}

Error Info::MarshalPB(Proto& out) const {
  // Info holds no key material, and this never fails.
  out.set_id(ID);
  out.set_version(Version);
  out.set_commitid(CommitID);
  messages::TimeToPB(InitAt, out.mutable_initat());
  return {};
}

Error Info::UnmarshalPB(const Proto& in) {
  ID = in.id();
  Version = in.version();
  CommitID = in.commitid();
  InitAt = messages::TimeFromPB(in.initat());
  return {};
}

}  // namespace kyrix::db
