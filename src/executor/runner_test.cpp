// The runner sweep on the manual clock over the fake terminal: the R trail, the age limit
// and its retry, the weekend exit in New York time, the no-R report, and a group trail.
#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/test_peers.h"
#include "risk/new_york.h"

namespace kvn::executor {
namespace {

// A runner buy of EURUSD opened at 1.1000 with its first stop at 1.0950 (one R is 0.0050).
class Runners : public testpeer::OverFake {
 protected:
  // Ticket of the EURUSD runner position, set in SetUp.
  std::uint64_t ticket = 0;
  // Signal, source and initial stop of the runner leg; its opening time is set in SetUp from the
  // manual clock.
  executor::RunnerLeg leg{"sig-r", "listener-1", 1.0950, {}};
  // Counts the hook's calls, so a test can show the sweep never asked.
  int asked = 0;

  // The quote at setup is 1.1050 bid, exactly one R above the open, which is below the two R
  // start.
  void SetUp() override {
    term.PushAccount();
    term.AddSymbol(testpeer::Eurusd(), 1.1050, 1.1051);
    wire::Position p;
    p.Symbol = "EURUSD";
    p.Side = "buy";
    p.Lots = 0.01;
    p.OpenPrice = 1.1000;
    p.SL = 1.0950;
    ticket = term.AddPosition(p);
    leg.Opened = clock.Now();
    rebuild(runner());
  }
  // Trails in R: it starts two R up and follows one R behind the best price. Weekend exit is off
  // unless a test turns it on.
  static config::Runner runner() {
    config::Runner r;
    r.protect = true;
    r.unit = "r";
    r.start = 2;
    r.trail = 1;
    r.weekend_exit = false;
    r.weekend_minutes = 30;
    return r;
  }
  // The hook answers only for the EURUSD ticket; any other position, such as a gold one added
  // later, gets no runner leg.
  void rebuild(config::Runner r) {
    config::Config cfg = testpeer::Settings();
    cfg.risk.runner = r;
    Hooks h;
    h.RunnerLeg = [this](std::uint64_t position) -> std::optional<executor::RunnerLeg> {
      ++asked;
      if (position != ticket) return std::nullopt;
      return leg;
    };
    build(cfg, std::move(h));
  }
  std::vector<RunnerEvent> sweep() { return ex->SweepRunners(Context::Background(), clock.Now()); }
  // Returns -1 once the position is gone.
  double stop() {
    for (const auto& p : term.OpenPositions())
      if (p.Ticket == ticket) return p.SL;
    return -1;
  }
};

// One R is 1.1000 - 1.0950 = 0.0050. A bid of 1.1090 is 0.0090 / 0.0050 = 1.8 R, so nothing moves.
// A bid of 1.1120 is 2.4 R, and the stop goes to 1.1120 - 0.0050 = 1.1070.
TEST_F(Runners, TheRTrailFollowsTheBestPriceOneRBehindFromTwoRUp) {
  term.Quote("EURUSD", 1.1090, 1.1091);  // 1.8 R up: not yet
  EXPECT_TRUE(sweep().empty());
  clock.Advance(std::chrono::seconds(10));
  term.Quote("EURUSD", 1.1120, 1.1121);
  auto events = sweep();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Signal, "sig-r");
  EXPECT_EQ(events[0].Position, ticket);
  EXPECT_DOUBLE_EQ(events[0].SL, 1.1070);
  EXPECT_FALSE(events[0].Err.has_value());
  EXPECT_DOUBLE_EQ(stop(), 1.1070);
  // The price falls back: the best price stays, so the stop stays.
  clock.Advance(std::chrono::seconds(20));
  term.Quote("EURUSD", 1.1105, 1.1106);
  EXPECT_TRUE(sweep().empty());
  // A new best: one R behind it, 15 seconds after the last move at the earliest.
  term.Quote("EURUSD", 1.1140, 1.1141);
  // This quote comes 20 seconds after the move to 1.1070. The best is now 1.1140, so the stop goes
  // to 1.1140 - 0.0050 = 1.1090.
  events = sweep();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_DOUBLE_EQ(events[0].SL, 1.1090);
}

// The terminal refuses only the first close. At 10 to 50 seconds less than a minute has passed, so
// no close is tried. At exactly 60 seconds the gap is no longer under the limit, and the second
// close empties the book.
TEST_F(Runners, AFailedCloseIsRetriedOnlyAfterSixtySeconds) {
  config::Runner r = runner();
  r.max_hours = 24;
  rebuild(r);
  clock.Advance(std::chrono::hours(24));
  term.Refuse("CLOSE", 10018, "market closed", 1);
  auto events = sweep();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Close, "max_hours");
  ASSERT_TRUE(events[0].Err.has_value());
  EXPECT_EQ(events[0].Err->Text(), "trade rejected: market closed (retcode 10018)");
  for (int i = 0; i < 5; ++i) {
    clock.Advance(std::chrono::seconds(10));
    EXPECT_TRUE(sweep().empty()) << "after " << (i + 1) * 10 << " s";
  }
  clock.Advance(std::chrono::seconds(10));
  events = sweep();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Close, "max_hours");
  EXPECT_FALSE(events[0].Err.has_value());
  EXPECT_TRUE(term.OpenPositions().empty());
  EXPECT_EQ(term.Log("CLOSE").size(), 2u);
}

