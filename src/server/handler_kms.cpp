#include "server/handler_kms.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <type_traits>
#include <utility>

#include <google/protobuf/message_lite.h>

#include "base/io.h"
#include "db/db.h"
#include "iam/validate.h"
#include "log/level.h"
#include "messages/errors.h"
#include "server/auth.h"
#include "server/handler_cluster.h"

namespace kyrix::server {

namespace {

using messages::Privilege;

constexpr std::string_view kEnclavePathPrefix = "/v1/kms/";
// The response buffer is sized up front so that batches of status and encryption results
// normally need no growth.
constexpr size_t kResponseBytesPerCommand = 256;
constexpr size_t kMaxResponseReserve = 1000000;

bool isClusterCommand(cmds::Command c) { return c.Code() < cmds::KeyCreate.Code(); }

Error badRequest(std::string message) { return Error::Status(400, std::move(message)); }

template <class T>
constexpr bool isWireRequest =
    std::is_same_v<T, encryptRequest> || std::is_same_v<T, decryptRequest> ||
    std::is_same_v<T, generateKeyRequest>;

// Decodes the frame at the front of src into a fresh value of type T held by slot.
template <class T>
Result<std::span<const uint8_t>> decodeAs(std::span<const uint8_t> src, cmds::Command cmd,
                                          kmsRequest& slot) {
  T& value = slot.emplace<T>();
  if constexpr (isWireRequest<T>) {
    return cmds::DecodePB(src, cmd, &value.Msg);
  } else {
    return cmds::Decode(src, cmd, value);
  }
}

Result<std::span<const uint8_t>> decodeFrame(std::span<const uint8_t> src, cmds::Command cmd,
                                             kmsRequest& slot) {
  namespace m = messages;
  switch (cmd.Code()) {
    case cmds::ClusterAddNode.Code():
      return decodeAs<m::AddClusterNodeRequest>(src, cmd, slot);
    case cmds::ClusterRemoveNode.Code():
      return decodeAs<m::RemoveClusterNodeRequest>(src, cmd, slot);
    case cmds::ClusterStatus.Code():
      return decodeAs<m::ClusterStatusRequest>(src, cmd, slot);
    case cmds::ClusterEdit.Code():
      return decodeAs<m::EditClusterRequest>(src, cmd, slot);
    case cmds::EnclaveCreate.Code():
      return decodeAs<m::CreateEnclaveRequest>(src, cmd, slot);
    case cmds::EnclaveDelete.Code():
      return decodeAs<m::DeleteEnclaveRequest>(src, cmd, slot);
    case cmds::EnclaveStatus.Code():
      return decodeAs<m::EnclaveStatusRequest>(src, cmd, slot);
    case cmds::EnclaveList.Code():
    case cmds::KeyList.Code():
    case cmds::PolicyList.Code():
    case cmds::IdentityList.Code():
      return decodeAs<m::ListRequest>(src, cmd, slot);
    case cmds::KeyCreate.Code():
      return decodeAs<m::CreateKeyRequest>(src, cmd, slot);
    case cmds::KeyDelete.Code():
      return decodeAs<m::DeleteKeyRequest>(src, cmd, slot);
    case cmds::KeyImport.Code():
      return decodeAs<m::ImportKeyRequest>(src, cmd, slot);
    case cmds::KeyStatus.Code():
      return decodeAs<m::KeyStatusRequest>(src, cmd, slot);
    case cmds::KeyEncrypt.Code():
      return decodeAs<encryptRequest>(src, cmd, slot);
    case cmds::KeyDecrypt.Code():
      return decodeAs<decryptRequest>(src, cmd, slot);
    case cmds::KeyGenerate.Code():
      return decodeAs<generateKeyRequest>(src, cmd, slot);
    case cmds::PolicyCreate.Code():
      return decodeAs<m::CreatePolicyRequest>(src, cmd, slot);
    case cmds::PolicyDelete.Code():
      return decodeAs<m::DeletePolicyRequest>(src, cmd, slot);
    case cmds::PolicyAssign.Code():
      return decodeAs<m::AssignPolicyRequest>(src, cmd, slot);
    case cmds::PolicyGet.Code():
    case cmds::PolicyStatus.Code():
      return decodeAs<m::PolicyRequest>(src, cmd, slot);
    case cmds::IdentityCreate.Code():
      return decodeAs<createIdentityRequest>(src, cmd, slot);
    case cmds::IdentityDelete.Code():
      return decodeAs<m::DeleteIdentityRequest>(src, cmd, slot);
    case cmds::IdentityStatus.Code():
      return decodeAs<m::IdentityRequest>(src, cmd, slot);
    default:
      return Fail(badRequest(fmt::format("command '{}' not supported", cmd.Code())));
  }
}

// Runs one decoded command: writes apply a replicated command, reads append one frame to out.
Error runCommand(serverState& s, api::Buffer& out, api::Request& r, cmds::Command cmd,
                 const kmsRequest& v) {
  namespace m = messages;
  switch (cmd.Code()) {
    case cmds::ClusterAddNode.Code():
      return addClusterNode(s, r, std::get<m::AddClusterNodeRequest>(v));
    case cmds::ClusterRemoveNode.Code():
      return removeClusterNode(s, r, std::get<m::RemoveClusterNodeRequest>(v));
    case cmds::ClusterStatus.Code():
      return clusterStatus(s, out, r, std::get<m::ClusterStatusRequest>(v));
    case cmds::ClusterEdit.Code():
      return editCluster(s, r, std::get<m::EditClusterRequest>(v));
    case cmds::EnclaveCreate.Code():
      return createEnclave(s, r, std::get<m::CreateEnclaveRequest>(v));
    case cmds::EnclaveDelete.Code():
      return deleteEnclave(s, r, std::get<m::DeleteEnclaveRequest>(v));
    case cmds::EnclaveStatus.Code():
      return enclaveStatus(s, out, r, std::get<m::EnclaveStatusRequest>(v));
    case cmds::EnclaveList.Code():
      return listEnclaves(s, out, r, std::get<m::ListRequest>(v));
    case cmds::KeyCreate.Code():
      return createSecretKey(s, r, std::get<m::CreateKeyRequest>(v));
    case cmds::KeyDelete.Code():
      return deleteSecretKey(s, r, std::get<m::DeleteKeyRequest>(v));
    case cmds::KeyImport.Code():
      return importSecretKey(s, r, std::get<m::ImportKeyRequest>(v));
    case cmds::KeyStatus.Code():
      return secretKeyStatus(s, out, r, std::get<m::KeyStatusRequest>(v));
    case cmds::KeyEncrypt.Code():
      return encrypt(s, out, r, std::get<encryptRequest>(v));
    case cmds::KeyDecrypt.Code():
      return decrypt(s, out, r, std::get<decryptRequest>(v));
    case cmds::KeyGenerate.Code():
      return generateDataKey(s, out, r, std::get<generateKeyRequest>(v));
    case cmds::KeyList.Code():
      return listSecretKeys(s, out, r, std::get<m::ListRequest>(v));
    case cmds::PolicyCreate.Code():
      return createPolicy(s, r, std::get<m::CreatePolicyRequest>(v));
    case cmds::PolicyDelete.Code():
      return deletePolicy(s, r, std::get<m::DeletePolicyRequest>(v));
    case cmds::PolicyAssign.Code():
      return assignPolicy(s, r, std::get<m::AssignPolicyRequest>(v));
    case cmds::PolicyGet.Code():
      return readPolicy(s, out, r, std::get<m::PolicyRequest>(v));
    case cmds::PolicyStatus.Code():
      return policyStatus(s, out, r, std::get<m::PolicyRequest>(v));
    case cmds::PolicyList.Code():
      return listPolicies(s, out, r, std::get<m::ListRequest>(v));
    case cmds::IdentityCreate.Code():
      return createIdentity(s, r, std::get<createIdentityRequest>(v));
    case cmds::IdentityDelete.Code():
      return deleteIdentity(s, r, std::get<m::DeleteIdentityRequest>(v));
    case cmds::IdentityStatus.Code():
      return getIdentity(s, out, r, std::get<m::IdentityRequest>(v));
    case cmds::IdentityList.Code():
      return listIdentities(s, out, r, std::get<m::ListRequest>(v));
    default:
      // decodeCommands admits no other code.
      return badRequest(fmt::format("command '{}' not supported", cmd.Code()));
  }
}

class kmsHandler final : public api::Handler {
 public:
  explicit kmsHandler(serverState& s) : s_(s) {}

