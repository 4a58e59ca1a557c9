#include "risk/runner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "risk/new_york.h"

namespace kvn::risk {
namespace {

namespace chr = std::chrono;

// A Wednesday, far from any weekend exit.
const TimePoint kWednesday = FromNewYork(2026, 7, 1, 10, 0, 0);

config::Runner trailingInR() {
  config::Runner r;
  r.protect = true;
  r.unit = "r";
  r.start = 2;
  r.trail = 1;
  r.weekend_exit = false;
  return r;
}

LegState buyAt(double open, double sl) {
  LegState st;
  st.Buy = true;
  st.OpenPrice = open;
  st.InitialSL = sl;
  st.SL = sl;
  return st;
}

Quote quote(double bid, double ask) {
  return Quote{bid, ask, 0.0001, 5, 0};
}

TEST(PlanRunner, TrailsOneRBehindTheBestPriceFromTwoR) {
  const LegState st = buyAt(1.1000, 1.0950);
  // Below 2R of gain the stop is left alone, but the best price is kept.
  RunnerStep step = PlanRunner(trailingInR(), quote(1.1090, 1.1091), st, kWednesday);
  EXPECT_FALSE(step.Move);
  EXPECT_DOUBLE_EQ(step.Best, 1.1090);
  // At a best bid of 1.1130 the stop goes to 1.1080.
  step = PlanRunner(trailingInR(), quote(1.1130, 1.1131), st, kWednesday);
  EXPECT_TRUE(step.Move);
  EXPECT_DOUBLE_EQ(step.SL, 1.1080);
  EXPECT_DOUBLE_EQ(step.Best, 1.1130);
}

TEST(PlanRunner, ASellMirrorsEveryComparison) {
  LegState st;
  st.Buy = false;
  st.OpenPrice = 1.2000;
  st.InitialSL = 1.2050;
  st.SL = 1.2050;
  const RunnerStep step = PlanRunner(trailingInR(), quote(1.1869, 1.1870), st, kWednesday);
  EXPECT_TRUE(step.Move);
  EXPECT_DOUBLE_EQ(step.SL, 1.1920);
  EXPECT_DOUBLE_EQ(step.Best, 1.1870);
}

TEST(PlanRunner, NoUsableInitialStopInRIsReported) {
  for (double initial : {0.0, 1.1050}) {  // none, and one on the profit side of a buy
    const RunnerStep step =
        PlanRunner(trailingInR(), quote(1.1200, 1.1201), buyAt(1.1000, initial), kWednesday);
    EXPECT_TRUE(step.NoR) << initial;
    EXPECT_FALSE(step.Move) << initial;
  }
}

TEST(PlanRunner, AStopInProfitAfterARestartIsNeverLoosened) {
  LegState st = buyAt(1.1000, 1.0950);
  st.SL = 1.1080;  // moved before the restart; no best price kept
  // The stop implies a best of 1.1130; a bid of 1.1100 proposes nothing looser.
  RunnerStep step = PlanRunner(trailingInR(), quote(1.1100, 1.1101), st, kWednesday);
  EXPECT_DOUBLE_EQ(step.Best, 1.1130);
  EXPECT_FALSE(step.Move);
}

TEST(PlanRunner, AgeAndWeekendCloses) {
  config::Runner r = trailingInR();
  r.max_hours = 2;
  r.weekend_exit = true;
  r.weekend_minutes = 30;
  LegState st = buyAt(1.1000, 1.0950);
  const TimePoint friday = FromNewYork(2026, 7, 3, 16, 45, 0);

  st.Opened = friday - chr::hours(2);
  EXPECT_EQ(PlanRunner(r, quote(1.1, 1.1), st, friday).Close, "max_hours");  // wins over weekend
  st.Opened = friday - chr::hours(1);
  EXPECT_EQ(PlanRunner(r, quote(1.1, 1.1), st, friday).Close, "weekend");
  r.max_hours = 0;
  st.Opened = friday - chr::hours(500);
  EXPECT_EQ(PlanRunner(r, quote(1.1, 1.1), st, kWednesday).Close, "");
}

TEST(InWeekendExit, ThirtyMinutesBeforeFridaysNewYorkClose) {
  struct Case {
    const char* name;
    TimePoint at;
    bool want;
  };
  // 3 July 2026 is a Friday in daylight time (17:00 = 21:00 UTC); 9 January 2026 a Friday in
  // standard time (17:00 = 22:00 UTC).
  const Case cases[] = {
      {"summer 16:30", FromCivil(2026, 7, 3, 20, 30, 0, chr::seconds(0)), true},
      {"summer 16:29:59", FromCivil(2026, 7, 3, 20, 29, 59, chr::seconds(0)), false},
      {"summer 16:59:59", FromCivil(2026, 7, 3, 20, 59, 59, chr::seconds(0)), true},
      {"summer 17:00", FromCivil(2026, 7, 3, 21, 0, 0, chr::seconds(0)), false},
      {"winter 16:30", FromCivil(2026, 1, 9, 21, 30, 0, chr::seconds(0)), true},
      {"winter 16:29:59", FromCivil(2026, 1, 9, 21, 29, 59, chr::seconds(0)), false},
      {"winter 17:00", FromCivil(2026, 1, 9, 22, 0, 0, chr::seconds(0)), false},
      {"thursday 16:30", FromCivil(2026, 7, 2, 20, 30, 0, chr::seconds(0)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(InWeekendExit(c.at, 30), c.want) << c.name;
}

TEST(PlanTrail, TrailsFromTheFirstStep) {
  LegState st = buyAt(1.1000, 0);
  const RunnerStep step = PlanTrail(20, st, quote(1.1010, 1.1011), kWednesday);
  EXPECT_TRUE(step.Move);
  EXPECT_DOUBLE_EQ(step.SL, 1.0990);
}

TEST(Follow, RefusesMovesThatAreTooSmallTooCloseTooSoonOrPastThePrice) {
  struct Case {
    const char* name;
    double sl;
    double newSL;
    double minStop;
    chr::seconds sinceMove;  // 0 = never moved
    bool want;
  };
  // Buy at a price of 1.1100, trail distance 0.0050.
  const Case cases[] = {
      {"moves", 1.1000, 1.1050, 0, chr::seconds(0), true},
      {"at the price", 1.1000, 1.1100, 0, chr::seconds(0), false},
      {"looser", 1.1060, 1.1050, 0, chr::seconds(0), false},
      {"under a tenth of the trail", 1.1046, 1.1050, 0, chr::seconds(0), false},
      {"just over a tenth", 1.1044, 1.1050, 0, chr::seconds(0), true},
      {"14 s after the last move", 1.1000, 1.1050, 0, chr::seconds(14), false},
      {"15 s after the last move", 1.1000, 1.1050, 0, chr::seconds(15), true},
      {"inside the broker's minimum", 1.1000, 1.1050, 0.0060, chr::seconds(0), false},
  };
  for (const Case& c : cases) {
    LegState st = buyAt(1.1000, c.sl);
    if (c.sinceMove.count() > 0) st.LastMove = kWednesday - c.sinceMove;
    Quote q = quote(1.1100, 1.1101);
    q.MinStop = c.minStop;
    RunnerStep step;
    internal::follow(step, st, q, 1.1100, c.newSL, 0.0050, kWednesday);
    EXPECT_EQ(step.Move, c.want) << c.name;
  }
}

TEST(PlanAlert, BreakEvenOnceThenTheBetterOfBreakEvenAndTrail) {
  signal::Manage be;
  be.BETrigger = 20;
  be.BEOffset = 2;
  LegState st = buyAt(1.1000, 1.0950);
  RunnerStep step = PlanAlert(be, st, quote(1.1019, 1.1020), kWednesday);
  EXPECT_FALSE(step.Move);
  step = PlanAlert(be, st, quote(1.1020, 1.1021), kWednesday);
  ASSERT_TRUE(step.Move);
  EXPECT_DOUBLE_EQ(step.SL, 1.1002);
  st.SL = step.SL;
  EXPECT_FALSE(PlanAlert(be, st, quote(1.1060, 1.1061), kWednesday).Move);

  signal::Manage both = be;
  both.TrailDistance = 30;
  both.TrailStart = 0;
  st.SL = 1.0950;
  step = PlanAlert(both, st, quote(1.1060, 1.1061), kWednesday);
  ASSERT_TRUE(step.Move);
  EXPECT_DOUBLE_EQ(step.SL, 1.1030);  // the trail beats break-even plus 2
}

TEST(RoundToDigits, HalvesGoAwayFromZero) {
  EXPECT_DOUBLE_EQ(roundToDigits(1, 1.25), 1.3);
  EXPECT_DOUBLE_EQ(roundToDigits(1, -0.25), -0.3);
  EXPECT_DOUBLE_EQ(roundToDigits(0, 2.5), 3);
  EXPECT_DOUBLE_EQ(roundToDigits(5, 1.108049999), 1.10805);
  // A symbol's Digits from the expert can be anything: past what a double holds the price
  // stays as it is, never NaN.
  for (std::int64_t digits : {std::int64_t{16}, std::int64_t{309}, std::int64_t{400},
                              std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(roundToDigits(digits, 1.10805), 1.10805) << digits;
  }
  EXPECT_EQ(roundToDigits(12, 1e300), 1e300) << "a scaled price past the double range";
}

// Hours and minutes from the settings are held within a hundred years before they become
// durations: the largest values close nothing early and overflow nothing.
TEST(PlanRunner, HugeHoursAndMinutesDoNotOverflow) {
  config::Runner r = trailingInR();
  r.max_hours = std::numeric_limits<std::int64_t>::max();
  r.weekend_exit = true;
  r.weekend_minutes = std::numeric_limits<std::int64_t>::max();
  LegState st = buyAt(1.1000, 1.0950);
  const TimePoint friday = FromNewYork(2026, 7, 3, 16, 45, 0);
  st.Opened = friday - chr::hours(24 * 365);
  EXPECT_EQ(PlanRunner(r, quote(1.1, 1.1), st, friday).Close, "weekend");
  EXPECT_TRUE(InWeekendExit(friday, std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(InWeekendExit(friday, std::numeric_limits<std::int64_t>::min()));
}

}  // namespace
}  // namespace kvn::risk
