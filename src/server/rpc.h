// Calls from this node to the other nodes of its cluster. Every message travels in the binary
// encoding; a non-200 answer becomes an Error with the answer's status and message, transport
// errors are returned as they are.
#pragma once

#include <cstdint>

#include "api.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "kms/addr.h"
#include "net/client.h"
#include "response.pb.h"

namespace kyrix::server {

Error requestVote(const Context& ctx, net::Client& client, const kms::Addr& node,
                  const quexorg::kms::api::VoteRPCRequest& req);
Error replicate(const Context& ctx, net::Client& client, const kms::Addr& node,
                const quexorg::kms::api::ReplicateRPCRequest& req);
Error forward(const Context& ctx, net::Client& client, const kms::Addr& node,
              const quexorg::kms::api::ForwardRPCRequest& req);
// PUT of a whole database copy of `length` bytes read from body.
Error writeDB(const Context& ctx, net::Client& client, const kms::Addr& node, io::Reader& body,
              int64_t length);
// The node's status report ("/v1/rpc/status").
Result<quexa::kms::ServerStatusResponse> nodeStatus(const Context& ctx, net::Client& client,
                                                     const kms::Addr& node);

}  // namespace kyrix::server
