// The KMS endpoint ("/v1/kms" and "/v1/kms/<enclave>") and its operation handlers.
//
// A request body is a batch of command frames (cmds/encoding.h). The handler decodes and
// authorizes the whole batch first (decodeCommands), then runs the commands in order: writes
// build a replicated command and go through serverState::apply, reads run in one read
// transaction (serverState::view) and append exactly one response frame each to a pooled
// response buffer. The first failing command ends the request; frames of earlier commands are
// not sent.
//
// Handler shapes (every operation handler below follows one of them):
//   write: Error op(serverState&, api::Request&, const Value&)
//   read:  Error op(serverState&, api::Buffer& out, api::Request&, const Value&)
// A read appends one frame to `out` on success; on failure `out` must not be used any more.
// Errors that clients see carry a status; an error without status is answered with 500 and
// logged at ERROR by the dispatcher.
//
// Thread safety: the handler keeps no state besides its serverState reference; any number of
// requests run at once. Decoded request values belong to one request.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "api/pool.h"
#include "api/request.h"
#include "base/error.h"
#include "cmds/command.h"
#include "cmds/encoding.h"
#include "crypto/secret_key.h"
#include "db/enclave.h"
#include "log/logger.h"
#include "log/record.h"
#include "messages/commands.h"
#include "messages/privilege.h"
#include "messages/request.h"
#include "request.pb.h"
#include "server/state.h"
#include "store/tx.h"

namespace google::protobuf {
class MessageLite;
}

namespace kyrix::server {

// The endpoint; register it for "/v1/kms" and "/v1/kms/".
std::shared_ptr<api::Handler> NewKMSHandler(serverState& s);

// ---- decoded batches ----

// The wire message of a command whose payload carries secrets or is large (encryption,
// decryption, data keys): the hot path works on the decoded message itself rather than on a
// converted copy. The secret bytes are cleansed when the value is destroyed.
template <class P, class ForRequest>
struct wireRequest {
  using For = ForRequest;  // the messages:: request it stands for
  P Msg;

