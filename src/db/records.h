// Conversions between in-memory values and the records stored in the database (db.proto).
//
// Every convertible type has MarshalPB (fill a fresh record from the value) and UnmarshalPB
// (fill the value from a record): members for the types of this module (Enclave, Info)
// and of iam (Policy), free functions here for the crypto types. On error the partly filled
// target must not be used. The generic helpers ToPB/FromPB and Encode/Decode (binary proto3)
// wrap them for any type whose record is known through RecordOf.
//
// Records that hold key material (keys, key versions and rings, enclaves, secrets) should be
// passed to CleansePB before they are destroyed; Encode and Decode do so for their temporaries
// and return encodings in cleansing buffers.
//
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/secure_bytes.h"
#include "crypto/hmac_key.h"
#include "crypto/key_ring.h"
#include "crypto/secret_key.h"
#include "db.pb.h"
#include "mtls/identity.h"

namespace kyrix::db {

namespace pb = ::quexorg::kms;

using Time = std::chrono::system_clock::time_point;

// An enclave: its key encrypts everything stored inside the enclave.
struct Enclave {
  using Proto = pb::Enclave;

  crypto::SecretKey Key;
  Time CreatedAt{};
  mtls::Identity CreatedBy;  // zero when unknown

  // Fails for an uninitialised key or an unknown key type.
  Error MarshalPB(Proto& out) const;
  // Fails for a bad key length or type, or an unparseable CreatedBy.
  Error UnmarshalPB(const Proto& in);
};

// The cluster information written when a database is initialised.
struct Info {
  using Proto = pb::Info;

  std::string ID;        // cluster ID
  std::string Version;   // program version that created the database
  std::string CommitID;  // source revision of that program
  Time InitAt{};

  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);
};

// SecretKey: encoding fails with "crypto: secret key is not initialized" or "crypto: invalid
// secret key type '<n>'"; decoding with "crypto: invalid secret key length '<n>'" or the type
// message. A decoded ChaCha20 key refuses every use.
Error MarshalPB(const crypto::SecretKey& v, pb::SecretKey& out);
Error UnmarshalPB(const pb::SecretKey& in, crypto::SecretKey& v);

// HMACKey: "crypto: HMAC key is not initialized", "crypto: invalid HMAC key hash '<n>'",
// "crypto: invalid HMAC key length '<n>'".
Error MarshalPB(const crypto::HMACKey& v, pb::HMACKey& out);
Error UnmarshalPB(const pb::HMACKey& in, crypto::HMACKey& v);

// SecretKeyVersion: both keys must be initialised to encode. Decoding converts Key, then
// HMACKey, then CreatedBy, stopping at the first error.
Error MarshalPB(const crypto::SecretKeyVersion& v, pb::SecretKeyVersion& out);
Error UnmarshalPB(const pb::SecretKeyVersion& in, crypto::SecretKeyVersion& v);

// SecretKeyRing: decoding only (rings are stored as records). Every version is decoded; Total
// and Latest are taken as they are.
Error UnmarshalPB(const pb::SecretKeyRing& in, crypto::SecretKeyRing& v);

// SecretVersion: Kind <-> Type; decoding fails only for an unparseable CreatedBy.
Error MarshalPB(const crypto::SecretVersion& v, pb::SecretVersion& out);
Error UnmarshalPB(const pb::SecretVersion& in, crypto::SecretVersion& v);

// Secret: encoding only; secrets are never read back.
Error MarshalPB(const crypto::Secret& v, pb::Secret& out);

// Overwrites the key material and secret values held by a record (call before destroying it).
void CleansePB(pb::SecretKey& r);
void CleansePB(pb::HMACKey& r);
void CleansePB(pb::SecretKeyVersion& r);
void CleansePB(pb::SecretKeyRing& r);
void CleansePB(pb::Enclave& r);
void CleansePB(pb::SecretVersion& r);
void CleansePB(pb::Secret& r);

// Parses a proto3 binary encoding into out; fails with
// "proto: cannot parse invalid wire-format data into <type>".
Error ParsePB(std::span<const uint8_t> data, google::protobuf::MessageLite& out);

// The record type of an in-memory type: T::Proto, or a specialisation of Record.
template <class T>
struct Record {
  using type = typename T::Proto;
};
template <>
struct Record<crypto::SecretKey> {
  using type = pb::SecretKey;
};
template <>
struct Record<crypto::HMACKey> {
  using type = pb::HMACKey;
};
template <>
struct Record<crypto::SecretKeyVersion> {
  using type = pb::SecretKeyVersion;
};
template <>
struct Record<crypto::SecretKeyRing> {
  using type = pb::SecretKeyRing;
};
template <>
struct Record<crypto::SecretVersion> {
  using type = pb::SecretVersion;
};
template <>
struct Record<crypto::Secret> {
  using type = pb::Secret;
};
template <class T>
using RecordOf = typename Record<T>::type;

namespace internal {

template <class T, class PB>
Error marshal(const T& v, PB& out) {
  if constexpr (requires { v.MarshalPB(out); }) {
    return v.MarshalPB(out);
  } else {
    return MarshalPB(v, out);
  }
}

template <class T, class PB>
Error unmarshal(const PB& in, T& v) {
  if constexpr (requires { v.UnmarshalPB(in); }) {
    return v.UnmarshalPB(in);
  } else {
    return UnmarshalPB(in, v);
  }
}

template <class PB>
void cleanse(PB& r) {
  if constexpr (requires { CleansePB(r); }) CleansePB(r);
}

// Destroys a record only after cleansing it.
template <class PB>
struct CleansedRecord {
  PB value;
  CleansedRecord() = default;
  CleansedRecord(const CleansedRecord&) = delete;
  CleansedRecord& operator=(const CleansedRecord&) = delete;
  ~CleansedRecord() { cleanse(value); }
};

}  // namespace internal

// A new record converted from v.
template <class T, class PB = RecordOf<T>>
Result<PB> ToPB(const T& v) {
  PB out;
  if (Error err = internal::marshal(v, out)) {
    internal::cleanse(out);
    return Fail(std::move(err));
  }
  return out;
}

// A new value converted from the record in.
template <class T, class PB = RecordOf<T>>
Result<T> FromPB(const PB& in) {
  T v{};
  if (Error err = internal::unmarshal(in, v)) return Fail(std::move(err));
  return v;
}

// Converts v to its record and returns the record's binary encoding.
template <class T, class PB = RecordOf<T>>
Result<SecureBytes> Encode(const T& v) {
  internal::CleansedRecord<PB> r;
  if (Error err = internal::marshal(v, r.value)) return Fail(std::move(err));
  SecureBytes out(r.value.ByteSizeLong());
  if (!r.value.SerializeToArray(out.data(), static_cast<int>(out.size()))) {
    return Fail(Errorf("proto: failed to encode {}", r.value.GetTypeName()));
  }
  return out;
}

// Decodes a binary record and converts it to a new value. A decoding error is returned as it is.
template <class T, class PB = RecordOf<T>>
Result<T> Decode(std::span<const uint8_t> data) {
  internal::CleansedRecord<PB> r;
  if (Error err = ParsePB(data, r.value)) return Fail(std::move(err));
  T v{};
  if (Error err = internal::unmarshal(r.value, v)) return Fail(std::move(err));
  return v;
}

}  // namespace kyrix::db
