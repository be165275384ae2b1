// Nodes that die (SIGKILL from inside, through the crash points of kms/crash_point.h) at the
// most fragile moments of the protocol, while clients keep writing: right after the leader's
// local commit (of a write or of a join) and before replication, after a follower's commit and
// before its answer, between writing "cluster.json.tmp" and renaming it, midway through streaming a
// database copy to a joining node, and midway through receiving one. Each crashed node is started
// again (without the crash point); the cluster must recover by itself, the interrupted add must
// succeed when repeated, and no acknowledged write may be lost.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include "faults/faults_testing.h"
#include "kms/crash_point.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> arm(std::string_view point, uint64_t pass = 1) {
  return {{"KYRIX_CRASH_POINT", fmt::format("{}:{}", point, pass)}};
}

#ifdef KYRIX_CRASH_POINTS
constexpr bool kCrashPoints = true;
#else
constexpr bool kCrashPoints = false;
#endif

// Restarts every node that has died, without crash point; returns how many there were.
size_t restartDead(TestCluster& c) {
  size_t n = 0;
  for (size_t i = 0; i < c.Size(); ++i) {
    if (!c[i].Exited()) continue;
    EXPECT_EQ(c[i].ExitStatus(), 128 + SIGKILL) << c[i].Addr() << ": " << c[i].Stderr();
    EXPECT_OK(c.Restart(i)) << c[i].Addr();
    ++n;
  }
  return n;
}

// A crash during a commit: every node carries the crash point from its start, armed for a
// random pass beyond the set-up, so the leader (or both followers at once) dies under the
// write load, and any node that takes over may die the same way later.
class CommitCrash : public ::testing::TestWithParam<std::string_view> {};

TEST_P(CommitCrash, RecoversWithEveryAcknowledgedWrite) {
  if (!kCrashPoints) GTEST_SKIP() << "built without crash points (KYRIX_CRASH_POINTS=OFF)";
  const int rounds = FaultRounds(1);
  const uint64_t seed = FaultSeed();
  std::mt19937_64 rng(seed);
  std::vector<WriteOutcome> all;
  size_t lost = 0, crashes = 0;
  std::chrono::milliseconds longest{};
  for (int round = 0; round < rounds; ++round) {
    TestCluster c;
    // Set-up commits: two joins and the load enclave.
    ASSERT_OK(c.Start(3, {}, arm(GetParam(), 4 + rng() % 12)));
    ASSERT_NO_FATAL_FAILURE(CreateLoadEnclave(c));

    std::vector<WriteOutcome> outcomes;
    {
      WriteLoad load(c, fmt::format("k{}", round), rng(), 3, 20s);
      ASSERT_TRUE(Eventually(
          [&] {
            for (size_t i = 0; i < c.Size(); ++i) {
              if (!c[i].Running() || c[i].Exited()) return true;
            }
            return false;
          },
          120s))
          << "no node reached the crash point";
      // Dead nodes come back, without the point, while the writers go on.
      for (auto until = std::chrono::steady_clock::now() + 3s;
           std::chrono::steady_clock::now() < until;) {
        for (size_t i = 0; i < c.Size(); ++i) {
          if (!c[i].Running()) {
            ASSERT_OK(c.Restart(i));
            ++crashes;
          }
        }
        crashes += restartDead(c);
        std::this_thread::sleep_for(50ms);
      }
      const size_t before = load.Acknowledged();
      ASSERT_TRUE(Eventually(
          [&] {
            crashes += restartDead(c);
            return load.Acknowledged() >= before + 20;
          },
          120s))
          << "round " << round << ": no writes after the crash";
      load.Stop();
      outcomes = load.Outcomes();
    }
    crashes += restartDead(c);
    longest = std::max(longest, LongestUnavailable(outcomes));
    auto commit = c.Settle(120s);
    ASSERT_TRUE(commit) << "round " << round << ": " << commit.error();
    ASSERT_NO_FATAL_FAILURE(ExpectConsistent(c, outcomes, *commit, -1, &lost));
    all.insert(all.end(), outcomes.begin(), outcomes.end());
  }
  EXPECT_GT(crashes, 0u);
  std::printf("[ crashes ] %zu\n", crashes);
  PrintFaultTable(std::string(GetParam()), rounds, all, lost, longest);
}

