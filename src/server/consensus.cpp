#include "server/consensus.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/status.h"
#include "kms/cmd.h"
#include "kms/crash_point.h"
#include "log/record.h"
#include "messages/errors.h"
#include "server/rpc.h"
#include "server/state.h"

namespace kyrix::server {

namespace {

using Clock = std::chrono::steady_clock;

log::RequestAttrs attrs(const api::Request& r) {
  return log::RequestAttrs{r.Method, r.Path, r.IP(), r.Identity};
}

// The inter-node routes admit only callers holding the cluster key.
bool admitPeer(serverState& s, api::Request& r) {
  if (r.Identity == s.ClusterIdentity()) return true;
  r.Error(messages::ErrAccessDenied());
  return false;
}

// Replies to a request body that could not be read: its own status, or a logged 500.
void replyReadError(serverState& s, api::Request& r, const Error& err) {
  if (IsError(err)) {
    r.Error(err);
    return;
  }
  s.log.Log(log::Level::Error, err.Message(), attrs(r));
  r.Failf(status::InternalServerError, "failed to decode request body");
}

// Threads that call other nodes, kept between rounds. Starting a thread per call cost about as
// much CPU as the call's own work, once per peer and change. A round never waits for a thread:
// when none is idle another one starts, so rounds that overlap (a heartbeat beside an election
// on another node's behalf) cannot hold each other up. Threads idle for a minute end, down to
// a few. The pool lives until the process ends (never destroyed, so no thread outlives it).
class peerCallers {
 public:
  static peerCallers& Get() {
    static peerCallers* p = new peerCallers;
    return *p;
  }

  void Run(std::function<void()> task) {
    std::unique_lock lock(mu_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() <= idle_) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { serve(); }).detach();
  }

