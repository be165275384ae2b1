// A full disk under the leader and under a follower of a three-node cluster, each node's data
// directory on its own small tmpfs. Writes must fail with an error (never 200) and commit
// nothing half-way; once space returns the cluster takes writes again without a restart, and
// after a restart of every node the state is consistent with every acknowledged write present.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "faults/faults_testing.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Detaches the tmpfs mounts made for a test, before its directories are removed.
struct Mounts {
  std::vector<std::string> Paths;
  ~Mounts() {
    for (const auto& p : Paths) ::umount2(p.c_str(), MNT_DETACH);
  }
};

// Fills the file system of dir with a file "filler" until no byte more fits.
Error fill(const std::string& dir) {
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open filler: {}", std::strerror(errno));
  const std::string chunk(64 * 1024, 'f');
  for (size_t size : {chunk.size(), size_t{4096}, size_t{1}}) {
    while (::write(fd, chunk.data(), size) > 0) {
    }
    if (errno != ENOSPC) {
      int e = errno;
      ::close(fd);
      return Errorf("write filler: {}", std::strerror(e));
    }
  }
  ::close(fd);
  return {};
}

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err = c.Start(3, [&](Node& n) -> Error {
      fs::create_directories(n.DataDir());
      if (::mount("tmpfs", n.DataDir().c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
        mountError = std::strerror(errno);
        return Errorf("mount tmpfs on {}: {}", n.DataDir(), mountError);
      }
      mounts.Paths.push_back(n.DataDir());
      return {};
    });
    if (!mountError.empty()) {
      GTEST_SKIP() << "mounting a tmpfs is not permitted here (it needs root or CAP_SYS_ADMIN): "
                   << mountError;
    }
    ASSERT_OK(err);
    ASSERT_NO_FATAL_FAILURE(CreateLoadEnclave(c));
    ASSERT_TRUE(c.Settle());
  }

  int leaderIndex() {
    for (size_t i = 0; i < c.Size(); ++i) {
      auto st = c.Status(c[i].Addr());
      if (st && st->role() == "Leader") return static_cast<int>(i);
    }
    return -1;
  }

  // Creates keys one at a time, through the nodes in turn, until a write is refused; then a
  // few more, which must be refused too while the disk stays full. Returns the outcomes.
  std::vector<WriteOutcome> writeUntilRefused(const std::string& tag) {
    std::vector<WriteOutcome> out;
    size_t refused = 0;
    for (size_t i = 0; i < 20000 && refused < 6; ++i) {
      WriteOutcome o;
      o.Name = fmt::format("{}-{}", tag, i);
      o.Via = c[i % c.Size()].Addr();
      quexa::kms::CreateKeyRequest req;
      req.set_name(o.Name);
      auto r = c.Send(o.Via, std::string(kLoadEnclave), cmds::KeyCreate, &req);
      if (r) {
        o.Status = r->Status;
        o.Text = r->Body;
      } else {
        o.Text = r.error().Message();
      }
      if (refused > 0) {
        EXPECT_NE(o.Status, 200) << o.Name << ": acknowledged on a full disk";
      }
      if (o.Status != 200) ++refused;
      out.push_back(o);
    }
    EXPECT_GT(refused, 0u) << "the full disk never refused a write";
    return out;
  }

  // Once space is back, every node takes writes again (no restart).
  void expectWritesResume(const std::string& tag, std::vector<WriteOutcome>& all) {
    for (size_t i = 0; i < c.Size(); ++i) {
      WriteOutcome o;
      o.Name = fmt::format("{}-{}", tag, i);
      o.Via = c[i].Addr();
      quexa::kms::CreateKeyRequest req;
      req.set_name(o.Name);
      EXPECT_TRUE(Eventually(
          [&] {
            auto r = c.Send(o.Via, std::string(kLoadEnclave), cmds::KeyCreate, &req);
            if (!r) return false;
            o.Status = r->Status;
            o.Text = r->Body;
            return r->Status == 200;
          },
          60s))
          << o.Via << ": " << o.Status << " " << o.Text;
      all.push_back(o);
    }
  }

  // One cycle: fill the leader's disk, write, free it; then the same with a follower's; then
  // restart every node.
  void fillLeaderThenFollower(const std::string& tag, std::vector<WriteOutcome>& all);

  TestCluster c;
  Mounts mounts;  // after c: detached before c removes the directories
  std::string mountError;
};

TEST_F(DiskFull, WritesFailCleanlyAndResumeWhenSpaceReturns) {
  std::vector<WriteOutcome> all;
  const int rounds = FaultRounds(1);
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    fillLeaderThenFollower(fmt::format("r{}", round), all);
  }
}

void DiskFull::fillLeaderThenFollower(const std::string& tag, std::vector<WriteOutcome>& all) {
  // The leader cannot commit: nothing is applied anywhere.
  const int leader = leaderIndex();
  ASSERT_GE(leader, 0);
  ASSERT_OK(fill(c[leader].DataDir()));
  auto onLeader = writeUntilRefused(tag + "-leader-full");
  std::printf("[ leader disk full ]\n%s", Summarize(onLeader).c_str());
  all.insert(all.end(), onLeader.begin(), onLeader.end());
  auto commit = c.Settle();
  ASSERT_TRUE(commit) << commit.error();
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent(c, all, *commit));
  for (const auto& o : onLeader) {
    if (o.Status != 200) {
      EXPECT_TRUE(o.Status >= 500 && o.Status < 600) << o.Status << " " << o.Text;
    }
  }
  fs::remove(c[leader].DataDir() + "/filler");
  expectWritesResume(tag + "-leader-space", all);

  // A follower cannot apply: the leader keeps the commit and reports it as not replicated,
  // and refuses further changes until the follower has it.
  const size_t follower = (static_cast<size_t>(leaderIndex()) + 1) % c.Size();
  ASSERT_OK(fill(c[follower].DataDir()));
  auto onFollower = writeUntilRefused(tag + "-follower-full");
  std::printf("[ follower disk full ]\n%s", Summarize(onFollower).c_str());
  all.insert(all.end(), onFollower.begin(), onFollower.end());
  for (const auto& o : onFollower) {
    if (o.Status != 200) {
      EXPECT_TRUE(o.Status >= 500 && o.Status < 600) << o.Status << " " << o.Text;
    }
  }
  fs::remove(c[follower].DataDir() + "/filler");
  expectWritesResume(tag + "-follower-space", all);
  commit = c.Settle();
  ASSERT_TRUE(commit) << commit.error();
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent(c, all, *commit));

  // Every database survived the failed commits: all nodes start again and agree.
  for (size_t i = 0; i < c.Size(); ++i) ASSERT_OK(c.Restart(i));
  commit = c.Settle();
  ASSERT_TRUE(commit) << commit.error();
  ExpectConsistent(c, all, *commit);
}

}  // namespace
}  // namespace kyrix::testing