  wireRequest() = default;
  wireRequest(wireRequest&&) noexcept = default;
  wireRequest& operator=(wireRequest&&) noexcept = default;
  ~wireRequest() {
    if constexpr (requires { Msg.mutable_plaintext(); }) {
      std::string* p = Msg.mutable_plaintext();
      if (!p->empty()) OPENSSL_cleanse(p->data(), p->size());
    }
  }
};

using encryptRequest = wireRequest<quexa::kms::EncryptRequest, messages::EncryptRequest>;
using decryptRequest = wireRequest<quexa::kms::DecryptRequest, messages::DecryptRequest>;
using generateKeyRequest =
    wireRequest<quexa::kms::GenerateKeyRequest, messages::GenerateKeyRequest>;

// IDENTITY:CREATE as handed to its handler: the request plus the caller's privilege.
struct createIdentityRequest : messages::CreateIdentityRequest {
  using For = messages::CreateIdentityRequest;
  // 0 for the administrator identity (unrestricted), else Admin or User.
  messages::Privilege ParentPrivilege{};
};

// The type a command's request frame decodes into on the server: its messages:: request type,
// or the server type below that names it as For, where the handler needs the wire message or
// more context.
template <class T, class... Server>
struct serverValueOf {
  using type = T;
};
template <class T, class S, class... Rest>
struct serverValueOf<T, S, Rest...> {
  using type = std::conditional_t<std::is_same_v<typename S::For, T>, S,
                                  typename serverValueOf<T, Rest...>::type>;
};
template <uint16_t Code>
using kmsValue =
    typename serverValueOf<typename messages::CommandTypes<Code>::Request, encryptRequest,
                           decryptRequest, generateKeyRequest, createIdentityRequest>::type;

// The handler of a catalogue command that is named but not served: decoding refuses it.
struct notServedHandler {};
inline constexpr notServedHandler notServed{};

// One decoded request value; which alternative depends on the command code (kmsValue).
using kmsRequest =
    std::variant<messages::ClusterStatusRequest, messages::AddClusterNodeRequest,
                 messages::RemoveClusterNodeRequest, messages::EditClusterRequest,
                 messages::CreateEnclaveRequest, messages::DeleteEnclaveRequest,
                 messages::EnclaveStatusRequest, messages::ListRequest, messages::CreateKeyRequest,
                 messages::ImportKeyRequest, messages::DeleteKeyRequest, messages::KeyStatusRequest,
                 encryptRequest, decryptRequest, generateKeyRequest, messages::CreatePolicyRequest,
                 messages::DeletePolicyRequest, messages::AssignPolicyRequest,
                 messages::PolicyRequest, createIdentityRequest, messages::DeleteIdentityRequest,
                 messages::IdentityRequest>;

// A decoded batch: Cmds[i] and Values[i] belong together, in request order.
struct kmsBatch {
  std::vector<cmds::Command> Cmds;
  std::vector<kmsRequest> Values;
};

// Reads, frames, decodes and authorizes the request body of r (whose Enclave is set). Every
// refusal is an Error with status (400 or 403; see auth.h for access control).
Result<kmsBatch> decodeCommands(api::Request& r, serverState& s);

// ---- helpers shared by the operation handlers ----

// Appends one frame for cmd carrying msg to out; out is unchanged on failure.
Error AppendFrame(api::Buffer& out, cmds::Command cmd, const google::protobuf::MessageLite& msg);

// The page size of a listing: limit when it lies in 1..max, else max.
int pageLimit(int64_t limit, int max);

// The request attributes of a log record about r.
log::RequestAttrs requestLogAttrs(const api::Request& r);

// Logs msg at ERROR with r's request attributes.
void logError(serverState& s, const api::Request& r, log::MessageAt msg);

// Logs the cause of an error that is answered with 500: an error without status, or a 500
// record that stands for a cause (Error::Status with a cause). Other errors are the client's.
void logInternal(serverState& s, const api::Request& r, const Error& err);

// The enclave, opened inside tx with the node's root key (404 "enclave does not exist").
Result<db::EnclaveHandle> openEnclave(serverState& s, store::Tx& tx, std::string_view enclave);

// ---- enclaves (cluster commands, administrator only) ----

Error createEnclave(serverState& s, api::Request& r, const messages::CreateEnclaveRequest& req);
Error deleteEnclave(serverState& s, api::Request& r, const messages::DeleteEnclaveRequest& req);
Error enclaveStatus(serverState& s, api::Buffer& out, api::Request& r,
                    const messages::EnclaveStatusRequest& req);
Error listEnclaves(serverState& s, api::Buffer& out, api::Request& r,
                   const messages::ListRequest& req);

// ---- keys (in r.Enclave) ----

Error createSecretKey(serverState& s, api::Request& r, const messages::CreateKeyRequest& req);
Error importSecretKey(serverState& s, api::Request& r, const messages::ImportKeyRequest& req);
Error deleteSecretKey(serverState& s, api::Request& r, const messages::DeleteKeyRequest& req);
Error secretKeyStatus(serverState& s, api::Buffer& out, api::Request& r,
                      const messages::KeyStatusRequest& req);
Error listSecretKeys(serverState& s, api::Buffer& out, api::Request& r,
                     const messages::ListRequest& req);
Error encrypt(serverState& s, api::Buffer& out, api::Request& r, const encryptRequest& req);
Error decrypt(serverState& s, api::Buffer& out, api::Request& r, const decryptRequest& req);
Error generateDataKey(serverState& s, api::Buffer& out, api::Request& r,
                      const generateKeyRequest& req);

// ---- policies (in r.Enclave) ----

Error createPolicy(serverState& s, api::Request& r, const messages::CreatePolicyRequest& req);
Error deletePolicy(serverState& s, api::Request& r, const messages::DeletePolicyRequest& req);
Error assignPolicy(serverState& s, api::Request& r, const messages::AssignPolicyRequest& req);
Error readPolicy(serverState& s, api::Buffer& out, api::Request& r,
                 const messages::PolicyRequest& req);
Error policyStatus(serverState& s, api::Buffer& out, api::Request& r,
                   const messages::PolicyRequest& req);
Error listPolicies(serverState& s, api::Buffer& out, api::Request& r,
                   const messages::ListRequest& req);

// ---- identities (in r.Enclave) ----

Error createIdentity(serverState& s, api::Request& r, const createIdentityRequest& req);
Error deleteIdentity(serverState& s, api::Request& r, const messages::DeleteIdentityRequest& req);
Error getIdentity(serverState& s, api::Buffer& out, api::Request& r,
                  const messages::IdentityRequest& req);
Error listIdentities(serverState& s, api::Buffer& out, api::Request& r,
                     const messages::ListRequest& req);

}  // namespace kyrix::server
