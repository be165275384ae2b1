/*
 * Tests the node State and node start-up. They cover role names, and State's reader-writer lock
 * with its arrival-ordered writer queue, non-waiting SharedHold and start-up writer hold. Then
 * UUIDv4 generation, then Init, which creates the directory, cluster file and database. LoadNode
 * generates, seals and stores the root key on the first start and unseals it on later ones,
 * needing an HSM with the same name and secret. initCluster finds this node's address in the
 * cluster file, and initState refuses databases with only half of their init entries.
 */
#include "kms/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/path_error.h"
#include "db/db.h"
#include "kms/cmd.h"
#include "kms/hsm.h"
#include "kms/kms_testing.h"
#include "support/status.h"

namespace kyrix::kms {
namespace {

using testing::ReadFile;
namespace fs = std::filesystem;

// The third group starts with version digit 4; the fourth starts with 8, 9, a or b, the variant
// bits 10.
const std::regex kUUIDv4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

SoftHSM softHSM(uint8_t seed) {
  // Each byte is set to seed, so two HSMs with the same seed derive the same sealing key and open
  // each other's records.
  std::array<uint8_t, SoftHSM::kKeySize> key{};
  key.fill(seed);
  return SoftHSM(key);
}

// An HSM under another name, or one whose sealing fails, around a software HSM.
class TestHSM final : public HSM {
 public:
  // Wraps a software HSM so that tests can change its name or make Seal fail while Unseal and
  // APIKey still delegate.
  TestHSM(SoftHSM inner, std::string name, bool failSeal = false)
      : inner_(std::move(inner)), name_(std::move(name)), failSeal_(failSeal) {}
  Result<std::shared_ptr<mtls::PrivateKey>> APIKey(const Context& ctx,
                                                   std::span<const uint8_t> seed) override {
    return inner_.APIKey(ctx, seed);
  }
  Error Close() override { return {}; }
  std::string Name() const override { return name_; }
  Result<std::vector<uint8_t>> Seal(const Context& ctx, std::span<const uint8_t> p) override {
    // The failure happens before the inner HSM is reached, so nothing is ever sealed.
    if (failSeal_) return Fail(Error::New("hsm: sealing failed"));
    return inner_.Seal(ctx, p);
  }
  Result<std::vector<uint8_t>> Unseal(const Context& ctx, std::span<const uint8_t> s) override {
    // Unseal always delegates, so only the name differs from the inner HSM; this shows that the
    // name alone selects the root key entry.
    return inner_.Unseal(ctx, s);
  }

 private:
  SoftHSM inner_;
  std::string name_;
  bool failSeal_;
};

TEST(State, RoleText) {
  struct Case {
    uint32_t role;
    std::string text;
  } cases[] = {{0, "Follower"}, {1, "Candidate"}, {2, "Leader"}};
  // Roles 0, 1 and 2 map to these names; any other number is an error that quotes it.
  for (const auto& c : cases) EXPECT_EQ(stateToString(c.role).value(), c.text);
  EXPECT_EQ(stateToString(NodeRole::Leader).value(), "Leader");
  EXPECT_EQ(stateToString(3).error().Message(),
            "kms: invalid server state '3': server is not a leader, follower nor candidate");
}

// State can be used with std::unique_lock and std::shared_lock directly.
TEST(State, LockWorksWithStandardGuards) {
  State s;
  {
    std::unique_lock lock(s);
    // Under the exclusive lock, both shared and exclusive tries fail.
    EXPECT_FALSE(s.TryRLock());
    EXPECT_FALSE(s.TryLock());
  }
  {
    std::shared_lock a(s);
    EXPECT_TRUE(s.TryRLock());
    s.RUnlock();
    // A reader admits more readers but keeps TryLock out.
    EXPECT_FALSE(s.TryLock());
  }
  EXPECT_TRUE(s.TryLock());
  s.Unlock();
}

TEST(State, SharedHoldNeverWaitsAndCoversNestedReads) {
  State s;
  {
    // A writer holds the state: the hold is refused at once instead of waiting.
    std::unique_lock writer(s);
    std::thread t([&] { EXPECT_FALSE(State::SharedHold(s)); });
    t.join();
  }
  // Kept in an optional so that the hold can end at a chosen point (reset below) while the writer
  // thread waits.
  std::optional<State::SharedHold> hold;
  hold.emplace(s);
  ASSERT_TRUE(*hold);
  // A writer now queues for the lock. Shared locking inside the hold must not queue behind it
  // (that would deadlock this thread with the writer).
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock lock(s);
    wrote = true;
  });
  // The sleep gives the writer time to start waiting; nothing checks that it has queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    // Inside a live SharedHold, shared locks and another hold on the same State get in ahead of
    // the waiting writer.
    std::shared_lock nested(s);
    State::SharedHold again(s);
    EXPECT_TRUE(again);
    EXPECT_TRUE(s.TryRLock());
    s.RUnlock();
  }
  EXPECT_FALSE(wrote.load());  // the hold still keeps the writer out
  {
    State other;  // the hold belongs to one State only
    std::unique_lock lock(other);
    // A hold on s says nothing about other, which a writer holds, so that hold is refused.
    EXPECT_FALSE(State::SharedHold(other));
  }
  hold.reset();
  // Once the hold ends, the queued writer gets the lock and the join returns.
  writer.join();
  EXPECT_TRUE(wrote.load());
}

