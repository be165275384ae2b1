/*
 * Runs the server command: it parses the flags and the single data directory, loads the
 * configuration from a given file or from a per-user directory it initializes, and works out the
 * public address and the TLS material. It then connects to the HSM, initializes the state
 * directory and serves until SIGINT or SIGTERM. Setup errors end the process through Exit or Exitf
 * before any server exists. A SignalContext supplies the cancellation context to both the HSM
 * connection and the server. The start callbacks registered in serve print a banner and record
 * whether the node came up, which decides the exit status.
 */
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/context.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/server_config.h"
#include "cli/term.h"
#include "kms/addr.h"
#include "kms/state.h"
#include "log/fd_writer.h"
#include "log/logger.h"
#include "log/term_handler.h"
#include "mtls/certificate.h"
#include "server/server.h"
#include "sys/build_info.h"

namespace kyrix::cli {

namespace {

// The flag parser prints this for help, and serverCmd prints it when no DIR is given. The defaults
// it describes are applied in serverCmd and publicAddr.
constexpr const char* kServerUsage =
    "Usage:\n"
    "    kyrix server [options] DIR\n"
    "\n"
    "Options:\n"
    "    --address [IP]:PORT      The network interface to listen on.\n"
    "                             (default: 0.0.0.0:7373, which listens on all interfaces)\n"
    "    --host HOST              The public IP or domain name and port of this server.\n"
    "                             (default: the first unicast IP and the port of the listen\n"
    "                             address, else 127.0.0.1 with that port)\n"
    "    --config FILE            Optional configuration file.\n"
    "                             (default: the configuration directory $USER/.kyrix on\n"
    "                             Unix systems and $USERPROFILE/.kyrix on Windows systems)\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "  1. Start a new single-node KMS server with data in ./kms. The software HSM needs its key\n"
    "     in QUEXA_KMS_HSM_KEY and a cluster key (tls: key:) in the configuration file; see\n"
    "     'kyrix help server' for the file.\n"
    "     $ export QUEXA_KMS_HSM_KEY=$(kyrix --soft-hsm)\n"
    "     $ kyrix server --config ./config.yml ./kms\n";

constexpr const char* kDocsURL = "https://kyrix.dev/docs";

// Whether users other than the owner and the group can read the file.
bool worldReadable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

// Prefers a non-empty HOME and otherwise uses the password entry of the real user ID. It returns
// an empty string when neither yields a path, and loadServerConfig makes that fatal.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// Splits "host:port" / "[v6]:port" / ":port".
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& addr) {
  // The last colon separates the port, so '[::1]:7373' gives host '::1' and port '7373', ':7373'
  // gives an empty host, and text without a colon is rejected.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(Errorf("address {}: missing port in address", addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Fail(Errorf("address {}: missing ']' in address", addr));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // Without brackets, a second colon, as in 'fe80::1:7373', makes the split ambiguous.
    return Fail(Errorf("address {}: too many colons in address", addr));
  }
  return std::pair{host, port};
}

std::string banner(const server::State& st, const std::string& hsmName) {
  // If the build info is missing, only the version and commit fields are blank; the banner is
  // still printed.
  auto info = sys::ReadBinaryInfo();
  std::string out;
  auto label = [](std::string_view l) { return Styled(Style::Faint, l); };
  out += label("Version       ") + " " + (info ? info->Version : "") + " " +
         Styled(Style::Faint, "commit=" + (info ? info->CommitID : "")) + "\n";
  out += label("HSM           ") + " " + hsmName + "\n";
  out +=
      label("Cluster       ") + " " + Styled(Style::Faint, "ID     ") + " " + st.ClusterID + "\n";
  // Each cluster member is shown as 'Node ID: address', indented to sit under the labels. The
  // entry whose ID equals this node's gets a green dot.
  for (const auto& [id, addr] : st.Cluster) {
    out += std::string(14, ' ') + " " + Styled(Style::Blue, fmt::format("Node {}", id)) + ": " +
           addr.String();
    if (id == st.ID) out += Styled(Style::Green, " ⚫");
    out += "\n";
  }
  out += "\n";
  out += label("Documentation ") + " " + Styled(Style::Faint, "Web") + ": " + kDocsURL + "\n";
  out += std::string(14, ' ') + " " + Styled(Style::Faint, "CLI") + ": $ kyrix help\n";
  out += "\n";
  out += label("Endpoint      ") + " https://" + st.Addr.String() + "\n";
  out += label("Admin         ") + " " + st.Admin.String() + "\n";
  out += "\n=> Server is up and running...\n";
  return out;
}

// A context that ends on SIGINT or SIGTERM. The signals are blocked in every thread and taken
// by one waiting thread, so no other thread is interrupted by them.
struct SignalContext {
  // The waiter thread cancels this on every caught signal, including the internal wake-up, so the
  // context is done once the object is destroyed.
  Context ctx = Context::WithCancel(Context::Background());
  std::thread waiter;
  sigset_t set{};

