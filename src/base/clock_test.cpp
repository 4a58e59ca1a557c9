/*
 * Tests for clocks and contexts: cancellation passing from a context to its descendants, cancel
 * callbacks and how long they last, deadlines decided by a ManualClock, sleeps and condition waits
 * woken by Advance or by cancellation, SystemClock's response to cancel, and the time text
 * formats. The ManualClock tests start a blocking call in a TaskGroup task and wait for it with
 * AwaitWaiters. They then drive time or cancellation from the test thread, and Join before
 * checking the shared result.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/task.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;

// Cancelling the middle of a three-level chain must reach the grandchild through its registration
// on the child, while the parent stays live because cancellation only passes downward.
TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  cancel_child();  // twice is harmless
  // The parent can still be cancelled after its child was; the child's callback on the parent then
  // finds the child already cancelled and returns at once.
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  (void)cancel_grandchild;
}

TEST(Context, OnCancelRunsOnceAndNotAfterItsRegistrationEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0, dropped = 0;
  // keep must live to the end of the test, because destroying the handle would end the
  // registration and the callback would not run.
  auto keep = ctx.OnCancel([&] { ++ran; });
  {
    // gone is destroyed at the end of this block, ending its registration before cancel, so
    // dropped must stay 0.
    auto gone = ctx.OnCancel([&] { ++dropped; });
  }
  cancel();
  // The second cancel finds the context already cancelled and runs no callback again.
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled context runs at once";
}

TEST(Context, DeadlineIsDecidedByItsClock) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 5s);
  EXPECT_FALSE(ctx.Done());
  // 4999ms is one millisecond short of the 5s deadline; Err compares Now() >= deadline, so the
  // next 1ms makes the context done exactly at the deadline.
  clock.Advance(4999ms);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1ms);
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  // The inner context inherits ctx's deadline, which has already passed, because WithDeadline
  // keeps the earlier of the two, so the 1h timeout has no effect.
  auto [inner, c2] = WithTimeout(ctx, clock, 1h);
  EXPECT_TRUE(inner.Done()) << "a child never lives past its parent's deadline";
  (void)cancel;
  (void)c2;
}

TEST(ManualClock, SleeperWakesWhenAdvancedPastItsTime) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  Status result;
  TaskGroup tasks;
  tasks.Go("sleeper", [&] {
    result = clock.SleepFor(Context::Background(), 60s);
    woke = true;
  });
  // Waiting until one waiter is registered keeps the Advance calls below from landing before the
  // sleep has begun.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // 59s leaves the 60s sleep one second short, so the sleeper must still be blocked.
  clock.Advance(59s);
  std::this_thread::sleep_for(5ms);  // real time: give a wrongly woken sleeper a chance
  EXPECT_FALSE(woke);
  clock.Advance(1s);
  tasks.Join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(result.ok());
}

TEST(ManualClock, CancelWakesASleeperWithTheContextError) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  TaskGroup tasks;
  // ctx is copied into the task so the sleeper holds its own handle to the context.
  tasks.Go("sleeper", [&, ctx = ctx] { result = clock.SleepFor(ctx, 24h); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  cancel();
  tasks.Join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(Is(result.error(), ErrCanceled));
}

TEST(Clock, WaitReturnsReadyTimeoutOrContextError) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool flag = false;
  TaskGroup tasks;
  Result<bool> got = false;
  tasks.Go("waiter", [&] {
    std::unique_lock lk(mu);
    // First case: the predicate turns true while the wait's own 10s limit is far off, so the
    // result is ok and holds true.
    got = clock.Wait(Context::Background(), lk, cv, clock.Now() + 10s, [&] { return flag; });
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  {
    std::lock_guard g(mu);
    flag = true;
  }
  cv.notify_all();
  tasks.Join();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);

  // No lock is needed here because the first waiter has been joined.
  flag = false;
  tasks.Go("waiter", [&] {
    std::unique_lock lk(mu);
    got = clock.Wait(Context::Background(), lk, cv, clock.Now() + 10s, [&] { return flag; });
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Second case: only the wait's 10s limit passes, which gives an ok result holding false rather
  // than an error.
  clock.Advance(10s);
  tasks.Join();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got) << "the wait's own limit passed";

  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 3s);
  tasks.Go("waiter", [&, ctx = ctx] {
    std::unique_lock lk(mu);
    // Third case: there is no limit of its own, so only the context's 3s deadline, judged by the
    // same clock, can end the wait, and the wait ends with the context's error.
    got = clock.Wait(ctx, lk, cv, std::nullopt, [&] { return flag; });
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(3s);
  tasks.Join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded));
  (void)cancel;
}

TEST(SystemClock, CancelWakesPromptly) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup tasks;
  Status result;
  // No AwaitWaiters here, so cancel may come before or after the sleep begins; the test expects
  // ErrCanceled in either order.
  tasks.Go("sleeper", [&, ctx = ctx] { result = SystemClock::Instance().SleepFor(ctx, 1h); });
  cancel();
  tasks.Join();  // returns within one wait slice at most, not an hour
  EXPECT_TRUE(Is(result.error(), ErrCanceled));
}

TEST(Time, JournalAndRFC3339Texts) {
  // The 123400000ns fraction shows both styles: FormatUTC9 always prints nine fraction digits, and
  // FormatRFC3339 drops trailing zeros (".1234"). For a whole second, as in the epoch case,
  // FormatRFC3339 drops the fraction entirely.
  TimePoint t = TimePoint(std::chrono::seconds(1767603600)) + std::chrono::nanoseconds(123400000);
  EXPECT_EQ(FormatUTC9(t), "2026-01-05T09:00:00.123400000Z");
  EXPECT_EQ(FormatRFC3339(t), "2026-01-05T09:00:00.1234Z");
  EXPECT_EQ(FormatRFC3339(TimePoint(std::chrono::seconds(0))), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kvn
