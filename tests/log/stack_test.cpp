// Stack frames below the logging call take file and line from the binary's debug information.
// This file is compiled with line tables (see the build), the rest of the test binary is not.
#include <gtest/gtest.h>

#include "log/logger.h"
#include "log/subscription.h"

namespace kyrix::log {
namespace {

int gMiddleLine = 0, gOuterLine = 0;

[[gnu::noinline]] void innerFrame(Logger& logger) {
  logger.Errorf("inner");
  asm volatile("");
}
[[gnu::noinline]] void middleFrame(Logger& logger) {
  // clang-format off
  gMiddleLine = __LINE__; innerFrame(logger);
  // clang-format on
  asm volatile("");
}
[[gnu::noinline]] void outerFrame(Logger& logger) {
  // clang-format off
  gOuterLine = __LINE__; middleFrame(logger);
  // clang-format on
  asm volatile("");
}

TEST(LogStack, FramesCarryFileAndLine) {
  auto sub = std::make_shared<Subscription>(Level::Debug, 16);
  Logger logger = New(sub);
  outerFrame(logger);
  auto r = sub->TryNext();
  ASSERT_TRUE(r);
  ASSERT_GE(r->FrameCount, 3);
  EXPECT_TRUE(r->Frames[1].Function.ends_with("middleFrame")) << r->Frames[1].Function;
  // Compared by its end: the build may name the file relative to the build directory.
  EXPECT_TRUE(r->Frames[1].File.ends_with("log/stack_test.cpp")) << r->Frames[1].File;
  EXPECT_EQ(r->Frames[1].Line, gMiddleLine);
  EXPECT_TRUE(r->Frames[2].Function.ends_with("outerFrame")) << r->Frames[2].Function;
  EXPECT_TRUE(r->Frames[2].File.ends_with("log/stack_test.cpp")) << r->Frames[2].File;
  EXPECT_EQ(r->Frames[2].Line, gOuterLine);

  // A second record at the same place gets the same locations (from the cache).
  outerFrame(logger);
  auto again = sub->TryNext();
  ASSERT_TRUE(again);
  ASSERT_GE(again->FrameCount, 3);
  EXPECT_EQ(again->Frames[2].File, r->Frames[2].File);
  EXPECT_EQ(again->Frames[2].Line, r->Frames[2].Line);
}

}  // namespace
}  // namespace kyrix::log
