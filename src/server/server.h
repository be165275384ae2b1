// Server: one KMS node.
//
// The caller fills in the configuration fields and calls ListenAndStart (or Start with a
// listener address). The server validates its configuration, derives the cluster key, brings
// the node up from its data directory, builds the client-facing and inter-node TLS
// configurations, the inter-node client and the route table, starts the signal dispatcher and
// the heartbeat/election loop, and serves HTTPS until it is closed: by the end of the context
// given to Start, by a cancel of its run context from inside (a node removed from its cluster),
// or by Close. Start then returns.
//
// Thread safety: Close, State and Register may be called from any thread. mu_ serializes
// initialization, Close and State and is taken before the node state lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kms/addr.h"
#include "kms/cluster.h"
#include "kms/hsm.h"
#include "kms/signal.h"
#include "log/handler.h"
#include "log/level.h"
#include "mtls/certificate.h"
#include "mtls/identity.h"
#include "mtls/private_key.h"

namespace kyrix::kms {
class State;
struct LoadedNode;
}  // namespace kyrix::kms

namespace kyrix::net {
class Server;
class TLSContext;
}  // namespace kyrix::net

namespace kyrix::server {

class serverState;

// The client-facing TLS configuration.
struct TLSConfig {
  std::vector<mtls::TLSCertificate> Certificates;
  // Trusted roots; also used to verify nodes that present another key than the cluster key.
  std::optional<mtls::CertPool> RootCAs;
};

// A snapshot of the server (see Server::State).
struct State {
  kms::Addr Addr;
  int ID = 0;
  mtls::Identity Admin;
  std::shared_ptr<const mtls::PrivateKey> APIKey;
  int LeaderID = -1;
  uint32_t Role = 0;
  uint64_t Commit = 0;
  std::map<int, kms::Addr> Cluster;
  std::chrono::nanoseconds HeartbeatInterval{};
  std::chrono::nanoseconds ElectionTimeout{};
  std::string ClusterID;

  bool IsLeader() const { return Role == 2; }
};

class Server {
 public:
  // Configuration, set before Start.
  kms::Addr Addr;
  std::string Path;
  mtls::Identity Admin;
  std::shared_ptr<const mtls::PrivateKey> PrivateKey;
  std::shared_ptr<kms::HSM> HSM;
  std::optional<TLSConfig> TLS;
  std::chrono::nanoseconds HeartbeatInterval{};
  std::chrono::nanoseconds ElectionTimeout{};
  std::chrono::nanoseconds ShutdownTimeout{};
  std::shared_ptr<log::LevelVar> ErrLevel = std::make_shared<log::LevelVar>(log::Level::Warn);
  std::shared_ptr<log::Handler> ErrorLog;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on address ("host:port", port 0 picks a free one) and runs Start.
  Error ListenAndStart(const Context& ctx, const std::string& address);
  // Initializes and serves; blocks until the server has shut down.
  Error Start(const Context& ctx, const std::string& address);
  // Shuts the server down; idempotent, callable from any thread.
  Error Close();
  // Appends fn to the handlers of signal s (0-3; others are ignored).
  void Register(kms::Signal s, std::function<void()> fn);
  // A snapshot; nothing when not started or already closed.
  std::optional<server::State> State();
  // The bound listen address once serving ("127.0.0.1:34567"), else empty.
  std::string ListenAddr() const;

 private:
  Error init(const Context& ctx);
  Error closeLocked();
  // The steps of init.
  std::unique_ptr<kms::State> newNodeState(kms::LoadedNode loaded,
                                           const mtls::Identity& clusterID) const;
  Error newServerTLS(const mtls::TLSCertificate& cert, const TLSConfig& tls);
  void dispatchSignals();
  // Checks every record of the database (kms/verify.h) while the node serves reads; changes
  // wait for it. Passed, the node is started (kSignalStarted) and its heartbeat loop begins; on
  // damage the database is closed before any change reaches it and the server stops with the
  // check's error.
  void checkRecords();

  mutable std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  Error cErr_;
  std::unique_ptr<net::Server> srv_;
  std::string listenAddr_;

  std::unique_ptr<kms::State> node_;
  std::unique_ptr<serverState> state_;
  std::shared_ptr<net::TLSContext> internalTLS_;
  std::vector<std::shared_ptr<net::TLSContext>> clientTLS_;
  std::shared_ptr<const TLSConfig> tls_;  // the client-facing configuration in force (atomic)

  std::shared_ptr<kms::SignalQueue> signals_;
  std::shared_mutex sigMu_;
  std::map<kms::Signal, std::vector<std::function<void()>>> onSignal_;

  // The hold on writers that init takes for the record check: held until the check runs (and
  // from then on the check's to end).
  enum class RecordHold { None, Held, Checking };
  RecordHold recordHold_ = RecordHold::None;  // mu_
  std::mutex checkMu_;
  Error checkErr_;  // checkMu_: damage found by the record check

  // Signal dispatcher, record check, heartbeat loop, signal handlers.
  std::vector<std::jthread> tasks_;
  std::mutex tasksMu_;
};

// The effective heartbeat interval and election timeout: heartbeat 500 ms when not positive;
// election 1500 ms when not positive; election = max(election, 2 x heartbeat) + a random jitter
// in [0, heartbeat / 2).
std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> configureTimeouts(
    std::chrono::nanoseconds heartbeat, std::chrono::nanoseconds election);

}  // namespace kyrix::server
