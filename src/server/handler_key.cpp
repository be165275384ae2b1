// Key operations: KEY:CREATE, key import, KEY:DELETE, KEY:STATUS, KEY:LIST and the hot path of
// KEY:ENCRYPT, KEY:DECRYPT and KEY:GENERATE.
//
// The three cryptographic reads take one read transaction to find the key version, then work
// outside any lock, and write their response frame field by field straight into the response
// buffer: the plaintext (or data key) is copied once into the buffer and sealed or opened there
// in place, so no further copy of it is made.

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "base/status.h"
#include "crypto/hmac_key.h"
#include "crypto/random.h"
#include "db/db.h"
#include "iam/validate.h"
#include "kms/cmd.h"
#include "log/level.h"
#include "messages/errors.h"
#include "messages/wire.h"
#include "response.pb.h"
#include "server/handler_kms.h"
#include "server/key_cache.h"

namespace kyrix::server {

namespace {

using crypto::SecretKeyType;

const Error& errKeyVersionNotFound() {
  static const Error e = Error::Status(status::NotFound, "key version does not exist");
  return e;
}

const Error& errNotAuthentic() {
  static const Error e = Error::Status(status::BadRequest, "ciphertext is not authentic");
  return e;
}

constexpr uint32_t kMaxDataKeyLength = 1024;
constexpr uint32_t kDefaultDataKeyLength = 32;

Error invalidKeyName(std::string_view name) {
  return Error::Status(
      status::BadRequest,
      fmt::format("key name '{}' is empty, too long or contains invalid characters", name));
}

Error unsupportedKeyType(SecretKeyType t) {
  return Error::Status(status::BadRequest,
                       fmt::format("secret key type '{}' is not supported", crypto::ToString(t)));
}

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Wipes a record that holds key material when the scope ends.
template <class PB>
struct cleansed {
  PB& rec;
  ~cleansed() { db::CleansePB(rec); }
};

// Builds one response frame in place at the end of a buffer: the header first, then the
// payload fields in field-number order (the proto3 encoding of the response message, default
// values left out), the payload length when finished. Offsets, not pointers, are handed out
// because adding a field may move the buffer.
class frameWriter {
 public:
  frameWriter(api::Buffer& out, cmds::Command cmd, size_t payloadHint)
      : out_(out), start_(out.size()), cmd_(cmd) {
    out_.reserve(start_ + cmds::kHeaderSize + payloadHint);
    out_.resize(start_ + cmds::kHeaderSize);
  }

  void Uint32Field(int field, uint32_t v) {
    if (v == 0) return;
    using WFL = google::protobuf::internal::WireFormatLite;
    putVarint(WFL::MakeTag(field, WFL::WIRETYPE_VARINT));
    putVarint(v);
  }

  // Adds a bytes field of n bytes and returns the offset of its content, which the caller
  // fills. `spare` extra bytes are left after it for in-place work; Truncate drops them.
  size_t BytesField(int field, size_t n, size_t spare = 0) {
    using WFL = google::protobuf::internal::WireFormatLite;
    putVarint(WFL::MakeTag(field, WFL::WIRETYPE_LENGTH_DELIMITED));
    putVarint(static_cast<uint32_t>(n));
    const size_t at = out_.size();
    out_.resize(at + n + spare);
    return at;
  }

  uint8_t* At(size_t offset) { return out_.data() + offset; }
  size_t Size() const { return out_.size(); }
  void Truncate(size_t size) { out_.resize(size); }

  void Finish() {
    const size_t n = out_.size() - start_ - cmds::kHeaderSize;
    cmds::PutHeader(out_.data() + start_, cmds::FrameHeader{cmd_, static_cast<uint32_t>(n)});
  }

  // Removes the unfinished frame, wiping what was written of it.
  void Abandon() {
    OPENSSL_cleanse(out_.data() + start_, out_.size() - start_);
    out_.resize(start_);
  }

 private:
  void putVarint(uint32_t v) {
    using google::protobuf::io::CodedOutputStream;
    const size_t at = out_.size();
    out_.resize(at + CodedOutputStream::VarintSize32(v));
    CodedOutputStream::WriteVarint32ToArray(v, out_.data() + at);
  }

