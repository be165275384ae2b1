// Calls from this node to the other nodes of its cluster. Every message travels in the binary
// encoding; a non-200 answer becomes an Error with the answer's status and message, transport
// errors are returned as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "api.pb.h"
#include "api/pool.h"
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
// An inter-node POST put on the wire without waiting for its answer.
struct startedPost {
  net::ClientRequest Req;  // outlives the answer, which may have to be sent again
  std::optional<net::PendingResponse> Pending;
  // Waits for the answer and reports it as the blocking calls do.
  Error Finish();
};
// Starts the replication of the encoded request `body` to node when an established HTTP/2
// connection can carry it at once; null otherwise, and nothing was sent (use replicate). body
// must stay valid until Finish returns.
std::unique_ptr<startedPost> startReplicate(const Context& ctx, net::Client& client,
                                            const kms::Addr& node, std::span<const uint8_t> body);
// replicate with the request already encoded.
Error replicateEncoded(const Context& ctx, net::Client& client, const kms::Addr& node,
                       std::span<const uint8_t> body);
// The binary encoding of msg.
Result<api::pool::Lease> encodeMessage(const google::protobuf::MessageLite& msg);
Error forward(const Context& ctx, net::Client& client, const kms::Addr& node,
              const quexorg::kms::api::ForwardRPCRequest& req);
// PUT of a whole database copy of `length` bytes read from body.
Error writeDB(const Context& ctx, net::Client& client, const kms::Addr& node, io::Reader& body,
              int64_t length);
// The node's status report ("/v1/rpc/status").
Result<quexa::kms::ServerStatusResponse> nodeStatus(const Context& ctx, net::Client& client,
                                                    const kms::Addr& node);

}  // namespace kyrix::server
