// Heads-ups over the fake terminal: a bare entry kept for its listener's waiting time, and
// the full signal that completes it on the open trade or in place of its waiting limit.
#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/test_peers.h"

namespace kvn::executor {
namespace {

using testpeer::Call;

// The reason keys in order, so a whole decision's reasons can be compared as one list.
std::vector<std::string> keysOf(const risk::Decision& d) {
  std::vector<std::string> out;
  for (const auto& r : d.Reasons) out.push_back(r.Key);
  return out;
}

// A listener that enters at its entry price: a limit when the price is above a buy's entry,
// at market capped at the entry when the price is already better.
class HeadsUps : public testpeer::OverFake {
 protected:
  // With the ask at 2389.9, a buy at 2390 is already better and goes at market capped at 2390. A
  // buy at 2385 waits as a limit.
  void SetUp() override {
    term.PushAccount();
    term.AddSymbol(testpeer::Gold(), 2389.4, 2389.9);
    build(settings());
  }
  static config::Config settings() {
    config::Source l = testpeer::Listener();
    l.entry_mode = "limit";
    return testpeer::Settings({l});
  }
  // An error fails the test but the result is still returned, so later checks can run.
  Handled place(signal::Signal s) {
    Handled h = ex->Handle(Context::Background(), s);
    EXPECT_TRUE(h.Err.ok()) << h.Err.error().Text();
    return h;
  }
};

TEST_F(HeadsUps, TheFullSignalWithinOnePipGoesOnTheOpenTradeAndPlacesNothing) {
  // No stop and no targets, with one entry price: this placement is kept as a heads-up.
  Handled first = place(Call("buy", "XAUUSD", 2390, std::nullopt, {}));
  ASSERT_EQ(first.Outcome.Placed.size(), 1u);
  EXPECT_EQ(first.Outcome.Placed[0].Type, "market");
  auto kept = ex->HeadsUps();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_DOUBLE_EQ(kept[0].entry, 2390);
  // Kept for the listener's waiting time: 30 minutes here.
  EXPECT_EQ(kept[0].until - clock.Now(), std::chrono::minutes(30));

  clock.Advance(std::chrono::minutes(10));
  term.ClearLog();
  // 0.05 from 2390 is within one pip, so this fills the open trade instead of placing again.
  Handled full = place(Call("buy", "XAUUSD", 2390.05, 2380, {2400, 2410}));
  EXPECT_TRUE(term.Log("ORDER").empty());
  EXPECT_EQ(full.Outcome.Decision.Action, "skip");
  EXPECT_EQ(keysOf(full.Outcome.Decision),
            (std::vector<std::string>{"reason.headsup_filled", "reason.headsup_tp_set",
                                      "reason.headsup_sl_set"}));
  // The first target (2400) becomes the TP because multi_tp is not "last", and the stop is set to
  // 2380.
  EXPECT_EQ(full.Outcome.Decision.Reasons[0].String(),
            "It completes the heads-up at 2390, whose trade is already open: no new trade opens, "
            "its levels go on that trade.");
  auto open = term.OpenPositions();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_DOUBLE_EQ(open[0].TP, 2400);
  EXPECT_DOUBLE_EQ(open[0].SL, 2380);
  EXPECT_TRUE(ex->HeadsUps().empty());  // completed: not kept again
}

TEST_F(HeadsUps, TheLastTargetWhenTheSettingsSaySo) {
  config::Config cfg = settings();
  cfg.risk.multi_tp = "last";
  build(cfg);
  place(Call("buy", "XAUUSD", 2390, std::nullopt, {}));
  place(Call("buy", "XAUUSD", 2390.05, 2380, {2400, 2410}));
  EXPECT_DOUBLE_EQ(term.OpenPositions()[0].TP, 2410);
}

TEST_F(HeadsUps, NoMatchThreePipsAwayOrAfterItsLife) {
  place(Call("buy", "XAUUSD", 2390, std::nullopt, {}));
  term.ClearLog();
  // 2390.3 is beyond the one-pip tolerance, so a new order goes out and the heads-up stays.
  place(Call("buy", "XAUUSD", 2390.3, 2380, {2400}));
  EXPECT_EQ(term.Log("ORDER").size(), 1u);
  ASSERT_EQ(ex->HeadsUps().size(), 1u);  // still there for a full signal that matches

  // After 31 minutes the heads-up is past its 30, so even a matching entry opens a new order and
  // modifies nothing.
  clock.Advance(std::chrono::minutes(31));
  term.ClearLog();
  place(Call("buy", "XAUUSD", 2390.05, 2380, {2400}));
  EXPECT_EQ(term.Log("ORDER").size(), 1u);
  EXPECT_TRUE(term.Log("MODIFY").empty());
}

TEST_F(HeadsUps, AWaitingLimitIsReplacedByTheFullSignalAtItsEntry) {
  Handled first = place(Call("buy", "XAUUSD", 2385, std::nullopt, {}));
  ASSERT_EQ(first.Outcome.Placed.size(), 1u);
  ASSERT_EQ(first.Outcome.Placed[0].Type, "limit");
  std::uint64_t waiting = first.Outcome.Placed[0].Ticket;
  clock.Advance(std::chrono::minutes(5));
  term.ClearLog();
  // No single entry: the range 2384–2386 contains the heads-up's 2385.
  signal::Signal full = Call("buy", "XAUUSD", std::nullopt, 2375, {2395});
  full.EntryLow = 2384;
  full.EntryHigh = 2386;
  Handled h = place(full);
  // The waiting limit is cancelled, then a new limit goes in at the heads-up's entry, carrying the
  // full signal's stop and target.
  ASSERT_EQ(term.Log("CANCEL").size(), 1u);
  EXPECT_EQ(term.Log("CANCEL")[0].Args.at("ticket"), std::to_string(waiting));
  auto orders = term.Log("ORDER");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].Args.at("type"), "limit");
  EXPECT_EQ(orders[0].Args.at("entry"), "2385");
  EXPECT_EQ(orders[0].Args.at("sl"), "2375");
  EXPECT_EQ(orders[0].Args.at("tp"), "2395");
  ASSERT_FALSE(h.Outcome.Decision.Reasons.empty());
  EXPECT_EQ(h.Outcome.Decision.Reasons[0].Key, "reason.headsup_completed");
  EXPECT_TRUE(ex->HeadsUps().empty());
}

