/*
 * Tests nested buckets, the rule that values and buckets under one name refuse each other's
 * changes, the limits on name and value size, and cursor walks. Each test opens a fresh database
 * in a temporary directory through MustOpen. It drives the database through UPDATE and VIEW, which
 * run a transaction body and assert that it returned no error. TRY unwraps a Result inside those
 * bodies and returns its error from the body. rawEntries reopens the closed file with plain LMDB,
 * so a test can check the entry count in the file without going through the store's API.
 */
#include <gtest/gtest.h>
#include <lmdb.h>

#include <string>
#include <utility>
#include <vector>

#include "store/db.h"
#include "store_test_util.h"
#include "support/status.h"

namespace kyrix::store {
namespace {

using testing::errorOf;
using testing::List;
using testing::MustOpen;
using testing::TempDir;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Runs body in an Update and fails the test on an error.
#define UPDATE(db, ...)                                                 \
  do {                                                                  \
    Error update_err_ = (db).Update([&](Tx & tx) -> Error __VA_ARGS__); \
    ASSERT_OK(update_err_);                                             \
  } while (0)

// Read-only counterpart of UPDATE. The body gets a Tx, and a failed ASSERT_OK returns from the
// enclosing test function, not just from the macro.
#define VIEW(db, ...)                                               \
  do {                                                              \
    Error view_err_ = (db).View([&](Tx & tx) -> Error __VA_ARGS__); \
    ASSERT_OK(view_err_);                                           \
  } while (0)

// Unwraps a Result inside a transaction body, returning its error from the body.
#define TRY(var, expr)                    \
  auto var##_r_ = (expr);                 \
  if (!var##_r_) return var##_r_.error(); \
  auto var = std::move(*var##_r_)

// Returns the entry count LMDB reports for the unnamed main database of the file at path, or 0 if
// any open, begin or stat step fails. MDB_NOSUBDIR treats path as the data file itself. MDB_NOLOCK
// skips the lock file, so the tests call this only after the store has closed the database.
uint64_t rawEntries(const std::string& path) {
  MDB_env* env;
  mdb_env_create(&env);
  uint64_t n = 0;
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOLOCK, 0) == 0) {
    MDB_txn* txn;
    MDB_dbi dbi;
    MDB_stat st;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
      if (mdb_dbi_open(txn, nullptr, 0, &dbi) == 0 && mdb_stat(txn, dbi, &st) == 0) {
        n = st.ms_entries;
      }
      // The read-only transaction has nothing to commit, so aborting it is how it ends, on both
      // the success and the stat-failure paths.
      mdb_txn_abort(txn);
    }
  }
  // The environment from mdb_env_create is closed even when mdb_env_open failed, so no path leaks
  // it.
  mdb_env_close(env);
  return n;
}

TEST(StoreBucket, NestedBucketsCreateGetAndDeleteRecursively) {
  TempDir dir;
  const std::string path = dir.File("kms.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // Bucket "ab" is committed and the database closed before the baseline is taken. The baseline
  // then counts only "ab", and the later create-and-delete of "a" must return the file to exactly
  // this count.
  UPDATE(*db, {
    TRY(sibling, tx.CreateBucket("ab"));  // shares a prefix with "a"
    return sibling.Put("k", "keep");
  });
  ASSERT_OK(db->Close());
  const uint64_t baseline = rawEntries(path);
  db = MustOpen(path);
  ASSERT_TRUE(db);

  // Builds a/enclave-1/key/{k1, deeper/{x}} and a/enclave-1/identity/{h1:abc}, so the later delete
  // of "a" has values at several depths to remove.
  UPDATE(*db, {
    TRY(a, tx.CreateBucket("a"));
    TRY(e, a.CreateBucket("enclave-1"));
    TRY(keys, e.CreateBucket("key"));
    if (Error err = keys.Put("k1", "v1")) return err;
    TRY(deeper, keys.CreateBucket("deeper"));
    if (Error err = deeper.Put("x", "y")) return err;
    TRY(ids, e.CreateBucket("identity"));
    if (Error err = ids.Put("h1:abc", "id")) return err;

    auto again = tx.CreateBucket("a");
    EXPECT_FALSE(again);
    if (!again) {
      // The duplicate root create is checked by message text. The nested duplicate below is
      // compared against ErrBucketExists() directly, so both forms are pinned.
      EXPECT_EQ(again.error().Message(), "db: bucket already exists");
    }
    auto nested_again = a.CreateBucket("enclave-1");
    EXPECT_FALSE(nested_again);
    if (!nested_again) {
      EXPECT_EQ(nested_again.error(), ErrBucketExists());
    }

    // Create-if-missing returns the existing bucket with its content.
    TRY(same, a.CreateBucketIfNotExists("enclave-1"));
    TRY(same_keys, same.GetBucket("key"));
    EXPECT_TRUE(same_keys);
    if (same_keys) {
      // The bucket returned by CreateBucketIfNotExists still reaches key/k1, which shows it is the
      // existing bucket and not a fresh empty one.
      TRY(v, same_keys->Get("k1"));
      EXPECT_EQ(v, std::optional<std::string_view>("v1"));
    }
    TRY(missing, a.GetBucket("enclave-2"));
    EXPECT_FALSE(missing);
    return {};
  });

  // A separate View after the commit confirms that the nesting was stored, not just visible inside
  // the writing transaction.
  VIEW(*db, {
    TRY(a, tx.GetBucket("a"));
    EXPECT_TRUE(a);
    if (!a) return {};
    TRY(e, a->GetBucket("enclave-1"));
    EXPECT_TRUE(e);
    return {};
  });

  // Deleting an unknown name gives ErrBucketNotFound both at the root and inside a nested bucket.
  // Deleting "a" then removes it together with every descendant in this one commit.
  UPDATE(*db, {
    Error missing = tx.DeleteBucket("nope");
    EXPECT_EQ(missing.Message(), "db: bucket not found");
    TRY(a, tx.GetBucket("a"));
    if (!a) return Error::New("a missing");
    EXPECT_EQ(a->DeleteBucket("enclave-2"), ErrBucketNotFound());
    return tx.DeleteBucket("a");
  });

  // "ab" starts with "a" yet survives with its value, so deletion matches the exact name and not a
  // prefix.
  VIEW(*db, {
    TRY(a, tx.GetBucket("a"));
    EXPECT_FALSE(a);
    TRY(ab, tx.GetBucket("ab"));
    EXPECT_TRUE(ab);
    if (ab) {
      TRY(v, ab->Get("k"));
      EXPECT_EQ(v, std::optional<std::string_view>("keep"));
    }
    return {};
  });
  // Re-creating the bucket does not bring back anything that was below it.
  UPDATE(*db, {
    TRY(a, tx.CreateBucket("a"));
    TRY(e, a.CreateBucket("enclave-1"));
    TRY(keys, e.GetBucket("key"));
    EXPECT_FALSE(keys);
    TRY(entries, List(e.Cursor()));
    EXPECT_TRUE(entries.empty());
    return tx.DeleteBucket("a");
  });
  // The store must be closed before rawEntries, because that helper opens the file without LMDB's
  // lock.
  ASSERT_OK(db->Close());
  // Everything below the deleted bucket is gone from the file, not merely unreachable.
  EXPECT_EQ(rawEntries(path), baseline);
}

TEST(StoreBucket, ValuesAndBucketNamesDoNotMix) {
  TempDir dir;
  auto db = MustOpen(dir.File("kms.db"));
  ASSERT_TRUE(db);
  // The key "value" and the bucket "nested" live side by side in b. Lookups of the wrong kind
  // report absent (nullopt, or an empty optional bucket). Changes of the wrong kind are refused,
  // as the cases below check.
  UPDATE(*db, {
    TRY(b, tx.CreateBucket("b"));
    if (Error err = b.Put("value", "v")) return err;
    if (Error err = b.Put("empty", "")) return err;
    TRY(nested, b.CreateBucket("nested"));
    (void)nested;

    TRY(empty, b.Get("empty"));
    EXPECT_EQ(empty, std::optional<std::string_view>(""));  // present, not absent
    TRY(absent, b.Get("absent"));
    EXPECT_EQ(absent, std::nullopt);
    EXPECT_OK(b.Delete("absent"));

    if (Error err = b.Put("value", "replaced")) return err;
    TRY(replaced, b.Get("value"));
    EXPECT_EQ(replaced, std::optional<std::string_view>("replaced"));

    TRY(bucket_as_value, b.Get("nested"));
    EXPECT_EQ(bucket_as_value, std::nullopt);
    TRY(value_as_bucket, b.GetBucket("value"));
    EXPECT_FALSE(value_as_bucket);

    struct Case {
      // Label printed when the case's error does not match.
      const char* name;
      // Error from an operation aimed at the wrong kind of entry. It is captured when the array is
      // built, so every call runs before any check.
      Error err;
    } cases[] = {
        {"Put on a bucket", b.Put("nested", "x")},
        {"Delete on a bucket", b.Delete("nested")},
        {"CreateBucket on a value", errorOf(b.CreateBucket("value"))},
        {"CreateBucketIfNotExists on a value", errorOf(b.CreateBucketIfNotExists("value"))},
        {"DeleteBucket on a value", b.DeleteBucket("value")},
    };
    for (const auto& c : cases) {
      // Every wrong-kind change, including a create or delete, must fail with ErrIncompatibleValue
      // and leave both entries intact.
      EXPECT_EQ(c.err, ErrIncompatibleValue()) << c.name << ": " << c.err.Message();
    }
    // Neither side was harmed.
    TRY(still, b.Get("value"));
    EXPECT_EQ(still, std::optional<std::string_view>("replaced"));
    TRY(still_bucket, b.GetBucket("nested"));
    EXPECT_TRUE(still_bucket);

    if (Error err = b.Delete("value")) return err;
    TRY(gone, b.Get("value"));
    EXPECT_EQ(gone, std::nullopt);
    return {};
  });
}

TEST(StoreBucket, NameAndValueLimits) {
  TempDir dir;
  const std::string path = dir.File("kms.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // Four 256-byte names, one per level, give a path far longer than any single name.
  const std::string n256a(256, 'a'), n256b(256, 'b'), n256c(256, 'c'), n256d(256, 'd');
  // longest sits exactly at the limit and must be accepted. too_long is one byte over and must be
  // refused.
  const std::string longest(Tx::kMaxKeySize, 'k'), too_long(Tx::kMaxKeySize + 1, 'k');
  // The value is 4 << 20 = 4 MiB. Its byte i is i*7 truncated to char, and because 7 is odd, each
  // run of 256 bytes holds all 256 byte values, including 0x00.
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // With an over-long name, writes and creates fail with ErrKeyTooLarge. Get and GetBucket report
  // absent, DeleteBucket reports not found, and Delete succeeds as a no-op. Only changes ever
  // reject the length.
  UPDATE(*db, {
    // Deep paths of long names: the limit is per name, not per path.
    TRY(b1, tx.CreateBucket(n256a));
    TRY(b2, b1.CreateBucket(n256b));
    TRY(b3, b2.CreateBucket(n256c));
    if (Error err = b3.Put(n256d, "deep")) return err;
    if (Error err = b3.Put(longest, big)) return err;
    TRY(b4, b3.CreateBucket(std::string(Tx::kMaxKeySize, 'z')));
    (void)b4;

    EXPECT_EQ(b3.Put(too_long, "x"), ErrKeyTooLarge());
    EXPECT_EQ(errorOf(b3.CreateBucket(too_long)), ErrKeyTooLarge());
    TRY(absent, b3.Get(too_long));
    EXPECT_EQ(absent, std::nullopt);
    TRY(absent_bucket, b3.GetBucket(too_long));
    EXPECT_FALSE(absent_bucket);
    EXPECT_EQ(b3.DeleteBucket(too_long), ErrBucketNotFound());
    EXPECT_OK(b3.Delete(too_long));

    EXPECT_EQ(b3.Put("", "x").Message(), "db: key required");
    EXPECT_EQ(errorOf(tx.CreateBucket("")), ErrBucketNameRequired());
    return {};
  });
  // Closing and reopening makes the final View read the deep path and the 4 MiB value back from
  // the file.
  ASSERT_OK(db->Close());
  db = MustOpen(path);
  ASSERT_TRUE(db);
  // Walks three levels down by name, then compares the whole 4 MiB value byte for byte with big.
  VIEW(*db, {
    TRY(b1, tx.GetBucket(n256a));
    if (!b1) return Error::New("b1 missing");
    TRY(b2, b1->GetBucket(n256b));
    if (!b2) return Error::New("b2 missing");
    TRY(b3, b2->GetBucket(n256c));
    if (!b3) return Error::New("b3 missing");
    TRY(deep, b3->Get(n256d));
    EXPECT_EQ(deep, std::optional<std::string_view>("deep"));
    TRY(v, b3->Get(longest));
    EXPECT_TRUE(v && *v == big);
    return {};
  });
}

TEST(StoreCursor, WalksDirectEntriesInByteOrderAndReportsBuckets) {
  TempDir dir;
  auto db = MustOpen(dir.File("kms.db"));
  ASSERT_TRUE(db);
  using namespace std::string_literals;
  // Inserted out of order; includes bytes 0x00 and 0xff, prefixes and an empty value.
  const std::vector<std::string> values = {"b", "\xff"s, "a\0"s, "ab", "B", "a", "\0"s, "aa"};
  // Bucket "m" holds its own value and a further bucket "n". A walk of "list" must show "m" once,
  // as a bucket, and none of "inner" or "z".
  UPDATE(*db, {
    TRY(list, tx.CreateBucket("list"));
    for (const auto& k : values) {
      if (Error err = list.Put(k, "v:" + k)) return err;
    }
    if (Error err = list.Put("empty", "")) return err;
    TRY(nested, list.CreateBucket("m"));
    if (Error err = nested.Put("inner", "hidden")) return err;
    TRY(inner, nested.CreateBucket("n"));
    if (Error err = inner.Put("z", "hidden")) return err;
    // Neighbouring buckets, created before and after, stay out of the walk.
    TRY(before, tx.CreateBucket("before"));
    TRY(after, tx.CreateBucket("zafter"));
    if (Error err = before.Put("x", "other")) return err;
    return after.Put("y", "other");
  });
  // The expected order compares unsigned bytes: "\0" < "B" (0x42) < "a" (0x61) < "a\0" < "aa" <
  // "ab" < "b" < "empty" < "m" < "\xff". A key sorts before any longer key it is a prefix of, so
  // "a" comes before "a\0". Buckets appear with the value "<bucket>" in List's output.
  VIEW(*db, {
    TRY(list, tx.GetBucket("list"));
    if (!list) return Error::New("list missing");
    TRY(entries, List(list->Cursor()));
    Entries want = {
        {"\0"s, "v:\0"s}, {"B", "v:B"}, {"a", "v:a"},  {"a\0"s, "v:a\0"s}, {"aa", "v:aa"},
        {"ab", "v:ab"},   {"b", "v:b"}, {"empty", ""}, {"m", "<bucket>"},  {"\xff"s, "v:\xff"s},
    };
    EXPECT_EQ(entries, want);

    TRY(roots, List(tx.Cursor()));
    Entries want_roots = {{"before", "<bucket>"}, {"list", "<bucket>"}, {"zafter", "<bucket>"}};
    EXPECT_EQ(roots, want_roots);

    // A bucket is told from an empty value by the absent value.
    TRY(c, list->Cursor());
    TRY(m, c.Seek("m"));
    EXPECT_TRUE(m && m->key == "m" && m->IsBucket());
    TRY(e, c.Seek("empty"));
    EXPECT_TRUE(e && e->key == "empty" && !e->IsBucket() && e->value->empty());

    struct SeekCase {
      // Key passed to Seek. It may be empty, contain 0x00, or exceed kMaxKeySize.
      std::string target;
      // Expected landing key, the first key >= target. For example, "a\x01" passes "a\0" and lands
      // on "aa", and "m\0" passes "m" and lands on "\xff". nullopt means the target is past the
      // last key.
      std::optional<std::string> want;
    } seeks[] = {
        {"", "\0"s},
        {"a", "a"},
        {"a\0"s, "a\0"s},
        {"a\x01"s, "aa"},
        {"c", "empty"},
        {"m\0"s, "\xff"s},
        {"\xff\xff"s, std::nullopt},
        {std::string(Tx::kMaxKeySize + 10, 'b'), "empty"},
    };
    for (const auto& s : seeks) {
      // Seek accepts the over-long target. kMaxKeySize+10 copies of 'b' sort after "b", its
      // prefix, so the cursor lands on "empty".
      TRY(got, c.Seek(s.target));
      std::optional<std::string> key;
      if (got) key = std::string(got->key);
      // Only the target's size is printed, because targets hold raw bytes such as 0x00 and 0xff.
      EXPECT_EQ(key, s.want) << "seek " << s.target.size() << " bytes";
    }
    // Past the end stays at the end.
    TRY(end1, c.Seek("\xff\xff"s));
    EXPECT_FALSE(end1);
    TRY(end2, c.Next());
    EXPECT_FALSE(end2);
    return {};
  });
}

TEST(StoreCursor, DeleteWhileWalking) {
  TempDir dir;
  auto db = MustOpen(dir.File("kms.db"));
  ASSERT_TRUE(db);
  // Writes keys "0000".."0499" ("%04d" fits in char[8]) plus the bucket "0100x", which sorts
  // between "0100" and "0101".
  UPDATE(*db, {
    TRY(b, tx.CreateBucket("b"));
    for (int i = 0; i < 500; ++i) {
      char k[8];
      std::snprintf(k, sizeof(k), "%04d", i);
      if (Error err = b.Put(k, k)) return err;
    }
    TRY(nested, b.CreateBucket("0100x"));
    return nested.Put("k", "v");
  });
  UPDATE(*db, {
    TRY(b, tx.GetBucket("b"));
    if (!b) return Error::New("b missing");
    TRY(c, b->Cursor());
    EXPECT_EQ(c.Delete(), ErrCursorNotPositioned());
    int i = 0;
    for (auto e = c.First();; e = c.Next(), ++i) {
      // A failed First or Next ends the Update with that error, and the transaction is not
      // committed.
      if (!e) return e.error();
      // An empty optional means the walk has passed the last entry.
      if (!*e) break;
      // The cursor refuses to delete a bucket, and the walk goes on. The bucket still takes an
      // index, so i for "0101" is 102 rather than 101.
      if ((*e)->IsBucket()) {
        EXPECT_EQ(c.Delete(), ErrIncompatibleValue());
        continue;
      }
      // Entries at even walk positions are deleted. The Next that follows must land on the entry
      // after the deleted one; if it skipped an entry, the survivors checked below would not
      // alternate.
      if (i % 2 == 0) {
        if (Error err = c.Delete()) return err;
        // A delete leaves the cursor off any entry until it is moved, so a second Delete at the
        // same spot is refused.
        EXPECT_EQ(c.Delete(), ErrCursorNotPositioned());
      }
    }
    return {};
  });
  // Rebuilds the survivors with the same position count as the walk, keeping odd positions.
  VIEW(*db, {
    TRY(b, tx.GetBucket("b"));
    if (!b) return Error::New("b missing");
    TRY(entries, List(b->Cursor()));
    Entries want;
    // Walk order: 0000..0100, then the bucket "0100x", then 0101..0499; every other one deleted.
    int i = 0;
    for (int k = 0; k < 500; ++k, ++i) {
      char name[8];
      std::snprintf(name, sizeof(name), "%04d", k);
      if (i % 2 == 1) want.emplace_back(name, name);
      // At k=100, i is 100 (deleted). The bucket then takes 101 and "0101" gets 102 (deleted). So
      // before the bucket, odd keys survive, after it even keys survive, and "0499" at position
      // 500 is deleted.
      if (k == 100) {
        ++i;
        want.emplace_back("0100x", "<bucket>");
      }
    }
    EXPECT_EQ(entries, want);
    return {};
  });
  // Deleting the last entry ends the walk.
  UPDATE(*db, {
    TRY(b, tx.GetBucket("b"));
    if (!b) return Error::New("b missing");
    TRY(c, b->Cursor());
    TRY(last, c.Seek("0498"));  // 0499 went in the walk above
    EXPECT_TRUE(last && last->key == "0498");
    if (Error err = c.Delete()) return err;
    TRY(next, c.Next());
    EXPECT_FALSE(next);
    return {};
  });
}

}  // namespace
}  // namespace kyrix::store
