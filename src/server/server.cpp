#include "server/server.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <random>

#include "base/panic.h"
#include "kms/state.h"
#include "kms/verify.h"
#include "log/fd_writer.h"
#include "log/handler_writer.h"
#include "log/logger.h"
#include "log/term_handler.h"
#include "net/client.h"
#include "net/server.h"
#include "net/tls.h"
#include "server/consensus.h"
#include "server/handler_metrics.h"
#include "server/routes.h"
#include "server/state.h"
#include "sys/mem.h"

namespace kyrix::server {

using namespace std::chrono_literals;

namespace {

const Error& errClosed() {
  static const Error e = Error::New("kms: server is closed");
  return e;
}

// Whether cert is valid for the host name the client asked for.
bool certMatches(const mtls::TLSCertificate& cert, std::string_view name) {
  if (name.empty() || !cert.Leaf) return false;
  return X509_check_host(cert.Leaf.get(), name.data(), name.size(), 0, nullptr) == 1 ||
         X509_check_ip_asc(cert.Leaf.get(), std::string(name).c_str(), 0) == 1;
}

// The server's logger: the configured handler, else the terminal on standard error at level.
log::Logger newLogger(std::shared_ptr<log::Handler> handler,
                      const std::shared_ptr<log::LevelVar>& level) {
  if (!handler) {
    log::HandlerOptions opts;
    opts.Level = log::LevelSource(level);
    handler = log::NewTermHandler(std::make_shared<log::FdWriter>(2), opts);
  }
  return log::New(handler);
}

// The key of cluster communication: the configured one, else the HSM's.
Result<std::shared_ptr<const mtls::PrivateKey>> clusterKey(
    const Context& ctx, std::shared_ptr<const mtls::PrivateKey> configured, kms::HSM& hsm,
    log::Logger& logger) {
  if (configured) return configured;
  logger.Debugf("Generating private key for cluster communication using HSM {} ...", hsm.Name());
  auto key = hsm.APIKey(ctx, {});
  if (!key) return Fail(key.error());
  return std::shared_ptr<const mtls::PrivateKey>(*key);
}

// The inter-node clients: one for calls of ordinary length, one for long transfers.
struct interNodeClients {
  std::shared_ptr<net::Client> Short;
  std::shared_ptr<net::Client> Long;
};

Result<interNodeClients> newInterNodeClients(const mtls::TLSCertificate& cert,
                                             const mtls::Identity& clusterID,
                                             net::VerifyPeerFunc verify) {
  net::ClientConfig ccfg;
  ccfg.TLS.Certificate = cert;
  ccfg.TLS.ServerName = clusterID.String();
  ccfg.TLS.SessionCacheSize = 100;
  ccfg.TLS.VerifyPeer = std::move(verify);
  ccfg.Timeout = 15s;
  ccfg.HandshakeTimeout = 10s;
  ccfg.IdleTimeout = 90s;
  ccfg.MaxIdlePerHost = 10;
  ccfg.MaxIdle = 100;
  auto client = net::Client::New(ccfg);
  if (!client) return Fail(client.error());
  ccfg.Timeout = 300s;
  auto longClient = net::Client::New(ccfg);
  if (!longClient) return Fail(longClient.error());
  return interNodeClients{*client, *longClient};
}

// The check of the inter-node client's peers. tls is the server's client-facing configuration
// in force, read atomically at each check (it changes on reload).
net::VerifyPeerFunc peerVerifier(const std::shared_ptr<const TLSConfig>* tls,
                                 const mtls::Identity& clusterID) {
  // A peer that holds the cluster key, or one whose certificate the client-facing trust roots
  // in force (they change on reload) verify for the node's name.
  return [tls, clusterID](X509* leaf, stack_st_X509* intermediates,
                          std::string_view serverName) -> Error {
    if (!leaf) return Error::New("mtls: no certificate provided by peer");
    auto id = mtls::CertificateIdentity(leaf);
    if (!id) return id.error();
    if (*id == clusterID) return {};
    auto inForce = std::atomic_load(tls);
    if (!inForce || !inForce->RootCAs) {
      return mtls::MakeIdentityError({*id, clusterID});
    }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(),
                                                                         X509_STORE_CTX_free);
    if (!vctx ||
        X509_STORE_CTX_init(vctx.get(), inForce->RootCAs->Store(), leaf, intermediates) != 1) {
      return Error::New("x509: failed to prepare certificate verification");
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
    std::string host(serverName);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (X509_verify_cert(vctx.get()) != 1) {
      int code = X509_STORE_CTX_get_error(vctx.get());
      return Errorf("x509: certificate verification failed: {}",
                    X509_verify_cert_error_string(code));
    }
    return {};
  };
}

}  // namespace

std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> configureTimeouts(
    std::chrono::nanoseconds heartbeat, std::chrono::nanoseconds election) {
  if (heartbeat <= 0ns) heartbeat = 500ms;
  std::chrono::nanoseconds jitter{0};
  if (heartbeat.count() / 2 > 0) {
    std::random_device rd;
    std::uniform_int_distribution<int64_t> dist(0, heartbeat.count() / 2 - 1);
    jitter = std::chrono::nanoseconds(dist(rd));
  }
  if (election <= 0ns) election = 1500ms;
  election = std::max(election, 2 * heartbeat) + jitter;
  return {heartbeat, election};
}

Server::Server() = default;

Server::~Server() {
  (void)Close();  // a destructor has nobody to report to; Close's caller sees the error
  // Joined outside the lock: a task may still add one (the dispatcher a handler, the record
  // check the heartbeat loop), and would wait for the lock forever. Those end at once, the run
  // context having ended, and are joined in the next round.
  for (;;) {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lk(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    tasks.clear();
  }
}

Error Server::ListenAndStart(const Context& ctx, const std::string& address) {
  return Start(ctx, address);
}

std::string Server::ListenAddr() const {
  std::lock_guard lk(mu_);
  return listenAddr_;
}

void Server::Register(kms::Signal s, std::function<void()> fn) {
  if (s > kms::kSignalNodeLeft) return;
  std::unique_lock lk(sigMu_);
  onSignal_[s].push_back(std::move(fn));
}

Error Server::Start(const Context& ctx, const std::string& address) {
  if (Addr.Host().empty() && Addr.Port().empty()) return Error::New("kms: no server addr provided");
  if (Path.empty()) return Error::New("kms: no DB path provided");
  if (!HSM) return Error::New("kms: no HSM provided");
  if (!TLS) return Error::New("kms: no TLS configuration provided");
  if (TLS->Certificates.empty()) return Error::New("kms: no server certificate provided");

  Context runCtx = Context::WithCancel(ctx);
  if (Error err = init(runCtx)) {
    runCtx.Cancel();
    return err;
  }

  // The TLS listener picks the inter-node configuration for clients that name the cluster
  // key's identity, and otherwise the client-facing certificate that matches the name.
  net::ServerConfig cfg;
  cfg.Address = address;
  cfg.Handler = NewRouter(*state_);
  cfg.TLS = clientTLS_.front();
  std::string clusterName = state_->ClusterIdentity().String();
  cfg.SelectTLS = [this, clusterName](std::string_view sni) -> std::shared_ptr<net::TLSContext> {
    if (!clusterName.empty() && sni == clusterName) return internalTLS_;
    auto tls = std::atomic_load(&tls_);
    for (size_t i = 0; i < tls->Certificates.size() && i < clientTLS_.size(); ++i) {
      if (certMatches(tls->Certificates[i], sni)) return clientTLS_[i];
    }
    return clientTLS_.front();
  };
  cfg.ReadHeaderTimeout = 5s;
  cfg.IdleTimeout = 90s;
  // One I/O thread per CPU this process may run on: KMS reads are answered on them directly,
  // and more threads than CPUs would only trade places on the same cores.
  cfg.IOThreads = std::max<size_t>(1, sys::UsableCPUs());
  cfg.BaseContext = runCtx;
  log::Logger logger = state_->log;
  cfg.ErrorLog = [logger](std::string_view line) mutable { logger.Infof("{}", line); };
  // An exception that escapes a connection, a request or a call ends only that work; it is a
  // fault of ours, so it is logged at ERROR.
  SetPanicHandler([logger](std::string_view where, std::string_view what) mutable {
    logger.Errorf("{}: unexpected exception: {}", where, what);
  });

  auto srv = net::Server::Listen(std::move(cfg));
  if (!srv) {
    runCtx.Cancel();
    (void)closeLocked();  // the listen error is the one to report
    return srv.error();
  }
  {
    std::lock_guard lk(mu_);
    srv_ = std::move(*srv);
    listenAddr_ = srv_->Addr();
    if (closed_) {
      // Closed while starting: nothing is served, and closing is the caller's outcome already.
      (void)srv_->Close();
      return errClosed();
    }
  }
  if (Error err = srv_->Start()) {
    runCtx.Cancel();
    (void)Close();  // the start error is the one to report
    return err;
  }
  {
    std::lock_guard lk(mu_);
    if (recordHold_ == RecordHold::Held) {
      recordHold_ = RecordHold::Checking;
      std::lock_guard tlk(tasksMu_);
      tasks_.emplace_back([this] { checkRecords(); });
    }
  }
  {
    std::lock_guard lk(tasksMu_);
    // Runs until the run context ends; if it throws, it is reported and restarted. The
    // heartbeat loop follows the record check.
    tasks_.emplace_back(
        [this] { RunGuarded("kms: signal dispatcher", [this] { dispatchSignals(); }); });
  }

  runCtx.Wait();
  Error closeErr = Close();
  std::lock_guard lk(checkMu_);
  return checkErr_ ? checkErr_ : closeErr;
}

void Server::checkRecords() {
  kms::State& st = *node_;
  log::Logger logger = state_->log;
  logger.Debugf("Verifying database records ...");
  Error err = GuardedCall("kms: verifying database records",
                          [&] { return kms::VerifyRecords(*st.DB, st.RootKey, state_->ctx); });
  if (!err) {
    logger.Debugf("Verified database records successfully");
    state_->checkingRecords = false;
    // Raised while changes still wait, so that no signal of a change can take the queue's
    // one place first.
    signals_->TrySend(kms::kSignalStarted);
    st.ReleaseWriters();
    // Heartbeats and election ticks only from here: a node still checking cannot take part in
    // the cluster (the calls it would answer wait for the check), so its election timer starts
    // now rather than running out during the check and calling an election nobody needs.
    std::lock_guard lk(tasksMu_);
    tasks_.emplace_back(
        [this] { RunGuarded("kms: heartbeat loop", [this] { startHeartbeats(*state_); }); });
    return;
  }
  if (state_->ctx.Done()) {
    // Stopped by the server's shutdown, which waits for this hold to end.
    st.ReleaseWriters();
    return;
  }
  // A damaged record refuses the node: found now, it can be restored while it is down; found
  // by a client, it is a key that is silently no longer there. No change may reach the
  // database first, so the hold becomes the exclusive lock and the database is closed under it;
  // the changes that waited then fail on the closed database.
  st.LockHeld();
  (void)st.DB->Close();  // the damage is the error to report; closing again later is no error
  st.Unlock();
  {
    std::lock_guard lk(checkMu_);
    checkErr_ = std::move(err);
  }
  state_->ctx.Cancel();
}

Error Server::init(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (closed_) return errClosed();
  if (started_) return Error::New("kms: server already started");

  log::Logger logger = newLogger(ErrorLog, ErrLevel);
  auto apiKey = clusterKey(ctx, PrivateKey, *HSM, logger);
  if (!apiKey) return apiKey.error();
  auto cert = mtls::GenerateProfileCertificate(**apiKey, mtls::CertificateProfile::Node);
  if (!cert) return cert.error();
  logger.Debugf("Using private key for cluster communication: identity={}",
                (*apiKey)->Identity().String());

  auto loaded = kms::LoadNode(ctx, Path, Addr, *HSM,
                              [&logger](std::string_view line) { logger.Debugf("{}", line); });
  if (!loaded) return loaded.error();

  signals_ = kms::SignalQueue::Create();
  auto tlsCopy = std::make_shared<const TLSConfig>(*TLS);

  auto [heartbeat, election] = configureTimeouts(HeartbeatInterval, ElectionTimeout);
  logger.Debugf("Setting 'hearbeat interval'={}ms and 'election timeout'={}ms",
                heartbeat.count() / 1000000, election.count() / 1000000);

  const mtls::Identity clusterID = (*apiKey)->Identity();
  auto clients = newInterNodeClients(*cert, clusterID, peerVerifier(&tls_, clusterID));
  if (!clients) return clients.error();

  node_ = newNodeState(std::move(*loaded), clusterID);
  kms::State& st = *node_;
  state_ = std::make_unique<serverState>(st, ctx);
  state_->apiKey = *apiKey;
  state_->apiKeyCert = *cert;
  state_->hsm = HSM;
  state_->client = clients->Short;
  state_->longClient = clients->Long;
  state_->heartbeatInterval = heartbeat;
  state_->electionTimeout = election;
  state_->log = logger;

  std::atomic_store(&tls_, tlsCopy);
  if (Error err = newServerTLS(*cert, *tlsCopy)) return err;

  logger.Debugf("Configuring cluster metrics ...");
  auto metrics = NewMetrics(st.ClusterID);
  if (!metrics) return metrics.error();
  state_->metrics = *metrics;
  logger.Debugf("Configured cluster metrics successfully");

  logger.Debugf("Initializing API routes ...");
  logger.Debugf("Initialized API routes successfully");
  // From here on nothing fails before serving starts: changes wait for the record check, which
  // Start runs once the node serves.
  st.HoldWriters();
  state_->checkingRecords = true;
  recordHold_ = RecordHold::Held;
  started_ = true;
  return {};
}

std::unique_ptr<kms::State> Server::newNodeState(kms::LoadedNode loaded,
                                                 const mtls::Identity& clusterID) const {
  auto node = std::make_unique<kms::State>();
  kms::State& st = *node;
  st.Addr = Addr;
  st.Path = Path;
  st.StartTime = std::chrono::system_clock::now();
  st.LastHeartbeat = st.StartTime;
  st.Admin = Admin.IsZero() ? clusterID : Admin;
  st.Signals = signals_;
  st.RootKey = loaded.RootKey;
  st.ClusterID = loaded.ClusterID;
  st.DB = std::move(loaded.DB);
  st.Cluster = loaded.Cluster;
  st.Commit = std::move(loaded.Commit);
  st.ID = loaded.ID;
  st.LeaderID = -1;
  st.Role = kms::NodeRole::Follower;
  // A cluster of this node alone needs no election.
  if (st.Cluster.size() == 1 && st.Cluster.Nodes().contains(st.ID)) {
    st.Role = kms::NodeRole::Leader;
    st.LeaderID = st.ID;
    st.Replicated = true;
  }
  return node;
}

Error Server::newServerTLS(const mtls::TLSCertificate& cert, const TLSConfig& tls) {
  net::ServerTLSConfig internal;
  internal.Certificate = cert;
  internal.RequireClientCert = true;
  auto internalTLS = net::NewServerTLS(internal);
  if (!internalTLS) return internalTLS.error();
  internalTLS_ = *internalTLS;
  for (const auto& c : tls.Certificates) {
    net::ServerTLSConfig sc;
    sc.Certificate = c;
    auto t = net::NewServerTLS(sc);
    if (!t) return t.error();
    clientTLS_.push_back(*t);
  }
  return {};
}

Error Server::Close() {
  std::lock_guard lk(mu_);
  return closeLocked();
}

Error Server::closeLocked() {
  if (closed_) return cErr_;
  closed_ = true;

  Error shutdownErr;
  if (srv_) {
    std::chrono::nanoseconds bound =
        ShutdownTimeout == 0ns ? std::chrono::nanoseconds(1s) : ShutdownTimeout;
    shutdownErr = srv_->Shutdown(bound);
  }

  Error closeErr;
  if (state_) {
    // Ending the run context stops a running record check, which then ends its hold on
    // writers; a hold whose check never started is ended here.
    state_->ctx.Cancel();
    if (recordHold_ == RecordHold::Held) node_->ReleaseWriters();
    recordHold_ = RecordHold::None;
    std::unique_lock lock(*node_);
    if (state_->client) state_->client->CloseIdleConnections();
    if (state_->longClient) state_->longClient->CloseIdleConnections();
    if (node_->DB) closeErr = node_->DB->Close();
    Error hsmErr = HSM ? HSM->Close() : Error{};
    if (!closeErr) closeErr = hsmErr;
  } else if (HSM && started_) {
    closeErr = HSM->Close();
  }
  cErr_ = shutdownErr ? shutdownErr : closeErr;
  return cErr_;
}

std::optional<server::State> Server::State() {
  std::lock_guard lk(mu_);
  if (!started_ || closed_) return std::nullopt;
  std::shared_lock lock(*node_);
  server::State s;
  s.Addr = node_->Addr;
  s.ID = node_->ID;
  s.Admin = node_->Admin;
  s.APIKey = state_->apiKey;
  s.LeaderID = node_->LeaderID;
  s.Role = static_cast<uint32_t>(node_->Role.load());
  s.Commit = node_->Commit.Num;
  for (const auto& [id, addr] : node_->Cluster) s.Cluster.emplace(id, addr);
  s.HeartbeatInterval = state_->heartbeatInterval;
  s.ElectionTimeout = state_->electionTimeout;
  s.ClusterID = node_->ClusterID;
  return s;
}

void Server::dispatchSignals() {
  while (true) {
    auto sig = signals_->Receive(state_->ctx);
    if (!sig) return;
    std::vector<std::function<void()>> handlers;
    {
      std::shared_lock lk(sigMu_);
      if (auto it = onSignal_.find(*sig); it != onSignal_.end()) handlers = it->second;
    }
    std::lock_guard lk(tasksMu_);
    for (auto& fn : handlers) {
      tasks_.emplace_back([fn = std::move(fn)] { Guard("kms: signal handler", fn); });
    }
  }
}

}  // namespace kyrix::server