INSTANTIATE_TEST_SUITE_P(Faults, CommitCrash,
                         ::testing::Values(kms::kCrashLeaderCommitted,
                                           kms::kCrashFollowerCommitted),
                         [](const auto& info) {
                           return info.param == kms::kCrashLeaderCommitted ? "LeaderCommitted"
                                                                           : "FollowerCommitted";
                         });

// A crash while a node is being added under a write load.
enum class Victim { Leader, Follower, NewNode };
struct JoinCase {
  const char* name;
  std::string_view point;
  Victim victim;
  size_t members;  // cluster size before the add
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class JoinCrash : public ::testing::TestWithParam<JoinCase> {};

bool isMember(TestCluster& c, const std::string& via, const std::string& addr) {
  auto st = c.Status(via);
  if (!st) return false;
  for (const auto& [id, a] : st->nodes()) {
    if (a == addr) return true;
  }
  return false;
}

TEST_P(JoinCrash, InterruptedAddLeavesAWorkingCluster) {
  if (!kCrashPoints) GTEST_SKIP() << "built without crash points (KYRIX_CRASH_POINTS=OFF)";
  const JoinCase& tc = GetParam();
  const int rounds = FaultRounds(1);
  const uint64_t seed = FaultSeed();
  std::mt19937_64 rng(seed);
  std::vector<WriteOutcome> all;
  size_t lost = 0;
  std::chrono::milliseconds longest{};
  for (int round = 0; round < rounds; ++round) {
    TestCluster c;
    ASSERT_OK(c.Start(tc.members));
    ASSERT_NO_FATAL_FAILURE(CreateLoadEnclave(c));
    // The armed node: a member restarted with the point (a one-node cluster's node stays its
    // leader), or the node to be added.
    size_t armed = tc.victim == Victim::Follower ? 1 : 0;
    if (tc.victim != Victim::NewNode) {
      ASSERT_OK(c.Restart(armed, arm(tc.point)));
    }
    ASSERT_TRUE(c.Settle(120s)) << "before the add";
    const size_t members = c.Size();
    auto spare = c.StartSpare(tc.victim == Victim::NewNode ? arm(tc.point)
                                                           : std::map<std::string, std::string>{});
    ASSERT_TRUE(spare) << spare.error();
    if (tc.victim == Victim::NewNode) armed = *spare;
    const std::string spareAddr = c[*spare].Addr();

    std::vector<WriteOutcome> outcomes;
    {
      // Only the members take writes: the new node's own state is replaced when it joins.
      WriteLoad load(c, fmt::format("j{}", round), rng(), 3, 20s, members);
      ASSERT_TRUE(load.WaitForWrites(5 + rng() % 20, 120s));
      quexa::kms::AddClusterNodeRequest req;
      req.set_host(spareAddr);
      auto r = c.Send(c[0].Addr(), "", cmds::ClusterAddNode, &req);
      std::printf("[ round %d ] add during crash at %s: %s\n", round, std::string(tc.point).c_str(),
                  r ? fmt::format("{} {}", r->Status, r->Body.substr(0, 120)).c_str()
                    : r.error().Message().c_str());
      ASSERT_TRUE(Eventually([&] { return c[armed].Exited(); }, 60s))
          << c[armed].Addr() << " did not reach " << tc.point;
      EXPECT_EQ(c[armed].ExitStatus(), 128 + SIGKILL);
      ASSERT_OK(c.Restart(armed)) << "restart after the crash";

      // The add either stood (the crash came after the join was committed and replicated to
      // the new node) or left the cluster as it was: then it succeeds when repeated.
      bool member = false;
      ASSERT_TRUE(Eventually(
          [&] {
            auto st = c.Status(c[0].Addr());
            if (!st || st->leaderid() < 0) return false;
            member = isMember(c, c[0].Addr(), spareAddr);
            return true;
          },
          120s));
      if (!member) {
        auto again = c.Send(c[0].Addr(), "", cmds::ClusterAddNode, &req);
        ASSERT_TRUE(again) << again.error();
        ASSERT_EQ(again->Status, 200) << again->Body;
      }
      const size_t before = load.Acknowledged();
      ASSERT_TRUE(Eventually([&] { return load.Acknowledged() >= before + 20; }, 120s))
          << "round " << round << ": no writes after the crash";
      load.Stop();
      outcomes = load.Outcomes();
    }
    longest = std::max(longest, LongestUnavailable(outcomes));
    auto commit = c.Settle(120s);
    ASSERT_TRUE(commit) << "round " << round << ": " << commit.error();
    ASSERT_NO_FATAL_FAILURE(ExpectConsistent(c, outcomes, *commit, -1, &lost));
    all.insert(all.end(), outcomes.begin(), outcomes.end());
  }
  PrintFaultTable(tc.name, rounds, all, lost, longest);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, JoinCrash,
    ::testing::Values(
        JoinCase{"LeaderClusterFile", kms::kCrashClusterFileWritten, Victim::Leader, 1},
        JoinCase{"FollowerClusterFile", kms::kCrashClusterFileWritten, Victim::Follower, 2},
        JoinCase{"LeaderCopySending", kms::kCrashCopySending, Victim::Leader, 1},
        JoinCase{"LeaderJoinCommitted", kms::kCrashJoinCommitted, Victim::Leader, 1},
        JoinCase{"NewNodeRestoreReceiving", kms::kCrashRestoreReceiving, Victim::NewNode, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The new node takes the database copy and the join, but dies before it answers the join:
// the leader cannot know that it will ever follow, so it undoes the join with a leave commit.
// The add fails with its own message, and the cluster stays as it was and takes writes.
TEST(JoinUndo, NewNodeSilentAfterTheJoinLeavesTheClusterAsItWas) {
  if (!kCrashPoints) GTEST_SKIP() << "built without crash points (KYRIX_CRASH_POINTS=OFF)";
  const uint64_t seed = FaultSeed();
  std::mt19937_64 rng(seed);
  TestCluster c;
  ASSERT_OK(c.Start(2));
  ASSERT_NO_FATAL_FAILURE(CreateLoadEnclave(c));
  ASSERT_TRUE(c.Settle(120s));
  // The join is the first commit the new node applies as a follower.
  auto spare = c.StartSpare(arm(kms::kCrashFollowerCommitted));
  ASSERT_TRUE(spare) << spare.error();
  const std::string spareAddr = c[*spare].Addr();

  std::vector<WriteOutcome> outcomes;
  {
    WriteLoad load(c, "u", rng(), 3, 20s, 2);
    ASSERT_TRUE(load.WaitForWrites(5 + rng() % 20, 120s));
    quexa::kms::AddClusterNodeRequest req;
    req.set_host(spareAddr);
    auto r = c.Send(c[rng() % 2].Addr(), "", cmds::ClusterAddNode, &req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Status, 503) << r->Body;
    EXPECT_NE(r->Body.find("node did not join the cluster"), std::string::npos) << r->Body;
    ASSERT_TRUE(Eventually([&] { return c[*spare].Exited(); }, 60s));
    for (size_t i = 0; i < 2; ++i) EXPECT_FALSE(isMember(c, c[i].Addr(), spareAddr)) << i;

    const size_t before = load.Acknowledged();
    ASSERT_TRUE(Eventually([&] { return load.Acknowledged() >= before + 20; }, 120s))
        << "no writes after the undone join";
    load.Stop();
    outcomes = load.Outcomes();
  }
  // The dead node holds the join and a definition naming itself; it is not brought back.
  c.Forget(*spare);
  auto commit = c.Settle(120s);
  ASSERT_TRUE(commit) << commit.error();
  size_t lost = 0;
  // The first join, then the undone join and its leave.
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent(c, outcomes, *commit, 3, &lost));
  PrintFaultTable("join undone", 1, outcomes, lost, LongestUnavailable(outcomes));
}

}  // namespace
}  // namespace kyrix::testing
