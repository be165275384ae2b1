/*
 * Tests a one-slot signal queue. TrySend fills the slot only while it is empty, TryReceive empties
 * it without waiting, and Receive blocks until a signal arrives or its context ends, returning
 * nothing in the latter case.
 */
#include "kms/signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kyrix::kms {
namespace {

TEST(SignalQueue, HoldsOneSignalAndDropsTheRest) {
  auto q = SignalQueue::Create();
  EXPECT_FALSE(q->TryReceive());
  EXPECT_TRUE(q->TrySend(kSignalNodeJoined));
  EXPECT_FALSE(q->TrySend(kSignalNodeLeft));  // dropped: one is pending
  EXPECT_EQ(q->TryReceive(), kSignalNodeJoined);
  EXPECT_FALSE(q->TryReceive());
  EXPECT_TRUE(q->TrySend(kSignalNodeLeft));
  // With a signal already pending, Receive returns it at once.
  EXPECT_EQ(q->Receive(Context::Background()), kSignalNodeLeft);
}

TEST(SignalQueue, ReceiveWakesForSignalFromAnotherThread) {
  auto q = SignalQueue::Create();
  std::thread sender([q] {
    // Keep trying until the receiver has taken it; TrySend never blocks.
    while (!q->TrySend(kSignalNodeJoined)) std::this_thread::yield();
  });
  // Receive blocks until the sender's TrySend lands, whichever thread runs first.
  EXPECT_EQ(q->Receive(Context::Background()), kSignalNodeJoined);
  sender.join();
}

TEST(SignalQueue, ReceiveEndsWithContext) {
  auto q = SignalQueue::Create();
  Context ctx = Context::WithCancel(Context::Background());
  // Cancellation may land before or after Receive starts waiting; either way it returns empty.
  std::thread canceller([ctx] { ctx.Cancel(); });
  EXPECT_FALSE(q->Receive(ctx));
  canceller.join();

  Context expired = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  // After a 1 ms timeout, Receive returns empty and the context reports Done.
  EXPECT_FALSE(q->Receive(expired));
  EXPECT_TRUE(expired.Done());
}

}  // namespace
}  // namespace kyrix::kms
