// Membership changes while writers keep the cluster busy: nodes are added two at once (first
// to a one-node cluster), one at a time, and together with the removal of another node, and
// removed two at once, each request sent to any member. Each change must
// complete without a repair by hand; afterwards the cluster has one leader, every member is at
// the same commit and holds every acknowledged write, and the commit number counts exactly the
// membership changes and the creations present.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "faults/faults_testing.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

using namespace std::chrono_literals;

int leaderIndex(TestCluster& c, size_t members) {
  for (size_t i = 0; i < members; ++i) {
    auto st = c.Status(c[i].Addr());
    if (st && st->role() == "Leader") return static_cast<int>(i);
  }
  return -1;
}

struct change {
  bool add = true;
  size_t node = 0;  // index in the cluster: the spare to add or the member to remove
  std::string via;  // the member the request is sent to
  Result<HTTPResult> result = Fail(Error::New("not sent"));
};

TEST(Membership, AddAndRemoveUnderWriteLoad) {
  const int rounds = FaultRounds(3);
  const uint64_t seed = FaultSeed();
  std::mt19937_64 rng(seed);

  TestCluster c;
  ASSERT_OK(c.Start(1));
  ASSERT_NO_FATAL_FAILURE(CreateLoadEnclave(c));

  int64_t membershipCommits = 0;
  size_t lost = 0;
  std::chrono::milliseconds longest{};
  std::vector<WriteOutcome> all;
  for (int round = 0; round < rounds; ++round) {
    const size_t members = c.Size();
    int leader = -1;
    ASSERT_TRUE(Eventually([&] { return (leader = leaderIndex(c, members)) >= 0; }))
        << "round " << round << ": no leader";
    std::vector<size_t> followers;
    for (size_t i = 0; i < members; ++i) {
      if (static_cast<int>(i) != leader) followers.push_back(i);
    }
    std::shuffle(followers.begin(), followers.end(), rng);

    // What this round changes: two adds at once (the first round: to a one-node cluster),
    // one add, or an add and a removal at once; a cluster of three or four nodes shrinks
    // instead, so its size stays small.
    int adds = 0, removals = 0;
    switch (round % 3) {
      case 0:
        if (members >= 4) {
          removals = 2;
        } else if (members >= 3) {
          removals = 1;
        } else {
          adds = 2;
        }
        break;
      case 1:
        adds = 1;
        break;
      default:
        adds = 1;
        removals = members >= 2 ? 1 : 0;
        adds += removals == 0;
        break;
    }

    std::vector<change> changes;
    for (int i = 0; i < removals; ++i)
      changes.push_back({.add = false, .node = followers[i], .via = {}});
    for (int i = 0; i < adds; ++i) {
      auto spare = c.StartSpare();
      ASSERT_TRUE(spare) << spare.error();
      changes.push_back({.add = true, .node = *spare, .via = {}});
    }
    for (auto& ch : changes) {
      // Any member that is not itself being removed.
      size_t via = 0;
      do {
        via = rng() % members;
      } while (std::any_of(changes.begin(), changes.end(),
                           [&](const change& o) { return !o.add && o.node == via; }));
      ch.via = c[via].Addr();
    }

    // Only the members take writes: a new node's own state is replaced when it joins.
    WriteLoad load(c, fmt::format("m{}", round), rng(), 3, 20s, members);
    ASSERT_TRUE(load.WaitForWrites(10 + rng() % 30, 120s)) << "round " << round;
    {
      std::vector<std::jthread> calls;
      for (auto& ch : changes) {
        const std::string host = c[ch.node].Addr();
        calls.emplace_back([&c, &ch, host] {
          if (ch.add) {
            quexa::kms::AddClusterNodeRequest req;
            req.set_host(host);
            ch.result = c.Send(ch.via, "", cmds::ClusterAddNode, &req);
          } else {
            quexa::kms::RemoveClusterNodeRequest req;
            req.set_host(host);
            ch.result = c.Send(ch.via, "", cmds::ClusterRemoveNode, &req);
          }
        });
      }
    }
    for (const auto& ch : changes) {
      ASSERT_TRUE(ch.result) << ch.result.error();
      EXPECT_EQ(ch.result->Status, 200)
          << "round " << round << ": " << (ch.add ? "add " : "remove ") << c[ch.node].Addr()
          << " via " << ch.via << ": " << ch.result->Body;
    }
    if (HasFailure()) return;
    membershipCommits += static_cast<int64_t>(changes.size());
    std::printf("[ round %d ] %d added, %d removed while writing\n", round, adds, removals);

    // The cluster takes writes again without any help.
    const size_t before = load.Acknowledged();
    ASSERT_TRUE(Eventually([&] { return load.Acknowledged() >= before + 20; }, 120s))
        << "round " << round << ": the cluster takes no writes";
    load.Stop();
    all.insert(all.end(), load.Outcomes().begin(), load.Outcomes().end());
    longest = std::max(longest, LongestUnavailable(load.Outcomes()));

    // Removed nodes stop by themselves; forget them, highest index first.
    std::vector<size_t> removed;
    for (const auto& ch : changes) {
      if (!ch.add) removed.push_back(ch.node);
    }
    std::sort(removed.rbegin(), removed.rend());
    for (size_t i : removed) c.Forget(i);

    auto commit = c.Settle(120s);
    ASSERT_TRUE(commit) << "round " << round << ": " << commit.error();
    ASSERT_NO_FATAL_FAILURE(ExpectConsistent(c, all, *commit, membershipCommits, &lost))
        << "round " << round;
    if (HasFailure()) return;
  }
  std::printf("[ outcomes ] every write of every round:\n%s", Summarize(all).c_str());
  PrintFaultTable("membership under writes", rounds, all, lost, longest);
}

}  // namespace
}  // namespace kyrix::testing
