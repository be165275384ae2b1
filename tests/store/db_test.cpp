/*
 * Tests the DB object: commit and rollback, refusal of changes in read-only transactions, growth
 * of a full memory map, nested transactions, readers under concurrent commits, the open lock
 * within one process and across processes, Close waiting for a running View, and refusal of files
 * that are not this store's databases. put and get reduce one write or one read to a single call.
 * readCounter reads the "b"/"n" counter that the reader threads watch. Threaded tests share one DB
 * and coordinate through atomics.
 */
#include "store/db.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "store_test_util.h"
#include "support/one_cpu.h"
#include "support/status.h"

namespace kyrix::store {
namespace {

using testing::errorOf;
using testing::MustOpen;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Creates the bucket when missing, so a single call works on an empty database. It needs a
// writable transaction; in a View it fails.
Error put(Tx& tx, std::string_view bucket, std::string_view key, std::string_view value) {
  auto b = tx.CreateBucketIfNotExists(bucket);
  if (!b) return b.error();
  return b->Put(key, value);
}

// Reads one value in its own View. A missing bucket or key gives an empty optional rather than an
// error, and the value is copied into a std::string so it can be returned after the View ends.
Result<std::optional<std::string>> get(DB& db, std::string_view bucket, std::string_view key) {
  std::optional<std::string> out;
  Error err = db.View([&](Tx& tx) -> Error {
    auto b = tx.GetBucket(bucket);
    if (!b) return b.error();
    if (!*b) return {};
    auto v = (*b)->Get(key);
    if (!v) return v.error();
    if (*v) out = std::string(**v);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

TEST(StoreDB, UpdateCommitsDurablyAndErrorRollsBack) {
  TempDir dir;
  const std::string path = dir.File("kms.db");
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    // First commit; the value "one" is the one every later check expects.
    ASSERT_OK(db->Update([](Tx& tx) { return put(tx, "cluster", "commit", "one"); }));

    const Error conflict = Error::Status(409, "key already exists");
    Error got = db->Update([&](Tx& tx) -> Error {
      if (Error err = put(tx, "cluster", "commit", "two")) return err;
      if (Error err = put(tx, "enclave", "x", "y")) return err;
      // Returning a non-empty Error from the body rolls back every change of this Update,
      // including the new bucket "enclave", and Update hands that Error back to the caller.
      return conflict;
    });
    EXPECT_EQ(got, conflict);  // returned unchanged, status included
    EXPECT_EQ(got.Code(), 409);
    EXPECT_EQ(get(*db, "cluster", "commit").value(), "one");
    ASSERT_OK(db->Close());
  }
  // umask cannot be read without being set, so it is set to 0 and restored at once. The file mode
  // must be 0640 minus masked bits; for example, mask 077 gives 0600 and mask 022 leaves 0640.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);

  // Reopening proves the commit reached the file and the rolled-back bucket never did.
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(get(*db, "cluster", "commit").value(), "one");
  Error err = db->View([](Tx& tx) -> Error {
    auto b = tx.GetBucket("enclave");
    if (!b) return b.error();
    EXPECT_FALSE(*b) << "bucket of the rolled-back transaction exists";
    return {};
  });
  EXPECT_OK(err);
}

TEST(StoreDB, ChangesRequireAWritableTransaction) {
  TempDir dir;
  auto db = MustOpen(dir.File("kms.db"));
  ASSERT_TRUE(db);
  ASSERT_OK(db->Update([](Tx& tx) { return put(tx, "b", "k", "v"); }));
  Error err = db->View([](Tx& tx) -> Error {
    // View hands the body a read-only Tx.
    EXPECT_FALSE(tx.Writable());
    auto b = tx.GetBucket("b");
    if (!b || !*b) return Error::New("bucket b missing");
    Bucket bucket = **b;
    auto cursor = bucket.Cursor();
    if (!cursor) return cursor.error();
    // First positions the cursor, so the later Cursor::Delete fails only because the transaction
    // is read-only, not because the cursor is unpositioned.
    EXPECT_TRUE(cursor->First().value());
    struct Case {
      const char* name;
      Error err;
    } cases[] = {
        {"Tx::CreateBucket", errorOf(tx.CreateBucket("new"))},
        {"Tx::CreateBucketIfNotExists", errorOf(tx.CreateBucketIfNotExists("b"))},
        {"Tx::DeleteBucket", tx.DeleteBucket("b")},
        {"Bucket::CreateBucket", errorOf(bucket.CreateBucket("n"))},
        {"Bucket::DeleteBucket", bucket.DeleteBucket("n")},
        {"Bucket::Put", bucket.Put("k", "w")},
        {"Bucket::Delete", bucket.Delete("k")},
        {"Cursor::Delete", cursor->Delete()},
    };
    for (const auto& c : cases) {
      // Compared with Is rather than equality; every case must match ErrTxNotWritable.
      EXPECT_TRUE(Is(c.err, ErrTxNotWritable())) << c.name << ": " << c.err.Message();
    }
    return {};
  });
  EXPECT_OK(err);
  // None of the refused calls changed the stored value.
  EXPECT_EQ(get(*db, "b", "k").value(), "v");
}

// A change that failed inside fn must not be committed even when fn ignores the failure; and
// the retry after a full mapping succeeds because the mapping grew.
TEST(StoreDB, IgnoredFailureIsNotCommittedAndMappingGrowsForRetry) {
  TempDir dir;
  Options opts;
  // The 1 MiB map is smaller than the 4 MiB value, so the first put cannot fit.
  opts.map_size = 1 << 20;
  auto db = MustOpen(dir.File("kms.db"), opts);
  ASSERT_TRUE(db);
  const std::string big(4 << 20, 'v');
  Error put_err;
  Error got = db->Update([&](Tx& tx) -> Error {
    put_err = put(tx, "b", "big", big);
    return {};  // ignores put_err
  });
  // Both the failed put and the Update report ErrDatabaseFull, although the body returned no
  // error. A change that failed inside a transaction stops that transaction from committing.
  EXPECT_TRUE(Is(put_err, ErrDatabaseFull())) << put_err.Message();
  EXPECT_TRUE(Is(got, ErrDatabaseFull())) << got.Message();
  EXPECT_EQ(get(*db, "b", "big").value(), std::nullopt);

  // The same call with unchanged options now succeeds, because the failed attempt enlarged the
  // mapping.
  ASSERT_OK(db->Update([&](Tx& tx) { return put(tx, "b", "big", big); }));
  EXPECT_EQ(get(*db, "b", "big").value(), big);
}

// A nested transaction joins its changes when it succeeds and drops all of them when it fails,
// leaving the outer transaction as it was; a failure of the database itself also fails the
// outer transaction, and the retry fits because the mapping grew.
TEST(StoreDB, NestedTransactionsJoinOrDropTheirChanges) {
  TempDir dir;
  Options opts;
  opts.map_size = 1 << 20;
  auto db = MustOpen(dir.File("kms.db"), opts);
  ASSERT_TRUE(db);
  const Error conflict = Error::Status(409, "key already exists");
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    // A successful Nested returns an empty Error, which tests false.
    EXPECT_FALSE(tx.Nested([](Tx& child) { return put(child, "b", "one", "1"); }));
    // A failed child's own Error comes back unchanged, and its puts to "b" and "c" are dropped.
    EXPECT_EQ(tx.Nested([&](Tx& child) -> Error {
      if (Error err = put(child, "b", "two", "2")) return err;
      if (Error err = put(child, "c", "x", "y")) return err;
      return conflict;
    }),
              conflict);
    // The outer transaction sees the joined change, not the dropped ones, and goes on.
    auto b = tx.GetBucket("b");
    // The outer transaction sees "one" from the joined child but not "two" from the dropped one.
    EXPECT_TRUE(b && *b && (**b).Get("one").value());
    EXPECT_FALSE(b && *b && (**b).Get("two").value());
    return put(tx, "b", "three", "3");
  }));
  EXPECT_EQ(get(*db, "b", "one").value(), "1");
  EXPECT_EQ(get(*db, "b", "two").value(), std::nullopt);
  EXPECT_EQ(get(*db, "b", "three").value(), "3");
  // Bucket "c" was created only in the dropped child, so it does not exist after the outer commit.
  EXPECT_EQ(get(*db, "c", "x").value(), std::nullopt);

