// In-memory forms of the KMS API request messages and their conversions.
//
// Every type names its wire message as Proto and offers
//   Error MarshalPB(Proto& msg) const;  // fill a fresh message
//   Error UnmarshalPB(const Proto& msg);   // fill *this; on error *this must not be used
// for cmds::Encode / cmds::Decode. Conversions fail only where a type says so. Version numbers
// and lengths are sent through ClampUint32 (wire.h) unless a type says otherwise. Types holding
// secrets keep them in SecureBytes and wipe the temporary wire message (CleansePB).
//
// Plain value types; no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secure_bytes.h"
#include "crypto/key_type.h"
#include "messages/privilege.h"
#include "messages/rule_set.h"
#include "messages/wire.h"
#include "mtls/identity.h"
#include "request.pb.h"

namespace kyrix::messages {

struct ClusterStatusRequest {
  using Proto = quexa::kms::ClusterStatusRequest;

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const ClusterStatusRequest&) const = default;
};

// The listing request of "ENCLAVE:LIST", "KEY:LIST", "POLICY:LIST" and "IDENTITY:LIST".
struct ListRequest {
  using Proto = quexa::kms::ListRequest;

  std::string Enclave;  // travels in the request path, not in the message; left as is on the way in
  std::string Prefix;
  std::string ContinueAt;
  int64_t Limit = 0;  // 0: the server's default page size

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const ListRequest&) const = default;
};

struct AddClusterNodeRequest {
  using Proto = quexa::kms::AddClusterNodeRequest;

  std::string Host;

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const AddClusterNodeRequest&) const = default;
};

struct RemoveClusterNodeRequest {
  using Proto = quexa::kms::RemoveClusterNodeRequest;

  std::string Host;

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const RemoveClusterNodeRequest&) const = default;
};

struct EditClusterRequest {
  using Proto = quexa::kms::EditClusterRequest;

  std::string Host;
  std::vector<int64_t> Remove;  // node IDs; sent as their low 32 bits

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const EditClusterRequest&) const = default;
};

// The messages that carry one name (of an enclave or a policy).
template <class P>
struct NameRequest {
  using Proto = P;

  std::string Name;

  Error MarshalPB(Proto& msg) const {
    msg.set_name(Name);
    return {};
  }
  Error UnmarshalPB(const Proto& msg) {
    Name = msg.name();
    return {};
  }
  bool operator==(const NameRequest&) const = default;
};

using CreateEnclaveRequest = NameRequest<quexa::kms::CreateEnclaveRequest>;
using DeleteEnclaveRequest = NameRequest<quexa::kms::DeleteEnclaveRequest>;
using EnclaveStatusRequest = NameRequest<quexa::kms::EnclaveStatusRequest>;
using PolicyRequest = NameRequest<quexa::kms::PolicyRequest>;
using DeletePolicyRequest = NameRequest<quexa::kms::DeletePolicyRequest>;

struct CreateKeyRequest {
  using Proto = quexa::kms::CreateKeyRequest;

  std::string Name;
  crypto::SecretKeyType Type{};  // 0: the server chooses
  bool AddVersion = false;

  Error MarshalPB(Proto& msg) const;
  // Fails on a type text other than "", "AES256" and "ChaCha20".
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const CreateKeyRequest&) const = default;
};

struct ImportKeyRequest {
  using Proto = quexa::kms::ImportKeyRequest;

  std::string Name;
  crypto::SecretKeyType Type{};
  SecureBytes Key;  // raw key material

  Error MarshalPB(Proto& msg) const;
  // Fails on a type text as CreateKeyRequest does.
  Error UnmarshalPB(const Proto& msg);
  static void CleansePB(Proto& msg);
  bool operator==(const ImportKeyRequest&) const = default;
};

struct DeleteKeyRequest {
  using Proto = quexa::kms::DeleteKeyRequest;

  std::string Name;
  int64_t Version = 0;  // 0: the latest
  bool AllVersions = false;

  // Both fail for AllVersions with a version above 0.
  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const DeleteKeyRequest&) const = default;
};

struct KeyStatusRequest {
  using Proto = quexa::kms::KeyStatusRequest;

  std::string Name;
  int64_t Version = 0;  // 0: the latest

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const KeyStatusRequest&) const = default;
};

struct EncryptRequest {
  using Proto = quexa::kms::EncryptRequest;

  std::string Name;
  int64_t Version = 0;
  SecureBytes Plaintext;
  std::vector<uint8_t> AssociatedData;

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  static void CleansePB(Proto& msg);
  bool operator==(const EncryptRequest&) const = default;
};

struct GenerateKeyRequest {
  using Proto = quexa::kms::GenerateKeyRequest;

  std::string Name;
  int64_t Version = 0;
  std::vector<uint8_t> AssociatedData;
  int64_t Length = 0;  // of the data key in bytes

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const GenerateKeyRequest&) const = default;
};

struct DecryptRequest {
  using Proto = quexa::kms::DecryptRequest;

  std::string Name;
  int64_t Version = 0;  // a negative version is sent as its low 32 bits, not as 0
  std::vector<uint8_t> Ciphertext;
  std::vector<uint8_t> AssociatedData;

  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const DecryptRequest&) const = default;
};

struct CreatePolicyRequest {
  using Proto = quexa::kms::CreatePolicyRequest;

  std::string Name;
  PolicyMap Allow;
  PolicyMap Deny;

  Error MarshalPB(Proto& msg) const;
  // Fails on a key that names no command.
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const CreatePolicyRequest&) const = default;
};

struct AssignPolicyRequest {
  using Proto = quexa::kms::AssignPolicyRequest;

  mtls::Identity Identity;
  std::string Policy;

  // Both directions require an identity: "kms: identity is empty".
  Error MarshalPB(Proto& msg) const;
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const AssignPolicyRequest&) const = default;
};

struct CreateIdentityRequest {
  using Proto = quexa::kms::CreateIdentityRequest;

  mtls::Identity Identity;
  messages::Privilege Privilege{};  // 0: unspecified
  bool IsServiceAccount = false;
  std::map<std::string, std::string> Tags;  // checked by the server

  Error MarshalPB(Proto& msg) const;
  // Checks the privilege text first, then the identity.
  Error UnmarshalPB(const Proto& msg);
  bool operator==(const CreateIdentityRequest&) const = default;
};

template <class P>
struct IdentityRequestOf {
  using Proto = P;

  mtls::Identity Identity;  // the zero identity travels as ""

  Error MarshalPB(Proto& msg) const {
    msg.set_identity(IdentityText(Identity));
    return {};
  }
  Error UnmarshalPB(const Proto& msg) {
    auto id = ParseIdentityText(msg.identity());
    if (!id) return id.error();
    Identity = *id;
    return {};
  }
  bool operator==(const IdentityRequestOf&) const = default;
};

using IdentityRequest = IdentityRequestOf<quexa::kms::IdentityRequest>;
using DeleteIdentityRequest = IdentityRequestOf<quexa::kms::DeleteIdentityRequest>;

}  // namespace kyrix::messages