// With no initial stop there is no R to trail by, so a no-R event is reported. The stamp it leaves
// keeps the second sweep silent.
TEST_F(Runners, ALegWithoutAStopIsReportedOnce) {
  leg.InitialSL = 0;
  auto events = sweep();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].NoR);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(sweep().empty());
}

// A nonzero target keeps the hook from being called, and with no trail or management the position
// is skipped.
TEST_F(Runners, APositionWithATargetIsNeverAskedForItsRunnerLeg) {
  ASSERT_TRUE(term.ModifyPosition(Context::Background(), ticket, 1.0950, 1.1200).ok());
  asked = 0;
  EXPECT_TRUE(sweep().empty());
  EXPECT_EQ(asked, 0);
}

// The trail is 15 pips at a pip of 0.1, which is 1.5. The first sweep takes the bid of 2010 as the
// best and moves the stop to 2010 - 1.5 = 2008.5.
TEST_F(Runners, AGroupTrailFollowsTheBestPriceFromTheFirstSweep) {
  term.AddSymbol(testpeer::Gold(), 2010, 2010.5);
  wire::Position p;
  p.Symbol = "XAUUSD";
  p.Side = "buy";
  p.Lots = 0.01;
  p.OpenPrice = 2000;
  p.TP = 2050;
  auto gold = term.AddPosition(p);
  FollowupAction trail;
  trail.Kind = "trail";
  trail.Pips = 15;  // 1.5 with a pip of 0.1
  ex->ApplyFollowup(Context::Background(), {"sig-g", true, {gold}, {}}, trail);
  auto events = sweep();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Signal, "sig-g");
  EXPECT_DOUBLE_EQ(events[0].SL, 2008.5);
  auto gt = ex->GroupTrailOf(gold);
  ASSERT_TRUE(gt.has_value());
  EXPECT_DOUBLE_EQ(gt->best, 2010);
  // Once the position is gone its trail goes with it.
  ASSERT_TRUE(term.ClosePosition(Context::Background(), gold).ok());
  // The closed position is no longer in the terminal's list, so this sweep drops its trail.
  sweep();
  EXPECT_FALSE(ex->GroupTrailOf(gold).has_value());
}

TEST_F(Runners, AMessagesOwnBreakEvenMovesTheStopAndTheLadderLegsKeepIt) {
  term.AddSymbol(testpeer::Gold(), 1999.5, 2000);
  signal::Signal s = testpeer::Call("buy", "XAUUSD", {}, 1990, {2010, 2020});
  s.ID = "sig-m";
  s.BETriggerPips = 20;
  s.BEOffsetPips = 2;
  Handled h = ex->Handle(Context::Background(), s);
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  ASSERT_EQ(h.Outcome.Placed.size(), 2u);
  term.Quote("XAUUSD", 2001.9, 2002.4);  // 19 pips up: not yet
  EXPECT_TRUE(sweep().empty());
  clock.Advance(std::chrono::seconds(10));
  term.Quote("XAUUSD", 2002.0, 2002.5);
  auto events = sweep();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.Signal, "sig-m");
    EXPECT_DOUBLE_EQ(e.SL, 2000.2);
  }
  auto g = ex->GroupOf("sig-m");
  ASSERT_TRUE(g.has_value());
  for (const auto& p : h.Outcome.Placed) EXPECT_DOUBLE_EQ(g->legs.at(p.Ticket).sl, 2000.2);
}

// A New York local date and time, and whether the sweep should close the runner then.
struct WeekendCase {
  const char* name;
  int year, month, day, hour, minute;
  bool closes;
};

class WeekendExit : public Runners, public ::testing::WithParamInterface<WeekendCase> {};

// Protection is off, so only the weekend rule can act. The window is the 30 minutes before five:
// 16:30 through 16:59 close, while 17:00 and a Thursday do not. The winter and summer rows check
// both New York offsets.
TEST_P(WeekendExit, RunsOnFridayFromHalfPastFourToFiveNewYorkTime) {
  const WeekendCase& c = GetParam();
  config::Runner r = runner();
  r.protect = false;
  r.weekend_exit = true;
  rebuild(r);
  TimePoint at = risk::FromNewYork(c.year, c.month, c.day, c.hour, c.minute, 0);
  auto events = ex->SweepRunners(Context::Background(), at);
  if (c.closes) {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Close, "weekend");
    EXPECT_TRUE(term.OpenPositions().empty());
  } else {
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(term.OpenPositions().size(), 1u);
  }
}

// Each case is named by its own name field.
INSTANTIATE_TEST_SUITE_P(Runners, WeekendExit,
                         ::testing::Values(WeekendCase{"WinterBefore", 2026, 1, 9, 16, 29, false},
                                           WeekendCase{"WinterFrom", 2026, 1, 9, 16, 30, true},
                                           WeekendCase{"WinterLast", 2026, 1, 9, 16, 59, true},
                                           WeekendCase{"WinterAtFive", 2026, 1, 9, 17, 0, false},
                                           WeekendCase{"SummerBefore", 2026, 7, 10, 16, 29, false},
                                           WeekendCase{"SummerFrom", 2026, 7, 10, 16, 30, true},
                                           WeekendCase{"SummerLast", 2026, 7, 10, 16, 59, true},
                                           WeekendCase{"SummerAtFive", 2026, 7, 10, 17, 0, false},
                                           WeekendCase{"Thursday", 2026, 7, 9, 16, 45, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvn::executor