  const std::string big(4 << 20, 'v');
  Error nested;
  // "four" is put by the outer transaction before the child fills the map. A database-full failure
  // in the child fails the whole Update, so "four" is lost as well.
  Error got = db->Update([&](Tx& tx) -> Error {
    if (Error err = put(tx, "b", "four", "4")) return err;
    nested = tx.Nested([&](Tx& child) { return put(child, "b", "big", big); });
    return {};  // ignores the nested failure
  });
  EXPECT_TRUE(Is(nested, ErrDatabaseFull())) << nested.Message();
  EXPECT_TRUE(Is(got, ErrDatabaseFull())) << got.Message();
  EXPECT_EQ(get(*db, "b", "four").value(), std::nullopt);
  ASSERT_OK(db->Update(
      [&](Tx& tx) { return tx.Nested([&](Tx& child) { return put(child, "b", "big", big); }); }));
  EXPECT_EQ(get(*db, "b", "big").value(), big);

  // A read-only transaction cannot open a nested one.
  Error view = db->View([](Tx& tx) { return tx.Nested([](Tx&) { return Error(); }); });
  EXPECT_TRUE(Is(view, ErrTxNotWritable())) << view.Message();
}

// The counter the reader tests keep at "b"/"n": 0 until the first commit sets it.
Result<long> readCounter(Tx& tx) {
  auto b = tx.GetBucket("b");
  if (!b) return Fail(b.error());
  // Before the first commit the bucket does not exist, which counts as 0.
  if (!*b) return 0;
  auto n = (*b)->Get("n");
  if (!n) return Fail(n.error());
  // The counter is stored as decimal text and parsed with std::stol.
  return *n ? std::stol(std::string(**n)) : 0;
}

// Many commits on a small mapping while readers run: the mapping grows underneath them.
TEST(StoreDB, MappingGrowsWhileReadersRun) {
  TempDir dir;
  const std::string path = dir.File("kms.db");
  Options opts;
  opts.map_size = 1 << 20;
  auto db = MustOpen(path, opts);
  ASSERT_TRUE(db);
  // 200 commits of 64 KiB each add about 12.5 MiB, far beyond the 1 MiB starting map, so the map
  // must grow repeatedly while the reader holds transactions.
  constexpr int kCommits = 200;
  const std::string value(64 << 10, 'x');
  std::atomic<bool> done{false};
  std::atomic<int> reader_errors{0};
  // Each View checks that the counter never decreases and that entry <counter> is present with its
  // full value. The two are written in one Update, so a reader that sees one must see the other.
  std::thread reader([&] {
    long last = 0;
    while (!done) {
      Error err = db->View([&](Tx& tx) -> Error {
        auto n = readCounter(tx);
        if (!n) return n.error();
        const long seen = *n;
        if (seen < last) return Error::New("counter went backwards");
        last = seen;
        if (seen == 0) return {};
        auto b = tx.GetBucket("b");
        if (!b) return b.error();
        if (!*b) return Error::New("bucket of the counter missing");
        auto v = (*b)->Get(std::to_string(seen));
        if (!v) return v.error();
        if (!*v || **v != value) return Error::New("value of the counter missing");
        return {};
      });
      // After the first failure the reader records it and stops, so a broken state is reported
      // once rather than in every loop.
      if (err) {
        ADD_FAILURE() << err.Message();
        ++reader_errors;
        return;
      }
    }
  });
  for (int i = 1; i <= kCommits; ++i) {
    Error err = db->Update([&](Tx& tx) -> Error {
      // Entry i is written before the counter in the same transaction, so no reader can see
      // counter i without entry i.
      if (Error e = put(tx, "b", std::to_string(i), value)) return e;
      return put(tx, "b", "n", std::to_string(i));
    });
    ASSERT_OK(err) << "commit " << i;
  }
  done = true;
  reader.join();
  EXPECT_EQ(reader_errors, 0);
  ASSERT_OK(db->Close());

  // Reopening with default options must read back every one of the 200 values.
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  for (int i = 1; i <= kCommits; ++i) {
    EXPECT_EQ(get(*again, "b", std::to_string(i)).value(), value) << i;
  }
}

// Each View sees the database at least as new as the View before it. Every thread shares one
// CPU, so readers are often preempted while their transaction begins, and each commit waits
// for the disk after its new root is already readable from the mapping.
TEST(StoreDB, ReadersNeverSeeTheDatabaseGoBack) {
  // Pins every thread of the test to one CPU; the test cannot run as intended without the pin.
  kyrix::testing::OneCpu pin;
  ASSERT_TRUE(pin.Pinned());
  TempDir dir;
  auto db = MustOpen(dir.File("kms.db"));
  ASSERT_TRUE(db);
  constexpr int kCommits = 1000;
  std::atomic<bool> done{false};
  std::atomic<int> errors{0};
  auto reader = [&] {
    long last = 0;
    while (!done) {
      long seen = 0;
      Error err = db->View([&](Tx& tx) -> Error {
        auto n = readCounter(tx);
        if (!n) return n.error();
        seen = *n;
        return {};
      });
      // The backwards check runs after the View ends, so last only advances when the read
      // succeeded.
      if (!err && seen < last) err = Errorf("counter went back from {} to {}", last, seen);
      if (err) {
        ADD_FAILURE() << err.Message();
        ++errors;
        return;
      }
      last = seen;
    }
  };
  std::thread r1(reader), r2(reader);
  // Commits stop as soon as any reader reports an error.
  for (int i = 1; i <= kCommits && errors == 0; ++i) {
    ASSERT_OK(db->Update([&](Tx& tx) { return put(tx, "b", "n", std::to_string(i)); }))
        << "commit " << i;
  }
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(errors, 0);
}

TEST(StoreDB, SecondOpenInThisProcessTimesOutUntilClosed) {
  TempDir dir;
  const std::string path = dir.File("kms.db");
  auto first = MustOpen(path);
  ASSERT_TRUE(first);
  Options quick;
  quick.lock_timeout = std::chrono::milliseconds(200);
  // A second open of the same path in this process blocks on the lock and gives up after 200 ms
  // with ErrTimeout.
  auto second = DB::Open(path, 0640, quick);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ErrTimeout());
  EXPECT_EQ(second.error().Message(), "db: timeout");

