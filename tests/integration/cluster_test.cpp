// Several real `kyrix server` processes forming one cluster: joining, replication, forwarding,
// a lost follower, removal.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "api.pb.h"
#include "cmds/encoding.h"
#include "kms/cluster.h"
#include "kms/commit.h"
#include "request.pb.h"
#include "response.pb.h"
#include "support/node.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

namespace pb = quexa::kms;

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class Cluster : public ::testing::Test {
 protected:
  // Starts n fresh nodes and joins nodes 1..n-1 to node 0.
  void startCluster(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      nodes.push_back(std::make_unique<Node>(secrets, tmp.Path()));
      ASSERT_OK(nodes.back()->Start());
    }
    for (size_t i = 1; i < n; ++i) {
      auto r = addNode(*nodes[0], *nodes[i]);
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->Status, 200) << r->Body;
    }
  }

  Result<HTTPResult> addNode(Node& via, Node& added) {
    std::vector<uint8_t> f;
    pb::AddClusterNodeRequest req;
    req.set_host(added.Addr());
    if (Error err = cmds::EncodePB(f, cmds::ClusterAddNode, &req)) return Fail(err);
    return PostKMS(*admin, via.Addr(), "", f);
  }

  Result<HTTPResult> write(Node& via, const std::string& enclave, cmds::Command cmd,
                           const google::protobuf::MessageLite& msg) {
    std::vector<uint8_t> f;
    if (Error err = cmds::EncodePB(f, cmd, &msg)) return Fail(err);
    return PostKMS(*admin, via.Addr(), enclave, f);
  }

  Result<pb::ServerStatusResponse> status(Node& n) {
    auto r = Do(*admin, "GET", "https://" + n.Addr() + "/v1/rpc/status", {},
                {{"Accept", "application/octet-stream"}});
    if (!r) return Fail(r.error());
    if (r->Status != 200) return Fail(Errorf("status {}: {}", r->Status, r->Body));
    pb::ServerStatusResponse st;
    st.ParseFromString(r->Body);
    return st;
  }

  // Whether the key exists on node n (read locally by n).
  int keyStatus(Node& n, const std::string& enclave, const std::string& key) {
    pb::KeyStatusRequest ks;
    ks.set_name(key);
    auto r = write(n, enclave, cmds::KeyStatus, ks);
    return r ? r->Status : -1;
  }

  // Index of the node that reports itself leader, or -1.
  int leaderIndex() {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i]->Running()) continue;
      auto st = status(*nodes[i]);
      if (st && st->role() == "Leader") return static_cast<int>(i);
    }
    return -1;
  }

  TempDir tmp;
  ClusterSecrets secrets = ClusterSecrets::Generate();
  std::vector<std::unique_ptr<Node>> nodes;
  std::shared_ptr<net::Client> admin = NewClient(secrets.Admin);
};

TEST_F(Cluster, JoinedNodesReplicateEveryWrite) {
  startCluster(3);
  for (auto& n : nodes) {
    ASSERT_TRUE(Eventually([&] {
      auto st = status(*n);
      return st && st->nodes_size() == 3;
    })) << n->Addr();
  }
  auto leader = status(*nodes[0]);
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->role(), "Leader");

  pb::CreateEnclaveRequest ce;
  ce.set_name("e");
  auto r = write(*nodes[1], "", cmds::EnclaveCreate, ce);  // forwarded by a follower
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  pb::CreateKeyRequest ck;
  ck.set_name("k1");
  r = write(*nodes[2], "e", cmds::KeyCreate, ck);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;

  // Acknowledged means present everywhere, at once.
  uint64_t commit = 0;
  for (auto& n : nodes) {
    EXPECT_EQ(keyStatus(*n, "e", "k1"), 200) << n->Addr();
    auto st = status(*n);
    ASSERT_TRUE(st);
    if (commit == 0) commit = st->commit();
    EXPECT_EQ(st->commit(), commit) << n->Addr();
  }
  EXPECT_GE(commit, 4u);  // two joins, the enclave, the key

  // A ciphertext made on one node opens on every other one.
  pb::EncryptRequest enc;
  enc.set_name("k1");
  enc.set_plaintext("replicated");
  r = write(*nodes[1], "e", cmds::KeyEncrypt, enc);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200);
  pb::EncryptResponse encrypted;
  ASSERT_TRUE(cmds::DecodePB(bytes(r->Body), cmds::KeyEncrypt, &encrypted));
  for (auto& n : nodes) {
    pb::DecryptRequest dec;
    dec.set_name("k1");
    dec.set_ciphertext(encrypted.ciphertext());
    auto d = write(*n, "e", cmds::KeyDecrypt, dec);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Status, 200) << d->Body;
    pb::DecryptResponse plain;
    ASSERT_TRUE(cmds::DecodePB(bytes(d->Body), cmds::KeyDecrypt, &plain));
    EXPECT_EQ(plain.plaintext(), "replicated");
  }

  // Adding a node that is already a member is refused.
  auto again = addNode(*nodes[0], *nodes[1]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, 409);
  EXPECT_NE(again->Body.find("node already part of the cluster"), std::string::npos);
}

