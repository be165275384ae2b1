/*
 * Tests the populate helpers. WriteAll passes each item to a write callback from a given number of
 * concurrent writers. It counts Written and Exists outcomes, reports progress at an interval, and
 * stops at the first failure or cancellation. ItemName builds fixed-width names, and
 * ValidatePopulate returns an error for options the server would refuse.
 */
#include "load/populate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <vector>

namespace kyrix::load {
namespace {

using namespace std::chrono_literals;

// Returns 0..n-1, which serve both as the items and as indices into the per-item counters.
std::vector<uint64_t> iota(uint64_t n) {
  std::vector<uint64_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(WriteAll, WritesEachItemOnceAndCountsExisting) {
  const auto items = iota(1000);
  // One atomic counter per item, because up to 8 writers increment them at the same time.
  auto calls = std::make_unique<std::atomic<int>[]>(items.size());
  WriteStats last;
  int reports = 0;
  // The 1ms argument is the progress interval, and the last lambda receives each WriteStats
  // report.
  auto stats = WriteAll(
      Context::Background(), items, 8,
      [&](const Context&, uint64_t i) -> Result<WriteOutcome> {
        calls[i].fetch_add(1);
        // Every tenth index reports Exists, so 1000 items give 100 Exists and 900 Written.
        return i % 10 == 0 ? WriteOutcome::Exists : WriteOutcome::Written;
      },
      1ms,
      [&](const WriteStats& s) {
        last = s;
        ++reports;
      });
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->Written, 900u);
  EXPECT_EQ(stats->Exists, 100u);
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << "item " << i;
  // The last progress report holds the final totals.
  ASSERT_GE(reports, 1);
  EXPECT_EQ(last.Written, 900u);
  EXPECT_EQ(last.Exists, 100u);
}

TEST(WriteAll, EmptyWorkCallsNothing) {
  std::atomic<int> calls{0};
  // With an empty item list, zero totals come back and the callback is not invoked, whatever the
  // writer count.
  auto stats = WriteAll(
      Context::Background(), {}, 16,
      [&](const Context&, uint64_t) -> Result<WriteOutcome> {
        ++calls;
        return WriteOutcome::Written;
      },
      1ms);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Written, 0u);
  EXPECT_EQ(calls.load(), 0);
}

// One writer makes the order of calls fixed, so exactly the items before the stop are written.
TEST(WriteAll, StopsAtFailureOrCancellation) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "failure");
    // A cancellable context lets the callback stop the whole run from inside a write.
    const Context ctx = Context::WithCancel(Context::Background());
    const auto items = iota(100);
    std::vector<uint64_t> seen;
    auto stats = WriteAll(
        ctx, items, 1,
        [&](const Context&, uint64_t i) -> Result<WriteOutcome> {
          seen.push_back(i);
          // Items 0 to 9 succeed. Item 10 either fails with 503 or cancels the context, so 11
          // calls are seen and no item after it is written.
          if (i < 10) return WriteOutcome::Written;
          if (!cancel) return Fail(Error::Status(503, "node down"));
          ctx.Cancel();
          return WriteOutcome::Written;
        },
        1ms);
    EXPECT_EQ(seen.size(), 11u);
    ASSERT_FALSE(stats);
    if (cancel) {
      // Cancellation surfaces as the context's Canceled error, even though item 10 itself returned
      // Written.
      EXPECT_TRUE(Is(stats.error(), Context::Canceled())) << stats.error().Message();
    } else {
      // The callback's error is returned with its status and message intact.
      EXPECT_EQ(StatusOf(stats.error()), 503);
      EXPECT_EQ(stats.error().Message(), "node down");
    }
  }
}

// With many writers the failure still comes back, after every writer has ended.
TEST(WriteAll, FailureAmongManyWritersIsReturned) {
  const auto items = iota(2000);
  std::atomic<int> inFlight{0};
  auto stats = WriteAll(
      Context::Background(), items, 16,
      [&](const Context&, uint64_t i) -> Result<WriteOutcome> {
        // The in-flight count is back to zero at the end, which shows all 16 writers had finished
        // before WriteAll returned the error.
        ++inFlight;
        Result<WriteOutcome> out = WriteOutcome::Written;
        if (i == 100) out = Fail(Error::Status(500, "disk full"));
        --inFlight;
        return out;
      },
      1ms);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().Message(), "disk full");
  EXPECT_EQ(inFlight.load(), 0);
}

TEST(ItemName, SortsInIndexOrderAndKeepsNamesAcrossCounts) {
  // Padding is fixed at six digits and takes no item count, so a given index always gets the same
  // name. Indices of a million or more are written in full.
  EXPECT_EQ(ItemName("scale-", 0), "scale-000000");
  EXPECT_EQ(ItemName("scale-", 42), "scale-000042");
  EXPECT_EQ(ItemName("k", 999999), "k999999");
  EXPECT_EQ(ItemName("k", 1234567), "k1234567");
  // The checked indices sit at each digit boundary up to 99999, and names compare as strings in
  // index order across them.
  for (uint64_t i : {0ull, 9ull, 99ull, 9999ull, 99998ull}) {
    EXPECT_LT(ItemName("p", i), ItemName("p", i + 1)) << i;
  }
}

TEST(ValidatePopulate, RefusesWhatTheServerWouldRefuse) {
  PopulateOptions ok;
  // A baseline of 10 versions, 100 keys and 10 enclaves is accepted.
  ok.Versions = 10;
  ok.Keys = 100;
  ok.Enclaves = 10;
  EXPECT_FALSE(ValidatePopulate(ok));

  struct Case {
    std::string_view name;
    void (*change)(PopulateOptions&);
  };
  const Case cases[] = {
      {"no writers", [](PopulateOptions& o) { o.Connections = 0; }},
      {"more versions than a key holds", [](PopulateOptions& o) { o.Versions = 10001; }},
      {"bad enclave", [](PopulateOptions& o) { o.Enclave = "a b"; }},
      {"bad key", [](PopulateOptions& o) { o.Key = "-x"; }},
      {"bad prefix", [](PopulateOptions& o) { o.Prefix = "a/"; }},
      {"too long a prefix", [](PopulateOptions& o) { o.Prefix = std::string(80, 'a'); }},
  };
  for (const Case& c : cases) {
    PopulateOptions o = ok;
    c.change(o);
    EXPECT_TRUE(ValidatePopulate(o)) << c.name;
  }
  // Names that are not used are not checked.
  PopulateOptions onlyEnclaves;
  // When only enclaves are requested, empty key and enclave names are not checked.
  onlyEnclaves.Enclaves = 5;
  onlyEnclaves.Key = "";
  onlyEnclaves.Enclave = "";
  EXPECT_FALSE(ValidatePopulate(onlyEnclaves));
}

}  // namespace
}  // namespace kyrix::load