  // An opener already waiting gets in once the holder closes.
  std::atomic<bool> waiting{false};
  // Starts as a failure, so a thread that never assigned the result would show up as "not run".
  Result<std::unique_ptr<DB>> waited = Fail(Error::New("not run"));
  std::thread opener([&] {
    Options patient;
    patient.lock_timeout = std::chrono::seconds(60);
    // waiting is set before Open starts. The main thread may close before Open actually waits, and
    // Open must succeed either way.
    waiting = true;
    waited = DB::Open(path, 0640, patient);
  });
  while (!waiting) std::this_thread::yield();
  // Closing the first DB releases the lock, and the waiting opener must then get in well before
  // its 60 s limit.
  ASSERT_OK(first->Close());
  opener.join();
  ASSERT_TRUE(waited) << waited.error().Message();
}

// A different process is held off by the lock on the database file itself.
TEST(StoreDB, OtherProcessTimesOutOnTheLock) {
  TempDir dir;
  const std::string path = dir.File("kms.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_OK(db->Update([](Tx& tx) { return put(tx, "b", "k", "v"); }));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Child process. It reports Open's result as text through the pipe and exits with 0 only if the
  // whole message was written.
  if (pid == 0) {
    ::close(fds[0]);
    auto other = DB::Open(path, 0640);  // default options: waits the full 3 s
    std::string msg = other ? "opened" : other.error().Message();
    ssize_t n = ::write(fds[1], msg.data(), msg.size());
    ::_exit(n == static_cast<ssize_t>(msg.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[256];
  // Reads until EOF. EOF arrives once the child exits, because the parent closed its own write end
  // first; reads interrupted by EINTR are retried.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    msg.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The other process must have failed on the lock with exactly "db: timeout".
  EXPECT_EQ(msg, "db: timeout");
  // The holder is unaffected.
  EXPECT_EQ(get(*db, "b", "k").value(), "v");
}

TEST(StoreDB, CloseWaitsForRunningViewAndEndsTheDatabase) {
  TempDir dir;
  const std::string path = dir.File("kms.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_OK(db->Update([](Tx& tx) { return put(tx, "b", "k", "v"); }));
  // The "-lock" file beside the database exists while it is open.
  EXPECT_TRUE(std::filesystem::exists(path + "-lock"));

  std::atomic<bool> in_view{false}, close_started{false}, close_returned{false};
  std::atomic<bool> closed_under_view{false};
  std::thread viewer([&] {
    Error err = db->View([&](Tx& tx) -> Error {
      in_view = true;
      while (!close_started) std::this_thread::yield();
      // The View keeps reading for 2000 rounds after Close has started. If close_returned is ever
      // seen inside the View, Close returned under a running View.
      for (int i = 0; i < 2000; ++i) {
        if (close_returned) closed_under_view = true;
        auto b = tx.GetBucket("b");
        if (!b || !*b) return Error::New("bucket vanished");
        auto v = (*b)->Get("k");
        if (!v || !*v || **v != "v") return Error::New("value vanished");
        std::this_thread::yield();
      }
      return {};
    });
    EXPECT_OK(err);
  });
  while (!in_view) std::this_thread::yield();
  std::thread closer([&] {
    close_started = true;
    EXPECT_OK(db->Close());
    close_returned = true;
  });
  viewer.join();
  closer.join();
  // Close must not return while the View is still running.
  EXPECT_FALSE(closed_under_view);

  // After Close, View and Update fail with ErrDatabaseNotOpen.
  EXPECT_EQ(db->View([](Tx&) { return Error(); }), ErrDatabaseNotOpen());
  EXPECT_EQ(db->Update([](Tx&) { return Error(); }), ErrDatabaseNotOpen());
  // A second Close succeeds, and the lock file is removed.
  EXPECT_OK(db->Close());
  EXPECT_FALSE(std::filesystem::exists(path + "-lock"));
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  // Reopening after the close still finds the committed value.
  EXPECT_EQ(get(*again, "b", "k").value(), "v");
}

TEST(StoreDB, NestedTransactionOnTheSameDatabaseFails) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  auto other = MustOpen(dir.File("b.db"));
  ASSERT_TRUE(db && other);
  Error err = db->View([&](Tx&) -> Error {
    // Starting another View, an Update or a Close on the same DB inside one of its transactions
    // fails with ErrNestedTx.
    EXPECT_EQ(db->View([](Tx&) { return Error(); }), ErrNestedTx());
    EXPECT_EQ(db->Update([](Tx&) { return Error(); }), ErrNestedTx());
    EXPECT_EQ(db->Close(), ErrNestedTx());
    // Another database is independent.
    return other->Update([](Tx& tx) { return put(tx, "b", "k", "v"); });
  });
  EXPECT_OK(err);
  // The same refusal holds for a View opened inside an Update.
  err = db->Update([&](Tx&) -> Error {
    EXPECT_EQ(db->View([](Tx&) { return Error(); }), ErrNestedTx());
    return {};
  });
  EXPECT_OK(err);
  EXPECT_EQ(get(*other, "b", "k").value(), "v");
}

// Files that are not databases of this store are refused and left exactly as they were.
TEST(StoreDB, OpenRefusesFilesThatAreNotDatabases) {
  TempDir dir;
  const std::string good = dir.File("good.db");
  {
    auto db = MustOpen(good);
    ASSERT_TRUE(db);
    ASSERT_OK(db->Update([](Tx& tx) -> Error {
      for (int i = 0; i < 200; ++i) {
        // 200 values of 1000 bytes make the file larger than 64 KiB, which the truncated case
        // relies on.
        if (Error e = put(tx, "b", std::to_string(i), std::string(1000, 'x'))) return e;
      }
      return {};
    }));
  }
  const std::string good_bytes = ReadFile(good);
  ASSERT_GT(good_bytes.size(), 64u << 10);

  // A plain LMDB database written by someone else.
  const std::string foreign = dir.File("foreign.db");
  {
    // Writes a valid LMDB file with one key through the raw API. MDB_NOLOCK leaves no lock file
    // next to it.
    MDB_env* env;
    ASSERT_EQ(mdb_env_create(&env), 0);
    ASSERT_EQ(mdb_env_open(env, foreign.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0640), 0);
    MDB_txn* txn;
    MDB_dbi dbi;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
    MDB_val k{3, const_cast<char*>("key")}, v{5, const_cast<char*>("value")};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }

  struct Case {
    const char* name;
    std::string content;
    bool create;
  } cases[] = {
      {"garbage", std::string(64 << 10, 'x'), true},
      {"truncated", good_bytes.substr(0, good_bytes.size() / 2), true},
      {"foreign", ReadFile(foreign), true},
      {"empty without create", "", false},
  };
  // Each case is written to its own file and opened. The open must fail with ErrInvalidDatabase,
  // leave the bytes exactly as written, and leave no "-lock" file behind.
  for (const auto& c : cases) {
    const std::string path = dir.File(std::string(c.name) + ".db");
    WriteFile(path, c.content);
    Options opts;
    opts.create = c.create;
    auto db = DB::Open(path, 0640, opts);
    ASSERT_FALSE(db) << c.name;
    EXPECT_TRUE(Is(db.error(), ErrInvalidDatabase())) << c.name << ": " << db.error().Message();
    EXPECT_EQ(ReadFile(path), c.content) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path + "-lock")) << c.name;
  }

  Options no_create;
  no_create.create = false;
  // With create off, opening a missing path fails and does not create the file.
  auto missing = DB::Open(dir.File("missing.db"), 0640, no_create);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));
  // The good file is still fine.
  auto db = MustOpen(good, no_create);
  ASSERT_TRUE(db);
  // The last of the 200 entries reads back, so the good file survived the failed opens beside it.
  EXPECT_EQ(get(*db, "b", "199").value(), std::string(1000, 'x'));
}

}  // namespace
}  // namespace kyrix::store
