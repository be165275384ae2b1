#include "server/state.h"

#include <mutex>
#include <shared_mutex>

#include "server/consensus.h"
#include "server/rpc.h"

namespace kyrix::server {

namespace {

const Error& errLeaderUnknown() {
  static const Error e = Error::Status(503, "cluster leader is unknown");
  return e;
}

const Error& errNotReplicated() {
  static const Error e = Error::Status(503, "change committed but not replicated");
  return e;
}

}  // namespace

Error serverState::view(FunctionRef<Error(store::Tx&)> fn) {
  std::shared_lock lock(state);
  return state.DB->View(fn);
}

Error serverState::replicateAppliedCmd() {
  state.Replicated = false;
  auto req = replicateRequest(state);
  Error err = forEachPeer(state.Cluster, state.ID, [&](const kms::Addr& node) {
    return replicate(ctx, *client, node, req);
  });
  if (err) {
    return Error::Join({errNotReplicated(), err},
                       fmt::format("{}\n{}", errNotReplicated().Message(), err.Message()));
  }
  if (state.Shutdown.load()) ctx.Cancel();
  state.Replicated = true;
  state.ReplicateCluster = false;
  return {};
}

Error serverState::apply(const Context& reqCtx, const kms::Cmd& cmd) {
  auto encoded = kms::EncodeCmd(cmd);
  if (!encoded) return encoded.error();

  std::unique_lock lock(state);
  if (state.IsLeader()) {
    if (!state.Replicated.load()) {
      if (Error err = replicateAppliedCmd()) return err;
    }
    if (Error err = kms::ApplyAsLeader(state, reqCtx, cmd, *encoded)) return err;
    return replicateAppliedCmd();
  }

  auto leader = state.Cluster.Nodes().find(state.LeaderID);
  if (state.LeaderID == state.ID || leader == state.Cluster.Nodes().end()) {
    return errLeaderUnknown();
  }
  kms::Addr leaderAddr = leader->second;
  quexorg::kms::api::ForwardRPCRequest req;
  req.set_nodeid(static_cast<uint32_t>(state.ID));
  req.set_commandtype(static_cast<uint32_t>(cmd.Type()));
  req.set_command(encoded->data(), encoded->size());
  lock.unlock();
  return forward(reqCtx, *client, leaderAddr, req);
}

}  // namespace kyrix::server
