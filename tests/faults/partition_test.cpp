// Network faults between the nodes of a three-node cluster, each node behind its own proxy
// (support/proxy.h), while clients create, delete and read keys on every node: the leader cut
// from one follower or from all, a follower cut from the leader in one direction only, a slow
// link, a link that stalls in the middle of replication, and connections dropped mid-call.
// Then the links heal. In every scenario:
//  - the history of client operations fits a sequential key store (faults/history.h), and the
//    settled cluster holds every acknowledged write and nothing unwritten;
//  - at most one node is leader at any moment;
//  - every node converges to the same commit and the same keys;
//  - while the leader is cut from all nothing is acknowledged, and in every scenario the writes
//    that were refused carry the cluster's own refusals.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "faults/faults_testing.h"
#include "faults/history.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Fault {
  LeaderCutFromOne,   // both directions between the leader and one follower
  LeaderCutFromAll,   // the leader isolated from both followers
  FollowerCutOneWay,  // the leader's calls to one follower fail; that follower's calls go through
  SlowLink,           // hundreds of milliseconds on the links of the leader and one follower
  StallReplication,   // the leader's calls to one follower stop mid-transfer, then resume
  DropMidCall,        // the leader's connections to one follower reset again and again
};

std::string faultName(Fault f) {
  switch (f) {
    case Fault::LeaderCutFromOne:
      return "LeaderCutFromOne";
    case Fault::LeaderCutFromAll:
      return "LeaderCutFromAll";
    case Fault::FollowerCutOneWay:
      return "FollowerCutOneWay";
    case Fault::SlowLink:
      return "SlowLink";
    case Fault::StallReplication:
      return "StallReplication";
    case Fault::DropMidCall:
      return "DropMidCall";
  }
  return "?";
}

// The fault during which no change can be acknowledged: without the isolated leader's vote no
// other node can be elected, and the leader reaches no other node. (Where only one link of
// the leader is cut or stalled, the third node can win an election once the leader has
// stepped down, and lead both others over links that work.)
bool blocksWrites(Fault f) { return f == Fault::LeaderCutFromAll; }

uint16_t portOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// Polls every node's role; two nodes that both say Leader in one sweep, and again when asked
// at once afterwards, are two leaders at one moment.
class LeaderMonitor {
 public:
  explicit LeaderMonitor(TestCluster& c) : c_(c), addrs_(c.Addrs()) {
    thread_ = std::thread([this] { run(); });
  }
  ~LeaderMonitor() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<std::string>& Violations() const { return violations_; }