// Writers that queue for the exclusive lock get it in the order they asked for it, however
// the threads are scheduled; try_lock never jumps the queue; readers still come in once the
// writers are through.
TEST(State, WritersAreServedInArrivalOrder) {
  State s;
  constexpr int kWriters = 8;
  std::mutex orderMu;
  std::vector<int> order;
  // The main thread holds the lock, so every writer started below has to queue.
  s.Lock();
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      std::unique_lock lock(s);
      std::lock_guard g(orderMu);
      order.push_back(i);
    });
    // The next writer starts only once this one is queued, so arrival order is i.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // QueuedWriters counts waiting writers; waiting for i + 1 fixes arrival order, and the 30 s
    // deadline turns a hang into a failure.
    while (s.QueuedWriters() < static_cast<size_t>(i + 1)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writer " << i << " never queued";
      std::this_thread::yield();
    }
  }
  EXPECT_FALSE(s.TryLock());  // neither the holder's lock nor the queue can be skipped
  // Handing over starts with writer 0, so order must come out 0 through 7.
  s.Unlock();
  for (auto& t : writers) t.join();
  std::vector<int> want(kWriters);
  for (int i = 0; i < kWriters; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(s.QueuedWriters(), 0u);
  EXPECT_TRUE(s.TryLock());
  s.Unlock();
  // A reader still gets in after all the writers, so the queue is left empty and not blocked.
  std::shared_lock reader(s);
}

// A try_lock that finds readers must leave the queue as it was: the next writer still gets in.
TEST(State, FailedTryLockLeavesNoWriterBehind) {
  State s;
  {
    std::shared_lock reader(s);
    // The TryLock that readers refuse must not leave a queue entry, or the writer below would
    // block for good.
    EXPECT_FALSE(s.TryLock());
  }
  std::thread writer([&] { std::unique_lock lock(s); });
  writer.join();
  EXPECT_TRUE(s.TryLock());
  s.Unlock();
}

// The start-up hold: readers come and go while it lasts, a writer queues behind it, and it
// ends either by release from another thread or by turning into the exclusive lock, which
// keeps the queued writer out until Unlock.
TEST(State, HoldOnWritersLeavesReadersFree) {
  // Runs once for each way the hold can end: released, or turned into the exclusive lock.
  for (bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "held, then locked" : "held, then released");
    State s;
    // HoldWriters keeps writers out but not readers, as the shared lock and TryRLock below show.
    s.HoldWriters();
    {
      std::shared_lock reader(s);
      EXPECT_TRUE(s.TryRLock());
      s.RUnlock();
    }
    EXPECT_FALSE(s.TryLock());
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
      std::unique_lock lock(s);
      wrote = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the writer is queued behind the hold, with the same 30 s deadline as above.
    while (s.QueuedWriters() < 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never queued";
      std::this_thread::yield();
    }
    // The hold is ended from another thread than the one that took it.
    std::thread ender([&] {
      if (upgrade) {
        // LockHeld turns the hold into the exclusive lock, so readers now fail too and the queued
        // writer stays out until Unlock.
        s.LockHeld();
        EXPECT_FALSE(s.TryRLock());  // the exclusive lock now: readers wait too
        EXPECT_FALSE(wrote.load());
        s.Unlock();
      } else {
        // Releasing the hold lets the queued writer in directly.
        s.ReleaseWriters();
      }
    });
    ender.join();
    writer.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_EQ(s.QueuedWriters(), 0u);
  }
}

