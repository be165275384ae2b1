/*
 * Implements EnclaveHandle. Open decrypts the enclave's key with the root key through
 * ReadEnclaveKey. Every other method forwards to the db.h function of the same name, passing the
 * borrowed transaction, the enclave name and that key. No method reads or checks anything itself,
 * so results and errors are those of the forwarded call. The methods are const and the handle
 * keeps no other state, so they may be called in any order within the transaction.
 */
#include "db/enclave.h"

#include <utility>

namespace kyrix::db {

Result<EnclaveHandle> EnclaveHandle::Open(store::Tx& tx, std::string_view name,
                                          const crypto::SecretKey& rootKey) {
  auto key = ReadEnclaveKey(tx, name, rootKey);
  // A failed read, such as 404 for a missing enclave, is returned unchanged and no handle is made.
  if (!key) return Fail(key.error());
  // The decrypted key is moved into the handle rather than copied, so no second live copy is made
  // here.
  return EnclaveHandle(tx, name, std::move(*key));
}

// The transaction is held as a pointer, not a reference, which keeps the handle assignable; the
// caller must keep the transaction open for the handle's lifetime.
EnclaveHandle::EnclaveHandle(store::Tx& tx, std::string_view name, crypto::SecretKey key)
    : tx_(&tx), name_(name), key_(std::move(key)) {}

Error EnclaveHandle::CreateIdentity(const CreateIdentityRequest& req) const {
  // The db:: qualifier is needed because, unqualified, the name would find this member function
  // instead of the free function.
  return db::CreateIdentity(*tx_, name_, key_, req);
}

Result<pb::Identity> EnclaveHandle::ReadIdentity(const mtls::Identity& identity) const {
  return db::ReadIdentity(*tx_, name_, key_, identity);
}

Error EnclaveHandle::DeleteIdentity(const mtls::Identity& identity) const {
  return db::DeleteIdentity(*tx_, name_, key_, identity);
}

Result<Listing<pb::Identity>> EnclaveHandle::ListIdentities(std::string_view prefix,
                                                            std::string_view continueAt,
                                                            int limit) const {
  return db::ListIdentities(*tx_, name_, key_, prefix, continueAt, limit);
}

Error EnclaveHandle::UpdatePolicy(std::string_view name, const iam::Policy& policy) const {
  // The request owns its own copies of the enclave name and key, built anew on each call.
  return db::UpdatePolicy(
      *tx_, UpdatePolicyRequest{
                .Enclave = name_, .EnclaveKey = key_, .Name = std::string(name), .Policy = policy});
}

Error EnclaveHandle::AssignPolicy(std::string_view policy, const mtls::Identity& identity) const {
  return db::AssignPolicy(*tx_, name_, key_, policy, identity);
}

Result<pb::Policy> EnclaveHandle::ReadPolicy(std::string_view name) const {
  return db::ReadPolicy(*tx_, name_, key_, name);
}

Result<Listing<pb::Policy>> EnclaveHandle::ListPolicies(std::string_view prefix,
                                                        std::string_view continueAt,
                                                        int limit) const {
  return db::ListPolicies(*tx_, name_, key_, prefix, continueAt, limit);
}

Error EnclaveHandle::CreateSecretKey(const NewSecretKeyVersion& req) const {
  // The enclave's name and key come from the handle, while the rest of the request is copied from
  // req.
  return db::CreateSecretKey(*tx_, CreateSecretKeyRequest{.Enclave = name_,
                                                          .EnclaveKey = key_,
                                                          .Name = req.Name,
                                                          .Key = req.Key,
                                                          .MustNotExist = req.MustNotExist});
}

Error EnclaveHandle::RemoveSecretKey(std::string_view name, uint32_t version) const {
  return db::RemoveSecretKey(*tx_, name_, key_, name, version);
}

Result<pb::SecretKeyRing> EnclaveHandle::ReadSecretKeyRing(std::string_view name) const {
  return db::ReadSecretKeyRing(*tx_, name_, key_, name);
}

Result<KeyRingVersion> EnclaveHandle::ReadSecretKeyVersion(std::string_view name,
                                                           uint32_t version) const {
  return db::ReadSecretKeyVersion(*tx_, name_, key_, name, version);
}

Result<Listing<std::optional<pb::SecretKeyVersion>>> EnclaveHandle::ListSecretKeys(
    std::string_view prefix, std::string_view continueAt, int limit) const {
  return db::ListSecretKeys(*tx_, name_, key_, prefix, continueAt, limit);
}

Error EnclaveHandle::CreateSecret(std::string_view name, const pb::Secret& secret) const {
  return db::CreateSecret(*tx_, name_, key_, name, secret);
}

}  // namespace kyrix::db
