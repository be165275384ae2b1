// Policy operations of one enclave.
#include "client/ops_impl.h"

namespace kyrix::client {

// Passes an empty host to write, as the other operations here do, so no node is named; write
// encodes one frame, sends it and closes the 200 answer unread, and an encoding error is returned
// without anything being sent.
Error Client::CreatePolicy(const Context& ctx, std::string_view enclave,
                           const messages::CreatePolicyRequest& req) {
  return write<cmds::PolicyCreate>(ctx, {}, enclave, req);
}

Error Client::DeletePolicy(const Context& ctx, std::string_view enclave,
                           const messages::DeletePolicyRequest& req) {
  return write<cmds::PolicyDelete>(ctx, {}, enclave, req);
}

Error Client::AssignPolicy(const Context& ctx, std::string_view enclave,
                           const messages::AssignPolicyRequest& req) {
  return write<cmds::PolicyAssign>(ctx, {}, enclave, req);
}

// Sends every request as one frame in one batch and returns the answers in request order; an empty
// reqs returns an empty vector without sending anything.
Result<std::vector<messages::PolicyResponse>> Client::GetPolicy(
    const Context& ctx, std::string_view enclave, std::span<const messages::PolicyRequest> reqs) {
  return read<cmds::PolicyGet>(ctx, enclave, reqs);
}

Result<std::vector<messages::PolicyStatusResponse>> Client::PolicyStatus(
    const Context& ctx, std::string_view enclave, std::span<const messages::PolicyRequest> reqs) {
  return read<cmds::PolicyStatus>(ctx, enclave, reqs);
}

// Returns one page; because PolicyList is not EnclaveList, req.Enclave names the enclave in the
// request path.
Result<Page<messages::PolicyStatusResponse>> Client::ListPolicies(
    const Context& ctx, const messages::ListRequest& req) {
  return list<cmds::PolicyList>(ctx, req);
}

}  // namespace kyrix::client
