// Policy operations of one enclave.
#include "client/ops_impl.h"

namespace kyrix::client {

Error Client::CreatePolicy(const Context& ctx, std::string_view enclave,
                           const messages::CreatePolicyRequest& req) {
  return write(ctx, {}, enclave, cmds::PolicyCreate, req);
}

Error Client::DeletePolicy(const Context& ctx, std::string_view enclave,
                           const messages::DeletePolicyRequest& req) {
  return write(ctx, {}, enclave, cmds::PolicyDelete, req);
}

Error Client::AssignPolicy(const Context& ctx, std::string_view enclave,
                           const messages::AssignPolicyRequest& req) {
  return write(ctx, {}, enclave, cmds::PolicyAssign, req);
}

Result<std::vector<messages::PolicyResponse>> Client::GetPolicy(
    const Context& ctx, std::string_view enclave, std::span<const messages::PolicyRequest> reqs) {
  return read<messages::PolicyResponse>(ctx, enclave, cmds::PolicyGet, reqs);
}

Result<std::vector<messages::PolicyStatusResponse>> Client::PolicyStatus(
    const Context& ctx, std::string_view enclave, std::span<const messages::PolicyRequest> reqs) {
  return read<messages::PolicyStatusResponse>(ctx, enclave, cmds::PolicyStatus, reqs);
}

Result<Page<messages::PolicyStatusResponse>> Client::ListPolicies(
    const Context& ctx, const messages::ListRequest& req) {
  return list<messages::ListPoliciesResponse, messages::PolicyStatusResponse>(ctx, cmds::PolicyList,
                                                                              req);
}

}  // namespace kyrix::client
