/*
 * Runs a cluster of kyrix server processes that share one set of secrets and one temporary base
 * directory, optionally each behind its own proxy in a Network. Start creates, prepares and starts
 * nodes one by one, then joins the others to node 0 with ClusterAddNode requests. Send encodes one
 * command into frames and posts it through the admin client; Enclaves and Keys follow a listing
 * page by page. Settle polls every node's status until one leader, agreed on by all, and a single
 * commit number show. backends_ remembers each proxied node's listen port so that Restart brings
 * it back behind the same proxy.
 */
#include "support/cluster.h"

#include <thread>

#include "cmds/encoding.h"
#include "request.pb.h"

namespace kyrix::testing {

namespace {

namespace pb = quexa::kms;

// A view of the string's bytes, not a copy: it is valid only while s lives, here for the length of
// the DecodePB call.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Walks a listing page by page; page(continueAt) returns the names of one page and the next
// continue-at.
template <class Response, class Each>
Result<std::set<std::string>> listAll(TestCluster& c, const std::string& addr,
                                      const std::string& enclave, cmds::Command cmd, Each each) {
  // A set, so a name returned on two pages is kept once.
  std::set<std::string> names;
  std::string next;
  // The first request carries an empty continue-at; the walk ends on the first page whose
  // continue-at is empty, e.g. pages answering "k5" and then "" take two requests.
  do {
    pb::ListRequest req;
    req.set_continueat(next);
    auto r = c.Send(addr, enclave, cmd, &req);
    if (!r) return Fail(r.error());
    if (r->Status != 200) return Fail(Errorf("{} on {}: {} {}", cmd, addr, r->Status, r->Body));
    Response page;
    // A failed decode ends the whole walk with its error, and the names gathered so far are
    // dropped.
    if (auto rest = cmds::DecodePB(bytesOf(r->Body), cmd, &page); !rest) {
      return Fail(rest.error());
    }
    each(page, names);
    next = page.continueat();
  } while (!next.empty());
  return names;
}

}  // namespace

// The admin client presents a certificate for the Admin key; net_ exists only when proxied, so
// every proxy step below checks it.
TestCluster::TestCluster(bool proxied)
    : secrets_(ClusterSecrets::Generate()),
      admin_(NewClient(secrets_.Admin)),
      net_(proxied ? std::make_unique<Network>() : nullptr) {}

Result<std::unique_ptr<Node>> TestCluster::newNode() {
  // Unproxied: port 0 lets the Node pick a free port and listen on it directly.
  if (!net_) return std::make_unique<Node>(secrets_, tmp_.Path());
  // The proxy holds its port from now on, so the next free port differs from it.
  const uint16_t port = FreePort();
  // The server listens on backend, and the proxy forwards port to it.
  const uint16_t backend = FreePort();
  if (Error err = net_->AddProxy(port, backend)) return Fail(err);
  // Kept so that Restart can rebuild the node with the same listen port.
  backends_[port] = backend;
  return std::make_unique<Node>(secrets_, tmp_.Path(), port, backend);
}

Error TestCluster::startNode(Node& n, const std::map<std::string, std::string>& extraEnv) {
  if (Error err = n.Start(extraEnv)) return err;
  // The proxy for the node's public port learns the process id only once the process has started.
  if (net_) net_->SetNodePid(n.Port(), n.Pid());
  return {};
}

// On any failure this returns at once; the nodes started so far stay in nodes_ and are killed when
// their Node objects are destroyed.
Error TestCluster::Start(size_t n, const std::function<Error(Node&)>& prepare,
                         const std::map<std::string, std::string>& extraEnv) {
  for (size_t i = 0; i < n; ++i) {
    auto node = newNode();
    if (!node) return node.error();
    nodes_.push_back(std::move(*node));
    if (prepare) {
      if (Error err = prepare(*nodes_.back())) return err;
    }
    if (Error err = startNode(*nodes_.back(), extraEnv)) return err;
  }
  // Each join goes to node 0 in turn, e.g. n = 3 sends two requests; for n of 0 or 1 nothing is
  // sent.
  for (size_t i = 1; i < n; ++i) {
    pb::AddClusterNodeRequest req;
    req.set_host(nodes_[i]->Addr());
    auto r = Send(nodes_[0]->Addr(), "", cmds::ClusterAddNode, &req);
    if (!r) return r.error();
    if (r->Status != 200) return Errorf("adding {}: {} {}", nodes_[i]->Addr(), r->Status, r->Body);
  }
  return {};
}

Error TestCluster::Restart(size_t i, const std::map<std::string, std::string>& extraEnv) {
  // The port is read first because it names the node's directory, so the new Node reuses the old
  // data directory; the constructor writes a new certificate and config there.
  uint16_t port = nodes_[i]->Port();
  nodes_[i]->Kill();
  auto backend = backends_.find(port);
  // Assigning destroys the old Node, whose Kill returns at once because its pid is already reset;
  // backend 0 makes an unproxied node listen on its own port.
  nodes_[i] = std::make_unique<Node>(secrets_, tmp_.Path(), port,
                                     backend == backends_.end() ? 0 : backend->second);
  return startNode(*nodes_[i], extraEnv);
}

Result<size_t> TestCluster::StartSpare(const std::map<std::string, std::string>& extraEnv) {
  auto node = newNode();
  if (!node) return Fail(node.error());
  nodes_.push_back(std::move(*node));
  if (Error err = startNode(*nodes_.back(), extraEnv)) {
    // Popping destroys the Node, which kills whatever process is left.
    nodes_.pop_back();
    return Fail(err);
  }
  return nodes_.size() - 1;
}

void TestCluster::Forget(size_t i) {
  nodes_[i]->Kill();
  // Indices of later nodes shift down by one; the node's proxy and backends_ entry stay.
  nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::vector<std::string> TestCluster::Addrs() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->Addr());
  return out;
}

