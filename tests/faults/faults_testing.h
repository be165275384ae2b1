// Shared pieces of the fault-injection tests: how many rounds to run, a reproducible seed, a
// write load that records the outcome of every write, and the check that a settled cluster
// kept every acknowledged write on every node.
//
// KYRIX_FAULTS_ROUNDS sets the number of rounds (short by default, long in `make test-faults`);
// KYRIX_FAULTS_SEED replays a run whose seed a failure printed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmds/command.h"
#include "request.pb.h"
#include "support/cluster.h"

namespace kyrix::testing {

// The round count: KYRIX_FAULTS_ROUNDS when set, otherwise shortDefault.
inline int FaultRounds(int shortDefault) {
  const char* v = std::getenv("KYRIX_FAULTS_ROUNDS");
  if (v && *v) {
    int n = std::atoi(v);
    if (n > 0) return n;
  }
  return shortDefault;
}

// The seed of this test's random choices, printed so that a failing run can be replayed.
inline uint64_t FaultSeed() {
  uint64_t seed = 0;
  const char* v = std::getenv("KYRIX_FAULTS_SEED");
  if (v && *v) {
    seed = std::strtoull(v, nullptr, 10);
  } else {
    seed = std::random_device{}();
    seed = (seed << 32) ^ std::random_device{}();
  }
  std::printf("[ fault seed ] KYRIX_FAULTS_SEED=%llu\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  ::testing::Test::RecordProperty("fault_seed", std::to_string(seed));
  return seed;
}

// The enclave that the write load creates its keys in.
inline constexpr std::string_view kLoadEnclave = "load";

// One write and how it ended.
struct WriteOutcome {
  bool Enclave = false;  // an enclave creation; otherwise a key in kLoadEnclave
  std::string Name;
  std::string Via;   // the node it was sent to
  int Status = 0;    // HTTP status; 0 when no reply arrived
  std::string Text;  // reply body or transport error
  std::chrono::steady_clock::time_point Sent, Answered;
};

// Concurrent writers, each sending a stream of creations with fresh names to nodes chosen at
// random. Every tenth write creates an enclave, the others a key in kLoadEnclave. Stop (or the
// destructor) ends the writers; Outcomes is read after Stop.
class WriteLoad {
 public:
  // timeout bounds each write, so a writer stuck on an unresponsive node moves on. Writes go
  // to the first `members` nodes (all by default).
  WriteLoad(TestCluster& c, std::string tag, uint64_t seed, size_t writers = 3,
            std::chrono::milliseconds timeout = std::chrono::seconds(30), size_t members = SIZE_MAX)
      : cluster_(c), addrs_(firstAddrs(c, members)), tag_(std::move(tag)), timeout_(timeout) {
    for (size_t w = 0; w < writers; ++w) {
      threads_.emplace_back([this, w, seed] { run(w, seed + w); });
    }
  }
  ~WriteLoad() { Stop(); }
  WriteLoad(const WriteLoad&) = delete;
  WriteLoad& operator=(const WriteLoad&) = delete;

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Writes that ended so far; wait until there are at least n (or the limit passes).
  size_t Done() {
    std::lock_guard lock(mu_);
    return outcomes_.size();
  }
  // Writes acknowledged (200) so far.
  size_t Acknowledged() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  bool WaitForWrites(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return Eventually([&] { return Done() >= n; }, limit);
  }
  const std::vector<WriteOutcome>& Outcomes() const { return outcomes_; }

 private:
  static std::vector<std::string> firstAddrs(TestCluster& c, size_t n) {
    auto all = c.Addrs();
    if (all.size() > n) all.resize(n);
    return all;
  }

  void run(size_t w, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto client = NewClient(cluster_.Secrets().Admin, timeout_);
    for (size_t i = 0; !stop_; ++i) {
      WriteOutcome o;
      o.Enclave = i % 10 == 9;
      o.Name = fmt::format("{}-w{}-{}", tag_, w, i);
      o.Via = addrs_[rng() % addrs_.size()];
      Result<HTTPResult> r;
      o.Sent = std::chrono::steady_clock::now();
      if (o.Enclave) {
        quexa::kms::CreateEnclaveRequest req;
        req.set_name(o.Name);
        r = cluster_.Send(*client, o.Via, "", cmds::EnclaveCreate, &req);
      } else {
        quexa::kms::CreateKeyRequest req;
        req.set_name(o.Name);
        r = cluster_.Send(*client, o.Via, std::string(kLoadEnclave), cmds::KeyCreate, &req);
      }
      o.Answered = std::chrono::steady_clock::now();
      if (r) {
        o.Status = r->Status;
        o.Text = r->Body;
      } else {
        o.Text = r.error().Message();
      }
      const bool failed = o.Status != 200;
      {
        std::lock_guard lock(mu_);
        acked_ += !failed;
        outcomes_.push_back(std::move(o));
      }
      // Refusals are quick; retrying at full speed would only burn the CPU the nodes need.
      if (failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  TestCluster& cluster_;
  const std::vector<std::string> addrs_;
  const std::string tag_;
  const std::chrono::milliseconds timeout_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<WriteOutcome> outcomes_;
  size_t acked_ = 0;  // mu_
  std::vector<std::thread> threads_;
};

// Creates kLoadEnclave through node 0 of a fresh cluster.
inline void CreateLoadEnclave(TestCluster& c) {
  quexa::kms::CreateEnclaveRequest req;
  req.set_name(std::string(kLoadEnclave));
  auto r = c.Send(c[0].Addr(), "", cmds::EnclaveCreate, &req);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->Status, 200) << r->Body;
}

// Counts outcomes by status and reply text, for the test log.
inline std::string Summarize(const std::vector<WriteOutcome>& outcomes) {
  std::map<std::string, size_t> counts;
  for (const auto& o : outcomes) {
    std::string text = o.Status == 200 ? "" : o.Text.substr(0, 80);
    for (char& ch : text) {
      if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
    }
    ++counts[fmt::format("{} {}", o.Status, text)];
  }
  std::string out;
  for (const auto& [k, n] : counts) out += fmt::format("  {:6} x {}\n", n, k);
  return out;
}

// Checks a settled cluster (every node reports `commit`): every node holds the same enclaves
// and the same keys of kLoadEnclave, every acknowledged write is among them, nothing is there
// that nobody wrote, and the commit number counts exactly the joins (n-1) and the creations
// present, so no change was lost or applied twice. A test that changed the membership itself
// passes the number of membership commits it made instead.
inline void ExpectConsistent(TestCluster& c, const std::vector<WriteOutcome>& outcomes,
                             uint64_t commit, int64_t membershipCommits = -1,
                             size_t* lostOut = nullptr) {
  std::set<std::string> enclaves0, keys0;
  for (size_t i = 0; i < c.Size(); ++i) {
    auto enclaves = c.Enclaves(c[i].Addr());
    ASSERT_TRUE(enclaves) << enclaves.error();
    auto keys = c.Keys(c[i].Addr(), std::string(kLoadEnclave));
    ASSERT_TRUE(keys) << keys.error();
    if (i == 0) {
      enclaves0 = std::move(*enclaves);
      keys0 = std::move(*keys);
      continue;
    }
    EXPECT_EQ(*enclaves, enclaves0) << c[i].Addr() << " and " << c[0].Addr() << " differ";
    EXPECT_EQ(*keys, keys0) << c[i].Addr() << " and " << c[0].Addr() << " differ";
  }
  std::set<std::string> attempted = {std::string(kLoadEnclave)};
  size_t acked = 0, lost = 0;
  for (const auto& o : outcomes) {
    attempted.insert(o.Name);
    if (o.Status != 200) continue;
    ++acked;
    bool present = o.Enclave ? enclaves0.contains(o.Name) : keys0.contains(o.Name);
    if (!present) {
      ++lost;
      ADD_FAILURE() << "acknowledged write lost: " << (o.Enclave ? "enclave " : "key ") << o.Name
                    << " (via " << o.Via << ")";
    }
  }
  if (lostOut) *lostOut += lost;
  for (const auto& name : enclaves0) EXPECT_TRUE(attempted.contains(name)) << name;
  for (const auto& name : keys0) EXPECT_TRUE(attempted.contains(name)) << name;
  const uint64_t membership =
      membershipCommits >= 0 ? static_cast<uint64_t>(membershipCommits) : c.Size() - 1;
  EXPECT_EQ(commit, membership + enclaves0.size() + keys0.size())
      << "commit number does not count the changes present";
  std::printf("[ fault load ] %zu writes, %zu acknowledged, %zu lost, commit %llu\n",
              outcomes.size(), acked, lost, static_cast<unsigned long long>(commit));
  std::fflush(stdout);
}

// The longest time in which no write was acknowledged: between the first write sent and the
// first acknowledgement, between two acknowledgements in a row, and after the last one until the
// last answer.
inline std::chrono::milliseconds LongestUnavailable(const std::vector<WriteOutcome>& outcomes) {
  if (outcomes.empty()) return {};
  std::vector<std::chrono::steady_clock::time_point> acks;
  auto first = outcomes.front().Sent, last = outcomes.front().Answered;
  for (const auto& o : outcomes) {
    first = std::min(first, o.Sent);
    last = std::max(last, o.Answered);
    if (o.Status == 200) acks.push_back(o.Answered);
  }
  std::sort(acks.begin(), acks.end());
  acks.insert(acks.begin(), first);
  acks.push_back(last);
  std::chrono::steady_clock::duration longest{};
  for (size_t i = 1; i < acks.size(); ++i) longest = std::max(longest, acks[i] - acks[i - 1]);
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

// One line of the closing table of a fault test: scenario, rounds, writes acknowledged, writes
// lost and the longest time without acknowledgement.
inline void PrintFaultTable(const std::string& scenario, int rounds,
                            const std::vector<WriteOutcome>& outcomes, size_t lost,
                            std::chrono::milliseconds unavailable) {
  size_t acked = 0;
  for (const auto& o : outcomes) acked += o.Status == 200;
  std::printf(
      "[ fault table ] %-28s rounds=%d acknowledged=%zu lost=%zu longest_unavailable=%lldms\n",
      scenario.c_str(), rounds, acked, lost, static_cast<long long>(unavailable.count()));
  std::fflush(stdout);
}

}  // namespace kyrix::testing
