// Enclave operations: ENCLAVE:CREATE, ENCLAVE:DELETE, ENCLAVE:STATUS, ENCLAVE:LIST. These are
// cluster commands: the enclave is named in the message, never in the request path.

#include <chrono>
#include <string_view>

#include "base/status.h"
#include "crypto/secret_key.h"
#include "db/db.h"
#include "iam/validate.h"
#include "kms/cmd.h"
#include "response.pb.h"
#include "server/handler_kms.h"

namespace kyrix::server {

namespace {

// Builds the 400 answer shared by create, delete and status, quoting the rejected name back to the
// client.
Error invalidEnclaveName(std::string_view name) {
  return Error::Status(
      status::BadRequest,
      fmt::format("enclave name '{}' is empty, too long or contains invalid characters", name));
}

// Copies what an enclave status shows of a stored enclave.
template <class Status>
void fillStatus(Status& out, std::string_view name, const db::pb::Enclave& rec) {
  // A template so one routine fills both an EnclaveStatusResponse and each list item; only name,
  // creation time and creator are copied.
  out.set_name(std::string(name));
  *out.mutable_createdat() = rec.createdat();
  out.set_createdby(rec.createdby());
}

}  // namespace

Error createEnclave(serverState& s, api::Request& r, const messages::CreateEnclaveRequest& req) {
  // The name is checked first, so a malformed request never costs a key generation.
  if (!iam::validName(req.Name)) return invalidEnclaveName(req.Name);
  // Generated before apply, outside any lock.
  auto key = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256);
  if (!key) {
    // The cause goes only to the log; the client sees the fixed 500 text.
    logError(s, r, key.error().Message());
    return Error::Status(status::InternalServerError, "failed to generate enclave encryption key");
  }
  kms::CreateEnclaveCmd cmd;
  cmd.Name = req.Name;
  cmd.Enclave.Key = std::move(*key);
  // Creation time and creator are taken here, on the node handling the request, and carried inside
  // the command.
  cmd.Enclave.CreatedAt = std::chrono::system_clock::now();
  cmd.Enclave.CreatedBy = r.Identity;
  // A write appends no frame: the handler's result is apply's result.
  return s.apply(r.Ctx, cmd);
}

Error deleteEnclave(serverState& s, api::Request& r, const messages::DeleteEnclaveRequest& req) {
  if (!iam::validName(req.Name)) return invalidEnclaveName(req.Name);
  kms::DeleteEnclaveCmd cmd;
  cmd.Name = req.Name;
  return s.apply(r.Ctx, cmd);
}

Error enclaveStatus(serverState& s, api::Buffer& out, api::Request&,
                    const messages::EnclaveStatusRequest& req) {
  if (!iam::validName(req.Name)) return invalidEnclaveName(req.Name);
  quexa::kms::EnclaveStatusResponse resp;
  Error err = s.view([&](store::Tx& tx) -> Error {
    // The read passes the node's root key and runs inside view, so it sees one consistent
    // transaction.
    auto rec = db::ReadEnclave(tx, req.Name, s.state.RootKey);
    if (!rec) return rec.error();
    fillStatus(resp, req.Name, *rec);
    // Wiped only after fillStatus has copied the shown fields out of it.
    db::CleansePB(*rec);
    return {};
  });
  if (err) return err;
  // The frame is appended only after the read succeeded, so a failure leaves out unchanged.
  return AppendFrame(out, cmds::EnclaveStatus, resp);
}

Error listEnclaves(serverState& s, api::Buffer& out, api::Request&,
                   const messages::ListRequest& req) {
  if (!iam::validPrefix(req.Prefix)) {
    return Error::Status(
        status::BadRequest,
        fmt::format("enclave prefix '{}' is empty, too long or contains invalid characters",
                    req.Prefix));
  }
  quexa::kms::ListEnclavesResponse resp;
  Error err = s.view([&](store::Tx& tx) -> Error {
    auto page = db::ListEnclaves(tx, req.Prefix, req.ContinueAt,
                                 pageLimit(req.Limit, db::kMaxEnclavePage), s.state.RootKey);
    if (!page) return page.error();
    resp.mutable_enclaves()->Reserve(static_cast<int>(page->Entries.size()));
    for (auto& entry : page->Entries) {
      fillStatus(*resp.add_enclaves(), entry.Name, entry.Value);
      // Each stored entry is wiped as soon as its fields are copied.
      db::CleansePB(entry.Value);
    }
    // The continuation point lets the client ask for the next page.
    resp.set_continueat(page->ContinueAt);
    return {};
  });
  if (err) return err;
  return AppendFrame(out, cmds::EnclaveList, resp);
}

}  // namespace kyrix::server
