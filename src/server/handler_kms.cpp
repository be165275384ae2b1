#include "server/handler_kms.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <type_traits>
#include <utility>

#include <google/protobuf/message_lite.h>

#include "base/io.h"
#include "base/status.h"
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

Error badRequest(std::string message) {
  return Error::Status(status::BadRequest, std::move(message));
}

template <class T>
constexpr bool isWireRequest =
    std::is_same_v<T, encryptRequest> || std::is_same_v<T, decryptRequest> ||
    std::is_same_v<T, generateKeyRequest>;

Error notSupported(cmds::Command cmd) {
  return badRequest(fmt::format("command '{}' not supported", cmd.Code()));
}

// Decodes the frame at the front of src into a fresh value of the command's type held by slot.
template <uint16_t Code>
Result<std::span<const uint8_t>> decodeAs(std::span<const uint8_t> src, cmds::Command cmd,
                                          kmsRequest& slot) {
  if constexpr (std::is_void_v<typename messages::CommandTypes<Code>::Request>) {
    return Fail(notSupported(cmd));
  } else {
    using T = kmsValue<Code>;
    T& value = slot.emplace<T>();
    if constexpr (isWireRequest<T>) {
      return cmds::DecodePB(src, cmd, &value.Msg);
    } else {
      return cmds::Decode(src, cmd, value);
    }
  }
}

Result<std::span<const uint8_t>> decodeFrame(std::span<const uint8_t> src, cmds::Command cmd,
                                             kmsRequest& slot) {
  switch (cmd.Code()) {
#define KYRIX_SERVER_DECODE(Ident, Code, ...) \
  case Code:                                  \
    return decodeAs<Code>(src, cmd, slot);
    KYRIX_COMMANDS(KYRIX_SERVER_DECODE)
#undef KYRIX_SERVER_DECODE
    default:
      return Fail(notSupported(cmd));
  }
}

// The Access column of the catalogue.
namespace access {
constexpr bool Write = true;
constexpr bool Read = false;
}  // namespace access

// Calls a catalogue row's handler with the decoded value; a handler whose shape or value type
// does not match its row does not compile.
template <uint16_t Code, bool IsWrite, class T>
Error invoke(Error (*handler)(serverState&, api::Request&, const T&), serverState& s, api::Buffer&,
             api::Request& r, const kmsRequest& v) {
  static_assert(IsWrite, "a read command has a write handler");
  static_assert(std::is_same_v<T, kmsValue<Code>>, "handler does not take the command's request");
  return handler(s, r, std::get<T>(v));
}

template <uint16_t Code, bool IsWrite, class T>
Error invoke(Error (*handler)(serverState&, api::Buffer&, api::Request&, const T&), serverState& s,
             api::Buffer& out, api::Request& r, const kmsRequest& v) {
  static_assert(!IsWrite, "a write command has a read handler");
  static_assert(std::is_same_v<T, kmsValue<Code>>, "handler does not take the command's request");
  return handler(s, out, r, std::get<T>(v));
}

template <uint16_t Code, bool IsWrite>
Error invoke(notServedHandler, serverState&, api::Buffer&, api::Request&, const kmsRequest&) {
  static_assert(std::is_void_v<typename messages::CommandTypes<Code>::Request>,
                "a command with a request type must be served");
  return notSupported(cmds::Command(Code));
}

// Runs one decoded command: writes apply a replicated command, reads append one frame to out.
Error runCommand(serverState& s, api::Buffer& out, api::Request& r, cmds::Command cmd,
                 const kmsRequest& v) {
  switch (cmd.Code()) {
#define KYRIX_SERVER_RUN(Ident, Code, Name, Access, Req, Resp, Handler, ...) \
  case Code:                                                                 \
    return invoke<Code, access::Access>(Handler, s, out, r, v);
    KYRIX_COMMANDS(KYRIX_SERVER_RUN)
#undef KYRIX_SERVER_RUN
    default:
      // decodeCommands admits no other code.
      return notSupported(cmd);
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
      const cmds::FrameHeader h = cmds::ReadHeader(rest.data());
      if (isClusterCommand(h.Cmd) || h.Cmd.IsWrite()) return false;
      if (h.Length > rest.size() - cmds::kHeaderSize) return false;
      rest = rest.subspan(cmds::kHeaderSize + h.Length);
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
    // The pool wipes the buffer when the lease ends: it may hold plaintexts and data keys.
    api::pool::Lease out(std::min(n * kResponseBytesPerCommand, kMaxResponseReserve));
    Error err;
    for (size_t i = 0; i < n && !err; ++i) {
      err = runCommand(s_, *out, r, batch->Cmds[i], batch->Values[i]);
    }
    if (err) {
      logInternal(s_, r, err);
      r.Error(err);
    } else {
      r.Reply(status::OK, std::span<const uint8_t>(out->span()));
    }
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
  api::pool::Lease buf;
  std::span<const uint8_t> body;
  std::optional<std::span<const uint8_t>> held;
  if (r.Body) held = r.Body->Buffered();
  if (held && held->size() == length) {
    body = *held;
  } else {
    if (!r.Body) return Fail(badRequest(io::ErrUnexpectedEOF().Message()));
    buf = api::pool::Lease(length);
    buf->resize(length);
    if (Error err = io::ReadFull(*r.Body, buf->span())) return Fail(badRequest(err.Message()));
    body = buf->span();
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
    const cmds::Command cmd = cmds::ReadCommand(rest.data());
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
  return cmds::AppendPB(out, cmd, &msg);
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
  } else if (shown->Code() == status::InternalServerError && !shown->Causes().empty()) {
    logError(s, r, fmt::format("{}: {}", shown->Message(), shown->Causes().front().Message()));
  }
}

Result<db::EnclaveHandle> openEnclave(serverState& s, store::Tx& tx, std::string_view enclave) {
  return db::EnclaveHandle::Open(tx, enclave, s.state.RootKey);
}

}  // namespace kyrix::server
