// Enclave operations; they act on the set of enclaves, so their path names no enclave.
#include "client/ops_impl.h"

namespace kyrix::client {

Error Client::CreateEnclave(const Context& ctx, const messages::CreateEnclaveRequest& req) {
  return write<cmds::EnclaveCreate>(ctx, {}, {}, req);
}

Error Client::DeleteEnclave(const Context& ctx, const messages::DeleteEnclaveRequest& req) {
  return write<cmds::EnclaveDelete>(ctx, {}, {}, req);
}

Result<std::vector<messages::EnclaveStatusResponse>> Client::EnclaveStatus(
    const Context& ctx, std::span<const messages::EnclaveStatusRequest> reqs) {
  return read<cmds::EnclaveStatus>(ctx, {}, reqs);
}

Result<Page<messages::EnclaveStatusResponse>> Client::ListEnclaves(
    const Context& ctx, const messages::ListRequest& req) {
  return list<cmds::EnclaveList>(ctx, req);
}

}  // namespace kyrix::client
