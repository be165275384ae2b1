// kill -9 of the leader, of followers and of both at random moments while three nodes take a
// concurrent write load. After each round every killed node is restarted and the cluster must
// agree again: every acknowledged write on every node, one commit number, usable databases.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "faults/faults_testing.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

using namespace std::chrono_literals;

// Index of the node that reports itself leader, or -1.
int leaderIndex(TestCluster& c) {
  for (size_t i = 0; i < c.Size(); ++i) {
    if (!c[i].Running()) continue;
    auto st = c.Status(c[i].Addr());
    if (st && st->role() == "Leader") return static_cast<int>(i);
  }
  return -1;
}

std::chrono::milliseconds between(std::mt19937_64& rng, int lo, int hi) {
  return std::chrono::milliseconds(lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo)));
}

TEST(Crash, KilledNodesLoseNoAcknowledgedWrite) {
  const int rounds = FaultRounds(4);
  const uint64_t seed = FaultSeed();
  std::mt19937_64 rng(seed);

  TestCluster c;
  ASSERT_OK(c.Start(3));
  ASSERT_NO_FATAL_FAILURE(CreateLoadEnclave(c));
  ASSERT_TRUE(c.Settle());

  std::vector<WriteOutcome> all;
  for (int round = 0; round < rounds; ++round) {
    // 0: the leader, 1: a follower, 2: the leader and a follower.
    const int kind = static_cast<int>(rng() % 3);
    WriteLoad load(c, fmt::format("r{}", round), rng());
    std::this_thread::sleep_for(between(rng, 20, 600));

    std::vector<size_t> victims;
    // A leader that re-runs an election under load is briefly a candidate.
    int leader = -1;
    ASSERT_TRUE(Eventually([&] { return (leader = leaderIndex(c)) >= 0; }))
        << "round " << round << ": no leader before the fault";
    size_t follower = (static_cast<size_t>(leader) + 1 + rng() % 2) % c.Size();
    if (kind != 1) victims.push_back(static_cast<size_t>(leader));
    if (kind != 0) victims.push_back(follower);
    for (size_t v : victims) {
      c[v].Kill();
      // The second victim dies a little later, in the middle of what the first death caused.
      if (victims.size() > 1) std::this_thread::sleep_for(between(rng, 1, 300));
    }
    std::printf("[ round %d ] killed %s\n", round,
                kind == 0   ? "the leader"
                : kind == 1 ? "a follower"
                            : "the leader and a follower");

    std::this_thread::sleep_for(between(rng, 1, 800));
    for (size_t v : victims) {
      ASSERT_OK(c.Restart(v)) << "round " << round;
    }
    // Let the load run on into the recovery before it stops.
    size_t before = load.Done();
    ASSERT_TRUE(load.WaitForWrites(before + 20 + rng() % 40)) << "round " << round;
    load.Stop();
    all.insert(all.end(), load.Outcomes().begin(), load.Outcomes().end());

    auto commit = c.Settle();
    ASSERT_TRUE(commit) << "round " << round << ": " << commit.error();
    ASSERT_NO_FATAL_FAILURE(ExpectConsistent(c, all, *commit)) << "round " << round;
    if (HasFailure()) return;
  }

  // Once settled the cluster takes writes through every node again.
  for (size_t i = 0; i < c.Size(); ++i) {
    quexa::kms::CreateKeyRequest req;
    req.set_name(fmt::format("after-{}", i));
    WriteOutcome o;
    o.Name = req.name();
    o.Via = c[i].Addr();
    EXPECT_TRUE(Eventually([&] {
      auto r = c.Send(o.Via, std::string(kLoadEnclave), cmds::KeyCreate, &req);
      if (!r) return false;
      o.Status = r->Status;
      o.Text = r->Body;
      // A 409 means an earlier attempt went through after all.
      return r->Status == 200 || r->Status == 409;
    })) << o.Via
        << ": " << o.Status << " " << o.Text;
    all.push_back(o);
  }
  auto commit = c.Settle();
  ASSERT_TRUE(commit) << commit.error();
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent(c, all, *commit));

  // Every database survived: all nodes killed at once start again and agree.
  for (size_t i = 0; i < c.Size(); ++i) c[i].Kill();
  for (size_t i = 0; i < c.Size(); ++i) ASSERT_OK(c.Restart(i));
  commit = c.Settle();
  ASSERT_TRUE(commit) << commit.error();
  ExpectConsistent(c, all, *commit);
  std::printf("[ outcomes ] every write of every round:\n%s", Summarize(all).c_str());
}

}  // namespace
}  // namespace kyrix::testing