TEST_F(Cluster, LostFollowerBlocksWritesUntilItReturns) {
  startCluster(3);
  pb::CreateEnclaveRequest ce;
  ce.set_name("e");
  auto r = write(*nodes[0], "", cmds::EnclaveCreate, ce);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;

  uint16_t port = nodes[2]->Port();
  nodes[2]->Kill();

  // The leader applies the change but cannot replicate it.
  pb::CreateKeyRequest ck;
  ck.set_name("pending");
  r = write(*nodes[0], "e", cmds::KeyCreate, ck);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 503) << r->Body;
  EXPECT_NE(r->Body.find("change committed but not replicated"), std::string::npos) << r->Body;

  // Restarted under the same address and directory, the follower receives the pending commit.
  nodes[2] = std::make_unique<Node>(secrets, tmp.Path(), port);
  ASSERT_OK(nodes[2]->Start());
  ASSERT_TRUE(Eventually(
      [&] {
        ck.set_name("after");
        auto w = write(*nodes[0], "e", cmds::KeyCreate, ck);
        return w && w->Status == 200;
      },
      std::chrono::seconds(60)));
  for (auto& n : nodes) {
    EXPECT_EQ(keyStatus(*n, "e", "pending"), 200) << n->Addr();
    EXPECT_EQ(keyStatus(*n, "e", "after"), 200) << n->Addr();
  }
}

TEST_F(Cluster, RemovedNodeShutsDown) {
  startCluster(3);
  pb::RemoveClusterNodeRequest rm;
  rm.set_host(nodes[2]->Addr());
  auto r = write(*nodes[0], "", cmds::ClusterRemoveNode, rm);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  // The removed follower learns it with the next replication and stops.
  pb::CreateEnclaveRequest ce;
  ce.set_name("after-removal");
  r = write(*nodes[0], "", cmds::EnclaveCreate, ce);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200) << r->Body;
  auto st = status(*nodes[0]);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->nodes_size(), 2);
  auto anon = NewClient(nullptr);
  EXPECT_TRUE(Eventually([&] {
    auto live = Do(*anon, "GET", "https://" + nodes[2]->Addr() + "/v1/health/live");
    return !live;
  }));
}

TEST_F(Cluster, LostLeaderStopsElectionsUntilReturnedOrEditedOut) {
  startCluster(3);
  ASSERT_TRUE(Eventually([&] { return leaderIndex() >= 0; }));
  int lost = leaderIndex();
  auto lostStatus = status(*nodes[lost]);
  ASSERT_TRUE(lostStatus);
  const uint32_t lostID = lostStatus->id();
  nodes[lost]->Kill();

  // Every election needs every vote: with one node down nobody becomes leader. Watch the
  // survivors for several election periods (1.5 s each).
  std::vector<size_t> survivors;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (static_cast<int>(i) != lost) survivors.push_back(i);
  }
  ASSERT_TRUE(Eventually([&] {
    for (size_t i : survivors) {
      auto st = status(*nodes[i]);
      if (!st || st->leaderid() != -1) return false;
    }
    return true;
  }));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    for (size_t i : survivors) {
      auto st = status(*nodes[i]);
      if (!st) continue;  // a busy node may not answer in time; only a leader would be wrong
      ASSERT_NE(st->role(), "Leader") << nodes[i]->Addr();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  pb::CreateEnclaveRequest ce;
  ce.set_name("while-down");
  auto r = write(*nodes[survivors[0]], "", cmds::EnclaveCreate, ce);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 503) << r->Body;
  EXPECT_NE(r->Body.find("cluster leader is unknown"), std::string::npos) << r->Body;

  // The old leader returns: a leader is elected again and writes succeed.
  uint16_t port = nodes[lost]->Port();
  nodes[lost] = std::make_unique<Node>(secrets, tmp.Path(), port);
  ASSERT_OK(nodes[lost]->Start());
  ce.set_name("after-return");
  ASSERT_TRUE(Eventually(
      [&] {
        auto w = write(*nodes[survivors[0]], "", cmds::EnclaveCreate, ce);
        return w && w->Status == 200;
      },
      std::chrono::seconds(60)));

  // Lost for good: the survivors drop it from their definitions and elect a leader of two.
  nodes[lost]->Kill();
  pb::EditClusterRequest edit;
  edit.add_removeids(lostID);
  // Refused with 409 while a leader is still known. Once the first survivor is edited it may
  // win an election of two before the second is edited; the second then follows it and keeps
  // refusing the edit, which is fine: the two nodes form a working cluster either way.
  auto editedLeader = [&] {
    int l = leaderIndex();
    if (l < 0) return false;
    auto st = status(*nodes[l]);
    return st && st->nodes_size() == 2;
  };
  for (size_t i : survivors) {
    ASSERT_TRUE(Eventually(
        [&] {
          auto e = write(*nodes[i], "", cmds::ClusterEdit, edit);
          return e && (e->Status == 200 || (e->Status == 409 && editedLeader()));
        },
        std::chrono::seconds(60)))
        << nodes[i]->Addr();
  }
  ASSERT_TRUE(Eventually([&] { return leaderIndex() >= 0; }, std::chrono::seconds(60)));
  ce.set_name("two-nodes");
  ASSERT_TRUE(Eventually(
      [&] {
        auto w = write(*nodes[survivors[1]], "", cmds::EnclaveCreate, ce);
        return w && w->Status == 200;
      },
      std::chrono::seconds(60)));
  uint64_t commit = 0;
  for (size_t i : survivors) {
    auto st = status(*nodes[i]);
    ASSERT_TRUE(st);
    if (st->role() == "Leader") {
      EXPECT_EQ(st->nodes_size(), 2) << nodes[i]->Addr();
    }
    if (commit == 0) commit = st->commit();
    EXPECT_EQ(st->commit(), commit) << nodes[i]->Addr();
  }
  // Editing while a leader is known is refused.
  auto e = write(*nodes[survivors[0]], "", cmds::ClusterEdit, edit);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status, 409) << e->Body;
}

