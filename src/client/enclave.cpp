// Enclave operations; they act on the set of enclaves, so their path names no enclave.
#include "client/ops_impl.h"

namespace kyrix::client {

Error Client::CreateEnclave(const Context& ctx, const messages::CreateEnclaveRequest& req) {
  return write(ctx, {}, {}, cmds::EnclaveCreate, req);
}

Error Client::DeleteEnclave(const Context& ctx, const messages::DeleteEnclaveRequest& req) {
  return write(ctx, {}, {}, cmds::EnclaveDelete, req);
}

Result<std::vector<messages::EnclaveStatusResponse>> Client::EnclaveStatus(
    const Context& ctx, std::span<const messages::EnclaveStatusRequest> reqs) {
  return read<messages::EnclaveStatusResponse>(ctx, {}, cmds::EnclaveStatus, reqs);
}

Result<Page<messages::EnclaveStatusResponse>> Client::ListEnclaves(
    const Context& ctx, const messages::ListRequest& req) {
  return list<messages::ListEnclavesResponse, messages::EnclaveStatusResponse>(
      ctx, cmds::EnclaveList, req);
}

}  // namespace kyrix::client
