#include "risk/anyway.h"

#include <gtest/gtest.h>

#include <functional>

#include "risk/evaluate.h"

namespace kvn::risk {

Input TestBuy();  // evaluate_test.cpp
::testing::AssertionResult SameReasons(const std::vector<Reason>& got,
                                       const std::vector<Reason>& want);

namespace {

std::vector<Reason> keys(std::initializer_list<const char*> ks) {
  std::vector<Reason> out;
  for (const char* k : ks) out.push_back(Reason{k, {}});
  return out;
}

TEST(Liftable, ByTheFirstReasonOrATooSmallSize) {
  struct Case {
    std::vector<Reason> reasons;
    bool want;
  } cases[] = {
      {{}, false},
      {keys({"reason.max_open"}), true},
      {keys({"reason.source_max_concurrent"}), true},
      {keys({"reason.no_sl"}), true},
      {keys({"reason.margin", "reason.size_risk"}), true},
      {keys({"reason.source_symbol_lots"}), true},
      {keys({"reason.partial_refused"}), true},
      {keys({"reason.tp_typo_full"}), true},
      {keys({"reason.better_skipped", "reason.as_message_limit"}), true},
      {keys({"reason.deviation_zone_percent"}), true},
      {keys({"reason.tp_passed_all"}), true},
      {keys({"reason.anyway_moved"}), true},
      {keys({"reason.size_risk", "reason.below_min_lot", "reason.zero_lots"}), true},
      {keys({"reason.size_risk", "reason.zero_lots"}), false},
      {keys({"reason.below_min_lot", "reason.zero_lots", "reason.x"}), false},
      {keys({"reason.spread"}), false},
      {keys({"reason.cooldown"}), false},
      {keys({"reason.daily_loss"}), false},
      {keys({"reason.tp_passed"}), false},
      {keys({"reason.sl_zero", "reason.zero_lots"}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Liftable(c.reasons), c.want) << (c.reasons.empty() ? "" : c.reasons.front().Key);
  }
}

TEST(AnywayPlans, OpenPositionsLimitOffersThePlanAsTheSignalSays) {
  Input in = TestBuy();
  in.Open.Legs = 100;
  const Decision skip = Evaluate(in);
  ASSERT_TRUE(SameReasons(skip.Reasons, {MakeReason("reason.max_open", 100, 100)}));

  const std::vector<Plan> plans = AnywayPlans(in, skip);
  ASSERT_EQ(plans, std::vector<Plan>{Plan()});

  in.Anyway = true;
  in.Plan = plans.front();
  const Decision confirmed = Evaluate(in);
  ASSERT_EQ(confirmed.Action, kOpen);
  ASSERT_GE(confirmed.Reasons.size(), 2u);
  EXPECT_TRUE(
      SameReasons({confirmed.Reasons[0], confirmed.Reasons[1]},
                  {MakeReason("reason.max_open", 100, 100), MakeReason("reason.anyway_limits")}));
  EXPECT_EQ(confirmed.Lots(), 0.2);
}

TEST(AnywayPlans, SpreadAndPauseSkipsOfferNone) {
  Input in = TestBuy();
  in.Risk.max_spread_points = 10;
  in.Spread = 0.0002;
  Decision skip = Evaluate(in);
  ASSERT_EQ(skip.Reasons.at(0).Key, "reason.spread");
  EXPECT_TRUE(AnywayPlans(in, skip).empty());

  in = TestBuy();
  in.Risk.cooldown_seconds = 60;
  in.ServerTime = TimePoint{} + std::chrono::hours(24 * 365 * 50);
  in.LastEntry = in.ServerTime - std::chrono::seconds(10);
  skip = Evaluate(in);
  ASSERT_EQ(skip.Reasons.at(0).Key, "reason.cooldown");
  EXPECT_TRUE(AnywayPlans(in, skip).empty());

  EXPECT_TRUE(AnywayPlans(TestBuy(), Evaluate(TestBuy())).empty());  // not a skip
}

TEST(AnywayPlans, EntryKindRefusalTriesMarketThenLimit) {
  // A buy limit band above the ask, and the listener skips a price already better.
  Input in = TestBuy();
  in.Listener.entry_mode = "limit";
  in.Listener.limit_if_better = "skip";
  in.Signal.Entry = 1.08600;
  Decision skip = Evaluate(in);
  ASSERT_EQ(skip.Reasons.at(0).Key, "reason.better_skipped");
  // A limit cannot rest at an entry the ask is already below.
  EXPECT_EQ(AnywayPlans(in, skip), std::vector<Plan>{std::string(kMarket)});

  in.Anyway = true;
  in.Plan = std::string(kMarket);
  const Decision atMarket = Evaluate(in);
  ASSERT_EQ(atMarket.Action, kOpen);
  EXPECT_EQ(atMarket.Orders.at(0).Type, kMarket);

  // Ten pips from the entry with five allowed: at market, or resting at the entry.
  in = TestBuy();
  in.Listener.max_entry_deviation = 5;
  in.Signal.Entry = 1.08400;
  skip = Evaluate(in);
  ASSERT_EQ(skip.Reasons.at(0).Key, "reason.deviation_pips");
  EXPECT_EQ(AnywayPlans(in, skip), (std::vector<Plan>{std::string(kMarket), std::string(kLimit)}));
  in.Anyway = true;
  in.Plan = std::string(kLimit);
  const Decision resting = Evaluate(in);
  ASSERT_EQ(resting.Action, kOpen);
  EXPECT_EQ(resting.Orders.at(0).Type, kLimit);
  EXPECT_EQ(resting.Orders.at(0).Entry, 1.084);
  EXPECT_TRUE(resting.Orders.at(0).Wait);
}

TEST(AnywayPlans, BandReasonsLeaveAMarketOrLimitPlan) {
  Input in = TestBuy();
  in.Listener.entry_from_message = true;
  in.Listener.limit_if_better = "skip";
  in.Signal.Limit = true;
  in.Signal.EntryLow = 1.08600;
  in.Signal.EntryHigh = 1.08700;
  const Decision skip = Evaluate(in);
  ASSERT_EQ(skip.Reasons.at(0).Key, "reason.better_skipped");
  ASSERT_EQ(AnywayPlans(in, skip), std::vector<Plan>{std::string(kMarket)});

  in.Anyway = true;
  in.Plan = std::string(kMarket);
  const Decision d = Evaluate(in);
  ASSERT_EQ(d.Action, kOpen);
  for (const Reason& r : d.Reasons) EXPECT_FALSE(r.Key.starts_with("reason.band_")) << r.Key;
  EXPECT_EQ(d.Reasons.at(0).Key, "reason.anyway_market");
}

TEST(AnywayPlans, WithoutAStopAndBeyondTheLots) {
  Input in = TestBuy();
  in.Risk.require_stop_loss = true;
  in.Signal.SL.reset();
  const Decision skip = Evaluate(in);
  ASSERT_TRUE(SameReasons(skip.Reasons, {MakeReason("reason.no_sl")}));
  ASSERT_EQ(AnywayPlans(in, skip), std::vector<Plan>{Plan()});
  in.Anyway = true;
  Decision d = Evaluate(in);
  ASSERT_EQ(d.Action, kOpen) << Join(nullptr, d.Reasons);
  EXPECT_TRUE(
      SameReasons(d.Reasons, {MakeReason("reason.no_sl"), MakeReason("reason.anyway_no_stop"),
                              MakeReason("reason.size_no_stop", 0.05)}));
  EXPECT_EQ(d.Orders.at(0).SL, 0);

  // Lots above the profile's cap go on with the account able to carry the margin.
  in = TestBuy();
  in.Risk.max_total_lots = 0.1;
  ASSERT_EQ(Evaluate(in).Reasons.at(0).Key, "reason.total_lots");
  in.Anyway = true;
  d = Evaluate(in);
  ASSERT_EQ(d.Action, kOpen);
  EXPECT_EQ(d.Reasons.back().Key, "reason.anyway_limits");

  // Not when the account cannot carry it.
  in.Spec.MarginPerLot = 60000;  // 0.2 lots: 120 % of the equity
  d = Evaluate(in);
  ASSERT_EQ(d.Action, kSkip);
  EXPECT_TRUE(SameReasons({d.Reasons.at(0)}, {MakeReason("reason.margin_full", 120.0)}));
}

TEST(Escalate, WatchGuardsSpreadAndVolume) {
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    double lots;
    std::optional<Reason> want;
  };
  const Case cases[] = {
      {"nothing refuses", [](Input&) {}, 0.2, std::nullopt},
      {"switched to watch after the limit was placed, whatever the prices",
       [](Input& in) {
         in.Listener.mode = "watch";
         in.Risk.max_spread_points = 1;
         in.Spread = 0.01;
       },
       0.2, MakeReason("reason.source_watch", "FX room")},
      {"the daily signal count is not counted again",
       [](Input& in) {
         in.Risk.max_daily_trades = 3;
         in.Daily.Trades = 3;
       },
       0.2, std::nullopt},
      {"other guards still refuse", [](Input& in) { in.Open.Legs = 100; }, 0.2,
       MakeReason("reason.max_open", 100, 100)},
      {"the spread always applies",
       [](Input& in) {
         in.Risk.max_spread_points = 10;
         in.Spread = 0.00015;
       },
       0.2, MakeReason("reason.spread", 15.0, 10)},
      {"one leg of the lots against the caps",
       [](Input& in) {
         in.Risk.max_total_lots = 0.5;
         in.Open.Lots = 0.4;
       },
       0.2, MakeReason("reason.total_lots", 0.2, 1, 0.4, 0.5)},
  };
  for (const Case& c : cases) {
    Input in = TestBuy();
    c.change(in);
    const std::optional<Reason> got = Escalate(c.lots, in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name << (got ? ": " + got->Key : "");
    if (got) {
      EXPECT_TRUE(SameReasons({*got}, {*c.want})) << c.name;
    }
  }
}

}  // namespace
}  // namespace kvn::risk
