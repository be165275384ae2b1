#include "server/state.h"

#include <exception>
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

struct serverState::pendingChange {
  kms::GroupItem item;
  bool done = false;   // groupMu_
  bool alone = false;  // the group could not be written: apply on its own
};

Error serverState::apply(const Context& reqCtx, const kms::Cmd& cmd) {
  auto encoded = kms::EncodeCmd(cmd);
  if (!encoded) return encoded.error();
  const kms::CmdType type = cmd.Type();
  if (type != kms::CmdType::JoinCluster && type != kms::CmdType::LeaveCluster) {
    bool alone = false;
    {
      std::shared_lock lock(state);
      alone = state.IsLeader() && state.Cluster.size() == 1;
    }
    if (alone) return applyGrouped(reqCtx, cmd, *encoded);
  }
  return applyOne(reqCtx, cmd, *encoded);
}

Error serverState::applyGrouped(const Context& reqCtx, const kms::Cmd& cmd,
                                const SecureBytes& encoded) {
  pendingChange own{.item = {.Cmd = &cmd, .Encoded = &encoded, .Ctx = &reqCtx, .Result = {}}};
  std::unique_lock g(groupMu_);
  groupQueue_.push_back(&own);
  groupCv_.wait(g, [&] { return own.done || !groupWriting_; });
  if (!own.done) {
    // This thread writes every change queued so far, its own among them.
    groupWriting_ = true;
    std::vector<pendingChange*> group;
    group.swap(groupQueue_);
    g.unlock();
    // The others wait on this thread: they are released even when writing throws.
    std::exception_ptr failure;
    try {
      writeGroup(group);
    } catch (...) {
      failure = std::current_exception();
      for (pendingChange* p : group) {
        p->alone = false;
        p->item.Result = Error::New("failed to apply change");
      }
    }
    g.lock();
    for (pendingChange* p : group) p->done = true;
    groupWriting_ = false;
    g.unlock();
    groupCv_.notify_all();
    if (failure) std::rethrow_exception(failure);
  } else {
    g.unlock();
  }
  if (own.alone) return applyOne(reqCtx, cmd, encoded);
  return std::move(own.item.Result);
}

void serverState::writeGroup(std::span<pendingChange* const> group) {
  std::unique_lock lock(state);
  // A node that became a follower or gained peers meanwhile applies each change as usual.
  if (!state.IsLeader() || state.Cluster.size() != 1) {
    for (pendingChange* p : group) p->alone = true;
    return;
  }
  if (!state.Replicated.load()) {
    if (Error err = replicateAppliedCmd()) {
      for (pendingChange* p : group) p->item.Result = err;
      return;
    }
  }
  std::vector<kms::GroupItem> items;
  items.reserve(group.size());
  for (pendingChange* p : group) items.push_back(p->item);
  kms::ApplyGroupAsLeader(state, items);
  bool applied = false;
  for (size_t i = 0; i < group.size(); ++i) {
    applied = applied || !items[i].Result;
    group[i]->item.Result = std::move(items[i].Result);
  }
  if (!applied) return;
  if (Error err = replicateAppliedCmd()) {
    for (pendingChange* p : group) {
      if (!p->item.Result) p->item.Result = err;
    }
  }
}

Error serverState::applyOne(const Context& reqCtx, const kms::Cmd& cmd,
                            const SecureBytes& encoded) {
  std::unique_lock lock(state);
  if (state.IsLeader()) {
    if (!state.Replicated.load()) {
      if (Error err = replicateAppliedCmd()) return err;
    }
    if (Error err = kms::ApplyAsLeader(state, reqCtx, cmd, encoded)) return err;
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
  req.set_command(encoded.data(), encoded.size());
  lock.unlock();
  Error err = forward(reqCtx, *client, leaderAddr, req);
  if (err && !IsError(err)) {
    // A transport failure names the leader's address: the client gets fixed words, the log the
    // cause.
    return Error::Status(500, "kms: failed to forward the change to the cluster leader",
                         Wrapf(err, "leader {}: {}", leaderAddr.String(), err.Message()));
  }
  return err;
}

}  // namespace kyrix::server