TEST_F(Cluster, RemovedNodeRejoinsOnceItListsOnlyItself) {
  startCluster(3);
  pb::RemoveClusterNodeRequest rm;
  rm.set_host(nodes[2]->Addr());
  auto r = write(*nodes[0], "", cmds::ClusterRemoveNode, rm);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  auto anon = NewClient(nullptr);
  ASSERT_TRUE(Eventually(
      [&] { return !Do(*anon, "GET", "https://" + nodes[2]->Addr() + "/v1/health/live"); }));
  pb::CreateEnclaveRequest ce;
  ce.set_name("while-away");
  r = write(*nodes[0], "", cmds::EnclaveCreate, ce);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;

  // The operator resets the removed node's definition to itself alone and starts it again.
  uint16_t port = nodes[2]->Port();
  nodes[2]->Stop();
  auto self = kms::ParseAddr(nodes[2]->Addr());
  ASSERT_TRUE(self);
  const std::string file = nodes[2]->DataDir() + "/cluster.json";
  ASSERT_OK(kms::WriteCluster(file + ".new", kms::Cluster({{0, *self}})));
  ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
  nodes[2] = std::make_unique<Node>(secrets, tmp.Path(), port);
  ASSERT_OK(nodes[2]->Start());

  r = addNode(*nodes[1], *nodes[2]);  // through a follower
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  ce.set_name("after-rejoin");
  r = write(*nodes[0], "", cmds::EnclaveCreate, ce);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  uint64_t commit = 0;
  for (auto& n : nodes) {
    auto st = status(*n);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->nodes_size(), 3) << n->Addr();
    if (commit == 0) commit = st->commit();
    EXPECT_EQ(st->commit(), commit) << n->Addr();
  }
}

// The cluster ID of the metrics page is the one of the database a node holds: a joined node
// reports the ID of the cluster it joined, not the one it made up at its first start.
TEST_F(Cluster, ClusterInfoMetricFollowsTheJoinedCluster) {
  auto clusterID = [&](Node& n) -> std::string {
    auto r = Do(*admin, "GET", "https://" + n.Addr() + "/v1/health/metrics");
    if (!r || r->Status != 200) return "";
    std::smatch m;
    if (!std::regex_search(r->Body, m, std::regex("\ncluster_info\\{cluster_id=\"([^\"]+)\""))) {
      return "";
    }
    return m[1];
  };
  startCluster(1);
  nodes.push_back(std::make_unique<Node>(secrets, tmp.Path()));
  ASSERT_OK(nodes.back()->Start());
  const std::string joined = clusterID(*nodes[0]);
  const std::string before = clusterID(*nodes[1]);
  ASSERT_FALSE(joined.empty());
  ASSERT_FALSE(before.empty());
  ASSERT_NE(joined, before) << "two fresh nodes share a cluster ID";

  auto r = addNode(*nodes[0], *nodes[1]);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(clusterID(*nodes[1]), joined);
  EXPECT_EQ(clusterID(*nodes[0]), joined);
  // And after a restart, from the database it kept.
  uint16_t port = nodes[1]->Port();
  nodes[1]->Stop();
  nodes[1] = std::make_unique<Node>(secrets, tmp.Path(), port);
  ASSERT_OK(nodes[1]->Start());
  EXPECT_EQ(clusterID(*nodes[1]), joined);
}

