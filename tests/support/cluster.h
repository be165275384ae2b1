// Test support: a cluster of real `kyrix server` processes (support/node.h) and the requests
// that tests make of it: single-command KMS calls, node status, listings read from one node's
// own state, and waiting for the cluster to agree again after a fault.
//
// Nodes are replaced (Restart) only by the thread that owns the TestCluster; other threads
// must reach the nodes through their addresses (Addrs), which never change.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmds/command.h"
#include "response.pb.h"
#include "support/node.h"
#include "support/proxy.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace kyrix::testing {

class TestCluster {
 public:
  // proxied: every node is reached through its own proxy (support/proxy.h), whose links the
  // test controls through Net().
  explicit TestCluster(bool proxied = false);

  // Starts n fresh nodes and joins nodes 1..n-1 to node 0 (n-1 commits). prepare, when set,
  // runs for each node before its first start (its data directory does not exist yet).
  // extraEnv is passed to every process started here.
  Error Start(size_t n, const std::function<Error(Node&)>& prepare = {},
              const std::map<std::string, std::string>& extraEnv = {});
  // Starts node i again under its port and data directory (after Kill, Stop or a crash).
  // extraEnv is passed to the new process.
  Error Restart(size_t i, const std::map<std::string, std::string>& extraEnv = {});

  // Starts a fresh one-node server that is not yet a member, for a test that adds it itself;
  // returns its index. Forget(i) stops node i and drops it from the set (indices above shift).
  Result<size_t> StartSpare(const std::map<std::string, std::string>& extraEnv = {});
  void Forget(size_t i);

  size_t Size() const { return nodes_.size(); }
  Node& operator[](size_t i) { return *nodes_[i]; }
  std::vector<std::string> Addrs() const;
  const ClusterSecrets& Secrets() const { return secrets_; }
  const std::string& BaseDir() const { return tmp_.Path(); }
  // A client holding the cluster key, which is also the administrator's key.
  net::Client& Admin() { return *admin_; }
  // The proxies of a proxied cluster (null otherwise).
  Network* Net() { return net_.get(); }

  // One KMS command (msg may be null) sent to addr, answered by that node.
  Result<HTTPResult> Send(const std::string& addr, const std::string& enclave, cmds::Command cmd,
                          const google::protobuf::MessageLite* msg);
  Result<HTTPResult> Send(net::Client& c, const std::string& addr, const std::string& enclave,
                          cmds::Command cmd, const google::protobuf::MessageLite* msg);

  // The node's own status ("/v1/rpc/status").
  Result<quexa::kms::ServerStatusResponse> Status(const std::string& addr);
  // Every enclave, or every key of `enclave`, as node addr sees them (all pages).
  Result<std::set<std::string>> Enclaves(const std::string& addr);
  Result<std::set<std::string>> Keys(const std::string& addr, const std::string& enclave);

  // Waits until every node runs and answers, one of them is leader and the others follow it,
  // and all report the same commit number, which is returned.
  Result<uint64_t> Settle(std::chrono::milliseconds limit = std::chrono::seconds(90));

 private:
  TempDir tmp_;
  ClusterSecrets secrets_;
  std::shared_ptr<net::Client> admin_;
  std::unique_ptr<Network> net_;           // outlives nodes_: the nodes stop first
  std::map<uint16_t, uint16_t> backends_;  // proxied: a node's port to the port it listens on
  std::vector<std::unique_ptr<Node>> nodes_;

  // A new node (behind a new proxy when proxied), not started.
  Result<std::unique_ptr<Node>> newNode();
  // Starts n and tells the proxies its process.
  Error startNode(Node& n, const std::map<std::string, std::string>& extraEnv = {});
};

}  // namespace kyrix::testing