// All-zero and all-0xff random bytes show the forced bits: version nibble 4, and variant 0x00
// becomes 8 while 0xff becomes b (top two bits 10).
TEST(UUID, Version4Form) {
  struct Case {
    uint8_t fill;
    std::string want;
  } cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
  };
  for (const auto& c : cases) {
    auto id = uuid([&](std::span<uint8_t> out) {
      std::fill(out.begin(), out.end(), c.fill);
      return Error();
    });
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.want);
  }
  // With the default random source two IDs differ and both match the v4 pattern.
  auto a = uuid(), b = uuid();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, kUUIDv4)) << *a;
  EXPECT_NE(*a, *b);

  auto failed = uuid([](std::span<uint8_t>) { return Error::New("rand: broken"); });
  ASSERT_FALSE(failed);
  // The source's error comes back unchanged.
  EXPECT_EQ(failed.error().Message(), "rand: broken");
}

class InitTest : public testing::TempDirTest {
 protected:
  // Runs LoadNode on node_ and records each log line it prints.
  Result<LoadedNode> load(HSM& hsm, const Addr& addr = Addr("127.0.0.1", "7373")) {
    return LoadNode(Context::Background(), node_.string(), addr, hsm,
                    [this](std::string_view line) { log_.emplace_back(line); });
  }
  bool logged(std::string_view line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  // The cluster bucket's entries "root" and "info", read through a fresh open of the database.
  std::pair<bool, bool> rootAndInfo() {
    // Opens the database afresh, so the node's own handle must be closed first, as the tests do
    // before calling this.
    auto db = OpenDB((node_ / "kms.db").string());
    EXPECT_TRUE(db) << db.error().Message();
    bool root = false, info = false;
    Error err = (*db)->View([&](store::Tx& tx) -> Error {
      auto b = tx.GetBucket(db::kClusterBucket);
      if (!b) return b.error();
      // A missing cluster bucket counts as neither entry present.
      if (!*b) return {};
      root = (*b)->Get(db::kRootKey).value().has_value();
      info = (*b)->Get(db::kInfoKey).value().has_value();
      return {};
    });
    EXPECT_OK(err);
    EXPECT_OK((*db)->Close());
    return {root, info};
  }

  void SetUp() override {
    TempDirTest::SetUp();
    node_ = dir_;
  }

  fs::path node_;  // the node's data directory, inside dir_
  std::vector<std::string> log_;
};

TEST_F(InitTest, FreshDirectoryAndFirstStart) {
  fs::path dir = dir_ / "a" / "b" / "node";
  // Init creates the missing parent directories a/b, the database and a one-node cluster file with
  // this address as ID 0.
  ASSERT_OK(Init(dir.string(), "127.0.0.1", "7373"));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::exists(dir / "kms.db"));
  auto cl = ReadCluster((dir / "cluster.json").string());
  ASSERT_TRUE(cl) << cl.error().Message();
  EXPECT_EQ(*cl, Cluster({{0, Addr("127.0.0.1", "7373")}}));
  node_ = dir;
  // Right after Init the database holds neither root key nor info; those are written only by the
  // first LoadNode.
  EXPECT_EQ(rootAndInfo(), std::make_pair(false, false));

  SoftHSM hsm = softHSM(1);
  auto node = load(hsm);
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(node->ID, 0);
  EXPECT_EQ(node->Commit.Num, 0u);
  EXPECT_TRUE(node->RootKey.Initialized());
  EXPECT_TRUE(std::regex_match(node->ClusterID, kUUIDv4)) << node->ClusterID;
  // The first start generates, seals and stores a root key, then unseals it again.
  for (std::string_view line : {
           "Generating root encryption key ...",
           "Sealing root encryption key using HSM hsm:quexa:soft ...",
           "Stored sealed root encryption key in database",
           "Unsealing root encryption key using HSM hsm:quexa:soft ...",
           "Initialized server state successfully",
       }) {
    EXPECT_TRUE(logged(line)) << line;
  }
  // Closed before rootAndInfo, which opens the database a second time.
  ASSERT_OK(node->DB->Close());
  EXPECT_EQ(rootAndInfo(), std::make_pair(true, true));

