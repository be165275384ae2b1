#include "server/state.h"

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/panic.h"
#include "base/pipe.h"
#include "base/status.h"
#include "kms/crash_point.h"
#include "server/consensus.h"
#include "server/rpc.h"

namespace kyrix::server {

namespace {

const Error& errLeaderUnknown() {
  static const Error e = Error::Status(status::ServiceUnavailable, "cluster leader is unknown");
  return e;
}

const Error& errNotReplicated() {
  static const Error e =
      Error::Status(status::ServiceUnavailable, "change committed but not replicated");
  return e;
}

}  // namespace

Error serverState::view(FunctionRef<Error(store::Tx&)> fn) {
  std::shared_lock lock(state);
  return state.DB->View(fn);
}

Error serverState::replicateAppliedCmd(const kms::Addr* watch, Error* watchErr) {
  state.Replicated = false;
  auto req = replicateRequest(state);
  Error err = replicateToPeers(ctx, client.get(), state.Cluster, state.ID, req,
                               [&](const kms::Addr& node, const Error& e) {
                                 if (watch && watch->Equal(node)) *watchErr = e;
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
  kms::CrashPoint(kms::kCrashLeaderCommitted);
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
    if (cmd.Type() == kms::CmdType::JoinCluster) {
      return joinAsLeader(reqCtx, static_cast<const kms::JoinClusterCmd&>(cmd), encoded);
    }
    if (Error err = kms::ApplyAsLeader(state, reqCtx, cmd, encoded)) return err;
    kms::CrashPoint(kms::kCrashLeaderCommitted);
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
  // A join makes the leader copy its database first, which may take longer than the 15 s of
  // the other inter-node calls.
  Error err = forward(reqCtx, cmd.Type() == kms::CmdType::JoinCluster ? *longClient : *client,
                      leaderAddr, req);
  if (err && !IsError(err)) {
    // A transport failure names the leader's address: the client gets fixed words, the log the
    // cause.
    return Error::Status(status::InternalServerError,
                         "kms: failed to forward the change to the cluster leader",
                         Wrapf(err, "leader {}: {}", leaderAddr.String(), err.Message()));
  }
  return err;
}

Error serverState::copyDatabase(const Context& reqCtx, const kms::Addr& node) {
  return state.DB->View([&](store::Tx& tx) -> Error {
    auto size = tx.Size();
    if (!size) return size.error();
    io::Pipe pipe;
    Error sendErr;
    std::thread sender([&] {
      sendErr = GuardedCall("kms: database copy to a joining node", [&] {
        return writeDB(reqCtx, *longClient, node, pipe, static_cast<int64_t>(*size));
      });
      pipe.CloseRead(sendErr);
    });
    auto send = [&](std::string_view part) {
      return pipe.Write({reinterpret_cast<const uint8_t*>(part.data()), part.size()});
    };
    uint64_t sent = 0;
    const uint64_t half = *size / 2;
    auto written = tx.WriteTo([&](std::string_view chunk) -> Error {
      if (sent <= half && sent + chunk.size() > half) {
        // The crash point of the fault tests sits halfway through the copy.
        const size_t first = static_cast<size_t>(half - sent);
        if (Error err = send(chunk.substr(0, first))) return err;
        kms::CrashPoint(kms::kCrashCopySending);
        sent += chunk.size();
        return send(chunk.substr(first));
      }
      sent += chunk.size();
      return send(chunk);
    });
    pipe.CloseWrite(written ? Error{} : written.error());
    sender.join();
    if (sendErr) return sendErr;
    if (!written) return written.error();
    return {};
  });
}

quexorg::kms::api::ReplicateRPCRequest serverState::removalNotice() const {
  auto notice = replicateRequest(state);
  auto& m = *notice.mutable_cluster();
  m.clear();
  for (const auto& [id, addr] : state.Cluster) m[static_cast<uint32_t>(id)] = addr.String();
  return notice;
}

// Adding a node streams the database to it and then commits the join. Both happen under the
// exclusive lock, so no other change can come between them: the new node holds exactly the
// commit before the join and accepts the join's replication as its next one. A new node that
// still does not accept it (it went away, or changed its state meanwhile) would leave the
// cluster with a member that never follows, so no election could succeed; the join is then
// undone by a leave commit and the add fails with the cluster as it was.
Error serverState::joinAsLeader(const Context& reqCtx, const kms::JoinClusterCmd& cmd,
                                const SecureBytes& encoded) {
  if (state.Addr.Equal(cmd.Node) || state.Cluster.Find(cmd.Node)) {
    return Error::Status(status::Conflict, "node already part of the cluster");
  }
  if (Error err = copyDatabase(reqCtx, cmd.Node)) return err;
  if (Error err = kms::ApplyAsLeader(state, reqCtx, cmd, encoded)) return err;
  kms::CrashPoint(kms::kCrashJoinCommitted);
  Error joinErr;
  Error err = replicateAppliedCmd(&cmd.Node, &joinErr);
  if (!joinErr) return err;

  kms::LeaveClusterCmd leave;
  leave.Node = cmd.Node;
  Error undone = kms::ApplyAsLeader(state, ctx, leave);
  if (!undone) undone = replicateAppliedCmd();
  // Best effort: a new node that did take the join learns that it is not a member and stops.
  // One that did not refuses the notice as a missing commit and keeps its own one-node cluster.
  (void)replicate(ctx, *client, cmd.Node, removalNotice());
  Error failed = Error::Status(StatusOf(joinErr, status::ServiceUnavailable),
                               fmt::format("node did not join the cluster: {}", joinErr.Message()));
  if (undone) {
    return Error::Join({undone, failed}, fmt::format("{}\n{}", undone.Message(), failed.Message()));
  }
  return failed;
}

}  // namespace kyrix::server