  void ServeAPI(api::Request& r) override {
    if (r.Inline) {
      // On an I/O thread: only batches of key reads, and only when no change holds the node
      // state; everything else waits for its turn on a worker.
      if (!keyReadsOnly(r)) {
        r.Defer();
        return;
      }
      kms::State::SharedHold hold(s_.state);
      if (!hold) {
        r.Defer();
        return;
      }
      serve(r);
      return;
    }
    serve(r);
  }

 private:
  // Whether the whole body is at hand and holds only well-formed frames of key commands that
  // change nothing.
  static bool keyReadsOnly(const api::Request& r) {
    if (!r.Body) return false;
    auto held = r.Body->Buffered();
    if (!held || r.ContentLength < 0 || held->size() != static_cast<size_t>(r.ContentLength)) {
      return false;
    }
    std::span<const uint8_t> rest = *held;
    if (rest.empty()) return false;
    while (!rest.empty()) {
      if (rest.size() < cmds::kHeaderSize) return false;
      const cmds::Command cmd(static_cast<uint16_t>(rest[0] << 8 | rest[1]));
      if (isClusterCommand(cmd) || cmd.IsWrite()) return false;
      const size_t len =
          size_t{rest[2]} << 24 | size_t{rest[3]} << 16 | size_t{rest[4]} << 8 | size_t{rest[5]};
      if (len > rest.size() - cmds::kHeaderSize) return false;
      rest = rest.subspan(cmds::kHeaderSize + len);
    }
    return true;
  }