  // A restart unseals the same root key and loads the same cluster ID.
  log_.clear();
  auto again = load(hsm);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->RootKey == node->RootKey);
  EXPECT_EQ(again->ClusterID, node->ClusterID);
  // On a restart no key is generated; the stored one is unsealed.
  EXPECT_FALSE(logged("Generating root encryption key ..."));
  ASSERT_OK(again->DB->Close());
}

TEST_F(InitTest, SecondInitChangesNothing) {
  ASSERT_OK(Init(dir_.string(), "127.0.0.1", "7373"));
  SoftHSM hsm = softHSM(1);
  auto node = load(hsm);
  ASSERT_TRUE(node) << node.error().Message();
  ASSERT_OK(node->DB->Close());
  const std::string cluster = ReadFile(dir_ / "cluster.json");
  const std::string database = ReadFile(dir_ / "kms.db");

  // Even under another address: Init does not touch an existing definition.
  ASSERT_OK(Init(dir_.string(), "10.0.0.1", "1"));
  EXPECT_EQ(ReadFile(dir_ / "cluster.json"), cluster);
  EXPECT_EQ(ReadFile(dir_ / "kms.db"), database);
}

TEST_F(InitTest, InitFailsOnUnusablePath) {
  std::ofstream(dir_ / "file") << "x";
  // A truthy Error means failure: Init refuses a path that is a regular file.
  EXPECT_TRUE(Init((dir_ / "file").string(), "127.0.0.1", "7373"));
  // A path below a regular file gives an error that AsPathError recognizes.
  Error err = Init((dir_ / "file" / "sub").string(), "127.0.0.1", "7373");
  ASSERT_TRUE(err);
  EXPECT_NE(AsPathError(err), nullptr) << err.Message();
}

TEST_F(InitTest, FindsItselfInTheClusterDefinition) {
  const std::string file = (dir_ / "cluster.json").string();
  struct Case {
    std::string name;
    Cluster onDisk;  // empty: no file
    Addr self;
    int wantID;          // -1: fails
    Cluster wantOnDisk;  // after the call
  } cases[] = {
      {"missing file is created",
       {},
       Addr("127.0.0.1", "7373"),
       0,
       Cluster({{0, Addr("127.0.0.1", "7373")}})},
      {"loopback names match", Cluster({{0, Addr("localhost", "7373")}}), Addr("127.0.0.1", "7373"),
       0, Cluster({{0, Addr("localhost", "7373")}})},
      {"one node under a new address is rewritten", Cluster({{3, Addr("10.0.0.1", "7373")}}),
       Addr("10.0.0.2", "7000"), 0, Cluster({{0, Addr("10.0.0.2", "7000")}})},
      {"member of a larger cluster",
       Cluster({{0, Addr("10.0.0.1", "7373")}, {2, Addr("10.0.0.2", "7373")}}),
       Addr("10.0.0.2", "7373"), 2,
       Cluster({{0, Addr("10.0.0.1", "7373")}, {2, Addr("10.0.0.2", "7373")}})},
      {"stranger to a larger cluster",
       Cluster({{0, Addr("10.0.0.1", "7373")}, {1, Addr("10.0.0.2", "7373")}}),
       Addr("10.0.0.3", "7373"), -1,
       Cluster({{0, Addr("10.0.0.1", "7373")}, {1, Addr("10.0.0.2", "7373")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file unless onDisk is given.
    fs::remove(file);
    if (!c.onDisk.empty()) {
      ASSERT_OK(WriteCluster(file, c.onDisk));
    }
    auto got = initCluster(file, c.self.Host(), c.self.Port());
    if (c.wantID < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                "kms: addr '" + c.self.String() + "' is not part of the cluster");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->ID, c.wantID);
      EXPECT_EQ(got->Cluster, c.wantOnDisk);
    }
    // The file on disk must match the expected cluster, also when the call fails.
    EXPECT_EQ(ReadCluster(file).value(), c.wantOnDisk);
  }

  // A damaged definition is reported, not replaced.
  std::ofstream(file, std::ios::trunc) << "{\"nodes\": {\"0\": \"no-port\"}}";
  auto got = initCluster(file, "127.0.0.1", "7373");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "kms: invalid addr: address no-port: missing port in address");
}

TEST_F(InitTest, StartNeedsTheSameHSM) {
  ASSERT_OK(Init(dir_.string(), "127.0.0.1", "7373"));
  SoftHSM hsm = softHSM(1);
  auto node = load(hsm);
  ASSERT_TRUE(node) << node.error().Message();
  ASSERT_OK(node->DB->Close());

  TestHSM otherName(softHSM(1), "hsm:other");
  // The sealed root key map is looked up by HSM name; a name with no entry fails before any
  // decryption is tried.
  auto byName = load(otherName);
  ASSERT_FALSE(byName);
  EXPECT_EQ(byName.error().Message(), "kms: failed to unseal: no root key for HSM 'hsm:other'");

  SoftHSM otherSecret = softHSM(2);
  auto bySecret = load(otherSecret);
  ASSERT_FALSE(bySecret);
  // The same name with another secret reaches decryption and fails with status 400 "invalid
  // ciphertext".
  EXPECT_EQ(StatusOf(bySecret.error()), 400);
  EXPECT_EQ(IsError(bySecret.error())->Message(), "invalid ciphertext");

  // The failed starts closed the database again: it opens at once.
  auto ok = load(hsm);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->RootKey == node->RootKey);
  ASSERT_OK(ok->DB->Close());
}

