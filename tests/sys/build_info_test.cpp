/*
 * Checks that build info can be read and that its version, commit ID, compiler and runtime fields
 * have the expected form.
 */
#include "sys/build_info.h"

#include <gtest/gtest.h>

namespace kyrix::sys {
namespace {

TEST(BinaryInfo, VersionIsCommitTimeWithoutColons) {
  auto info = ReadBinaryInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Version.find(':'), std::string::npos) << info->Version;
  EXPECT_FALSE(info->CommitID.empty());
  EXPECT_NE(info->Compiler, "");
  EXPECT_NE(info->Runtime.find("OpenSSL"), std::string::npos);
  // Any version other than "<unknown>" must be a colon-free timestamp of exactly 20 characters
  // ending in 'Z'.
  if (info->Version != "<unknown>") {
    // 2006-01-02T15-04-05Z
    EXPECT_EQ(info->Version.size(), 20u);
    EXPECT_EQ(info->Version.back(), 'Z');
  }
}

}  // namespace
}  // namespace kyrix::sys