  void serve(api::Request& r) {
    if (r.Path.starts_with(kEnclavePathPrefix)) {
      r.Enclave = r.Path.substr(kEnclavePathPrefix.size());
    } else {
      r.Enclave.clear();
    }

    auto batch = decodeCommands(r, s_);
    if (!batch) {
      r.Error(batch.error());
      return;
    }

    const size_t n = batch->Cmds.size();
    api::Buffer out = api::pool::Get(std::min(n * kResponseBytesPerCommand, kMaxResponseReserve));
    Error err;
    for (size_t i = 0; i < n && !err; ++i) {
      err = runCommand(s_, out, r, batch->Cmds[i], batch->Values[i]);
    }
    if (err) {
      logInternal(s_, r, err);
      r.Error(err);
    } else {
      r.Reply(200, std::span<const uint8_t>(out.span()));
    }
    // The pool wipes the buffer: it may hold plaintexts and data keys.
    api::pool::Put(std::move(out));
  }

  serverState& s_;
};

}  // namespace

std::shared_ptr<api::Handler> NewKMSHandler(serverState& s) {
  return std::make_shared<kmsHandler>(s);
}

Result<kmsBatch> decodeCommands(api::Request& r, serverState& s) {
  if (r.ContentLength < 2) return Fail(badRequest("invalid response body: command is malformed"));
  const size_t length = static_cast<size_t>(r.ContentLength);

  // Frames are decoded straight out of the body: the transport's copy when it already holds
  // the whole body, else one pooled buffer.
  api::Buffer buf;
  struct putBack {
    api::Buffer& b;
    ~putBack() {
      if (b.capacity() > 0) api::pool::Put(std::move(b));
    }
  } guard{buf};
  std::span<const uint8_t> body;
  std::optional<std::span<const uint8_t>> held;
  if (r.Body) held = r.Body->Buffered();
  if (held && held->size() == length) {
    body = *held;
  } else {
    if (!r.Body) return Fail(badRequest(io::ErrUnexpectedEOF().Message()));
    buf = api::pool::Get(length);
    buf.resize(length);
    if (Error err = io::ReadFull(*r.Body, buf.span())) return Fail(badRequest(err.Message()));
    body = buf.span();
  }

  kmsBatch batch;
  const size_t expected = std::min<size_t>(length / cmds::kHeaderSize, 64);
  batch.Cmds.reserve(expected);
  batch.Values.reserve(expected);
  bool firstIsWrite = false;
  bool clusterScope = false;
  Privilege caller{};
  std::optional<iam::Policy> policy;
  std::span<const uint8_t> rest = body;
  for (size_t j = 0; !rest.empty(); ++j) {
    if (rest.size() < 2) return Fail(badRequest(fmt::format("command {}is malformed", j)));
    const cmds::Command cmd(static_cast<uint16_t>(rest[0] << 8 | rest[1]));
    batch.Cmds.push_back(cmd);

    if (j > 0) {
      if (firstIsWrite) {
        return Fail(badRequest("request contains multiple write command is accepted"));
      }
      if (isClusterCommand(cmd) != clusterScope) {
        return Fail(badRequest("request contains cluster and enclave commands"));
      }
    } else {
      // The first command fixes the scope of the batch and the caller's privilege.
      firstIsWrite = cmd.IsWrite();
      clusterScope = isClusterCommand(cmd);
      if (clusterScope) {
        if (!r.Enclave.empty()) return Fail(badRequest("enclave specified for cluster command"));
        if (!isAdmin(s, r.Identity)) return Fail(messages::ErrAccessDenied());
        caller = Privilege::SysAdmin;
      } else {
        if (r.Enclave.empty()) return Fail(badRequest("no enclave provided"));
        if (!iam::validName(r.Enclave)) {
          return Fail(badRequest(fmt::format(
              "enclave name '{}' is too long or contains invalid characters", r.Enclave)));
        }
        if (isAdmin(s, r.Identity)) {
          caller = kUnrestricted;
        } else {
          auto info = getAccessInfo(s, r);
          if (!info) return Fail(info.error());
          caller = info->Privilege;
          policy = std::move(info->Policy);
        }
      }
    }

    kmsRequest& value = batch.Values.emplace_back();
    auto next = decodeFrame(rest, cmd, value);
    if (!next) {
      if (IsError(next.error())) return Fail(next.error());
      return Fail(badRequest(next.error().Message()));
    }
    rest = *next;

    if (!clusterScope && caller == Privilege::User) {
      // A User always has a policy (getAccessInfo refuses one without); refuse if not.
      if (!policy) return Fail(messages::ErrAccessDenied());
      if (Error err = verifyRequest(*policy, cmd, value)) return Fail(std::move(err));
    }
    if (auto* create = std::get_if<createIdentityRequest>(&value)) {
      create->ParentPrivilege = caller;
    }
  }
  return batch;
}

Error AppendFrame(api::Buffer& out, cmds::Command cmd, const google::protobuf::MessageLite& msg) {
  const size_t size = msg.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    return Errorf("cmds: failed to encode command {}: message of type {} is too large ({} bytes)",
                  cmd, msg.GetTypeName(), size);
  }
  const size_t start = out.size();
  out.resize(start + cmds::kHeaderSize + size);
  uint8_t* header = out.data() + start;
  header[0] = static_cast<uint8_t>(cmd.Code() >> 8);
  header[1] = static_cast<uint8_t>(cmd.Code());
  header[2] = static_cast<uint8_t>(size >> 24);
  header[3] = static_cast<uint8_t>(size >> 16);
  header[4] = static_cast<uint8_t>(size >> 8);
  header[5] = static_cast<uint8_t>(size);
  if (size > 0) {
    // ByteSizeLong cached the sizes: the message is serialized once, straight into out.
    uint8_t* body = header + cmds::kHeaderSize;
    if (static_cast<size_t>(msg.SerializeWithCachedSizesToArray(body) - body) != size) {
      out.resize(start);
      return Errorf("cmds: failed to encode command {}: message of type {} changed while encoding",
                    cmd, msg.GetTypeName());
    }
  }
  return {};
}