 private:
  std::vector<std::string> leaders(const std::vector<std::string>& addrs) {
    std::vector<std::string> out;
    for (const auto& a : addrs) {
      auto st = c_.Status(a);
      if (st && st->role() == "Leader") out.push_back(a);
    }
    return out;
  }
  void run() {
    while (!stop_) {
      auto now = leaders(addrs_);
      if (now.size() > 1) {
        auto again = leaders(now);
        if (again.size() > 1) {
          violations_.push_back(
              fmt::format("{} leaders at once: {}", again.size(), fmt::join(again, ", ")));
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  TestCluster& c_;
  const std::vector<std::string> addrs_;
  std::atomic<bool> stop_{false};
  std::vector<std::string> violations_;
  std::thread thread_;
};

bool knownRefusal(const Op& o) {
  if (o.Status == 0 || o.Status == 500) return true;  // no answer in time; a failed call
  if (o.Status == 503) {
    return o.Text.find("cluster leader is unknown") != std::string::npos ||
           o.Text.find("change committed but not replicated") != std::string::npos;
  }
  return o.Status == 409 && o.Text.find("not a leader") != std::string::npos;
}

class Partition : public ::testing::TestWithParam<Fault> {};

TEST_P(Partition, HistoryHoldsAndNodesConverge) {
  const Fault fault = GetParam();
  const int rounds = FaultRounds(1);
  const uint64_t seed = FaultSeed();
  std::mt19937_64 rng(seed);

  TestCluster c(/*proxied=*/true);
  ASSERT_OK(c.Start(3));
  ASSERT_NO_FATAL_FAILURE(CreateLoadEnclave(c));
  ASSERT_TRUE(c.Settle());
  Network& net = *c.Net();
  std::vector<uint16_t> ports;
  for (const auto& a : c.Addrs()) ports.push_back(portOf(a));

  LeaderMonitor monitor(c);
  std::vector<Op> all;
  std::chrono::milliseconds longest{};
  size_t lost = 0;
  for (int round = 0; round < rounds; ++round) {
    auto commit = c.Settle(120s);
    ASSERT_TRUE(commit) << "round " << round << ": " << commit.error();
    int leader = -1;
    for (size_t i = 0; i < c.Size() && leader < 0; ++i) {
      auto st = c.Status(c[i].Addr());
      if (st && st->role() == "Leader") leader = static_cast<int>(i);
    }
    ASSERT_GE(leader, 0);
    const uint16_t L = ports[static_cast<size_t>(leader)];
    const uint16_t F = ports[(static_cast<size_t>(leader) + 1 + rng() % 2) % c.Size()];
    // Every third round of a long run holds a cut or a stall past the 15 s limit of
    // inter-node calls.
    const bool outlastCalls = blocksWrites(fault) || fault == Fault::StallReplication;
    const auto hold =
        round % 3 == 2 && outlastCalls ? 17s : std::chrono::milliseconds(1500 + rng() % 2500);

    HistoryLoad load(c, std::string(kLoadEnclave), fmt::format("r{}", round), rng(), 4, 20s);
    ASSERT_TRUE(Eventually([&] { return load.Acknowledged() >= 10; }, 120s)) << "round " << round;

    const auto faulted = Clock::now();
    switch (fault) {
      case Fault::LeaderCutFromOne:
        net.SetBoth(L, F, {.Mode = LinkMode::Refuse});
        break;
      case Fault::LeaderCutFromAll:
        net.Isolate(L, ports, {.Mode = LinkMode::Refuse});
        break;
      case Fault::FollowerCutOneWay:
        net.SetLink(L, F, {.Mode = LinkMode::Refuse});
        break;
      case Fault::SlowLink:
        net.SetBoth(L, F, {.Delay = std::chrono::milliseconds(150 + rng() % 200)});
        break;
      case Fault::StallReplication:
        net.SetLink(L, F, {.Mode = LinkMode::Blackhole});
        break;
      case Fault::DropMidCall:
        break;
    }
    if (fault == Fault::DropMidCall) {
      for (auto until = faulted + hold; Clock::now() < until;) {
        net.DropConnections(L, F);
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 200));
      }
    } else {
      std::this_thread::sleep_for(hold);
    }
    const auto healed = Clock::now();
    net.HealAll();
    std::printf(
        "[ round %d ] %s between %u (leader) and %u for %lld ms\n", round, faultName(fault).c_str(),
        L, F,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(healed - faulted).count()));

    const size_t before = load.Acknowledged();
    ASSERT_TRUE(Eventually([&] { return load.Acknowledged() >= before + 20; }, 120s))
        << "round " << round << ": no writes after healing";
    load.Stop();

    std::vector<WriteOutcome> writes;
    size_t refusedDuring = 0;
    for (const Op& o : load.Ops()) {
      if (o.Kind == OpKind::Status) continue;
      writes.push_back({.Name = o.Key,
                        .Via = o.Node,
                        .Status = o.Status,
                        .Text = o.Text,
                        .Sent = o.Call,
                        .Answered = o.Return});
      if (o.Result == OpResult::Failed) {
        EXPECT_TRUE(knownRefusal(o)) << "unexpected refusal: " << o.Status << " " << o.Text;
      }
      // Sent once the fault was in place (the proxies act within a few ms) and answered
      // before it healed.
      if (blocksWrites(fault) && o.Call > faulted + 100ms && o.Return < healed) {
        ++refusedDuring;
        EXPECT_NE(o.Result, OpResult::Ok)
            << o.Key << " via " << o.Node << " was acknowledged while the leader was cut off";
      }
    }
    if (blocksWrites(fault) && hold > 15s) {
      EXPECT_GT(refusedDuring, 0u) << "no write was answered during the cut";
    }
    auto firstAck = Clock::time_point::max();
    for (const auto& w : writes) {
      if (w.Status == 200 && w.Answered > healed) firstAck = std::min(firstAck, w.Answered);
    }
    if (firstAck != Clock::time_point::max()) {
      std::printf(
          "[ round %d ] first acknowledgement %lld ms after healing\n", round,
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(firstAck - healed).count()));
    }
    longest = std::max(longest, LongestUnavailable(writes));
    all.insert(all.end(), load.Ops().begin(), load.Ops().end());

    commit = c.Settle(120s);
    ASSERT_TRUE(commit) << "round " << round << ": " << commit.error();
    std::set<std::string> keys0;
    for (size_t i = 0; i < c.Size(); ++i) {
      auto keys = c.Keys(c[i].Addr(), std::string(kLoadEnclave));
      ASSERT_TRUE(keys) << keys.error();
      if (i == 0) {
        keys0 = std::move(*keys);
      } else {
        EXPECT_EQ(*keys, keys0) << c[i].Addr() << " and " << c[0].Addr() << " differ";
      }
    }
    for (const auto& v : CheckHistory(all, &keys0)) {
      ADD_FAILURE() << "round " << round << ": " << v;
      lost += v.find("lost") != std::string::npos || v.find("not seen") != std::string::npos;
    }
    if (HasFailure()) break;
  }
  monitor.Stop();
  for (const auto& v : monitor.Violations()) ADD_FAILURE() << v;

  size_t acked = 0;
  std::vector<WriteOutcome> writes;
  for (const Op& o : all) {
    if (o.Kind == OpKind::Status) continue;
    writes.push_back({.Name = o.Key,
                      .Via = o.Node,
                      .Status = o.Status,
                      .Text = o.Text,
                      .Sent = o.Call,
                      .Answered = o.Return});
    acked += o.Result == OpResult::Ok;
  }
  std::printf("[ outcomes ] %zu operations, %zu writes acknowledged\n%s", all.size(), acked,
              Summarize(writes).c_str());
  PrintFaultTable(faultName(fault), rounds, writes, lost, longest);
}

INSTANTIATE_TEST_SUITE_P(Faults, Partition,
                         ::testing::Values(Fault::LeaderCutFromOne, Fault::LeaderCutFromAll,
                                           Fault::FollowerCutOneWay, Fault::SlowLink,
                                           Fault::StallReplication, Fault::DropMidCall),
                         [](const auto& info) { return faultName(info.param); });

}  // namespace
}  // namespace kyrix::testing
