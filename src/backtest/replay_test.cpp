/*
 * Tests Run on hand-built bars, and the JSON round trip of its result. Each case builds a Plan
 * with planFor, gives Run a few one-minute bars and, in most cases, no ladder rule, then checks
 * the fill, the reason a leg ended, its exit and the money sums. The money follows from planFor's
 * numbers: a tick of 0.00001 is worth 1 per lot, so a pip of 0.0001 is worth 10.
 */
#include "backtest/replay.h"

#include <gtest/gtest.h>

#include "risk/new_york.h"

namespace kvn::backtest {
namespace {

namespace chr = std::chrono;

// Bars one minute apart from a Wednesday morning, on the broker's clock.
const TimePoint kPosted = risk::FromCivil(2026, 7, 1, 9, 0, 0, chr::seconds(0));

// Bar times are minutes after kPosted; a zero or negative minute gives a bar at or before the
// posting, which Run skips.
Bar bar(int minute, double open, double high, double low, double close, double spread = 0) {
  return Bar{kPosted + chr::minutes(minute), open, high, low, close, spread};
}

// Runner protection and the weekend exit are off so that only the leg's own orders and the ladder
// move a leg; the runner test switches them on.
Plan planFor(bool buy, std::vector<Leg> legs) {
  Plan p;
  p.Buy = buy;
  p.Legs = std::move(legs);
  p.Posted = kPosted;
  p.Pip = 0.0001;
  p.TickSize = 0.00001;
  p.TickValue = 1;
  p.Digits = 5;
  p.Runner.protect = false;
  p.Runner.weekend_exit = false;
  return p;
}

// Both bars are at or before Posted, so nothing is replayed: the market leg never fills, its
// reason stays empty and Until stays at the zero time.
TEST(Run, NoBarAfterThePostingReplaysNothing) {
  const Plan p = planFor(true, {Leg{"tp1", 0, 0, 1, 1.09, 1.11}});
  const Result r =
      backtest::Run({bar(0, 1.1, 1.1, 1.1, 1.1), bar(-1, 1.1, 1.1, 1.1, 1.1)}, nullptr, p);
  EXPECT_EQ(r.Bars, 0);
  EXPECT_EQ(r.Until, TimePoint{});
  ASSERT_EQ(r.Legs.size(), 1u);
  EXPECT_FALSE(r.Legs[0].Filled);
  EXPECT_EQ(r.Legs[0].Reason, "");
  EXPECT_EQ(r.Realized, 0);
  EXPECT_EQ(r.Floating, 0);
}

TEST(Run, StopEntriesFillAtTheWorseOfTheStopAndTheOpen) {
  struct Case {
    const char* name;
    bool buy;
    Bar b;
    double want;
  };
  // Stop 1.1000, spread 0.0002: the first buy opens at 1.1010 bid, so it fills at 1.1012; the
  // second opens at 1.0992 ask, under the stop, and fills at the stop; the sell opens at 1.0990,
  // under the stop, and fills there.
  const Case cases[] = {
      {"buy gapping over", true, bar(1, 1.1010, 1.1020, 1.1005, 1.1015, 0.0002), 1.1012},
      {"buy crossing", true, bar(1, 1.0990, 1.1020, 1.0985, 1.1015, 0.0002), 1.1000},
      {"sell gapping under", false, bar(1, 1.0990, 1.0995, 1.0980, 1.0985, 0.0002), 1.0990},
  };
  for (const Case& c : cases) {
    const Plan p = planFor(c.buy, {Leg{"tp1", 0, 1.1000, 1, 0, 0}});
    const Result r = backtest::Run({c.b}, nullptr, p);
    ASSERT_TRUE(r.Legs[0].Filled) << c.name;
    EXPECT_DOUBLE_EQ(r.Legs[0].Fill, c.want) << c.name;
    EXPECT_EQ(r.Legs[0].FilledAt, c.b.Time) << c.name;
  }
}

TEST(Run, StopLossesAreTestedOnTheClosingSide) {
  struct Case {
    const char* name;
    bool buy;
    double sl;
    Bar b;
    bool stopped;
  };
  // Bars are bids: a buy is stopped when the bid (Low) reaches its stop, a sell when the ask
  // (High + Spread) does.
  const Case cases[] = {
      {"buy, bid under the stop, ask over it", true, 1.0950,
       bar(2, 1.10, 1.10, 1.0949, 1.10, 0.0002), true},
      {"buy, bid over the stop", true, 1.0950, bar(2, 1.10, 1.10, 1.0951, 1.10, 0.0002), false},
      {"sell, ask over the stop", false, 1.2050, bar(2, 1.20, 1.2049, 1.20, 1.20, 0.0002), true},
      {"sell, ask under the stop", false, 1.2050, bar(2, 1.20, 1.2047, 1.20, 1.20, 0.0002), false},
  };
  for (const Case& c : cases) {
    const double entry = c.buy ? 1.1000 : 1.2000;
    const Plan p = planFor(c.buy, {Leg{"tp1", entry, 0, 1, c.sl, 0}});
    // The first bar sits at the entry price, so the limit leg fills before the second bar tests
    // its stop-loss.
    const Result r = backtest::Run({bar(1, entry, entry, entry, entry), c.b}, nullptr, p);
    ASSERT_TRUE(r.Legs[0].Filled) << c.name;
    EXPECT_EQ(r.Legs[0].Reason == "sl", c.stopped) << c.name << ": " << r.Legs[0].Reason;
  }
}

TEST(Run, ABarTouchingStopAndTargetEndsAtTheStop) {
  const Plan p = planFor(true, {Leg{"tp1", 0, 0, 1, 1.0950, 1.1050}});
  // The first bar fills the market buy at 1.1000 with no spread; the second reaches both 1.0940,
  // under the stop, and 1.1060, over the target.
  const Result r = backtest::Run(
      {bar(1, 1.1000, 1.1000, 1.1000, 1.1000), bar(2, 1.1000, 1.1060, 1.0940, 1.1000)}, nullptr, p);
  EXPECT_EQ(r.Legs[0].Reason, "sl");
  EXPECT_DOUBLE_EQ(r.Legs[0].Exit, 1.0950);
  EXPECT_TRUE(r.Legs[0].Closed);
  EXPECT_EQ(r.Legs[0].ClosedAt, kPosted + chr::minutes(2));
  // 1 lot, tick 0.00001 worth 1: -500 ticks.
  EXPECT_NEAR(r.Realized, -500, 1e-6);
}

TEST(Run, AMarketBuyEntersAtTheAskAndCanReachItsTargetInTheSameBar) {
  const Plan p = planFor(true, {Leg{"tp1", 0, 0, 2, 0, 1.1010}});
  // Fill 1.1000 + 0.0002 = 1.1002; High 1.1020 reaches the 1.1010 target in the same bar, so the
  // gain is 80 ticks on each of 2 lots, 160.
  const Result r = backtest::Run({bar(1, 1.1000, 1.1020, 1.0995, 1.1015, 0.0002)}, nullptr, p);
  EXPECT_DOUBLE_EQ(r.Legs[0].Fill, 1.1002);
  EXPECT_EQ(r.Legs[0].Reason, "tp");
  EXPECT_NEAR(r.Legs[0].PnL, 2 * 80, 1e-6);
  EXPECT_NEAR(r.Realized, 160, 1e-6);
}

TEST(Run, PendingLegsExpireAndStraddleSidesCancel) {
  Plan p = planFor(true, {Leg{"tp1", 1.0900, 0, 1, 0, 0}});
  p.LimitTTL = chr::minutes(60);
  std::vector<Bar> bars;
  // Bars at minutes 1, 11, …, 61 make seven; the limit at 1.0900 is never reached, and minute 61
  // is the first bar beyond the 60-minute wait.
  for (int m = 1; m <= 61; m += 10) bars.push_back(bar(m, 1.1, 1.1, 1.1, 1.1));
  Result r = backtest::Run(bars, nullptr, p);
  EXPECT_EQ(r.Legs[0].Reason, "expired");
  EXPECT_EQ(r.Legs[0].ClosedAt, kPosted + chr::minutes(61));
  EXPECT_EQ(r.Bars, 7);

  p = planFor(true, {Leg{"tp1", 1.0900, 0, 1, 0, 0}, Leg{"tp2", 0, 0, 1, 0, 0}});
  p.CancelAt = kPosted;
  r = backtest::Run({bar(1, 1.1, 1.1, 1.1, 1.1)}, nullptr, p);
  EXPECT_EQ(r.Legs[0].Reason, "oco");
  EXPECT_EQ(r.Legs[1].Reason, "oco");  // cancellation comes before a market fill
  EXPECT_FALSE(r.Legs[1].Filled);
}

TEST(Run, LegsStillOpenAreValuedAtTheLastCloseOnTheirSide) {
  const Plan p = planFor(false, {Leg{"tp1", 0, 0, 1, 0, 1.0}});
  // The sell enters at the bid open 1.2000 and, still open, is valued at the ask close 1.1990 +
  // 0.0002 = 1.1992: 80 ticks, 8 pips, in profit.
  const Result r = backtest::Run({bar(1, 1.2000, 1.2000, 1.1990, 1.1990, 0.0002)}, nullptr, p);
  EXPECT_EQ(r.Legs[0].Reason, "open");
  EXPECT_DOUBLE_EQ(r.Legs[0].Exit, 1.1992);
  EXPECT_FALSE(r.Legs[0].Closed);
  EXPECT_EQ(r.Legs[0].ClosedAt, TimePoint{});
  EXPECT_NEAR(r.Floating, 8 * 10, 1e-6);
  EXPECT_EQ(r.Realized, 0);

  Plan noTicks = p;
  noTicks.TickSize = 0;
  EXPECT_EQ(backtest::Run({bar(1, 1.2000, 1.2000, 1.1990, 1.1990)}, nullptr, noTicks).Floating, 0);
}

TEST(Run, ReachedTargetsAndRungsAskTheLadderAndStopsOnlyTighten) {
  Plan p =
      planFor(true, {Leg{"tp1", 0, 0, 1, 1.0950, 1.1020}, Leg{"tp2", 0, 0, 1, 1.0950, 1.1060}});
  p.Rungs = {1.1040, 1.1000};  // 1.1000 is the first fill: never reached
  std::vector<double> asked;
  std::vector<double> seenTargets;
  // The rule records each reached target and the list it is given; it tightens tp2's stop at
  // 1.1020 and offers a looser stop at 1.1040.
  const LadderRule ladder = [&](const std::string&, bool, const std::vector<double>& targets, int,
                                int, int, double entry, double reached, double) {
    asked.push_back(reached);
    seenTargets = targets;
    EXPECT_DOUBLE_EQ(entry, 1.1000);
    if (reached == 1.1020) return LadderMove{true, 1.1000};
    if (reached == 1.1040) return LadderMove{true, 1.0990};  // looser: ignored
    return LadderMove{};
  };
  // The second bar's High 1.1045 passes 1.1020 and 1.1040 but not tp2's 1.1060, so the rule is
  // asked twice, lowest first, and tp1 ends at its target.
  const Result r = backtest::Run(
      {bar(1, 1.1000, 1.1000, 1.1000, 1.1000), bar(2, 1.1010, 1.1045, 1.1005, 1.1040)}, ladder, p);
  EXPECT_EQ(asked, (std::vector<double>{1.1020, 1.1040}));
  EXPECT_EQ(seenTargets, (std::vector<double>{1.1000, 1.1020, 1.1040, 1.1060}));
  EXPECT_EQ(r.Legs[0].Reason, "tp");
  EXPECT_DOUBLE_EQ(r.Legs[1].SL, 1.1000);
}

TEST(Run, RunnerLegsFollowTheRunnerRule) {
  Plan p = planFor(true, {Leg{"runner", 0, 0, 1, 1.0950, 0}});
  p.Runner.protect = true;
  p.Runner.unit = "r";
  p.Runner.start = 2;
  p.Runner.trail = 1;
  Result r = backtest::Run(
      {bar(1, 1.1000, 1.1000, 1.1000, 1.1000), bar(2, 1.1100, 1.1130, 1.1090, 1.1120)}, nullptr, p);
  // 1.1080 is the bar's High 1.1130 less the initial risk of 0.0050, the entry 1.1000 minus the
  // stop 1.0950.
  EXPECT_DOUBLE_EQ(r.Legs[0].SL, 1.1080);
  EXPECT_EQ(r.Legs[0].Reason, "open");

  // Friday 16:30 New York is 20:30 UTC in July; the broker's clock runs three hours ahead.
  p.Runner.weekend_exit = true;
  p.Runner.weekend_minutes = 30;
  p.ServerOffset = chr::hours(3);
  // Posted at 23:00 Friday on the broker's clock, 16:00 in New York; the entry bar fills the leg a
  // minute later and the 23:30 bar closes it at its Close.
  p.Posted = risk::FromCivil(2026, 7, 3, 23, 0, 0, chr::seconds(0));
  const Bar entry{p.Posted + chr::minutes(1), 1.1, 1.1, 1.1, 1.1, 0};
  const Bar friday{
      risk::FromCivil(2026, 7, 3, 23, 30, 0, chr::seconds(0)), 1.1, 1.1010, 1.0990, 1.1005, 0};
  r = backtest::Run({entry, friday}, nullptr, p);
  EXPECT_EQ(r.Legs[0].Reason, "weekend");
  EXPECT_DOUBLE_EQ(r.Legs[0].Exit, 1.1005);
}

TEST(ResultJSON, WritesTheKeysAndReadsBack) {
  const Plan p =
      planFor(true, {Leg{"tp1", 0, 0, 1, 1.0950, 1.1010}, Leg{"tp2", 1.0900, 0, 1, 0, 0}});
  // tp1 fills at 1.1002 and reaches 1.1010 in this bar; tp2's limit at 1.0900 stays unfilled, so
  // its times are written as the zero time.
  const Result r = backtest::Run({bar(1, 1.1000, 1.1020, 1.0995, 1.1015, 0.0002)}, nullptr, p);
  const std::string text = ToJSON(r);
  EXPECT_NE(text.find("\"legs\":[{\"role\":\"tp1\",\"lots\":1.0,\"filled\":true,\"filled_at\":"
                      "\"2026-07-01T09:01:00Z\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"closed_at\":\"0001-01-01T00:00:00Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"bars\":1,\"until\":\"2026-07-01T09:01:00Z\""), std::string::npos) << text;

  auto back = ParseResult(text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_EQ(back->Legs.size(), 2u);
  EXPECT_EQ(back->Legs[0].Reason, "tp");
  EXPECT_EQ(back->Legs[0].FilledAt, r.Legs[0].FilledAt);
  EXPECT_EQ(back->Legs[1].FilledAt, TimePoint{});
  EXPECT_DOUBLE_EQ(back->Realized, r.Realized);
  EXPECT_EQ(back->Until, r.Until);

  // Errors name the failing key after the fixed prefix.
  EXPECT_EQ(ParseResult("[1]").error().Text(), "replay result: not a JSON object");
  EXPECT_EQ(ParseResult(R"({"bars": "many"})").error().Text(),
            "replay result: bars: not an integer");
}

}  // namespace
}  // namespace kvn::backtest
