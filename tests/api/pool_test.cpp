/*
 * Tests the buffer pool's size classes, reuse, wiping and limits, and Buffer growth and moves. Get
 * hands out a buffer from the smallest class that holds the request; Put files a buffer under the
 * largest class its capacity can serve. Buffers above the largest class go to a bounded queue
 * instead, where a buffer more than twice the request counts as oversized, and after 25 such
 * reuses in a row it is replaced by a new one.
 */
#include "api/pool.h"

#include <gtest/gtest.h>

namespace kyrix::api {
namespace {

TEST(PoolTest, GetPicksSmallestClassThatHolds) {
  pool::Pool p;
  struct Case {
    size_t n, cap;
  } cases[] = {{1, 128},         {128, 128},        {129, 1024},     {1024, 1024},
               {1025, 8192},     {65536, 65536},    {65537, 524288}, {524288, 524288},
               {524289, 524289}, {3000000, 3000000}};
  // Classes grow eightfold from 128 to 524288; a larger request gets exactly its size, e.g. 524289
  // bytes.
  for (const auto& c : cases) {
    Buffer b = p.Get(c.n);
    EXPECT_EQ(b.capacity(), c.cap) << "n=" << c.n;
    EXPECT_EQ(b.size(), 0u);
  }
  EXPECT_EQ(p.Get(0).capacity(), 0u) << "n=0 with an empty queue makes a buffer of 0 bytes";
}

TEST(PoolTest, PutReusesByCapacityAndWipes) {
  pool::Pool p;
  Buffer b = p.Get(1000);
  b.append(std::string_view("secret"));
  const uint8_t* data = b.data();
  // Capacity 1024 files it under class 1, which Get(900) then draws from.
  p.Put(std::move(b));
  EXPECT_EQ(p.Held(1), 1u);
  Buffer again = p.Get(900);
  EXPECT_EQ(again.data(), data) << "same class reuses the buffer";
  EXPECT_EQ(again.size(), 0u);
  again.resize(6);
  EXPECT_NE(again.view(), "secret") << "a returned buffer is wiped";

  // A grown buffer goes to the largest class it can serve.
  Buffer grown = p.Get(100);
  // Between 1024 and 8192 the buffer can serve class 1 but not class 2, so Put files it under
  // class 1.
  grown.resize(5000);
  ASSERT_GE(grown.capacity(), 5000u);
  ASSERT_LT(grown.capacity(), 8192u);
  p.Put(std::move(grown));
  EXPECT_EQ(p.Held(1), 1u);

  // Nothing, zero capacity, below the smallest class, and above 8 MiB are not kept.
  p.Put(Buffer());
  // Capacity 100 is below the 128 class, so it is dropped like the empty buffer and the oversized
  // one.
  p.Put(Buffer(100));
  p.Put(Buffer(pool::kMaxKept + 1));
  EXPECT_EQ(p.Held(0), 0u);
  EXPECT_EQ(p.QueueLen(), 0u);
  p.Put(Buffer(pool::kMaxKept));
  EXPECT_EQ(p.QueueLen(), 1u) << "exactly 8 MiB is kept";
}

TEST(PoolTest, LargeQueueHoldsAtMost25) {
  pool::Pool p;
  // Each 600000-byte buffer is above the largest class and goes to the queue; the five that arrive
  // once it is full are dropped.
  for (int i = 0; i < 30; ++i) p.Put(Buffer(600000));
  EXPECT_EQ(p.QueueLen(), pool::kQueueCapacity);
}

TEST(PoolTest, LargeQueueReplacesTooSmallBuffers) {
  pool::Pool p;
  p.Put(Buffer(600000));
  // The queued 600000-byte buffer cannot hold 700000, so Get discards it and allocates exactly the
  // request.
  Buffer b = p.Get(700000);
  EXPECT_EQ(b.capacity(), 700000u) << "a queued buffer that is too small is dropped";
  EXPECT_EQ(p.QueueLen(), 0u);
}

TEST(PoolTest, LargeQueueReplacesOversizedBufferOnThe26thTime) {
  pool::Pool p;
  p.Put(Buffer(2000000));
  const uint8_t* big = nullptr;
  for (int i = 1; i <= 25; ++i) {
    // 2000000 is more than twice 600000, so each reuse counts as oversized.
    Buffer b = p.Get(600000);  // more than twice too large
    ASSERT_EQ(b.capacity(), 2000000u) << "reuse " << i;
    if (!big) big = b.data();
    EXPECT_EQ(b.data(), big);
    p.Put(std::move(b));
  }
  // The 26th oversized reuse drops the big buffer and allocates exactly 600000; Put then queues
  // that one.
  Buffer b = p.Get(600000);
  EXPECT_EQ(b.capacity(), 600000u) << "26th oversized reuse makes a new buffer";
  p.Put(std::move(b));

  // The counter starts again after a drop.
  p.Put(Buffer(2000000));
  // The queue holds the 600000 and the 2000000 buffers, and the exact fit goes out first.
  Buffer first = p.Get(600000);  // the 600000 buffer, exactly fitting
  EXPECT_EQ(first.capacity(), 600000u);
  Buffer second = p.Get(600000);
  EXPECT_EQ(second.capacity(), 2000000u) << "counter was reset by the drop";

  // Twice the size exactly is not oversized.
  pool::Pool q;
  // 1200000 is exactly twice 600000, so it never counts as oversized and survives all 30 reuses.
  q.Put(Buffer(1200000));
  for (int i = 0; i < 30; ++i) {
    Buffer x = q.Get(600000);
    ASSERT_EQ(x.capacity(), 1200000u);
    q.Put(std::move(x));
  }
}

TEST(BufferTest, GrowKeepsContent) {
  Buffer b(4);
  b.append(std::string_view("abcd"));
  // The second append passes capacity 4, so growth must carry the first four bytes along.
  b.append(std::string_view("efgh"));
  EXPECT_EQ(b.view(), "abcdefgh");
  EXPECT_GE(b.capacity(), 8u);
  Buffer moved = std::move(b);
  EXPECT_EQ(moved.view(), "abcdefgh");
  EXPECT_EQ(b.capacity(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state is defined
}

}  // namespace
}  // namespace kyrix::api
