/*
 * Tests Tx::Size and Tx::WriteTo, which stream a copy of the database as a read transaction sees
 * it. appendOne and counter keep a "data" bucket with entries 1..n and a counter n, all updated in
 * one transaction, so any copy can be checked against exactly the entries up to its own counter.
 * The first test copies while another thread commits. The second checks that a sink error stops
 * the copy and that no stray files are left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "store/db.h"
#include "store_test_util.h"
#include "support/status.h"

namespace kyrix::store {
namespace {

using testing::errorOf;
using testing::MustOpen;
using testing::TempDir;
using testing::WriteFile;

// Entry i is 100 + i%50 copies of one letter; for example, i=27 gives 127 bytes of 'b'.
std::string valueOf(int i) { return std::string(100 + i % 50, static_cast<char>('a' + i % 26)); }

// Appends entry n+1 and advances the counter "n", in one transaction.
Error appendOne(DB& db) {
  // Reads n and writes entry n+1 and the new counter in the same Update, so the entries and the
  // counter never disagree.
  return db.Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("data");
    if (!b) return b.error();
    auto n = b->Get("n");
    if (!n) return n.error();
    int next = (*n ? std::stoi(std::string(**n)) : 0) + 1;
    if (Error err = b->Put(std::to_string(next), valueOf(next))) return err;
    return b->Put("n", std::to_string(next));
  });
}

Result<int> counter(Tx& tx) {
  auto b = tx.GetBucket("data");
  if (!b) return Fail(b.error());
  if (!*b) return 0;
  auto n = (*b)->Get("n");
  if (!n) return Fail(n.error());
  return *n ? std::stoi(std::string(**n)) : 0;
}

// Polls until `cond` holds; false after a generous deadline.
template <class F>
bool eventually(F cond) {
  // 60 s deadline, polled every millisecond.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(StoreSnapshot, CopyTakenWhileWritingHasSizeBytesAndTheTransactionsData) {
  TempDir dir;
  auto db = MustOpen(dir.File("kms.db"));
  ASSERT_TRUE(db);
  // 300 entries are committed before the writer starts, so the copy holds at least that many.
  for (int i = 0; i < 300; ++i) ASSERT_OK(appendOne(*db));

  std::atomic<int> commits{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      Error err = appendOne(*db);
      if (err) {
        ADD_FAILURE() << err.Message();
        return;
      }
      ++commits;
    }
  });

  int seen = 0;
  uint64_t size = 0;
  std::string copy, again;
  Result<uint64_t> written = Fail(Error::New("not run"));
  Error err = db->View([&](Tx& tx) -> Error {
    auto n = counter(tx);
    if (!n) return n.error();
    seen = *n;
    // Writers keep committing while this transaction is open, before and after Size.
    int base = commits;
    // Waits for more than five commits after this transaction began, so writers have changed the
    // live database before Size is taken.
    EXPECT_TRUE(eventually([&] { return commits > base + 5; }));
    auto s = tx.Size();
    if (!s) return s.error();
    size = *s;
    base = commits;
    // More commits are waited for between Size and WriteTo, so the copy is taken after further
    // changes.
    EXPECT_TRUE(eventually([&] { return commits > base + 5; }));
    written = tx.WriteTo([&](std::string_view chunk) {
      copy.append(chunk);
      return Error();
    });
    // A second full copy in the same transaction must match the first byte for byte.
    auto w2 = tx.WriteTo([&](std::string_view chunk) {
      again.append(chunk);
      return Error();
    });
    if (!w2) return w2.error();
    return {};
  });
  stop = true;
  writer.join();
  ASSERT_OK(err);
  ASSERT_TRUE(written) << written.error().Message();
  // WriteTo's byte count, the copy's length and Size must all agree.
  EXPECT_EQ(*written, size);
  EXPECT_EQ(copy.size(), size);
  EXPECT_EQ(again, copy);
  ASSERT_GE(seen, 300);

  const std::string snap = dir.File("snap.db");
  WriteFile(snap, copy);
  Options no_create;
  no_create.create = false;
  auto restored = MustOpen(snap, no_create);
  ASSERT_TRUE(restored);
  err = restored->View([&](Tx& tx) -> Error {
    auto n = counter(tx);
    if (!n) return n.error();
    EXPECT_EQ(*n, seen);
    auto b = tx.GetBucket("data");
    if (!b || !*b) return Error::New("data missing");
    // Entries 1..seen must be in the restored copy with their values, and seen+1, committed after
    // the snapshot, must be absent.
    for (int i = 1; i <= seen + 1; ++i) {
      auto v = (*b)->Get(std::to_string(i));
      if (!v) return v.error();
      if (i <= seen) {
        EXPECT_EQ(*v, std::optional<std::string_view>(valueOf(i))) << i;
      } else {
        EXPECT_EQ(*v, std::nullopt) << "entry committed after the snapshot";
      }
    }
    return {};
  });
  EXPECT_OK(err);
  // The live database went on past the snapshot.
  err = db->View([&](Tx& tx) -> Error {
    auto n = counter(tx);
    if (!n) return n.error();
    // The live counter is past seen, so commits kept landing while the View was open.
    EXPECT_GT(*n, seen);
    return {};
  });
  EXPECT_OK(err);
}

TEST(StoreSnapshot, EmptyDatabaseSinkErrorsAndNoLeftoverFiles) {
  TempDir dir;
  auto db = MustOpen(dir.File("kms.db"));
  ASSERT_TRUE(db);
  std::string copy;
  Error err = db->View([&](Tx& tx) -> Error {
    const Error refused = Error::New("client went away");
    int calls = 0;
    // The sink refuses its first chunk. WriteTo must stop after that one call and return the
    // sink's Error unchanged.
    auto failed = tx.WriteTo([&](std::string_view) {
      ++calls;
      return refused;
    });
    EXPECT_FALSE(failed);
    if (failed) return {};
    EXPECT_EQ(failed.error(), refused);
    EXPECT_EQ(calls, 1);

    auto size = tx.Size();
    if (!size) return size.error();
    auto written = tx.WriteTo([&](std::string_view chunk) {
      copy.append(chunk);
      return Error();
    });
    if (!written) return written.error();
    // A copy of an empty database is still exactly Size bytes long.
    EXPECT_EQ(*written, *size);
    return {};
  });
  ASSERT_OK(err);

  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    files.insert(e.path().filename().string());
  }
  // Only the database and its lock file remain, so neither the failed copy nor the full one left
  // files behind.
  EXPECT_EQ(files, (std::set<std::string>{"kms.db", "kms.db-lock"}));

  const std::string snap = dir.File("snap.db");
  WriteFile(snap, copy);
  Options no_create;
  no_create.create = false;
  auto restored = MustOpen(snap, no_create);
  ASSERT_TRUE(restored);
  // The copy of an empty database reopens and accepts a write.
  err = restored->Update([](Tx& tx) { return errorOf(tx.CreateBucket("works")); });
  EXPECT_OK(err);
}

}  // namespace
}  // namespace kyrix::store
