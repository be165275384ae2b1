// A node frozen with SIGSTOP for longer than the election period (sometimes longer than the
// 15 s limit of inter-node calls), then resumed with SIGCONT, while three nodes take a write
// load. Every change needs every node, so nothing may be acknowledged while a node is frozen;
// after it resumes the nodes must converge without losing an acknowledged write.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <random>
#include <thread>

#include "faults/faults_testing.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The state letter of /proc/<pid>/stat ('T' once stopped).
char procState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

int leaderIndex(TestCluster& c) {
  for (size_t i = 0; i < c.Size(); ++i) {
    auto st = c.Status(c[i].Addr());
    if (st && st->role() == "Leader") return static_cast<int>(i);
  }
  return -1;
}

TEST(Pause, FrozenNodeBlocksAcknowledgementsAndCatchesUp) {
  const int rounds = FaultRounds(2);
  const uint64_t seed = FaultSeed();
  std::mt19937_64 rng(seed);

  TestCluster c;
  ASSERT_OK(c.Start(3));
  ASSERT_NO_FATAL_FAILURE(CreateLoadEnclave(c));
  ASSERT_TRUE(c.Settle());

  std::vector<WriteOutcome> all;
  for (int round = 0; round < rounds; ++round) {
    ASSERT_TRUE(c.Settle()) << "round " << round;
    int leader = -1;
    ASSERT_TRUE(Eventually([&] { return (leader = leaderIndex(c)) >= 0; }));
    const bool pauseLeader = round % 2 == 0;
    const size_t victim = pauseLeader ? static_cast<size_t>(leader)
                                      : (static_cast<size_t>(leader) + 1 + rng() % 2) % c.Size();
    // Every third pause (the leader's and a follower's in turn) outlasts the inter-node call
    // limit, so calls to the frozen node fail instead of waiting for it.
    const auto pause = round % 3 == 0 ? 17s : std::chrono::milliseconds(800 + rng() % 1700);

    // Writes sent to the frozen node itself give up after 3 s, so the writers go on.
    WriteLoad load(c, fmt::format("p{}", round), rng(), 4, 3s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
    const pid_t pid = c[victim].Pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(Eventually([&] { return procState(pid) == 'T'; }));
    const auto stopped = Clock::now();
    std::printf("[ round %d ] froze the %s for %lld ms\n", round,
                pauseLeader ? "leader" : "follower",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()));
    std::this_thread::sleep_for(pause);
    const auto resumed = Clock::now();
    ASSERT_EQ(::kill(pid, SIGCONT), 0);

    size_t before = load.Done();
    ASSERT_TRUE(load.WaitForWrites(before + 20 + rng() % 40, 120s)) << "round " << round;
    load.Stop();

    // Sent after the node froze and answered before it resumed: none can be acknowledged.
    std::vector<WriteOutcome> frozen;
    for (const auto& o : load.Outcomes()) {
      if (o.Sent < stopped || o.Answered > resumed) continue;
      frozen.push_back(o);
      EXPECT_NE(o.Status, 200) << o.Name << " via " << o.Via
                               << " was acknowledged while a node was frozen";
      // Refusals name a cluster condition or the failed call to another node.
      EXPECT_TRUE(o.Status == 503 || o.Status == 500 || o.Status == 0) << o.Status << " " << o.Text;
    }
    if (pause > 15s) {
      EXPECT_FALSE(frozen.empty()) << "no write was answered during the pause";
    }
    std::printf("[ round %d ] answered while frozen:\n%s", round, Summarize(frozen).c_str());
    all.insert(all.end(), load.Outcomes().begin(), load.Outcomes().end());

    auto commit = c.Settle(120s);
    ASSERT_TRUE(commit) << "round " << round << ": " << commit.error();
    ASSERT_NO_FATAL_FAILURE(ExpectConsistent(c, all, *commit)) << "round " << round;
    if (HasFailure()) return;
  }
  std::printf("[ outcomes ] every write of every round:\n%s", Summarize(all).c_str());
}

}  // namespace
}  // namespace kyrix::testing
