// Policy operations in the request's enclave: POLICY:CREATE, POLICY:DELETE, POLICY:ASSIGN,
// POLICY:GET, POLICY:STATUS, POLICY:LIST.

#include <chrono>
#include <string_view>

#include "base/status.h"
#include "db/db.h"
#include "iam/validate.h"
#include "kms/cmd.h"
#include "response.pb.h"
#include "server/handler_kms.h"

namespace kyrix::server {

namespace {

Error invalidPolicyName(std::string_view name) {
  return Error::Status(
      status::BadRequest,
      fmt::format("policy name '{}' is empty, too long or contains invalid characters", name));
}

// Copies a stored allow or deny map (command name to patterns) into a response map.
template <class From, class To>
void copyRules(const From& from, To* to) {
  // operator[] creates the command entry even when it has no patterns, so every stored command
  // appears in the response.
  for (const auto& [command, rules] : from) {
    auto& dst = *(*to)[command].mutable_rules();
    // Only the pattern keys are carried over: dst[pattern] default-constructs each rule in the
    // response, so the stored rule contents are not copied.
    for (const auto& [pattern, rule] : rules.rules()) dst[pattern];
  }
}

// Shared by POLICY:STATUS and each entry of POLICY:LIST, so both report the same name, creation
// time and creator.
template <class Status>
void fillStatus(Status& out, std::string_view name, const db::pb::Policy& rec) {
  out.set_name(std::string(name));
  *out.mutable_createdat() = rec.createdat();
  out.set_createdby(rec.createdby());
}

// Reads the policy `name` of r's enclave in one read transaction.
Error readStoredPolicy(serverState& s, const api::Request& r, std::string_view name,
                       db::pb::Policy& out) {
  // An error from opening the enclave or from ReadPolicy is returned unchanged from the
  // transaction, and out is assigned only on success.
  return s.view([&](store::Tx& tx) -> Error {
    auto enclave = openEnclave(s, tx, r.Enclave);
    if (!enclave) return enclave.error();
    auto rec = enclave->ReadPolicy(name);
    if (!rec) return rec.error();
    out = std::move(*rec);
    return {};
  });
}

}  // namespace

Error createPolicy(serverState& s, api::Request& r, const messages::CreatePolicyRequest& req) {
  // The name is checked before any command is built, so a bad name fails with 400 without reaching
  // the store.
  if (!iam::validName(req.Name)) return invalidPolicyName(req.Name);
  kms::CreatePolicyCmd cmd;
  cmd.Enclave = r.Enclave;
  cmd.Name = req.Name;
  cmd.Policy.Allow = req.Allow;
  cmd.Policy.Deny = req.Deny;
  // The creation time and the creator come from the server clock and the caller's identity, not
  // from the request body.
  cmd.Policy.CreatedAt = std::chrono::system_clock::now();
  cmd.Policy.CreatedBy = r.Identity;
  // The change is made by applying the command through s.apply with the request's context, not by
  // writing the enclave directly.
  return s.apply(r.Ctx, cmd);
}

Error deletePolicy(serverState& s, api::Request& r, const messages::DeletePolicyRequest& req) {
  if (!iam::validName(req.Name)) return invalidPolicyName(req.Name);
  kms::DeletePolicyCmd cmd;
  cmd.Enclave = r.Enclave;
  cmd.Name = req.Name;
  return s.apply(r.Ctx, cmd);
}

Error assignPolicy(serverState& s, api::Request& r, const messages::AssignPolicyRequest& req) {
  // The identity is checked in its string form by the same name rule as policy names.
  const std::string identity = req.Identity.String();
  if (!iam::validName(identity)) {
    return Error::Status(
        status::BadRequest,
        fmt::format("identity '{}' is empty, too long or contains invalid characters", identity));
  }
  if (!iam::validName(req.Policy)) return invalidPolicyName(req.Policy);
  kms::AssignPolicyCmd cmd;
  cmd.Enclave = r.Enclave;
  cmd.Policy = req.Policy;
  cmd.Identity = req.Identity;
  return s.apply(r.Ctx, cmd);
}

Error readPolicy(serverState& s, api::Buffer& out, api::Request& r,
                 const messages::PolicyRequest& req) {
  if (!iam::validName(req.Name)) return invalidPolicyName(req.Name);
  db::pb::Policy rec;
  if (Error err = readStoredPolicy(s, r, req.Name, rec)) return err;
  quexa::kms::PolicyResponse resp;
  resp.set_name(req.Name);
  copyRules(rec.allow(), resp.mutable_allow());
  copyRules(rec.deny(), resp.mutable_deny());
  *resp.mutable_createdat() = rec.createdat();
  resp.set_createdby(rec.createdby());
  // The response is appended to out as a frame tagged PolicyGet instead of being sent here.
  return AppendFrame(out, cmds::PolicyGet, resp);
}

Error policyStatus(serverState& s, api::Buffer& out, api::Request& r,
                   const messages::PolicyRequest& req) {
  if (!iam::validName(req.Name)) return invalidPolicyName(req.Name);
  db::pb::Policy rec;
  if (Error err = readStoredPolicy(s, r, req.Name, rec)) return err;
  quexa::kms::PolicyStatusResponse resp;
  fillStatus(resp, req.Name, rec);
  return AppendFrame(out, cmds::PolicyStatus, resp);
}

Error listPolicies(serverState& s, api::Buffer& out, api::Request& r,
                   const messages::ListRequest& req) {
  if (!iam::validPrefix(req.Prefix)) {
    return Error::Status(
        status::BadRequest,
        fmt::format("prefix '{}' is too long or contains invalid characters", req.Prefix));
  }
  quexa::kms::ListPoliciesResponse resp;
  Error err = s.view([&](store::Tx& tx) -> Error {
    auto enclave = openEnclave(s, tx, r.Enclave);
    if (!enclave) return enclave.error();
    auto page =
        enclave->ListPolicies(req.Prefix, req.ContinueAt, pageLimit(req.Limit, db::kMaxPolicyPage));
    if (!page) return page.error();
    // The protobuf Reserve takes an int, hence the cast of the entry count.
    resp.mutable_policies()->Reserve(static_cast<int>(page->Entries.size()));
    for (const auto& entry : page->Entries)
      fillStatus(*resp.add_policies(), entry.Name, entry.Value);
    // The page's ContinueAt is returned so the client can pass it back for the next page.
    resp.set_continueat(page->ContinueAt);
    return {};
  });
  // The frame is appended only after the transaction succeeded, so a failed listing leaves out
  // untouched.
  if (err) return err;
  return AppendFrame(out, cmds::PolicyList, resp);
}

}  // namespace kyrix::server
