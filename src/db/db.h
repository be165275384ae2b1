// Where every record lives in a node's database, and the operations on it.
//
// Layout (bucket names and keys as shown; E an enclave name):
//   "cluster"/"root"                   SealedRootKey, plain (its entries are sealed by HSMs)
//   "cluster"/"info", "cluster"/"commit"  Info, Commit; root key
//   "enclave"/E/".meta"                Enclave (holding the enclave key); root key
//   "enclave"/E/"key"/N                SecretKeyRing; enclave key
//   "enclave"/E/"identity"/I           Identity, I the identity text; enclave key
//   "enclave"/E/"policy"/P             Policy; enclave key
//   "enclave"/E/"secret"/S             Secret; enclave key
// Every encrypted value is bound to its place: the associated data is the non-empty parts of
// its path joined by "/" (e.g. "enclave/E/key/N", "cluster/commit"), so a value moved or
// swapped to another place fails to decrypt with 400 "invalid ciphertext".
//
// Every operation runs in a transaction opened by the caller; the functions keep no state and
// take no locks. Errors are the API errors listed with each operation (status and message;
// compare with kyrix::Is), or errors of the store, decryption or decoding returned unchanged.
// "Missing enclave" means 404 "enclave does not exist". Returned records are independent of
// the transaction; those holding key material (Enclave, SecretKeyRing, SecretKeyVersion,
// Secret) should be passed to CleansePB (db/records.h) when the caller is done with them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/key_ring.h"
#include "crypto/secret_key.h"
#include "db/errors.h"
#include "db/records.h"
#include "iam/policy.h"
#include "messages/privilege.h"
#include "mtls/identity.h"
#include "store/tx.h"