  SignalContext() {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);  // internal wake-up at the end
    // Threads started afterwards by this thread inherit the mask, so the object must exist before
    // other threads start for the waiter alone to receive these signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter = std::thread([this] {
      int sig = 0;
      // SIGINT and SIGTERM cancel the context and keep the loop waiting, so repeated signals are
      // absorbed. SIGUSR2 also cancels the context but ends the thread.
      while (sigwait(&set, &sig) == 0) {
        ctx.Cancel();
        if (sig == SIGUSR2) return;
      }
    });
  }
  ~SignalContext() {
    // SIGUSR2 is blocked, so it wakes the waiter's sigwait instead of terminating the process.
    // Without it, join would block forever when no signal had come.
    pthread_kill(waiter.native_handle(), SIGUSR2);
    waiter.join();
  }
};

}  // namespace

namespace {

// The configuration: the file named by --config, else the one kept in ~/.kyrix (created on first
// start for host).
ServerConfig loadServerConfig(const std::string& config, const std::string& host,
                              log::Logger& logger) {
  // Without --config, the per-user directory is created or reused. The host is passed so that a
  // certificate is only generated when no public host was given.
  if (config.empty()) {
    std::string home = homeDir();
    if (home.empty()) Exitf("failed to detect home directory: {}", "$HOME is not defined");
    auto c = initServerConfig(home + "/.kyrix", host,
                              [&logger](std::string_view line) { logger.Debugf("{}", line); });
    if (!c) Exitf("failed to initialize server: {}", c.error());
    return std::move(*c);
  }
  auto c = ReadServerConfig(config);
  if (!c) Exitf("failed to read configuration file: {}", c.error());
  // tls.key is the cluster key: whoever reads it can act as any node of the cluster.
  if (c->PrivateKey && worldReadable(config)) {
    // This is only a warning and the server still starts. If the file's mode cannot be read, no
    // warning is given.
    logger.Warnf(
        "configuration file '{}' holds the cluster private key (tls.key) and is readable by "
        "other users: restrict its mode (chmod 600)",
        config);
  }
  // Each unknown key is shown with its dotted path and is otherwise ignored.
  if (!c->UnknownKeys.empty()) {
    logger.Warnf("configuration file '{}': unknown keys ignored: {}", config,
                 fmt::join(c->UnknownKeys, ", "));
  }
  return std::move(*c);
}

// The address other nodes and clients reach this one at: --host, else the external IP with the
// port of the listen address.
kms::Addr publicAddr(std::string host, const std::string& address) {
  if (host.empty()) {
    auto hp = splitHostPort(address);
    // Only the port of the listen address is kept.
    if (!hp) Exitf("invalid '--addr {}': {}", address, hp.error());
    auto ip = lookupExternalIP();
    std::string h = ip ? *ip : "127.0.0.1";
    host = h.find(':') != std::string::npos ? "[" + h + "]:" + hp->second : h + ":" + hp->second;
  }
  auto hostAddr = kms::ParseAddr(host);
  if (!hostAddr) Exitf("invalid '--host {}': {}", host, hostAddr.error());
  return std::move(*hostAddr);
}

// The client-facing certificates and the trust roots (which include those certificates).
server::TLSConfig readServerTLS(const ServerConfig& cfg, log::Logger& logger) {
  // A missing tls section or an empty certificate list is fatal.
  if (!cfg.HasTLS || cfg.TLS.Certificates.empty()) Exit("no TLS certificate provided");
  // The pool is read first because the leaf of each server certificate is added to it below.
  auto pool = mtls::ReadCertPool(cfg.TLS.RootCAs);
  if (!pool) Exitf("failed to read certificate authorities: {}", pool.error());

  server::TLSConfig tls;
  for (const auto& c : cfg.TLS.Certificates) {
    // An entry with neither file is skipped, but an entry with only one of the two is fatal.
    if (c.PrivateKey.empty() && c.Certificate.empty()) continue;
    if (c.PrivateKey.empty())
      Exitf("no private key file specified for certificate {}", c.Certificate);
    if (c.Certificate.empty())
      Exitf("no certificate file specified for private key {}", c.PrivateKey);
    auto cert = mtls::ReadCertificate(c.Certificate, c.PrivateKey, c.Password);
    if (!cert) Exitf("failed to read server certificate: {}", cert.error());
    logger.Debugf("Adding TLS server certificate '{}'", c.Certificate);
    if (Error err = pool->Add(cert->Leaf.get())) {
      Exitf("failed to trust server certificate '{}': {}", c.Certificate, err);
    }
    tls.Certificates.push_back(std::move(*cert));
  }
  // This catches lists in which every entry was blank.
  if (tls.Certificates.empty()) Exit("no TLS certificate provided");
  logger.Debugf("Added {} TLS certificates", tls.Certificates.size());
  tls.RootCAs = std::move(*pool);
  return tls;
}

// Serves until a signal stops the server. Returns whether the node never came up, which must
// end the process with status 1 (once the server is destroyed and its threads are joined), so
// supervisors and scripts see it in the exit status, not only in the text.
bool serve(server::Server& srv, const Context& ctx, const std::string& address,
           const ServerConfig& cfg, const kms::HSM& hsm) {
  std::string hsmName = hsm.Name();
  // When the server signals that it has started, the banner is printed from its current state. If
  // no state is returned, nothing is printed.
  srv.Register(kms::kSignalStarted, [&srv, hsmName] {
    if (auto st = srv.State()) PrintBestEffort(stdout, banner(*st, hsmName));
  });
  // Shared ownership keeps the flag alive as long as the callback holds it. It is atomic because
  // the callback and the code after ListenAndStart may run on different threads.
  auto served = std::make_shared<std::atomic<bool>>(false);
  srv.Register(kms::kSignalStarted, [served] { served->store(true); });

  // Serves until the context is cancelled or listening or startup fails. An error after the node
  // came up is printed but does not count as refused.
  Error err = srv.ListenAndStart(ctx, address);
  if (err) Print(stderr, err.Message() + "\n");
  if (err && !served->load() && !cfg.PrivateKey &&
      dynamic_cast<const kms::SoftHSM*>(&hsm) != nullptr) {
    // The most common first-start failure: the software HSM derives no cluster key, and the
    // configuration directory cannot name one.
    Print(stderr,
          fmt::format("{}the software HSM cannot derive the cluster key. Create one with 'kyrix "
                      "identity',\nname it in a configuration file under 'tls: key:' and start "
                      "with '--config FILE'\n(see 'kyrix help server').\n",
                      Styled(Style::Yellow, "Hint: ")));
  }
  PrintBestEffort(stdout, "\n=> Stopping server... Goodbye.\n");
  // A port already in use fails before the start signal and returns true. A failure after the
  // banner returns false, so the command returns normally.
  return err && !served->load();
}

}  // namespace

