// Test support: a loopback TCP proxy in front of every node of a test cluster, so that a test
// can cut, delay or stall the traffic between two nodes while everything else flows.
//
// Each node advertises the proxy's port as its address and listens on a port of its own behind
// it; the other nodes and the test's clients all connect through the proxy. For every accepted
// connection the proxy finds the process that opened it (from /proc: the socket's inode in the
// connecting process's descriptor table), so a connection belongs to a directed link "from node
// A to node B" (A the caller, B the node behind the proxy), or to a client (any other process).
// A link's policy applies to the calls that A makes to B: their requests and their answers.
//
// Everything stays on 127.0.0.1. Policies may be changed from any thread at any time; they act
// on open connections within a few milliseconds.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kyrix::testing {

enum class LinkMode {
  Pass,       // bytes flow (after the link's delay)
  Refuse,     // connections are reset at once, new ones as soon as they are accepted
  Blackhole,  // connections stay open but nothing is forwarded until the mode changes
};

struct LinkPolicy {
  LinkMode Mode = LinkMode::Pass;
  std::chrono::milliseconds Delay{0};  // added to every chunk, in both directions
};

class Network {
 public:
  Network();
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Starts a proxy on 127.0.0.1:publicPort that forwards to 127.0.0.1:backendPort.
  Error AddProxy(uint16_t publicPort, uint16_t backendPort);
  // The process now serving as the node with this public port (after each start).
  void SetNodePid(uint16_t publicPort, pid_t pid);

  // The policy of calls from the node `from` to the node `to` (public ports).
  void SetLink(uint16_t from, uint16_t to, LinkPolicy p);
  // Both directions between a and b.
  void SetBoth(uint16_t a, uint16_t b, LinkPolicy p);
  // Every link (in both directions) between node and every other node.
  void Isolate(uint16_t node, const std::vector<uint16_t>& others, LinkPolicy p);
  // Resets the connections of the link that are open now (a drop in the middle of a call).
  void DropConnections(uint16_t from, uint16_t to);
  // Every link back to Pass without delay.
  void HealAll();

  // Connections opened so far from node `from` to node `to`, for checks that traffic flowed.
  size_t Connections(uint16_t from, uint16_t to);

 private:
  struct proxy;
  struct link {
    LinkPolicy policy;
    uint64_t epoch = 0;  // raised by DropConnections
    size_t opened = 0;
  };
  link& linkLocked(uint16_t from, uint16_t to) { return links_[{from, to}]; }
  // The node whose process opened the connection whose local end is peerPort, 0 when none.
  uint16_t sourceOf(uint16_t peerPort, uint16_t listenPort);
  void acceptLoop(proxy& p);
  void pump(proxy& p, int client, int backend, uint16_t from);

  std::mutex mu_;
  std::map<std::pair<uint16_t, uint16_t>, link> links_;  // mu_
  std::map<uint16_t, pid_t> pids_;                       // mu_
  std::vector<std::unique_ptr<proxy>> proxies_;
  std::atomic<bool> stop_{false};
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;  // threadsMu_: accept loops and connections
};

}  // namespace kyrix::testing
