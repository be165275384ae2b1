/*
 * Handlers for the cluster commands: adding and removing a node, editing the cluster definition
 * while no leader is known, and reporting every node's status. Add and remove parse the host and
 * submit a join or leave command through serverState::apply, which commits it across the cluster.
 * Edit changes the definition on this node alone, under the exclusive state lock. Status asks each
 * other node at the same time and sorts the answers into nodes up and nodes down.
 */
#include "server/handler_cluster.h"

#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/status.h"
#include "kms/cluster.h"
#include "kms/cmd.h"
#include "messages/response.h"
#include "server/consensus.h"
#include "server/handler_health.h"
#include "server/handler_kms.h"
#include "server/rpc.h"

namespace kyrix::server {

namespace {

// A host that does not parse is refused with 400, naming the host and the parser's reason.
Result<kms::Addr> parseNode(const std::string& host) {
  auto addr = kms::ParseAddr(host);
  if (!addr) {
    return Fail(Error::Status(status::BadRequest, fmt::format("invalid node addr '{}': '{}'", host,
                                                              addr.error().Message())));
  }
  return addr;
}

}  // namespace

Error addClusterNode(serverState& s, api::Request& r, const messages::AddClusterNodeRequest& req) {
  auto node = parseNode(req.Host);
  if (!node) return node.error();
  {
    std::shared_lock lock(s.state);
    if (s.state.Cluster.Find(*node)) {
      return Error::Status(status::Conflict, "node already part of the cluster");
    }
  }
  // The leader streams its database to the new node and commits the join in one step (see
  // serverState::joinAsLeader); a copy made here could miss changes committed meanwhile.
  kms::JoinClusterCmd cmd;
  cmd.Node = *node;
  return s.apply(r.Ctx, cmd);
}

Error removeClusterNode(serverState& s, api::Request& r,
                        const messages::RemoveClusterNodeRequest& req) {
  auto node = parseNode(req.Host);
  if (!node) return node.error();
  kms::LeaveClusterCmd cmd;
  cmd.Node = *node;
  if (Error err = s.apply(r.Ctx, cmd)) return err;

  // The removed node is no longer in the definition that replication goes to, so tell it
  // directly: a replication carrying the new definition without it makes it shut down. Best
  // effort: a node that is already gone needs no notice.
  quexorg::kms::api::ReplicateRPCRequest notice;
  {
    std::shared_lock lock(s.state);
    // No notice is sent when the removed address is this node itself, or when it is still in the
    // definition after the leave.
    if (s.state.Addr.Equal(*node) || s.state.Cluster.Find(*node)) return {};
    notice = s.removalNotice();
  }
  (void)replicate(r.Ctx, *s.client, *node, notice);
  return {};
}

Error editCluster(serverState& s, api::Request&, const messages::EditClusterRequest& req) {
  std::unique_lock lock(s.state);
  // Editing needs a cluster with no known leader: this node is not the leader and knows no other.
  if (s.state.IsLeader() || s.state.LeaderID >= 0) {
    return Error::Status(status::Conflict, "cluster has a leader");
  }
  kms::Cluster next = s.state.Cluster.Clone();
  for (int64_t id : req.Remove) {
    // An id outside 0..INT32_MAX or not in the definition ends the edit before anything is
    // written, so one bad id leaves the whole request unapplied.
    if (id < 0 || id > INT32_MAX || !next.Erase(static_cast<int>(id))) {
      return Error::Status(status::Conflict,
                           fmt::format("node '{}' is not part of the cluster", id));
    }
  }
  // The file is written before the in-memory definition is replaced, so a failed write changes
  // neither.
  if (Error err = kms::WriteCluster(s.state.ClusterFile(), next)) return err;
  s.state.Cluster = std::move(next);
  return {};
}

Error clusterStatus(serverState& s, api::Buffer& out, api::Request& r,
                    const messages::ClusterStatusRequest&) {
  auto own = serverStatus(s);
  if (!own) return own.error();
  messages::ClusterStatusResponse resp;
  // With one node there are no peers to ask.
  if (own->Nodes.size() == 1) {
    resp.NodesUp[own->ID] = std::move(*own);
  } else {
    kms::Cluster cluster;
    int self;
    {
      std::shared_lock lock(s.state);
      cluster = s.state.Cluster.Clone();
      self = s.state.ID;
    }
    struct result {
      int id;
      kms::Addr addr;
      // The status starts as a failure and stays one if its thread never sets it.
      Result<quexa::kms::ServerStatusResponse> status = Fail(Error{});
    };
    std::vector<result> results;
    for (const auto& [id, addr] : cluster) {
      if (id != self) results.push_back({id, addr});
    }
    {
      // Each thread writes only its own result, and the jthreads join at the end of this block, so
      // every call has ended before the results are read.
      std::vector<std::jthread> calls;
      for (auto& res : results) {
        calls.emplace_back([&s, &r, &res] {
          res.status = GuardedCall("kms: node status call",
                                   [&] { return nodeStatus(r.Ctx, *s.client, res.addr); });
        });
      }
    }
    // A cancelled request returns its own error instead of listing every peer as down.
    if (Error err = r.Ctx.Err()) return err;
    resp.NodesUp[self] = std::move(*own);
    for (auto& res : results) {
      messages::ServerStatusResponse st;
      // A failed call and a reply that cannot be decoded both count the node as down, listed by
      // its address.
      Error err = res.status ? st.UnmarshalPB(*res.status) : res.status.error();
      if (err) {
        resp.NodesDown[res.id] = res.addr.String();
      } else {
        resp.NodesUp[res.id] = std::move(st);
      }
    }
  }
  quexa::kms::ClusterStatusResponse msg;
  if (Error err = resp.MarshalPB(msg)) return err;
  return AppendFrame(out, cmds::ClusterStatus, msg);
}

}  // namespace kyrix::server
