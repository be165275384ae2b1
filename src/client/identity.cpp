// Identity operations of one enclave.
#include "client/ops_impl.h"

namespace kyrix::client {

Error Client::CreateIdentity(const Context& ctx, std::string_view enclave,
                             const messages::CreateIdentityRequest& req) {
  return write(ctx, {}, enclave, cmds::IdentityCreate, req);
}

Error Client::DeleteIdentity(const Context& ctx, std::string_view enclave,
                             const messages::DeleteIdentityRequest& req) {
  return write(ctx, {}, enclave, cmds::IdentityDelete, req);
}

Result<std::vector<messages::IdentityResponse>> Client::GetIdentity(
    const Context& ctx, std::string_view enclave, std::span<const messages::IdentityRequest> reqs) {
  return read<messages::IdentityResponse>(ctx, enclave, cmds::IdentityStatus, reqs);
}

Result<Page<messages::IdentityResponse>> Client::ListIdentities(const Context& ctx,
                                                                const messages::ListRequest& req) {
  return list<messages::ListIdentitiesResponse, messages::IdentityResponse>(ctx, cmds::IdentityList,
                                                                            req);
}

}  // namespace kyrix::client