  api::Buffer& out_;
  size_t start_;
  cmds::Command cmd_;
};

// The key of one version of a ring, chosen for a cryptographic operation.
struct keyVersion {
  crypto::SecretKey Key;
  uint32_t Version = 0;
};

// Reads the ring `name` of the enclave in one read transaction and picks `version` (0: the
// latest). Only the chosen version's key is decoded; it is remembered until the node state next
// changes, so steady traffic on one key skips the transaction and both record decryptions.
Result<keyVersion> readKeyVersion(serverState& s, std::string_view enclave, std::string_view name,
                                  uint32_t version) {
  {
    std::shared_lock lock(s.state);
    if (auto hit = keyCache::Get(s.state.Generation(), enclave, name, version)) {
      return keyVersion{std::move(hit->Key), hit->Version};
    }
  }
  keyVersion out;
  Error err = s.view([&](store::Tx& tx) -> Error {
    auto opened = openEnclave(s, tx, enclave);
    if (!opened) return opened.error();
    auto found = opened->ReadSecretKeyVersion(name, version);
    if (!found) return found.error();
    if (!found->Record) return errKeyVersionNotFound();
    cleansed<db::pb::SecretKeyVersion> guard{*found->Record};
    if (Error derr = db::UnmarshalPB(found->Record->key(), out.Key)) return derr;
    out.Version = found->Num;
    // Still under the shared lock: the generation is the one this read saw.
    keyCache::Put(s.state.Generation(), enclave, name, version, cachedKey{out.Key, out.Version});
    return {};
  });
  if (err) return Fail(std::move(err));
  return out;
}

kms::Time now() { return std::chrono::system_clock::now(); }

// A new HMAC key for a key version; a failure's text is logged.
Result<crypto::HMACKey> generateHMACKey(serverState& s, api::Request& r) {
  auto hmac = crypto::GenerateHMACKey(crypto::Hash::SHA256);
  if (!hmac) {
    logError(s, r, hmac.error().Message());
    return Fail(Error::Status(status::InternalServerError, "failed to generate key"));
  }
  return hmac;
}

}  // namespace

// A new key version from either source: created and imported keys differ only in where the
// key material comes from (makeKey, called once the name and type are valid).
template <class MakeKey>
Error addSecretKey(serverState& s, api::Request& r, const std::string& name, SecretKeyType type,
                   MakeKey makeKey, bool imported, bool mustNotExist) {
  if (!iam::validName(name)) return invalidKeyName(name);
  if (type != SecretKeyType{0} && type != SecretKeyType::AES256) return unsupportedKeyType(type);
  Result<crypto::SecretKey> key = makeKey();
  if (!key) return key.error();
  auto hmac = generateHMACKey(s, r);
  if (!hmac) return hmac.error();

  kms::CreateSecretKeyCmd cmd;
  cmd.Enclave = r.Enclave;
  cmd.Name = name;
  cmd.Key = crypto::SecretKeyVersion{
      .Key = std::move(*key),
      .HMACKey = std::move(*hmac),
      .CreatedAt = now(),
      .CreatedBy = r.Identity,
      .IsImported = imported,
  };
  cmd.MustNotExist = mustNotExist;
  return s.apply(r.Ctx, cmd);
}

Error createSecretKey(serverState& s, api::Request& r, const messages::CreateKeyRequest& req) {
  auto generate = [&]() -> Result<crypto::SecretKey> {
    auto key = crypto::GenerateSecretKey(SecretKeyType::AES256);
    if (!key) {
      logError(s, r, key.error().Message());
      return Fail(Error::Status(status::InternalServerError, "failed to generate key"));
    }
    return key;
  };
  return addSecretKey(s, r, req.Name, req.Type, generate, /*imported=*/false,
                      /*mustNotExist=*/!req.AddVersion);
}

Error importSecretKey(serverState& s, api::Request& r, const messages::ImportKeyRequest& req) {
  auto parse = [&]() -> Result<crypto::SecretKey> {
    auto key = crypto::NewSecretKey(SecretKeyType::AES256, req.Key);
    if (!key) {
      logError(s, r, key.error().Message());
      return Fail(Error::Status(status::BadRequest, "invalid secret key"));
    }
    return key;
  };
  return addSecretKey(s, r, req.Name, req.Type, parse, /*imported=*/true, /*mustNotExist=*/true);
}

Error deleteSecretKey(serverState& s, api::Request& r, const messages::DeleteKeyRequest& req) {
  if (!iam::validName(req.Name)) return invalidKeyName(req.Name);
  kms::DeleteSecretKeyCmd cmd;
  cmd.Enclave = r.Enclave;
  cmd.Name = req.Name;
  cmd.Version = messages::ClampUint32(req.Version);
  cmd.AllVersion = req.AllVersions;
  return s.apply(r.Ctx, cmd);
}

Error secretKeyStatus(serverState& s, api::Buffer& out, api::Request& r,
                      const messages::KeyStatusRequest& req) {
  if (!iam::validName(req.Name)) return invalidKeyName(req.Name);
  const uint32_t asked = req.Version > 0 ? messages::ClampUint32(req.Version) : 0;
  {
    std::shared_lock lock(s.state);
    if (auto hit = statusCache::Get(s.state.Generation(), r.Enclave, req.Name, asked)) {
      out.append(std::string_view(*hit));
      return {};
    }
  }
  quexa::kms::KeyStatusResponse resp;
  int versions = 0;
  uint32_t latest = 0;
  bool noVersions = false;
  uint64_t gen = 0;
  Error err = s.view([&](store::Tx& tx) -> Error {
    // Under the shared lock: the generation is the one this read sees.
    gen = s.state.Generation();
    auto enclave = openEnclave(s, tx, r.Enclave);
    if (!enclave) return enclave.error();
    auto found = enclave->ReadSecretKeyVersion(req.Name, asked);
    if (!found) return found.error();
    if (!found->Record) {
      if (found->Num > 0) return messages::ErrKeyNotFound();
      versions = found->Versions;
      latest = found->Num;
      noVersions = true;
      return {};
    }
    cleansed<db::pb::SecretKeyVersion> guard{*found->Record};
    const auto& v = *found->Record;
    resp.set_name(req.Name);
    resp.set_version(found->Num);
    resp.set_type(messages::KeyTypeText(static_cast<SecretKeyType>(v.key().type())));
    *resp.mutable_createdat() = v.createdat();
    resp.set_createdby(v.createdby());
    return {};
  });
  if (err) return err;
  if (noVersions) {
    logError(s, r,
             fmt::format("key ring has '{}' versions and does not contain version '{}'", versions,
                         latest));
    return Error::Status(status::InternalServerError, "key has no versions");
  }
  const size_t start = out.size();
  if (Error aerr = AppendFrame(out, cmds::KeyStatus, resp)) return aerr;
  statusCache::Put(
      gen, r.Enclave, req.Name, asked,
      std::string(reinterpret_cast<const char*>(out.data()) + start, out.size() - start));
  return {};
}

Error listSecretKeys(serverState& s, api::Buffer& out, api::Request& r,
                     const messages::ListRequest& req) {
  if (!iam::validPrefix(req.Prefix)) {
    return Error::Status(
        status::BadRequest,
        fmt::format("prefix '{}' is too long or contains invalid characters", req.Prefix));
  }
  quexa::kms::ListKeysResponse resp;
  Error err = s.view([&](store::Tx& tx) -> Error {
    auto enclave = openEnclave(s, tx, r.Enclave);
    if (!enclave) return enclave.error();
    auto page =
        enclave->ListSecretKeys(req.Prefix, req.ContinueAt, pageLimit(req.Limit, db::kMaxKeyPage));
    if (!page) return page.error();
    resp.mutable_keys()->Reserve(static_cast<int>(page->Entries.size()));
    for (auto& entry : page->Entries) {
      auto* item = resp.add_keys();
      item->set_name(entry.Name);
      if (entry.Value) {
        const auto& v = *entry.Value;
        item->set_type(messages::KeyTypeText(static_cast<SecretKeyType>(v.key().type())));
        *item->mutable_createdat() = v.createdat();
        item->set_createdby(v.createdby());
        db::CleansePB(*entry.Value);
      }
    }
    resp.set_continueat(page->ContinueAt);
    return {};
  });
  if (err) return err;
  return AppendFrame(out, cmds::KeyList, resp);
}

Error encrypt(serverState& s, api::Buffer& out, api::Request& r, const encryptRequest& req) {
  const auto& m = req.Msg;
  if (!iam::validName(m.name())) return invalidKeyName(m.name());
  auto key = readKeyVersion(s, r.Enclave, m.name(), m.version());
  if (!key) return key.error();

  const std::string& plaintext = m.plaintext();
  const size_t n = plaintext.size() + crypto::SecretKey::kOverhead;
  frameWriter f(out, cmds::KeyEncrypt, n + 16);
  f.Uint32Field(1, key->Version);
  const size_t at = f.BytesField(2, n);
  std::memcpy(f.At(at), plaintext.data(), plaintext.size());
  if (Error err = key->Key.EncryptInPlace({f.At(at), n}, bytesOf(m.associateddata()))) {
    f.Abandon();
    logError(s, r, fmt::format("failed to encrypt plaintext: {}", err.Message()));
    return Error::Status(status::InternalServerError, "failed to encrypt plaintext");
  }
  f.Finish();
  return {};
}

Error decrypt(serverState& s, api::Buffer& out, api::Request& r, const decryptRequest& req) {
  const auto& m = req.Msg;
  if (!iam::validName(m.name())) return invalidKeyName(m.name());
  auto key = readKeyVersion(s, r.Enclave, m.name(), m.version());
  if (!key) return key.error();

  const std::string& ciphertext = m.ciphertext();
  if (ciphertext.size() < crypto::SecretKey::kOverhead) return errNotAuthentic();
  const size_t n = ciphertext.size() - crypto::SecretKey::kOverhead;
  frameWriter f(out, cmds::KeyDecrypt, ciphertext.size() + 16);
  const size_t fieldStart = f.Size();
  // The ciphertext is opened where its plaintext belongs; the 44 bytes of overhead behind it
  // are dropped afterwards.
  const size_t at = f.BytesField(1, n, crypto::SecretKey::kOverhead);
  std::memcpy(f.At(at), ciphertext.data(), ciphertext.size());
  auto opened = key->Key.DecryptInPlace({f.At(at), ciphertext.size()}, bytesOf(m.associateddata()));
  if (!opened || *opened != n) {
    f.Abandon();
    return errNotAuthentic();
  }
  OPENSSL_cleanse(f.At(at + n), crypto::SecretKey::kOverhead);
  // An empty plaintext is a default value and is left out of the message.
  f.Truncate(n == 0 ? fieldStart : at + n);
  f.Finish();
  return {};
}

Error generateDataKey(serverState& s, api::Buffer& out, api::Request& r,
                      const generateKeyRequest& req) {
  const auto& m = req.Msg;
  if (!iam::validName(m.name())) return invalidKeyName(m.name());
  if (m.length() > kMaxDataKeyLength) {
    return Error::Status(status::BadRequest, "request key length too large");
  }
  auto key = readKeyVersion(s, r.Enclave, m.name(), m.version());
  if (!key) return key.error();

  const size_t n = m.length() == 0 ? kDefaultDataKeyLength : m.length();
  const size_t sealed = n + crypto::SecretKey::kOverhead;
  frameWriter f(out, cmds::KeyGenerate, n + sealed + 16);
  f.Uint32Field(1, key->Version);
  const size_t plainAt = f.BytesField(2, n);
  if (Error err = crypto::ReadSecretRandom({f.At(plainAt), n})) {
    f.Abandon();
    logError(s, r, fmt::format("failed to generate data encryption key: {}", err.Message()));
    return Error::Status(status::InternalServerError, "failed to generate data encryption key");
  }
  const size_t sealedAt = f.BytesField(3, sealed);
  std::memcpy(f.At(sealedAt), f.At(plainAt), n);
  if (Error err = key->Key.EncryptInPlace({f.At(sealedAt), sealed}, bytesOf(m.associateddata()))) {
    f.Abandon();
    logError(s, r, fmt::format("failed to encrypt data encryption key: {}", err.Message()));
    return Error::Status(status::InternalServerError, "failed to encrypt data encryption key");
  }
  f.Finish();
  return {};
}

}  // namespace kyrix::server
