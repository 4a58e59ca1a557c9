/*
 * Tests classify's table and the Watch timings on a ManualClock, with the window's settings: 90 s
 * grace, 10 s debounce, 30 s countdown and 30 min cool-down. The pass helper observes every 2
 * seconds and stops at the first due fix, so times after a pass move in steps of two.
 */
#include "mt5/health.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace kvn::mt5 {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

Observation closed() {
  Observation o;
  o.SetUp = true;
  return o;
}
Observation down() {
  Observation o = closed();
  o.Running = true;
  return o;
}
Observation healthy() {
  return Observation{.SetUp = true,
                     .Running = true,
                     .Connected = true,
                     .Bridge = "1.24",
                     .Expected = "1.24",
                     .Account = "5",
                     .Algo = true,
                     .AlgoKnown = true};
}

class HealthWatch : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<Watch> watch = NewWatch(seconds(90), seconds(10), seconds(30), minutes(30));

  // Observes every 2 seconds for `span`; the first due fix, or "".
  std::string pass(const Observation& o, Duration span) {
    const TimePoint end = clock.Now() + span;
    for (;;) {
      // Observes before checking the end, so a fix due exactly at `end` is still reported.
      if (std::string due = watch->Observe(o, clock.Now()); !due.empty()) return due;
      if (clock.Now() >= end) return "";
      clock.Advance(seconds(2));
    }
  }
};

TEST(HealthClassify, Table) {
  Observation stale = down();
  stale.Stale = true;
  Observation outdated = healthy();
  // Any bridge text other than Expected counts as outdated, including empty text.
  outdated.Bridge = "";
  Observation algo = healthy();
  algo.Algo = false;
  Observation unknown_algo = algo;
  unknown_algo.AlgoKnown = false;
  EXPECT_EQ(classify(Observation{}), "");
  EXPECT_EQ(classify(closed()), "closed");
  EXPECT_EQ(classify(down()), "down");
  EXPECT_EQ(classify(stale), "stale");
  EXPECT_EQ(classify(outdated), "outdated");
  EXPECT_EQ(classify(algo), "algo_off");
  // Algo off is ignored while its state is unknown.
  EXPECT_EQ(classify(unknown_algo), "");
  EXPECT_EQ(classify(healthy()), "");
}

TEST_F(HealthWatch, ClosedCountsAfterDebounceThenFixesAfterCountdown) {
  const TimePoint began = clock.Now();
  EXPECT_EQ(watch->Observe(closed(), clock.Now()), "");
  clock.Advance(seconds(9));
  EXPECT_EQ(watch->Observe(closed(), clock.Now()), "");
  EXPECT_EQ(watch->Health(clock.Now()), Health{}) << "not shown before it counts";
  clock.Advance(seconds(1));
  EXPECT_EQ(watch->Observe(closed(), clock.Now()), "");
  // Exactly 10 s after the first closed observation the debounce is met and the 30 s countdown
  // starts.
  EXPECT_EQ(watch->Health(clock.Now()), (Health{"closed", 30, false, false}));
  clock.Advance(std::chrono::milliseconds(500));
  // 29.5 s left rounds up to 30.
  EXPECT_EQ(watch->Health(clock.Now()).Countdown, 30) << "rounded up";
  EXPECT_EQ(pass(closed(), seconds(60)), "closed");
  // 10 s of debounce plus 30 s of countdown.
  EXPECT_GE(clock.Now() - began, seconds(40));
  EXPECT_EQ(watch->Health(clock.Now()), Health{}) << "healthy after the fix";

  // The next problem within the cool-down is stuck, then counts down after it.
  EXPECT_EQ(pass(down(), seconds(100)), "");
  // The fix just recorded puts the next countdown inside the cool-down, so "down" is stuck once
  // its 90 s grace passes, and no countdown is shown.
  EXPECT_EQ(watch->Health(clock.Now()), (Health{"down", -1, true, false}));
  clock.Advance(minutes(29));
  // The cool-down ends about 20 s into this pass, leaving time for the 30 s countdown before 70 s.
  EXPECT_EQ(pass(down(), seconds(70)), "down");
}

TEST_F(HealthWatch, DownWaitsForGraceAndAChangeRestartsTheWait) {
  // 88 s of "down" stays under the 90 s grace, so nothing shows.
  EXPECT_EQ(pass(down(), seconds(88)), "");
  EXPECT_EQ(watch->Health(clock.Now()), Health{});
  Observation stale = down();
  stale.Stale = true;
  // Stale is a new problem: the wait restarts and uses the 10 s debounce, not the grace.
  EXPECT_EQ(watch->Observe(stale, clock.Now()), "");
  clock.Advance(seconds(10));
  EXPECT_EQ(watch->Observe(stale, clock.Now()), "");
  EXPECT_EQ(watch->Health(clock.Now()).Problem, "stale");
}

TEST_F(HealthWatch, DismissHoldsTheFixUntilTheProblemChanges) {
  // Without a problem Dismiss does nothing.
  watch->Dismiss();
  EXPECT_EQ(watch->Health(clock.Now()), Health{}) << "nothing to dismiss";
  EXPECT_EQ(pass(closed(), seconds(12)), "");
  // By 12 s the countdown has started; dismissing clears it, and five minutes then pass without a
  // fix.
  watch->Dismiss();
  EXPECT_EQ(pass(closed(), minutes(5)), "");
  EXPECT_EQ(watch->Health(clock.Now()), (Health{"closed", -1, false, true}));
  // A healthy observation clears the problem and the dismissal with it.
  EXPECT_EQ(pass(healthy(), seconds(2)), "");
  // No cool-down applies because no fix has been recorded yet.
  EXPECT_EQ(pass(closed(), seconds(60)), "closed") << "a new problem is not dismissed";
}

TEST_F(HealthWatch, FixingResetsAndStartsTheCooldown) {
  EXPECT_EQ(pass(closed(), seconds(20)), "");
  // Clears the problem and records the fix time, which starts the 30 min cool-down.
  watch->Fixing(clock.Now());
  EXPECT_EQ(watch->Health(clock.Now()), Health{});
  EXPECT_EQ(pass(closed(), minutes(5)), "");
  EXPECT_TRUE(watch->Health(clock.Now()).Stuck);
  // nlohmann::json's default object keeps keys sorted, hence this key order.
  EXPECT_EQ(ToJSON(watch->Health(clock.Now())),
            R"({"countdown":-1,"dismissed":false,"problem":"closed","stuck":true})");
}

}  // namespace
}  // namespace kvn::mt5