int pageLimit(int64_t limit, int max) {
  return limit >= 1 && limit <= max ? static_cast<int>(limit) : max;
}

log::RequestAttrs requestLogAttrs(const api::Request& r) {
  return log::RequestAttrs{
      .Method = r.Method,
      .Path = r.Path,
      .IP = r.IP(),
      .Identity = r.Identity,
  };
}

void logError(serverState& s, const api::Request& r, log::MessageAt msg) {
  s.log.Log(log::Level::Error, msg, requestLogAttrs(r));
}

void logInternal(serverState& s, const api::Request& r, const Error& err) {
  auto shown = IsError(err);
  if (!shown) {
    logError(s, r, err.Message());
  } else if (shown->Code() == 500 && !shown->Causes().empty()) {
    logError(s, r, fmt::format("{}: {}", shown->Message(), shown->Causes().front().Message()));
  }
}

Result<crypto::SecretKey> readEnclaveKey(serverState& s, store::Tx& tx, std::string_view enclave) {
  auto rec = db::ReadEnclave(tx, enclave, s.state.RootKey);
  if (!rec) return Fail(rec.error());
  crypto::SecretKey key;
  Error err = db::UnmarshalPB(rec->key(), key);
  db::CleansePB(*rec);
  if (err) return Fail(std::move(err));
  return key;
}

}  // namespace kyrix::server