Result<HTTPResult> TestCluster::Send(const std::string& addr, const std::string& enclave,
                                     cmds::Command cmd, const google::protobuf::MessageLite* msg) {
  return Send(*admin_, addr, enclave, cmd, msg);
}

Result<HTTPResult> TestCluster::Send(net::Client& c, const std::string& addr,
                                     const std::string& enclave, cmds::Command cmd,
                                     const google::protobuf::MessageLite* msg) {
  std::vector<uint8_t> frames;
  // An encoding error is returned without sending anything.
  if (Error err = cmds::EncodePB(frames, cmd, msg)) return Fail(err);
  return PostKMS(c, addr, enclave, frames);
}

Result<pb::ServerStatusResponse> TestCluster::Status(const std::string& addr) {
  // The status is asked for as a binary protobuf, which ParseFromString then decodes.
  auto r = Do(*admin_, "GET", "https://" + addr + "/v1/rpc/status", {},
              {{"Accept", "application/octet-stream"}});
  if (!r) return Fail(r.error());
  if (r->Status != 200) return Fail(Errorf("status of {}: {} {}", addr, r->Status, r->Body));
  pb::ServerStatusResponse st;
  if (!st.ParseFromString(r->Body)) return Fail(Errorf("status of {}: undecodable reply", addr));
  return st;
}

Result<std::set<std::string>> TestCluster::Enclaves(const std::string& addr) {
  return listAll<pb::ListEnclavesResponse>(
      *this, addr, "", cmds::EnclaveList,
      [](const pb::ListEnclavesResponse& page, std::set<std::string>& names) {
        for (const auto& e : page.enclaves()) names.insert(e.name());
      });
}

Result<std::set<std::string>> TestCluster::Keys(const std::string& addr,
                                                const std::string& enclave) {
  return listAll<pb::ListKeysResponse>(
      *this, addr, enclave, cmds::KeyList,
      [](const pb::ListKeysResponse& page, std::set<std::string>& names) {
        for (const auto& k : page.keys()) names.insert(k.name());
      });
}

// Each round checks the nodes in order and stops at the first failed check, recording why;
// Eventually repeats the round until it passes or limit runs out, and the last reason goes into
// the error.
Result<uint64_t> TestCluster::Settle(std::chrono::milliseconds limit) {
  std::string why;
  uint64_t commit = 0;
  bool settled = Eventually(
      [&] {
        int leader = -1;
        std::vector<pb::ServerStatusResponse> all;
        for (const auto& n : nodes_) {
          if (!n->Running()) {
            why = n->Addr() + " is not running";
            return false;
          }
          auto st = Status(n->Addr());
          if (!st) {
            why = st.error().Message();
            return false;
          }
          if (st->role() == "Leader") {
            if (leader >= 0) {
              why = "two leaders";
              return false;
            }
            // Every node's leaderid, the leader's own included, must then equal this id.
            leader = static_cast<int>(st->id());
          }
          all.push_back(std::move(*st));
        }
        if (leader < 0) {
          why = "no leader";
          return false;
        }
        for (const auto& st : all) {
          if (st.leaderid() != leader) {
            why = fmt::format("{} follows {}, not {}", st.host(), st.leaderid(), leader);
            return false;
          }
          // Commits are compared with the first node's: 7, 7 and 8 fail, naming the third node.
          if (st.commit() != all.front().commit()) {
            why = fmt::format("{} is at commit {}, {} at {}", st.host(), st.commit(),
                              all.front().host(), all.front().commit());
            return false;
          }
        }
        commit = all.front().commit();
        return true;
      },
      limit);
  if (!settled) return Fail(Errorf("cluster did not settle: {}", why));
  return commit;
}

}  // namespace kyrix::testing
