// Identity operations of one enclave.
#include "client/ops_impl.h"

namespace kyrix::client {

Error Client::CreateIdentity(const Context& ctx, std::string_view enclave,
                             const messages::CreateIdentityRequest& req) {
  // Identity writes pass the enclave and leave the host empty.
  return write<cmds::IdentityCreate>(ctx, {}, enclave, req);
}

Error Client::DeleteIdentity(const Context& ctx, std::string_view enclave,
                             const messages::DeleteIdentityRequest& req) {
  return write<cmds::IdentityDelete>(ctx, {}, enclave, req);
}

Result<std::vector<messages::IdentityResponse>> Client::GetIdentity(
    const Context& ctx, std::string_view enclave, std::span<const messages::IdentityRequest> reqs) {
  return read<cmds::IdentityStatus>(ctx, enclave, reqs);
}

// Unlike the other identity calls, this one takes the enclave from req, which gives the method the
// shape of Iter's NextFunc so it can drive an Iter.
Result<Page<messages::IdentityResponse>> Client::ListIdentities(const Context& ctx,
                                                                const messages::ListRequest& req) {
  return list<cmds::IdentityList>(ctx, req);
}

}  // namespace kyrix::client