// Votes by commit number and role: a follower grants a candidate at its own commit or one
// ahead; a leader of several nodes grants none; a leader of a cluster of its own grants only a
// candidate exactly one ahead (the leader that added it and failed before replicating the
// join). Granting changes nothing on the voter.
TEST_F(Cluster, VotesFollowCommitAndRole) {
  startCluster(2);
  auto vote = [&](Node& n, int64_t delta) -> Result<HTTPResult> {
    auto st = status(n);
    if (!st) return Fail(st.error());
    quexorg::kms::api::VoteRPCRequest req;
    req.set_nodeid(7);
    req.set_node("127.0.0.1:1");
    req.set_commit(static_cast<uint64_t>(static_cast<int64_t>(st->commit()) + delta));
    return Do(
        *admin, "POST", "https://" + n.Addr() + "/v1/rpc/vote", req.SerializeAsString(),
        {{"Content-Type", "application/octet-stream"}, {"Accept", "application/octet-stream"}});
  };
  nodes.push_back(std::make_unique<Node>(secrets, tmp.Path()));
  ASSERT_OK(nodes.back()->Start());  // a cluster of its own
  int leader = -1;
  ASSERT_TRUE(Eventually([&] { return (leader = leaderIndex()) >= 0 && leader < 2; }));
  Node& follower = *nodes[1 - leader];
  ASSERT_TRUE(Eventually([&] {
    auto st = status(follower);
    return st && st->leaderid() >= 0;
  }));
  struct Case {
    const char* name;
    Node& node;
    int64_t delta;
    int want;
    const char* text;
  };
  const Case cases[] = {
      {"follower, same commit", follower, 0, 200, ""},
      {"follower, one ahead", follower, 1, 200, ""},
      {"follower, behind", follower, -1, 409, "vote not granted: ahead of commit"},
      {"follower, two ahead", follower, 2, 409, "vote not granted: more than one commit behind"},
      {"leader of two, one ahead", *nodes[leader], 1, 409, "vote not granted: not a follower"},
      {"alone, same commit", *nodes[2], 0, 409, "vote not granted: not a follower"},
      {"alone, one ahead", *nodes[2], 1, 200, ""},
      {"alone, two ahead", *nodes[2], 2, 409, "vote not granted: more than one commit behind"},
  };
  for (const auto& c : cases) {
    auto r = vote(c.node, c.delta);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->Status, c.want) << c.name << ": " << r->Body;
    EXPECT_NE(r->Body.find(c.text), std::string::npos) << c.name << ": " << r->Body;
  }
  auto alone = status(*nodes[2]);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->role(), "Leader");
  EXPECT_EQ(alone->nodes_size(), 1);
}

// A node of its own that has taken a change of its own refuses a replication carrying another
// change under the same commit number, instead of taking it as a heartbeat and following a
// leader whose database differs from its own.
TEST_F(Cluster, NodeOfItsOwnRefusesADifferentCommitOfTheSameNumber) {
  startCluster(1);
  pb::CreateEnclaveRequest ce;
  ce.set_name("own-change");
  auto w = write(*nodes[0], "", cmds::EnclaveCreate, ce);
  ASSERT_TRUE(w) << w.error();
  ASSERT_EQ(w->Status, 200) << w->Body;
  auto before = status(*nodes[0]);
  ASSERT_TRUE(before) << before.error();
  ASSERT_GT(before->commit(), 0u);

  quexorg::kms::api::ReplicateRPCRequest req;
  req.set_nodeid(1);
  req.set_commit(before->commit());
  req.set_commandtype(static_cast<uint32_t>(kms::CmdType::CreateEnclave));
  req.set_command("not this node's change");
  (*req.mutable_cluster())[0] = nodes[0]->Addr();
  (*req.mutable_cluster())[1] = "127.0.0.1:1";
  auto r = Do(
      *admin, "POST", "https://" + nodes[0]->Addr() + "/v1/rpc/replicate", req.SerializeAsString(),
      {{"Content-Type", "application/octet-stream"}, {"Accept", "application/octet-stream"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Status, 409) << r->Body;
  EXPECT_NE(r->Body.find("differs"), std::string::npos) << r->Body;
  auto after = status(*nodes[0]);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->role(), "Leader");
  EXPECT_EQ(after->nodes_size(), 1);
  EXPECT_EQ(after->commit(), before->commit());
}

}  // namespace
}  // namespace kyrix::testing