TEST_F(InitTest, FailedFirstStartLeavesNothingBehind) {
  ASSERT_OK(Init(dir_.string(), "127.0.0.1", "7373"));
  TestHSM broken(softHSM(1), std::string(SoftHSM::kName), /*failSeal=*/true);
  auto node = load(broken);
  ASSERT_FALSE(node);
  // The HSM's sealing error is returned unchanged.
  EXPECT_EQ(node.error().Message(), "hsm: sealing failed");
  // Neither root nor info was written, so a failed first start leaves the database as Init made
  // it.
  EXPECT_EQ(rootAndInfo(), std::make_pair(false, false));

  // The directory is still fresh: a working HSM initializes it.
  SoftHSM hsm = softHSM(1);
  auto ok = load(hsm);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_OK(ok->DB->Close());
}

TEST_F(InitTest, InconsistentDatabasesAreRefused) {
  SoftHSM hsm = softHSM(1);
  struct Case {
    std::string name;
    std::string key;  // the only entry written into "cluster"
    std::string want;
  } cases[] = {
      {"info without root", "info",
       "kms: failed to init DB: database contains init information but no root key"},
      {"root without info", "root",
       "kms: failed to init DB: database contains no init information"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "kms.db");
    auto db = OpenDB((dir_ / "kms.db").string());
    ASSERT_TRUE(db);
    std::string value = "junk";
    if (c.key == "root") {
      // A valid sealed root key, so that only the missing information is wrong.
      auto key = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256).value();
      // The key is encoded, sealed and stored in a SealedRootKey record under the HSM's name, the
      // form initState reads.
      auto sealed = hsm.Seal(Context::Background(), db::Encode(key).value()).value();
      quexorg::kms::SealedRootKey rec;
      (*rec.mutable_keys())[hsm.Name()] = std::string(sealed.begin(), sealed.end());
      value = rec.SerializeAsString();
    }
    ASSERT_OK((*db)->Update([&](store::Tx& tx) -> Error {
      auto b = tx.CreateBucket(db::kClusterBucket);
      if (!b) return b.error();
      return b->Put(c.key, value);
    }));
    // initState is called on the open database directly, bypassing LoadNode.
    auto st = initState(Context::Background(), **db, hsm);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    ASSERT_OK((*db)->Close());
  }
}

TEST_F(InitTest, LoadsTheLastCommit) {
  ASSERT_OK(Init(dir_.string(), "127.0.0.1", "7373"));
  SoftHSM hsm = softHSM(1);
  auto node = load(hsm);
  ASSERT_TRUE(node) << node.error().Message();

  State state;
  state.Path = dir_.string();
  state.RootKey = node->RootKey;
  state.DB = std::move(node->DB);
  CreateEnclaveCmd cmd;
  cmd.Name = "e";
  cmd.Enclave.Key = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256).value();
  // Creating one enclave as leader makes the first commit, which the reload below must find.
  ASSERT_OK(ApplyAsLeader(state, Context::Background(), cmd));
  ASSERT_OK(state.DB->Close());

  log_.clear();
  auto again = load(hsm);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Commit, state.Commit);
  EXPECT_EQ(again->Commit.Num, 1u);
  // On load, the last commit is reported with its number and command type.
  EXPECT_TRUE(logged("Loaded commit=1 type=CreateEnclave"));
  ASSERT_OK(again->DB->Close());
}

}  // namespace
}  // namespace kyrix::kms
