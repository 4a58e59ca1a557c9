#include "remote/syncer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/log.h"
#include "base/task.h"

namespace kvn::remote {
namespace {

using namespace std::chrono_literals;

inline const Error ErrSignedOut = Error::Fixed("session expired — log in again");

// A syncer running on its own task over a manual clock, with a push that counts.
class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Remote r;
    r.enabled = true;
    r.sync_settings = true;
    syncer.SetRemote(r);
    syncer.WithAccount([this](const Context& ctx) -> Status {
      ++pushes;
      if (slow) {
        // Stands for a push that hangs until its own time limit ends it.
        (void)clock.SleepFor(ctx, 1h);
        return *ctx.Err();
      }
      if (fail) return *fail;
      return OkStatus();
    });
    tasks.Go("syncer", [this] { syncer.Run(ctx); });
    ASSERT_TRUE(clock.AwaitWaiters(1));
  }
  void TearDown() override {
    cancel();
    tasks.Join();
  }
  // Moves the clock and lets the loop reach its next wait.
  void Advance(std::chrono::nanoseconds d) {
    clock.Advance(d);
    Settle();
  }
  // Nudges the syncer through `call` and waits (real time, briefly) until its loop took it.
  template <class F>
  void Nudge(F call) {
    int before = syncer.NudgesTakenForTest();
    call();
    for (int i = 0; i < 2000 && syncer.NudgesTakenForTest() == before; ++i)
      std::this_thread::sleep_for(100us);
    ASSERT_TRUE(clock.AwaitWaiters(1));
  }
  // Waits until the loop is waiting again after the clock moved.
  void Settle() {
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(clock.AwaitWaiters(1));
  }
  // Waits (real time, up to 5 s) for the push count to reach n.
  int PushesReach(int n) {
    for (int i = 0; i < 5000 && pushes < n; ++i) std::this_thread::sleep_for(1ms);
    return pushes;
  }

  static bool Logged(log::CaptureLog& c, std::initializer_list<std::string_view> parts) {
    for (int i = 0; i < 5000; ++i) {
      if (c.sink().Has(parts)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  ManualClock clock;
  Syncer syncer{clock, 4s, ErrSignedOut};
  std::atomic<int> pushes{0};
  std::optional<Error> fail;  // set only while the loop is idle
  std::atomic<bool> slow{false};
  std::pair<Context, std::function<void()>> cc = WithCancel(Context::Background());
  Context ctx = cc.first;
  std::function<void()> cancel = cc.second;
  TaskGroup tasks;
};

TEST_F(SyncerTest, ABurstOfMarksIsPushedOnceAfterTheDebounce) {
  Nudge([&] { syncer.MarkConfig(); });
  Advance(300ms);
  Nudge([&] { syncer.MarkConfig(); });
  Advance(300ms);
  Nudge([&] { syncer.MarkConfig(); });
  Advance(3399ms);
  EXPECT_EQ(pushes, 0) << "not before 4 s after the first mark";
  Advance(1ms);
  EXPECT_EQ(PushesReach(1), 1);
  Advance(10s);
  EXPECT_EQ(pushes, 1);
}

TEST_F(SyncerTest, MarkDoesNothingWhileSettingsSyncIsOff) {
  config::Remote off;
  off.enabled = true;
  syncer.SetRemote(off);
  syncer.MarkConfig();
  Settle();
  Advance(5s);
  EXPECT_EQ(pushes, 0);
}

TEST_F(SyncerTest, HeldSyncerPushesOnlyAfterRelease) {
  syncer.HoldConfig();
  Nudge([&] { syncer.MarkConfig(); });
  Advance(5s);
  EXPECT_EQ(pushes, 0);
  Nudge([&] { syncer.ReleaseConfig(); });
  Advance(4s);
  EXPECT_EQ(PushesReach(1), 1);
  syncer.ReleaseConfig();  // nothing pending, not held
  Settle();
  Advance(5s);
  EXPECT_EQ(pushes, 1);
}

TEST_F(SyncerTest, SignedOutFailureIsRetriedOnTheNextRetry) {
  log::CaptureLog capture;
  fail = Wrap(ErrSignedOut, "pushing account settings");
  Nudge([&] { syncer.MarkConfig(); });
  Advance(4s);
  EXPECT_EQ(PushesReach(1), 1);
  EXPECT_TRUE(
      Logged(capture, {"level=INFO", "remote: account settings not sent, nobody is signed in"}));
  Advance(10s);
  EXPECT_EQ(pushes, 1) << "a failure waits for the next nudge";
  fail.reset();
  syncer.HoldConfig();
  syncer.Retry();  // held: nothing
  Settle();
  Advance(5s);
  EXPECT_EQ(pushes, 1);
  Nudge([&] { syncer.ReleaseConfig(); });
  Advance(4s);
  EXPECT_EQ(PushesReach(2), 2);
}

TEST_F(SyncerTest, PushOutlivingItsLimitFailsAndStaysPending) {
  log::CaptureLog capture;
  slow = true;
  Nudge([&] { syncer.MarkConfig(); });
  Advance(4s);
  ASSERT_EQ(PushesReach(1), 1);  // the push has begun and its limit is fixed
  ASSERT_TRUE(clock.AwaitWaiters(1));
  Advance(20s);
  EXPECT_TRUE(
      Logged(capture, {"level=WARN", "remote: account settings push failed", "deadline exceeded"}));
  slow = false;
  Nudge([&] { syncer.Retry(); });
  Advance(4s);
  EXPECT_EQ(PushesReach(2), 2);
}

}  // namespace
}  // namespace kvn::remote
