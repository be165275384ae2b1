// Cluster operations: status, membership and the local edit of one node's definition.
#include "client/ops_impl.h"

namespace kyrix::client {

// Encodes an empty status request into a pooled buffer of kFrameBudget bytes and sends it with no
// host or enclave. An encoding failure becomes a host error with an empty host, since no node has
// answered yet.
Result<messages::ClusterStatusResponse> Client::ClusterStatus(const Context& ctx) {
  api::pool::Lease buf(kFrameBudget);
  if (Error err = AppendFrame(*buf, cmds::ClusterStatus, messages::ClusterStatusRequest{}); err) {
    return Fail(MakeHostError(std::string(), std::move(err)));
  }
  auto reply = Send(ctx, BatchRequest{.Host = {}, .Enclave = {}, .Body = buf->span()});
  if (!reply) return Fail(reply.error());
  auto results = DecodeResponse<messages::ClusterStatusResponse>(reply->Response, reply->Host,
                                                                 cmds::ClusterStatus);
  (void)CloseResponseBody(reply->Response);  // see Client::read
  if (!results) return Fail(results.error());
  // A reply that decodes to no results is still a failure, named after the host that answered.
  // Otherwise only the first result is returned.
  if (results->empty()) {
    return Fail(MakeHostError(std::move(reply->Host),
                              Error::New("kms: cluster status response contains no result")));
  }
  return std::move(results->front());
}

Error Client::AddNode(const Context& ctx, const messages::AddClusterNodeRequest& req) {
  if (Error err = write<cmds::ClusterAddNode>(ctx, {}, {}, req); err) return err;
  // The balancer learns of the node only after the server accepts the add, so a failed write
  // leaves its host list unchanged.
  lb_->AddHost(NormalizeEndpoint(req.Host));
  return {};
}

Error Client::RemoveNode(const Context& ctx, const messages::RemoveClusterNodeRequest& req) {
  if (Error err = write<cmds::ClusterRemoveNode>(ctx, {}, {}, req); err) return err;
  lb_->RemoveHost(NormalizeEndpoint(req.Host));
  return {};
}

Error Client::EditCluster(const Context& ctx, const messages::EditClusterRequest& req) {
  // Unlike add and remove, the request names req.Host as its host, and the balancer is not
  // touched.
  return write<cmds::ClusterEdit>(ctx, req.Host, {}, req);
}

}  // namespace kyrix::client
