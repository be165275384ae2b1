// Leader election, heartbeats, replication and forwarding between the nodes of a cluster.
#pragma once

#include <functional>
#include <memory>

#include "api.pb.h"
#include "api/request.h"
#include "kms/cluster.h"
#include "kms/state.h"

namespace kyrix::net {
class Client;
}

namespace kyrix::server {

class serverState;

// The heartbeat/election loop; returns when the run context ends.
void startHeartbeats(serverState& s);
// One heartbeat round (leader only).
void sendHeartbeats(serverState& s);
// One election round.
void requestVotes(serverState& s);

// Runs fn for every node but self at the same time, waits for all, and returns the first
// failure in node order (wrapped with the node), or nothing.
Error forEachPeer(const kms::Cluster& cluster, int self,
                  const std::function<Error(const kms::Addr&)>& fn);
// Sends req to every node but self at the same time (replicate), waits for all, and returns
// the first failure as forEachPeer does; each, when set, sees every node's own result.
// client may be null when there is no other node.
Error replicateToPeers(const Context& ctx, net::Client* client, const kms::Cluster& cluster,
                       int self, const quexorg::kms::api::ReplicateRPCRequest& req,
                       const std::function<void(const kms::Addr&, const Error&)>& each = {});
// A replication request carrying the node's last commit (and the cluster definition when the
// ReplicateCluster flag is set). The caller holds the node state lock.
quexorg::kms::api::ReplicateRPCRequest replicateRequest(const kms::State& s);

// Handlers of the inter-node routes; each admits only the cluster key's identity.
std::shared_ptr<api::Handler> NewVoteHandler(serverState& s);
std::shared_ptr<api::Handler> NewReplicateHandler(serverState& s);
std::shared_ptr<api::Handler> NewForwardHandler(serverState& s);

}  // namespace kyrix::server