namespace kyrix::db {

inline constexpr std::string_view kClusterBucket = "cluster";
inline constexpr std::string_view kRootKey = "root";
inline constexpr std::string_view kInfoKey = "info";
inline constexpr std::string_view kCommitKey = "commit";
inline constexpr std::string_view kEnclaveBucket = "enclave";
inline constexpr std::string_view kMetaKey = ".meta";
inline constexpr std::string_view kKeyBucket = "key";
inline constexpr std::string_view kIdentityBucket = "identity";
inline constexpr std::string_view kPolicyBucket = "policy";
inline constexpr std::string_view kSecretBucket = "secret";

// Page sizes of listings: a limit outside 1..max gives max.
inline constexpr int kMaxEnclavePage = 1000;
inline constexpr int kMaxIdentityPage = 1000;
inline constexpr int kMaxKeyPage = 10000;
inline constexpr int kMaxPolicyPage = 10000;

// Encodes rec, encrypts it with key under the associated data of `place` (its non-empty parts
// joined by "/") and stores it under name in b.
Error WriteRecord(const store::Bucket& b, std::string_view name,
                  const google::protobuf::MessageLite& rec, const crypto::SecretKey& key,
                  std::initializer_list<std::string_view> place);
// Reads the value name of b into out: false when it is absent; else the value is copied out of
// the store, decrypted (400 "invalid ciphertext" on any mismatch) and decoded.
Result<bool> ReadRecord(const store::Bucket& b, std::string_view name, const crypto::SecretKey& key,
                        std::initializer_list<std::string_view> place,
                        google::protobuf::MessageLite& out);

// One element of a listing: the entry's name (enclave, key, policy name or identity text) and
// its decoded record.
template <class V>
struct Entry {
  std::string Name;
  V Value;
};

// One page of a listing, in ascending byte-wise name order. ContinueAt names the first entry of
// the next page; empty when there is none.
template <class V>
struct Listing {
  std::vector<Entry<V>> Entries;
  std::string ContinueAt;
};

// ---- cluster ----

// Stores commit, encrypted with the root key, under "cluster"/"commit" (creating the bucket).
Error UpdateCommit(store::Tx& tx, const pb::Commit& commit, const crypto::SecretKey& rootKey);

// ---- enclaves ----

// 409 "enclave already exists" when the enclave's bucket exists.
Error CreateEnclave(store::Tx& tx, std::string_view name, const pb::Enclave& enclave,
                    const crypto::SecretKey& rootKey);
// Missing enclave when the bucket or its ".meta" is missing.
Result<pb::Enclave> ReadEnclave(store::Tx& tx, std::string_view name,
                                const crypto::SecretKey& rootKey);
// The enclave's own key, from its ".meta" record; missing enclave as ReadEnclave. The decrypted
// record is cleansed before this returns.
Result<crypto::SecretKey> ReadEnclaveKey(store::Tx& tx, std::string_view name,
                                         const crypto::SecretKey& rootKey);
// Deletes the enclave with all its keys, identities, policies and secrets.
Error DeleteEnclave(store::Tx& tx, std::string_view name);
// An enclave bucket without ".meta" fails with missing enclave.
Result<Listing<pb::Enclave>> ListEnclaves(store::Tx& tx, std::string_view prefix,
                                          std::string_view continueAt, int limit,
                                          const crypto::SecretKey& rootKey);

// ---- identities ----

// A new identity.
struct CreateIdentityRequest {
  mtls::Identity Identity;
  messages::Privilege Privilege{};
  Time CreatedAt{};
  mtls::Identity CreatedBy;
  messages::Privilege ParentPrivilege{};  // the privilege of CreatedBy
  bool IsServiceAccount = false;
  std::map<std::string, std::string> Tags;
};

// Stores a new identity (replacing an existing entry of it). Checks, in order: privilege
// SysAdmin (422), a service account created by a SysAdmin (422), a User parent creating
// anything but a User service account (403), missing enclave, and for a service account a
// creator that is not registered or is itself a service account (403). A service account is
// added to its creator's ServiceAccounts.
Error CreateIdentity(store::Tx& tx, std::string_view enclave, const crypto::SecretKey& enclaveKey,
                     const CreateIdentityRequest& req);
// 404 "identity does not exist".
Result<pb::Identity> ReadIdentity(store::Tx& tx, std::string_view enclave,
                                  const crypto::SecretKey& enclaveKey,
                                  const mtls::Identity& identity);
// Deletes an identity: a service account is removed from its creator's list; any other
// identity takes its service accounts with it (an entry listed there that is not a plain
// service account fails with "db: identity '<id>' is not a service account"). A missing bucket
// is no error; a missing entry gives 404 "identity does not exist".
Error DeleteIdentity(store::Tx& tx, std::string_view enclave, const crypto::SecretKey& enclaveKey,
                     const mtls::Identity& identity);
// A non-empty continueAt must name an identity exactly, else the page is empty. A missing
// enclave or bucket gives an empty result.
Result<Listing<pb::Identity>> ListIdentities(store::Tx& tx, std::string_view enclave,
                                             const crypto::SecretKey& enclaveKey,
                                             std::string_view prefix, std::string_view continueAt,
                                             int limit);

// ---- policies ----

struct UpdatePolicyRequest {
  std::string Enclave;
  crypto::SecretKey EnclaveKey;
  std::string Name;
  iam::Policy Policy;
};

// Creates or replaces the policy.
Error UpdatePolicy(store::Tx& tx, const UpdatePolicyRequest& req);
// Assigns an existing policy to an identity of privilege User that is not a service account,
// and to each of its service accounts. 404 for a missing policy, then identity; 409 "identity
// is not a user" / "identity is a service account".
Error AssignPolicy(store::Tx& tx, std::string_view enclave, const crypto::SecretKey& enclaveKey,
                   std::string_view policy, const mtls::Identity& identity);
// 404 "policy does not exist".
Result<pb::Policy> ReadPolicy(store::Tx& tx, std::string_view enclave,
                              const crypto::SecretKey& enclaveKey, std::string_view name);
// 404 "policy does not exist". Identities naming the policy keep the name.
Error DeletePolicy(store::Tx& tx, std::string_view enclave, std::string_view name);
// A missing enclave or bucket gives an empty result.
Result<Listing<pb::Policy>> ListPolicies(store::Tx& tx, std::string_view enclave,
                                         const crypto::SecretKey& enclaveKey,
                                         std::string_view prefix, std::string_view continueAt,
                                         int limit);

// ---- keys ----

struct CreateSecretKeyRequest {
  std::string Enclave;
  crypto::SecretKey EnclaveKey;
  std::string Name;
  crypto::SecretKeyVersion Key;
  bool MustNotExist = false;
};

// Adds req.Key as the ring's next version (Total + 1, which becomes Latest), creating the ring
// when needed. 409 "key already exists" with MustNotExist; 409 for a ring without free version
// numbers or with 10000 versions.
Error CreateSecretKey(store::Tx& tx, const CreateSecretKeyRequest& req);
// Removes one version (0: the latest); the ring goes when its last version goes. A missing
// bucket is no error; a missing ring or version gives 404 "key does not exist".
Error RemoveSecretKey(store::Tx& tx, std::string_view enclave, const crypto::SecretKey& enclaveKey,
                      std::string_view name, uint32_t version);
// Deletes the whole ring; 404 "key does not exist".
Error DeleteSecretKeyRing(store::Tx& tx, std::string_view enclave, std::string_view name);
// The whole ring (every version decoded), for changing it; 404 "key does not exist". Reads of
// one version use ReadSecretKeyVersion.
Result<pb::SecretKeyRing> ReadSecretKeyRing(store::Tx& tx, std::string_view enclave,
                                            const crypto::SecretKey& enclaveKey,
                                            std::string_view name);
// One version of a key ring.
struct KeyRingVersion {
  uint32_t Num = 0;  // the version's number; the ring's Latest when 0 was asked for
  std::optional<pb::SecretKeyVersion> Record;  // nullopt when the ring holds no such version
  int Versions = 0;                            // number of versions in the ring
};
// Version `version` (0: the latest) of the ring; 404 "key does not exist" when the ring is
// missing. The ring is decrypted, but only the chosen version is decoded: the cost of a read
// hardly grows with the number of versions, unlike ReadSecretKeyRing's full parse (the other
// versions' records are not checked). The caller cleanses Record.
Result<KeyRingVersion> ReadSecretKeyVersion(store::Tx& tx, std::string_view enclave,
                                            const crypto::SecretKey& enclaveKey,
                                            std::string_view name, uint32_t version);
// Each entry's value is the record of the ring's latest version (nullopt when Latest names no
// version), decoded as by ReadSecretKeyVersion. A missing enclave or bucket gives an empty
// result.
Result<Listing<std::optional<pb::SecretKeyVersion>>> ListSecretKeys(
    store::Tx& tx, std::string_view enclave, const crypto::SecretKey& enclaveKey,
    std::string_view prefix, std::string_view continueAt, int limit);

// ---- secrets ----

// 409 "secret already exists" when the name is taken.
Error CreateSecret(store::Tx& tx, std::string_view enclave, const crypto::SecretKey& enclaveKey,
                   std::string_view name, const pb::Secret& secret);
// A missing bucket or entry is no error.
Error DeleteSecret(store::Tx& tx, std::string_view enclave, std::string_view name);

}  // namespace kyrix::db
