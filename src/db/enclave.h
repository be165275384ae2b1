// EnclaveHandle: one enclave opened inside a transaction. Open reads and decrypts the enclave's
// key once; the enclave's identities, policies, keys and secrets are then read and written
// through the handle, which supplies the enclave's name and key to each operation. The
// operations, their checks and their errors are those of db.h.
//
// A handle borrows the transaction: it is valid only while the transaction is open and is used
// on the transaction's thread only. It owns a copy of the enclave key, cleansed when the handle
// goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/secret_key.h"
#include "db/db.h"
#include "mtls/identity.h"
#include "store/tx.h"

namespace kyrix::db {

// A new version of a key ring (see CreateSecretKey in db.h).
struct NewSecretKeyVersion {
  std::string Name;
  crypto::SecretKeyVersion Key;
  bool MustNotExist = false;
};

class EnclaveHandle {
 public:
  // Reads the enclave's key with the root key; missing enclave as ReadEnclaveKey.
  static Result<EnclaveHandle> Open(store::Tx& tx, std::string_view name,
                                    const crypto::SecretKey& rootKey);
  // For a caller that already holds the enclave's key (read through Open earlier in the same
  // transaction).
  EnclaveHandle(store::Tx& tx, std::string_view name, crypto::SecretKey key);

  const std::string& Name() const noexcept { return name_; }
  const crypto::SecretKey& Key() const noexcept { return key_; }

  // ---- identities ----
  Error CreateIdentity(const CreateIdentityRequest& req) const;
  Result<pb::Identity> ReadIdentity(const mtls::Identity& identity) const;
  Error DeleteIdentity(const mtls::Identity& identity) const;
  Result<Listing<pb::Identity>> ListIdentities(std::string_view prefix, std::string_view continueAt,
                                               int limit) const;

  // ---- policies ----
  Error UpdatePolicy(std::string_view name, const iam::Policy& policy) const;
  Error AssignPolicy(std::string_view policy, const mtls::Identity& identity) const;
  Result<pb::Policy> ReadPolicy(std::string_view name) const;
  Result<Listing<pb::Policy>> ListPolicies(std::string_view prefix, std::string_view continueAt,
                                           int limit) const;

  // ---- keys ----
  Error CreateSecretKey(const NewSecretKeyVersion& req) const;
  Error RemoveSecretKey(std::string_view name, uint32_t version) const;
  Result<pb::SecretKeyRing> ReadSecretKeyRing(std::string_view name) const;
  Result<KeyRingVersion> ReadSecretKeyVersion(std::string_view name, uint32_t version) const;
  Result<Listing<std::optional<pb::SecretKeyVersion>>> ListSecretKeys(std::string_view prefix,
                                                                      std::string_view continueAt,
                                                                      int limit) const;

  // ---- secrets ----
  Error CreateSecret(std::string_view name, const pb::Secret& secret) const;

 private:
  store::Tx* tx_;
  std::string name_;
  crypto::SecretKey key_;
};

}  // namespace kyrix::db
