// Identity operations in the request's enclave: IDENTITY:CREATE, IDENTITY:DELETE,
// IDENTITY:STATUS, IDENTITY:LIST. Identities are named by their text form ("h1:..."); the zero
// identity, whose text is empty, is never a valid name.

#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"
#include "db/db.h"
#include "iam/validate.h"
#include "kms/cmd.h"
#include "response.pb.h"
#include "server/auth.h"
#include "server/handler_kms.h"

namespace kyrix::server {

namespace {

// Builds the 400 answer for a bad identity, quoting its text form back.
Error invalidIdentity(std::string_view text) {
  return Error::Status(
      status::BadRequest,
      fmt::format("identity name '{}' is empty, too long or contains invalid characters", text));
}

// Copies what a listing shows of a stored identity (everything but its tags).
void fillListItem(quexa::kms::IdentityResponse& out, std::string_view identity,
                  const db::pb::Identity& rec) {
  // Shared by getIdentity and listIdentities; getIdentity adds the tags afterwards, so a listing
  // never carries them.
  out.set_identity(std::string(identity));
  out.set_privilege(rec.privilege());
  out.set_policy(rec.policy());
  *out.mutable_createdat() = rec.createdat();
  out.set_createdby(rec.createdby());
  out.set_isserviceaccount(rec.isserviceaccount());
  *out.mutable_serviceaccounts() = rec.serviceaccounts();
}

}  // namespace

Error createIdentity(serverState& s, api::Request& r, const createIdentityRequest& req) {
  // Validated by its text form, the same name rule used for keys and enclaves.
  if (!iam::validName(req.Identity.String())) return invalidIdentity(req.Identity.String());
  // A tag error is turned into a 400 that keeps its message.
  if (Error err = iam::verifyTags(req.Tags))
    return Error::Status(status::BadRequest, err.Message());
  // identityPrivilege derives the stored privilege from the parent's, the requested one and the
  // service-account flag; its error is returned unchanged.
  auto privilege = identityPrivilege(req.ParentPrivilege, req.Privilege, req.IsServiceAccount);
  if (!privilege) return privilege.error();

  kms::CreateIdentityCmd cmd;
  // The enclave comes from the request, never from the message.
  cmd.Enclave = r.Enclave;
  cmd.Identity = req.Identity;
  cmd.Privilege = *privilege;
  cmd.IsServiceAccount = req.IsServiceAccount;
  cmd.CreatedAt = std::chrono::system_clock::now();
  cmd.CreatedBy = r.Identity;
  // The parent's privilege travels with the command next to the derived one.
  cmd.ParentPrivilege = req.ParentPrivilege;
  cmd.Tags = req.Tags;
  return s.apply(r.Ctx, cmd);
}

Error deleteIdentity(serverState& s, api::Request& r, const messages::DeleteIdentityRequest& req) {
  if (!iam::validName(req.Identity.String())) return invalidIdentity(req.Identity.String());
  kms::DeleteIdentityCmd cmd;
  cmd.Enclave = r.Enclave;
  cmd.Identity = req.Identity;
  return s.apply(r.Ctx, cmd);
}

Error getIdentity(serverState& s, api::Buffer& out, api::Request& r,
                  const messages::IdentityRequest& req) {
  // Computed once and reused for the check, the error text and the response name.
  const std::string identity = req.Identity.String();
  if (!iam::validName(identity)) return invalidIdentity(identity);
  quexa::kms::IdentityResponse resp;
  Error err = s.view([&](store::Tx& tx) -> Error {
    // Opening the enclave inside the same transaction keeps enclave and identity reads on one
    // snapshot.
    auto enclave = openEnclave(s, tx, r.Enclave);
    if (!enclave) return enclave.error();
    auto rec = enclave->ReadIdentity(req.Identity);
    if (!rec) return rec.error();
    fillListItem(resp, identity, *rec);
    *resp.mutable_tags() = rec->tags();
    return {};
  });
  if (err) return err;
  return AppendFrame(out, cmds::IdentityStatus, resp);
}

Error listIdentities(serverState& s, api::Buffer& out, api::Request& r,
                     const messages::ListRequest& req) {
  if (!iam::validPrefix(req.Prefix)) {
    return Error::Status(
        status::BadRequest,
        fmt::format("prefix '{}' is too long or contains invalid characters", req.Prefix));
  }
  quexa::kms::ListIdentitiesResponse resp;
  Error err = s.view([&](store::Tx& tx) -> Error {
    auto enclave = openEnclave(s, tx, r.Enclave);
    if (!enclave) return enclave.error();
    // The requested limit goes through pageLimit with the identity page maximum.
    auto page = enclave->ListIdentities(req.Prefix, req.ContinueAt,
                                        pageLimit(req.Limit, db::kMaxIdentityPage));
    if (!page) return page.error();
    resp.mutable_identities()->Reserve(static_cast<int>(page->Entries.size()));
    for (const auto& entry : page->Entries) {
      fillListItem(*resp.add_identities(), entry.Name, entry.Value);
    }
    // The continuation point lets the client fetch the next page.
    resp.set_continueat(page->ContinueAt);
    return {};
  });
  if (err) return err;
  // Appended only when the read succeeded, so a failure leaves out untouched.
  return AppendFrame(out, cmds::IdentityList, resp);
}

}  // namespace kyrix::server