void serverCmd(const std::string& name, const Args& args) {
  std::string address, host, config;
  FlagSet flags(name);
  flags.String("--address,--addr", &address, "The network interface to listen on");
  flags.String("--host", &host, "The public IP or domain name and port of this server");
  flags.String("--config", &config, "Optional configuration file");
  flags.SetUsage(kServerUsage);
  if (Error err = flags.Parse(args)) Exit(err);
  // A missing DIR prints the full usage and exits with status 2; more than one DIR is an error.
  if (flags.Args().empty()) {
    Print(stderr, kServerUsage);
    std::exit(2);
  }
  if (flags.Args().size() > 1) Exit("too many arguments");
  const std::string dir = flags.Args().front();

  // The handler takes its minimum level from this variable, which also goes to the server, so both
  // share one level starting at Warn. The Debugf lines below appear only if that level is lowered.
  auto errLevel = std::make_shared<log::LevelVar>(log::Level::Warn);
  log::HandlerOptions hopts;
  hopts.Level = log::LevelSource(errLevel);
  auto handler = log::NewTermHandler(std::make_shared<log::FdWriter>(2), hopts);
  log::Logger logger = log::New(handler);

  ServerConfig cfg = loadServerConfig(config, host, logger);
  if (address.empty()) address = "0.0.0.0:7373";
  // The listen address always comes from the flag or its default, never from the configuration.
  cfg.Addr = address;
  if (!cfg.HSM) cfg.HSM = std::make_shared<kms::SoftHSMProvider>();
  const kms::Addr hostAddr = publicAddr(host, address);
  server::TLSConfig tls = readServerTLS(cfg, logger);

  // Created before the HSM connection so SIGINT or SIGTERM can cancel it. It lives until serverCmd
  // returns, so signals stay handled while the server runs.
  SignalContext sigctx;
  logger.Debugf("Connecting to HSM ...");
  auto hsm = cfg.HSM->Connect(sigctx.ctx);
  if (!hsm) Exit(hsm.error());
  logger.Debugf("Connection to HSM established successfully");

  logger.Debugf("Initializing KMS state in {} ...", dir);
  if (Error err = kms::Init(dir, hostAddr.Host(), hostAddr.Port())) {
    Exitf("failed to initialize KMS in '{}': {}", dir, err);
  }
  logger.Debugf("Initialized KMS state successfully");
  if (auto info = sys::ReadBinaryInfo(); !info) Exit(info.error());

  bool refused = false;
  {
    // The scope makes the server's destructor run before std::exit, which does not destroy local
    // objects.
    server::Server srv;
    srv.Addr = hostAddr;
    srv.Path = dir;
    srv.Admin = cfg.Admin;
    srv.PrivateKey = cfg.PrivateKey;
    srv.HSM = *hsm;
    srv.ErrLevel = errLevel;
    srv.ErrorLog = handler;
    // A non-positive or unset heartbeat means 500 ms. The election timeout is three heartbeats,
    // 1500 ms by default, so a single missed heartbeat does not reach it.
    srv.HeartbeatInterval = cfg.Heartbeat > std::chrono::nanoseconds(0)
                                ? cfg.Heartbeat
                                : std::chrono::milliseconds(500);
    srv.ElectionTimeout = 3 * srv.HeartbeatInterval;
    srv.TLS = std::move(tls);
    refused = serve(srv, sigctx.ctx, address, cfg, **hsm);
  }
  if (refused) {
    std::fflush(stdout);
    std::exit(1);
  }
}

}  // namespace kyrix::cli
