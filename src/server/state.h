// serverState: everything that route handlers and the consensus code of one server share.
//
// It is created by Server initialization and lives until the server is closed; handlers receive
// a reference. The node state (kms::State) carries the reader/writer lock that orders database
// transactions against state changes: view() runs under the shared lock, apply() under the
// exclusive lock. Lock order: Server::mu_ before the node state lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "api.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/function_ref.h"
#include "kms/addr.h"
#include "kms/cmd.h"
#include "kms/hsm.h"
#include "kms/state.h"
#include "log/logger.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"
#include "net/client.h"
#include "store/tx.h"

namespace kyrix::server {

struct Metrics;  // server/handler_metrics.h

class serverState {
 public:
  kms::State& state;
  // The run context: its end shuts the server down (Cancel() from anywhere).
  Context ctx;
  std::shared_ptr<const mtls::PrivateKey> apiKey;  // the cluster key
  mtls::TLSCertificate apiKeyCert;
  std::shared_ptr<kms::HSM> hsm;
  std::shared_ptr<net::Client> client;  // inter-node client, 15 s per call
  // Same transport settings, 300 s per call: database copies and the joins that wait for one.
  std::shared_ptr<net::Client> longClient;
  std::chrono::nanoseconds heartbeatInterval{};
  std::chrono::nanoseconds electionTimeout{};
  log::Logger log;
  std::shared_ptr<Metrics> metrics;  // registry, request counter and runtime gauges
  // Set while the start-up check of the database's records runs; changes wait meanwhile.
  std::atomic<bool> checkingRecords{false};

  serverState(kms::State& s, Context runCtx) : state(s), ctx(std::move(runCtx)) {}

  // The cluster key's identity: the only caller admitted to the inter-node routes.
  mtls::Identity ClusterIdentity() const { return apiKey->Identity(); }

  // Runs fn in one read-only transaction under the node state's shared lock.
  Error view(FunctionRef<Error(store::Tx&)> fn);

  // The single entry point for changes: on the leader, applies cmd with the next commit number
  // and replicates it to every other node; on a follower, forwards it to the leader. Fails with
  // 503 "cluster leader is unknown" or "change committed but not replicated".
  Error apply(const Context& reqCtx, const kms::Cmd& cmd);

  // Sends the leader's last commit to every other node (exclusive lock held by the caller).
  // When watch is set, *watchErr receives the outcome of the call to that node alone.
  Error replicateAppliedCmd(const kms::Addr* watch = nullptr, Error* watchErr = nullptr);

  // Streams a consistent copy of the whole database to node ("/v1/db", longClient). The caller
  // holds the node state lock.
  Error copyDatabase(const Context& ctx, const kms::Addr& node);

  // A replication carrying the current definition to a node that is no longer in it, which makes
  // a node that had joined shut down. Under the node state lock.
  quexorg::kms::api::ReplicateRPCRequest removalNotice() const;

 private:
  struct pendingChange;
  // apply() as it runs for one command alone.
  Error applyOne(const Context& reqCtx, const kms::Cmd& cmd, const SecureBytes& encoded);
  // apply() on a node without peers: changes that arrive while one is being written wait and
  // are then written together, in arrival order, with one durable commit.
  Error applyGrouped(const Context& reqCtx, const kms::Cmd& cmd, const SecureBytes& encoded);
  // Applies a group under the exclusive lock, setting each change's result.
  void writeGroup(std::span<pendingChange* const> group);
  // The leader's part of adding a node, under the exclusive lock: the database copy and the join
  // commit with nothing in between, and the join undone when the new node does not accept it.
  Error joinAsLeader(const Context& reqCtx, const kms::JoinClusterCmd& cmd,
                     const SecureBytes& encoded);

  std::mutex groupMu_;
  std::condition_variable groupCv_;
  std::vector<pendingChange*> groupQueue_;  // groupMu_
  bool groupWriting_ = false;               // groupMu_: a thread is writing a group
};

}  // namespace kyrix::server