 private:
  static constexpr size_t kKeep = 4;
  static constexpr auto kIdleEnd = std::chrono::minutes(1);

  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (tasks_.empty()) {
        ++idle_;
        const bool woken = cv_.wait_for(lock, kIdleEnd, [&] { return !tasks_.empty(); });
        --idle_;
        if (!woken && threads_ > kKeep) {
          --threads_;
          return;
        }
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;     // threads waiting for a task
  size_t threads_ = 0;  // threads started and not ended
};

}  // namespace

namespace {

using peerList = std::vector<std::pair<int, kms::Addr>>;

peerList peersOf(const kms::Cluster& cluster, int self) {
  peerList peers;
  for (const auto& [id, addr] : cluster) {
    if (id != self) peers.emplace_back(id, addr);
  }
  return peers;
}

// Runs call(0..n-1) at the same time and waits for all: on the pool's threads, the last one on
// the calling thread.
void runAll(size_t n, const std::function<void(size_t)>& call) {
  if (n == 0) return;
  std::latch done(static_cast<std::ptrdiff_t>(n - 1));
  for (size_t i = 0; i + 1 < n; ++i) {
    peerCallers::Get().Run([&, i] {
      call(i);
      done.count_down();
    });
  }
  call(n - 1);
  done.wait();
}

// The first failure in node order, wrapped with its node.
Error firstFailure(const peerList& peers, const std::vector<Error>& errs) {
  for (size_t i = 0; i < errs.size(); ++i) {
    if (errs[i]) {
      return Wrapf(errs[i], "kms: node {} ({}): {}", peers[i].first, peers[i].second.String(),
                   errs[i].Message());
    }
  }
  return {};
}

}  // namespace

Error forEachPeer(const kms::Cluster& cluster, int self,
                  const std::function<Error(const kms::Addr&)>& fn) {
  const peerList peers = peersOf(cluster, self);
  std::vector<Error> errs(peers.size());
  runAll(peers.size(), [&](size_t i) {
    errs[i] = GuardedCall("kms: call to node", [&] { return fn(peers[i].second); });
  });
  return firstFailure(peers, errs);
}

// A round must wait for its slowest node, so every call leaves before any answer is awaited.
// Over an established HTTP/2 connection a call goes out from this thread and its answer comes
// back to it, with no thread in between; only the others (a connection still to be dialled)
// take a pool thread each.
Error replicateToPeers(const Context& ctx, net::Client* client, const kms::Cluster& cluster,
                       int self, const quexorg::kms::api::ReplicateRPCRequest& req,
                       const std::function<void(const kms::Addr&, const Error&)>& each) {
  const peerList peers = peersOf(cluster, self);
  if (peers.empty()) return {};
  if (client == nullptr) return Error::New("kms: no client for calls to other nodes");
  auto body = encodeMessage(req);
  if (!body) return body.error();
  std::vector<Error> errs(peers.size());
  std::vector<std::unique_ptr<startedPost>> started(peers.size());
  std::vector<size_t> rest;
  for (size_t i = 0; i < peers.size(); ++i) {
    errs[i] = GuardedCall("kms: call to node", [&] {
      started[i] = startReplicate(ctx, *client, peers[i].second, (*body)->span());
      return Error();
    });
    if (!started[i] && !errs[i]) rest.push_back(i);
  }
  runAll(rest.size(), [&](size_t j) {
    const size_t i = rest[j];
    errs[i] = GuardedCall("kms: call to node", [&] {
      return replicateEncoded(ctx, *client, peers[i].second, (*body)->span());
    });
  });
  for (size_t i = 0; i < peers.size(); ++i) {
    if (started[i]) {
      errs[i] = GuardedCall("kms: call to node", [&] { return started[i]->Finish(); });
    }
  }
  if (each) {
    for (size_t i = 0; i < peers.size(); ++i) each(peers[i].second, errs[i]);
  }
  return firstFailure(peers, errs);
}

quexorg::kms::api::ReplicateRPCRequest replicateRequest(const kms::State& s) {
  quexorg::kms::api::ReplicateRPCRequest req;
  req.set_nodeid(static_cast<uint32_t>(s.ID));
  req.set_commit(s.Commit.Num);
  req.set_commandtype(static_cast<uint32_t>(s.Commit.Type));
  req.set_command(s.Commit.Cmd.data(), s.Commit.Cmd.size());
  if (s.ReplicateCluster.load()) {
    auto& m = *req.mutable_cluster();
    for (const auto& [id, addr] : s.Cluster) m[static_cast<uint32_t>(id)] = addr.String();
  }
  return req;
}

void startHeartbeats(serverState& s) {
  auto nextElection = Clock::now() + s.electionTimeout;
  auto nextHeartbeat = Clock::now() + s.heartbeatInterval;
  while (!s.ctx.Done()) {
    auto now = Clock::now();
    auto next = std::min(nextElection, nextHeartbeat);
    if (now < next) {
      if (s.ctx.WaitFor(next - now)) return;
      now = Clock::now();
    }
    // The tickers never reset; a late tick fires once and the next one follows its period.
    if (now >= nextElection) {
      while (nextElection <= now) nextElection += s.electionTimeout;
      bool received = true;
      if (!s.state.HeartbeatReceived.compare_exchange_strong(received, false)) {
        requestVotes(s);
      }
    }
    if (now >= nextHeartbeat) {
      while (nextHeartbeat <= now) nextHeartbeat += s.heartbeatInterval;
      if (s.state.IsLeader()) sendHeartbeats(s);
    }
  }
}

void sendHeartbeats(serverState& s) {
  if (!s.state.IsLeader()) return;
  std::shared_lock lock(s.state);
  auto req = replicateRequest(s.state);
  Error err = replicateToPeers(s.ctx, s.client.get(), s.state.Cluster, s.state.ID, req);
  if (err) return;
  s.state.HeartbeatReceived = true;
  s.state.Replicated = true;
  s.state.ReplicateCluster = false;
  lock.unlock();
  // The time stamp is guarded by the exclusive lock, unlike the atomic flags.
  std::unique_lock wlock(s.state);
  s.state.LastHeartbeat = std::chrono::system_clock::now();
  s.state.KeepGeneration();
}

void requestVotes(serverState& s) {
  std::unique_lock lock(s.state);
  s.state.Role = kms::NodeRole::Candidate;
  s.state.LeaderID = -1;
  quexorg::kms::api::VoteRPCRequest req;
  req.set_nodeid(static_cast<uint32_t>(s.state.ID));
  req.set_node(s.state.Addr.String());
  req.set_commit(s.state.Commit.Num);

  // The first refusal cancels the calls still running.
  Context group = Context::WithCancel(s.ctx);
  Error err = forEachPeer(s.state.Cluster, s.state.ID, [&](const kms::Addr& node) {
    Error e = requestVote(group, *s.client, node, req);
    if (e) group.Cancel();
    return e;
  });
  group.Cancel();
  if (err) {
    auto candidate = kms::NodeRole::Candidate;
    s.state.Role.compare_exchange_strong(candidate, kms::NodeRole::Follower);
    return;
  }
  s.state.Role = kms::NodeRole::Leader;
  s.state.LeaderID = s.state.ID;
  s.state.HeartbeatReceived = true;
  s.state.Replicated = false;
  s.state.ReplicateCluster = true;
}

// A node that is leader of a cluster of its own grants one vote more than a follower would: to
// a candidate exactly one commit ahead. That is the state a new node is left in when the
// leader that added it failed after committing the join and before replicating it: the
// restarted leader lists the new node, which never heard of the join and, as a leader,
// refused every vote, so no election could succeed again. Granting changes nothing here; the
// new leader's replication then makes this node a follower, as the join would have.
std::shared_ptr<api::Handler> NewVoteHandler(serverState& s) {
  return api::HandlerFunc([&s](api::Request& r) {
    if (!admitPeer(s, r)) return;
    // Refusals come before the body is read and without waiting for the lock: a leader may be
    // holding it for a replication to the very candidate asking, which holds its own lock for
    // the election. Whether a leader is alone needs the lock; a busy one refuses too, and the
    // candidate asks again at its next election.
    const kms::NodeRole early = s.state.Role.load();
    bool refuse = early == kms::NodeRole::Candidate;
    if (early == kms::NodeRole::Leader) {
      std::shared_lock peek(s.state, std::try_to_lock);
      refuse = !peek.owns_lock() || s.state.Cluster.size() != 1;
    }
    if (refuse) {
      r.Failf(status::Conflict, "vote not granted: not a follower");
      return;
    }
    quexorg::kms::api::VoteRPCRequest req;
    if (Error err = r.ReadMessage(req)) {
      replyReadError(s, r, err);
      return;
    }
    std::shared_lock lock(s.state);
    uint64_t own = s.state.Commit.Num;
    const kms::NodeRole role = s.state.Role.load();
    const bool alone = role == kms::NodeRole::Leader && s.state.Cluster.size() == 1;
    if (role != kms::NodeRole::Follower && !alone) {
      r.Failf(status::Conflict, "vote not granted: not a follower");
    } else if (req.commit() < own) {
      r.Failf(status::Conflict, "vote not granted: ahead of commit '{}'", req.commit());
    } else if (req.commit() > own + 1) {
      r.Failf(status::Conflict, "vote not granted: more than one commit behind '{}'", req.commit());
    } else if (alone && req.commit() != own + 1) {
      r.Failf(status::Conflict, "vote not granted: not a follower");
    } else {
      r.ReplyMessage(status::OK, nullptr);
    }
  });
}

std::shared_ptr<api::Handler> NewReplicateHandler(serverState& s) {
  return api::HandlerFunc([&s](api::Request& r) {
    if (!admitPeer(s, r)) return;
    quexorg::kms::api::ReplicateRPCRequest req;
    if (Error err = r.ReadMessage(req)) {
      replyReadError(s, r, err);
      return;
    }
    kms::State& st = s.state;
    std::unique_lock lock(st);
    if (st.IsLeader() && st.Cluster.size() > 1) {
      r.Failf(status::Conflict, "replication rejected: not a follower");
      return;
    }
    uint64_t own = st.Commit.Num;
    if (req.commit() < own) {
      r.Failf(status::Conflict, "replication rejected: ahead of commit '{}'", req.commit());
      return;
    }
    if (req.commit() > own + 1) {
      r.Failf(status::Conflict, "replication rejected: missing commit '{}'", own + 1);
      return;
    }
    // A node of its own (one being added) that took a change of its own after it received the
    // database copy holds another commit under the sender's number: taking the sender's as a
    // heartbeat would leave the two databases apart without anyone noticing.
    if (st.IsLeader() && own > 0 && req.commit() == own &&
        (req.commandtype() != static_cast<uint32_t>(st.Commit.Type) ||
         req.command().size() != st.Commit.Cmd.size() ||
         !std::equal(st.Commit.Cmd.begin(), st.Commit.Cmd.end(),
                     reinterpret_cast<const uint8_t*>(req.command().data())))) {
      r.Failf(status::Conflict, "replication rejected: commit '{}' differs from this node's", own);
      return;
    }
    st.Role = kms::NodeRole::Follower;
    st.LeaderID = static_cast<int>(req.nodeid());
    st.LastHeartbeat = std::chrono::system_clock::now();
    st.HeartbeatReceived = true;
    st.Replicated = false;
    st.ReplicateCluster = true;

    if (!req.cluster().empty()) {
      kms::Cluster next;
      for (const auto& [id, text] : req.cluster()) {
        auto addr = kms::ParseAddr(text);
        if (!addr) {
          s.log.Errorf("failed to parse leader cluster definition: {}", addr.error());
          r.Failf(status::BadRequest, "invalid cluster addr '{}': {}", text, addr.error());
          return;
        }
        next.Set(static_cast<int>(id), *addr);
      }
      bool differs = next.size() != st.Cluster.size();
      for (const auto& [id, addr] : next) {
        if (differs) break;
        auto it = st.Cluster.Nodes().find(id);
        differs = it == st.Cluster.Nodes().end() || it->second.Host() != addr.Host() ||
                  it->second.Port() != addr.Port();
      }
      if (differs) {
        if (Error err = kms::WriteCluster(st.ClusterFile(), next)) {
          s.log.Errorf("failed to update cluster definition: {}", err);
          r.Failf(status::InternalServerError, "failed to update cluster definition");
          return;
        }
        st.Cluster = next;
        auto self = st.Cluster.Find(st.Addr);
        if (!self) {
          // This node has been removed from the cluster.
          s.ctx.Cancel();
          r.ReplyMessage(status::OK, nullptr);
          return;
        }
        st.ID = *self;
      }
    }

    if (req.commit() == own) {
      st.KeepGeneration();  // a heartbeat: the database is as it was
      r.ReplyMessage(status::OK, nullptr);
      return;
    }
    auto type = static_cast<kms::CmdType>(req.commandtype());
    const auto& bytes = req.command();
    auto cmd = kms::DecodeCmd(type, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    if (!cmd) {
      s.log.Log(log::Level::Error, cmd.error().Message(), attrs(r));
      r.Failf(status::InternalServerError, "failed to decode replicated command");
      return;
    }
    kms::Commit commit;
    commit.Num = req.commit();
    commit.Type = type;
    commit.Cmd.assign(bytes.begin(), bytes.end());
    if (Error err = kms::ApplyAsFollower(st, commit, **cmd)) {
      if (IsError(err)) {
        r.Error(err);
      } else {
        s.log.Log(log::Level::Error, err.Message(), attrs(r));
        r.Failf(status::InternalServerError, "failed to apply change");
      }
      return;
    }
    kms::CrashPoint(kms::kCrashFollowerCommitted);
    r.ReplyMessage(status::OK, nullptr);
    if (st.Shutdown.load()) {
      if (Error err = st.DB->Close()) {
        s.log.Log(log::Level::Error, "failed to close the database: " + err.Message(), attrs(r));
      }
      s.ctx.Cancel();
    }
  });
}

std::shared_ptr<api::Handler> NewForwardHandler(serverState& s) {
  return api::HandlerFunc([&s](api::Request& r) {
    if (!admitPeer(s, r)) return;
    if (!s.state.IsLeader()) {
      r.Failf(status::Conflict, "not a leader");
      return;
    }
    quexorg::kms::api::ForwardRPCRequest req;
    if (Error err = r.ReadMessage(req)) {
      replyReadError(s, r, err);
      return;
    }
    const auto& bytes = req.command();
    auto cmd = kms::DecodeCmd(static_cast<kms::CmdType>(req.commandtype()),
                              {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    if (!cmd) {
      if (IsError(cmd.error())) {
        r.Error(cmd.error());
      } else {
        s.log.Log(log::Level::Error, cmd.error().Message(), attrs(r));
        r.Failf(status::InternalServerError, "failed to decode forwarded command");
      }
      return;
    }
    if (Error err = s.apply(r.Ctx, **cmd)) {
      if (IsError(err)) {
        r.Error(err);
      } else {
        s.log.Log(log::Level::Error, err.Message(), attrs(r));
        r.Failf(status::InternalServerError, "failed to apply change");
      }
      return;
    }
    r.ReplyMessage(status::OK, nullptr);
  });
}

}  // namespace kyrix::server
