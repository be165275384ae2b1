// Test support: real `kyrix server` processes on loopback ports, and an mTLS client for them.
//
// A NodeConfig holds what several nodes of one cluster share (HSM secret, cluster key, TLS
// certificate); each Node is one process with its own data directory under a temporary
// directory that is removed when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmds/command.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"
#include "net/client.h"

namespace kyrix::testing {

// A temporary directory, removed recursively on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A loopback TCP port that was free a moment ago.
uint16_t FreePort();

// Output and exit status of a finished process.
struct ProcessResult {
  int Status = -1;  // exit status; 128 + signal when killed
  std::string Stdout;
  std::string Stderr;
};

// The exit status given for a process that had to be killed because it did not end within
// two minutes (its threads' stacks are printed to stderr first).
constexpr int kHung = -2;

// Runs the kyrix binary with args and extra environment variables, waits for it to end (or
// reports kHung).
ProcessResult RunKyrix(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       const std::string& stdinText = "");

// What the nodes of one test cluster share.
struct ClusterSecrets {
  std::string HSMKey;      // "hsm:aes256:..."
  std::string ClusterKey;  // "k2:..." (also the administrator's API key)
  std::shared_ptr<const mtls::PrivateKey> Admin;
  static ClusterSecrets Generate();
};

class Node {
 public:
  // port is the node's address; listenPort, when set, the port it listens on instead (behind a
  // proxy that forwards port to it).
  Node(const ClusterSecrets& secrets, const std::string& baseDir, uint16_t port = 0,
       uint16_t listenPort = 0);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Starts the process and waits until it answers on its port (or fails: then the error carries
  // what the process printed).
  Error Start(const std::map<std::string, std::string>& extraEnv = {});
  // SIGTERM and wait; returns the exit status, or kHung.
  int Stop();
  // SIGKILL and wait.
  void Kill();
  bool Running() const { return pid_ > 0; }
  // Whether a started process has ended by itself (reaped now; ExitStatus tells how).
  bool Exited();
  // The process id while running (-1 otherwise), for signals and /proc.
  pid_t Pid() const { return pid_; }
  // Exit status of a process that ended during Start or was found ended by Exited (128 + signal
  // when killed), else -1.
  int ExitStatus() const { return exitStatus_; }

  uint16_t Port() const { return port_; }
  std::string Addr() const;  // "127.0.0.1:<port>"
  const std::string& DataDir() const { return dataDir_; }
  const std::string& ConfigFile() const { return configFile_; }
  // Everything the process printed so far.
  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& CertFile() const { return certFile_; }

 private:
  const ClusterSecrets& secrets_;
  std::string dir_, dataDir_, configFile_, certFile_, keyFile_, outFile_, errFile_;
  uint16_t port_;
  uint16_t listenPort_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

// An HTTPS client with a client certificate for key (none when key is null) and a time limit
// per request.
std::shared_ptr<net::Client> NewClient(
    const std::shared_ptr<const mtls::PrivateKey>& key,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct HTTPResult {
  int Status = 0;
  api::Header Header;
  std::string Body;
};

Result<HTTPResult> Do(net::Client& c, const std::string& method, const std::string& url,
                      std::string_view body = {},
                      const std::map<std::string, std::string>& headers = {});

// POSTs frames to "/v1/kms[/enclave]" (binary) and returns the reply.
Result<HTTPResult> PostKMS(net::Client& c, const std::string& addr, const std::string& enclave,
                           const std::vector<uint8_t>& frames);

// Polls cond every 20 ms until it holds or `limit` passed; returns whether it held.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace kyrix::testing