// Two heads-ups with the same entry: the search runs newest first, so only the newer is cancelled
// and completed.
TEST_F(HeadsUps, TheNewerOfTwoIsCompletedFirst) {
  Handled older = place(Call("buy", "XAUUSD", 2385, std::nullopt, {}));
  Handled newer = place(Call("buy", "XAUUSD", 2385, std::nullopt, {}));
  term.ClearLog();
  place(Call("buy", "XAUUSD", 2385, 2375, {2395}));
  ASSERT_EQ(term.Log("CANCEL").size(), 1u);
  EXPECT_EQ(term.Log("CANCEL")[0].Args.at("ticket"),
            std::to_string(newer.Outcome.Placed[0].Ticket));
  auto left = ex->HeadsUps();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].tickets, (std::vector<std::uint64_t>{older.Outcome.Placed[0].Ticket}));
}

TEST_F(HeadsUps, ARefusedFullSignalCancelsNothingAndLeavesTheHeadsUpCompletable) {
  place(Call("buy", "XAUUSD", 2385, std::nullopt, {}));
  config::Config cfg = settings();
  // Lowered after the heads-up, so the full signal is refused by the risk rules before anything is
  // cancelled.
  cfg.risk.max_daily_trades = 1;  // the heads-up was the day's one trade
  ex->SetConfig(cfg);
  term.ClearLog();
  Handled h = place(Call("buy", "XAUUSD", 2385, 2375, {2395}));
  EXPECT_EQ(h.Outcome.Decision.Action, "skip");
  EXPECT_TRUE(term.Log("CANCEL").empty());
  EXPECT_TRUE(term.Log("ORDER").empty());
  EXPECT_EQ(ex->HeadsUps().size(), 1u);
}

TEST_F(HeadsUps, AWaitingOrderThatCannotBeCancelledKeepsTheFullSignalOut) {
  place(Call("buy", "XAUUSD", 2385, std::nullopt, {}));
  // The cancel is refused, so the full signal is skipped rather than placed beside the waiting
  // order. The heads-up is still kept.
  term.Refuse("CANCEL", 10021, "no prices", 1);
  term.ClearLog();
  Handled h = place(Call("buy", "XAUUSD", 2385, 2375, {2395}));
  EXPECT_TRUE(term.Log("ORDER").empty());
  EXPECT_EQ(h.Outcome.Decision.Action, "skip");
  ASSERT_EQ(h.Outcome.Decision.Reasons.size(), 1u);
  EXPECT_EQ(h.Outcome.Decision.Reasons[0].String(),
            "The heads-up's waiting order at 2385 could not be cancelled (trade rejected: no "
            "prices (retcode 10021)), so this signal was not placed beside it.");
  EXPECT_EQ(ex->HeadsUps().size(), 1u);
}

TEST_F(HeadsUps, PlacementsThatAreNotHeadsUps) {
  // A placement with a target is not a heads-up. A market entry with no entry price gives no price
  // to match later.
  place(Call("buy", "XAUUSD", 2385, 2375, {2395}));              // it has a target
  place(Call("buy", "XAUUSD", std::nullopt, std::nullopt, {}));  // at market, no entry
  EXPECT_TRUE(ex->HeadsUps().empty());
}

}  // namespace
}  // namespace kvn::executor
