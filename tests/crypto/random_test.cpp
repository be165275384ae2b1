#include "crypto/random.h"
#include "support/status.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

namespace kyrix::crypto {
namespace {

using ReadFn = Error (*)(std::span<uint8_t>);

// Both block-served sources: secret bytes for data keys, public ones for nonces.
class BlockRandom : public ::testing::TestWithParam<ReadFn> {
 protected:
  std::string draw(size_t n) {
    std::string s(n, '\0');
    Error err = GetParam()({reinterpret_cast<uint8_t*>(s.data()), n});
    EXPECT_OK(err);
    return s;
  }
};

INSTANTIATE_TEST_SUITE_P(Sources, BlockRandom,
                         ::testing::Values(&ReadSecretRandom, &ReadPublicRandom),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "Secret" : "Public");
                         });

TEST_P(BlockRandom, EveryDrawIsFreshAcrossBlockRefills) {
  // 300 draws of 32 bytes use the per-thread block up more than twice.
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    std::string k = draw(32);
    EXPECT_TRUE(seen.insert(k).second) << "repeated bytes at draw " << i;
  }
  // Odd sizes, the largest size served from the block, and larger requests (straight from the
  // DRBG) are filled completely.
  for (size_t n : {size_t{1}, size_t{17}, kBlockMax, kBlockMax + 1, size_t{1024}}) {
    std::string a = draw(n), b = draw(n);
    EXPECT_EQ(a.size(), n);
    if (n >= 16) {
      EXPECT_NE(a, b) << n;
      EXPECT_NE(a, std::string(n, '\0')) << n;
    }
  }
}

TEST_P(BlockRandom, ForkedChildNeverRepeatsTheParentsBytes) {
  draw(32);  // the block now holds bytes that both processes would see after a fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<uint8_t, 32> k{};
    bool ok = !GetParam()(k);
    ssize_t w = ok ? ::write(fds[1], k.data(), k.size()) : -1;
    ::_exit(w == static_cast<ssize_t>(k.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string parent = draw(32);
  std::string child(32, '\0');
  size_t got = 0;
  while (got < child.size()) {
    ssize_t n = ::read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  EXPECT_NE(parent, child);
}

}  // namespace
}  // namespace kyrix::crypto
