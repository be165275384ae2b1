/*
 * Checks the query StartProfilingQuery builds: cpu and heap are always present and true unless
 * turned off, thread reads os, runtime or all, and in these cases block and mutex appear only with
 * positive values.
 */
#include <gtest/gtest.h>

#include "client/db.h"

namespace kyrix::client {
namespace {

TEST(StartProfilingQuery, Table) {
  struct testCase {
    StartProfilingRequest req;
    std::string want;
  } cases[] = {
      {{.Thread = true}, "?cpu=true&heap=true&thread=os"},
      {{.CPU = false, .Heap = false}, "?cpu=false&heap=false"},
      {{.RuntimeThread = true}, "?cpu=true&heap=true&thread=runtime"},
      {{.RuntimeThread = true, .Thread = true, .BlockRate = 100, .MutexFraction = 5},
       "?cpu=true&heap=true&thread=all&block=100&mutex=5"},
      {{.CPU = false, .BlockRate = -1, .MutexFraction = 7}, "?cpu=false&heap=true&mutex=7"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(StartProfilingQuery(tc.req), tc.want);
  }
}

}  // namespace
}  // namespace kyrix::client
