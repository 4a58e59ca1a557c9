/*
 * Table-driven tests of leg layout. Each case copies the EURUSD fixture, applies its change lambda
 * and compares legBudget, buildOrders, volumeRefusal or marginFull against the expected legs, lots
 * and reasons. The expectations take the fixture to have 10000 USD equity, a 0.01 minimum lot, 100
 * as both the open-position and per-symbol limits, and a listener labelled FX room. Lots are
 * compared with Near. Reason lists go through SameReasons everywhere except the budget's single
 * reason, which is compared with EXPECT_EQ.
 */
#include "risk/legs.h"

#include <gtest/gtest.h>

#include <functional>

namespace kvn::risk {

Input TestEurusd();  // sizing_test.cpp
bool Near(double a, double b);
::testing::AssertionResult SameReasons(const std::vector<Reason>& got,
                                       const std::vector<Reason>& want);

namespace {

// Builds a listener override holding only the caps the lambda sets, so a case can give the
// listener limits of its own.
config::RiskOverride ownCaps(std::function<void(config::RiskOverride&)> set) {
  config::RiskOverride o;
  set(o);
  return o;
}

TEST(LegBudget, CapsAndWhatSetsThemAside) {
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    int want;
    Reason why;
  };
  // Every case starts from three targets and a runner, set in the loop below, so the unchanged
  // budget is 3 + 1 = 4.
  const Case cases[] = {
      {"one per take-profit and the runner", [](Input&) {}, 4, {}},
      {"runner not counted under first", [](Input& in) { in.Risk.multi_tp = "first"; }, 3, {}},
      {"no take-profit is still one leg", [](Input& in) { in.Signal.TPs.clear(); }, 1, {}},
      {"legs per signal", [](Input& in) { in.Risk.max_legs_per_signal = 2; }, 2,
       MakeReason("reason.leg_cap_signal", 2)},
      {"open positions", [](Input& in) { in.Open.Legs = 98; }, 2,
       MakeReason("reason.leg_cap_open", 100)},
      {"per symbol",
       [](Input& in) {
         // Only the signal's symbol counts: 100 − 99 leaves 1, and the GBPUSD entry is ignored.
         in.Open.LegsBySymbol = {{"EURUSD", 99}, {"GBPUSD", 1}};
       },
       1, MakeReason("reason.leg_cap_symbol", "EURUSD", 100)},
      {"a tie keeps the earlier cap",
       [](Input& in) {
         // Both remainders are 2, so the strict comparison keeps the open-positions reason found
         // first.
         in.Open.Legs = 98;
         in.Open.LegsBySymbol = {{"EURUSD", 98}};
       },
       2, MakeReason("reason.leg_cap_open", 100)},
      {"the smaller remainder wins",
       [](Input& in) {
         // Open positions leave 2 and the symbol leaves 1, so the smaller remainder replaces the
         // reason.
         in.Open.Legs = 98;
         in.Open.LegsBySymbol = {{"EURUSD", 99}};
       },
       1, MakeReason("reason.leg_cap_symbol", "EURUSD", 100)},
      {"listener's own open positions",
       [](Input& in) {
         in.Listener.override = ownCaps([](auto& o) { o.max_open_positions = 5; });
         // 5 − 4 leaves one leg for this listener.
         in.Open.SourceLegs = 4;
       },
       1, MakeReason("reason.leg_cap_source_open", "FX room", 5)},
      {"listener's own per symbol",
       [](Input& in) {
         in.Listener.override = ownCaps([](auto& o) { o.max_positions_per_symbol = 3; });
         // The listener's cap of 3, less 1 open on EURUSD, leaves two.
         in.Open.SourceLegsBySymbol = {{"EURUSD", 1}};
       },
       2, MakeReason("reason.leg_cap_source_symbol", "FX room", "EURUSD", 3)},
      {"netting account ignores open legs",
       [](Input& in) {
         // Netting here, and partial exits with levels below, keep the full 4 even though 99 of
         // 100 legs are open.
         in.Netting = true;
         in.Open.Legs = 99;
       },
       4,
       {}},
      {"partial exits on one position ignore open legs",
       [](Input& in) {
         in.Risk.multi_tp = "partial";
         in.Levels = true;
         in.Open.Legs = 99;
       },
       4,
       {}},
      {"placing anyway ignores open legs but not legs per signal",
       [](Input& in) {
         // Placing anyway skips the open-leg limits, so the per-signal cap of 3 stays the reason.
         in.Anyway = true;
         in.Open.Legs = 99;
         in.Risk.max_legs_per_signal = 3;
       },
       3, MakeReason("reason.leg_cap_signal", 3)},
  };
  for (const Case& c : cases) {
    Input in = TestEurusd();
    in.Signal.TPs = {1.1010, 1.1020, 1.1030};
    in.Signal.Runner = true;
    c.change(in);
    const LegBudget got = legBudget(in);
    EXPECT_EQ(got.Legs, c.want) << c.name;
    // The Key is printed so a failure shows which cap was hit.
    EXPECT_EQ(got.Why, c.why) << c.name << ": " << got.Why.Key;
  }
}

struct Leg {
  const char* role;
  double tp;
  double lots;
};

TEST(BuildOrders, LegsRolesSharesAndDroppedLegs) {
  const Reason capWhy = MakeReason("reason.leg_cap_signal", 2);
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    double lots;
    int budget;
    std::vector<Leg> want;
    std::vector<Reason> reasons = {};
    std::vector<DroppedLeg> dropped = {};
  };
  // Each case places a limit order at 1.1000 with stop 1.0950, and capWhy is the reason every
  // budget-dropped leg must carry. Without shares, 0.10 over three legs gives 0.03 each and the
  // last takes the rest, 0.04. An unreadable list such as 50,x splits the same way.
  const Case cases[] = {
      {"shares 50/30/20",
       [](Input& in) { in.Risk.tp_shares = "50,30,20"; },
       0.10,
       3,
       {{"tp1", 1.1010, 0.05}, {"tp2", 1.1020, 0.03}, {"tp3", 1.1030, 0.02}}},
      {"even shares, the last takes the rest",
       [](Input&) {},
       0.10,
       3,
       {{"tp1", 1.1010, 0.03}, {"tp2", 1.1020, 0.03}, {"tp3", 1.1030, 0.04}}},
      {"shares that do not read weigh alike",
       [](Input& in) { in.Risk.tp_shares = "50,x"; },
       0.10,
       3,
       {{"tp1", 1.1010, 0.03}, {"tp2", 1.1020, 0.03}, {"tp3", 1.1030, 0.04}}},
      {"too small for four legs",
       [](Input& in) { in.Signal.TPs.push_back(1.1040); },
       0.03,
       4,
       {{"tp1", 1.1010, 0.01}, {"tp2", 1.1020, 0.01}, {"tp3", 1.1030, 0.01}},
       {MakeReason("reason.split_partial", 3, 4)},
       {{"tp4", 1.1040, MakeReason("reason.leg_min_lot", 0.01)}}},
      {"too small for four legs, short share list repeats its last",
       [](Input& in) {
         // Weights 50,30,20,20 on 0.03 lots: at four and at three legs some leg falls under 0.01.
         // Only tp1 at 0.01 and tp2 at 0.02 fit, and tp3 and tp4 are dropped for the minimum lot.
         in.Signal.TPs.push_back(1.1040);
         in.Risk.tp_shares = "50,30,20";
       },
       0.03,
       4,
       {{"tp1", 1.1010, 0.01}, {"tp2", 1.1020, 0.02}},
       {MakeReason("reason.split_partial", 2, 4)},
       {{"tp3", 1.1030, MakeReason("reason.leg_min_lot", 0.01)},
        {"tp4", 1.1040, MakeReason("reason.leg_min_lot", 0.01)}}},
      {"too small to split at all",
       [](Input& in) {
         // 0.01 lots cannot give two legs 0.01 each, so tp1 keeps it all with no_split and tp2 is
         // dropped.
         in.Signal.TPs = {1.1010, 1.1020};
       },
       0.01,
       2,
       {{"tp1", 1.1010, 0.01}},
       {MakeReason("reason.no_split")},
       {{"tp2", 1.1020, MakeReason("reason.leg_min_lot", 0.01)}}},
      {"no take-profit: one runner",
       [](Input& in) { in.Signal.TPs.clear(); },
       0.10,
       1,
       {{"runner", 0, 0.10}},
       {MakeReason("reason.runner")}},
      {"no take-profit under first: still the runner",
       [](Input& in) {
         // first does not add the runner leg, and with no targets the single runner order is still
         // placed.
         in.Signal.TPs.clear();
         in.Risk.multi_tp = "first";
       },
       0.10,
       1,
       {{"runner", 0, 0.10}},
       {MakeReason("reason.runner")}},
      {"first", [](Input& in) { in.Risk.multi_tp = "first"; }, 0.10, 3, {{"tp1", 1.1010, 0.10}}},
      {"last", [](Input& in) { in.Risk.multi_tp = "last"; }, 0.10, 3, {{"tp3", 1.1030, 0.10}}},
      {"one take-profit and a runner",
       [](Input& in) {
         // The runner is appended at position 1, so weights 50 and 30 share 0.10 as 0.06, with
         // 0.04 left for the runner.
         in.Signal.TPs = {1.1010};
         in.Signal.Runner = true;
         in.Risk.tp_shares = "50,30,20";
       },
       0.10,
       2,
       {{"tp1", 1.1010, 0.06}, {"runner", 0, 0.04}}},
      {"budget drops the third target and the runner",
       [](Input& in) { in.Signal.Runner = true; },
       0.10,
       2,
       {{"tp1", 1.1010, 0.05}, {"tp2", 1.1020, 0.05}},
       {MakeReason("reason.legs_capped", 2)},
       {{"tp3", 1.1030, MakeReason("reason.leg_cap_signal", 2)},
        {"runner", 0, MakeReason("reason.leg_cap_signal", 2)}}},
      {"a budget of 0 caps nothing",
       [](Input&) {},
       0.10,
       0,
       {{"tp1", 1.1010, 0.03}, {"tp2", 1.1020, 0.03}, {"tp3", 1.1030, 0.04}}},
      {"kept targets keep their numbers and shares",
       [](Input& in) {
         // tp1 was passed and dropped earlier. KeptTPs puts legs 0 and 1 at positions 1 and 2 and
         // the runner at 3, giving weights 30, 20 and 20, which split 0.10 as 0.04, 0.02 and the
         // remaining 0.04.
         in.Signal.TPs = {1.1020, 1.1030};
         in.Signal.Runner = true;
         in.KeptTPs = {1, 2};
         in.Dropped = {{"tp1", 1.1010, MakeReason("reason.tp_passed", 1.1015)}};
         in.Risk.tp_shares = "50,30,20";
       },
       0.10,
       3,
       {{"tp2", 1.1020, 0.04}, {"tp3", 1.1030, 0.02}, {"runner", 0, 0.04}}},
      {"fixed lots per take-profit on a hedging account",
       [](Input& in) {
         // On a hedging account the legs are not held as one, so each leg keeps the per-leg 0.02.
         in.Risk.sizing_mode = "fixed_lots";
         in.Risk.fixed_lots_for = "per_tp";
         in.Risk.max_lots_per_order = 0.05;
       },
       0.02,
       3,
       {{"tp1", 1.1010, 0.02}, {"tp2", 1.1020, 0.02}, {"tp3", 1.1030, 0.02}}},
      {"fixed lots per take-profit held as one position, capped",
       [](Input& in) {
         // Netting: 3 × 0.02 = 0.06 is capped to 0.05, the shares are set aside and the even split
         // gives 0.01, 0.01 and 0.03, passing the clamp reason through.
         in.Risk.sizing_mode = "fixed_lots";
         in.Risk.fixed_lots_for = "per_tp";
         in.Risk.max_lots_per_order = 0.05;
         in.Risk.tp_shares = "50,30,20";
         in.Netting = true;
       },
       0.02,
       3,
       {{"tp1", 1.1010, 0.01}, {"tp2", 1.1020, 0.01}, {"tp3", 1.1030, 0.03}},
       {MakeReason("reason.clamp_position", 3, 0.06, 0.05)}},
      {"fixed lots for the whole signal are split",
       [](Input& in) {
         // per_signal lots are a total, so they are split like computed lots.
         in.Risk.sizing_mode = "fixed_lots";
         in.Risk.fixed_lots_for = "per_signal";
       },
       0.10,
       3,
       {{"tp1", 1.1010, 0.03}, {"tp2", 1.1020, 0.03}, {"tp3", 1.1030, 0.04}}},
  };
  for (const Case& c : cases) {
    Input in = TestEurusd();
    in.Signal.TPs = {1.1010, 1.1020, 1.1030};
    c.change(in);
    const BuiltLegs got =
        buildOrders(std::string(kLimit), c.budget, capWhy, 1.1000, 1.0950, c.lots, in);
    ASSERT_EQ(got.Orders.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const Order& o = got.Orders[i];
      EXPECT_EQ(o.Role, c.want[i].role) << c.name << " leg " << i;
      EXPECT_EQ(o.TP, c.want[i].tp) << c.name << " leg " << i;
      // Lots come from floored arithmetic, so they are compared with Near rather than exactly.
      EXPECT_TRUE(Near(o.Lots, c.want[i].lots)) << c.name << " leg " << i << ": " << o.Lots;
      EXPECT_EQ(o.Type, kLimit);
      EXPECT_EQ(o.Entry, 1.1000);
      EXPECT_EQ(o.SL, 1.0950);
    }
    EXPECT_TRUE(SameReasons(got.Reasons, c.reasons)) << c.name;
    EXPECT_EQ(got.Dropped, c.dropped) << c.name;
  }
}

TEST(VolumeRefusal, MarginAndLotCapsFirstFailureWins) {
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    int legs;
    double total;
    std::optional<Reason> want;
  };
  // At 10000 equity and 1000 margin per lot, each lot uses 10 percent, so 1 lot sits exactly at
  // the cap and 1.001 lots use 10.01.
  auto margin = [](Input& in) {
    in.Spec.MarginPerLot = 1000;
    in.Risk.max_margin_utilization_percent = 10;
  };
  const Case cases[] = {
      {"nothing set", [](Input&) {}, 3, 5.0, std::nullopt},
      {"margin exactly at the cap", margin, 3, 1.0, std::nullopt},
      {"margin a hair above the cap", margin, 3, 1.001, MakeReason("reason.margin", 10.01, 10.0)},
      {"margin in use counts",
       [&](Input& in) {
         // 500 in use plus 0.6 × 1000 is 1100 of 10000, which is 11 percent.
         margin(in);
         in.Account.MarginUsed = 500;
       },
       3, 0.6, MakeReason("reason.margin", 11.0, 10.0)},
      {"no equity: no margin check",
       [&](Input& in) {
         // With no equity there is no utilization figure, so even 9 lots pass.
         margin(in);
         in.Account.Equity = 0;
       },
       3, 9.0, std::nullopt},
      {"not even the smallest lot fits", [](Input& in) { in.Spec.MarginPerLot = 2000000; }, 1, 0.01,
       MakeReason("reason.margin_min", "EURUSD", 0.01, 20000.0, "USD", 200.0, 10000.0)},
      {"not even the smallest lot fits beside the margin in use",
       [](Input& in) {
         // 6000 for the minimum lot plus 5000 in use is 110 percent, so the wording names the open
         // margin. In the case above, the minimum lot alone needs 2000000 × 0.01 = 20000, or 200
         // percent.
         in.Spec.MarginPerLot = 600000;
         in.Account.MarginUsed = 5000;
       },
       1, 0.01, MakeReason("reason.margin_min_open", "EURUSD", 0.01, 110.0)},
      {"total lots exactly at the cap",
       [](Input& in) {
         // 0.9 + 0.1 may land a hair above 1.0 in floating point, but the tolerance still passes
         // it while 0.11 fails.
         in.Risk.max_total_lots = 1.0;
         in.Open.Lots = 0.9;
       },
       3, 0.1, std::nullopt},
      {"total lots above the cap",
       [](Input& in) {
         in.Risk.max_total_lots = 1.0;
         in.Open.Lots = 0.9;
       },
       3, 0.11, MakeReason("reason.total_lots", 0.11, 3, 0.9, 1.0)},
      {"lots per symbol",
       [](Input& in) {
         in.Risk.max_lots_per_symbol = 0.5;
         // 0.45 held plus 0.1 exceeds the 0.5 EURUSD cap.
         in.Open.LotsBySymbol = {{"EURUSD", 0.45}};
       },
       2, 0.1, MakeReason("reason.symbol_lots", 0.1, "EURUSD", 2, 0.45, 0.5)},
      {"listener's own total lots",
       [](Input& in) {
         in.Listener.override = ownCaps([](auto& o) { o.max_total_lots = 0.2; });
         // 0.15 held plus 0.1 exceeds the listener's own 0.2.
         in.Open.SourceLots = 0.15;
       },
       1, 0.1, MakeReason("reason.source_total_lots", "FX room", 0.1, 1, 0.15, 0.2)},
      {"listener's own lots per symbol",
       [](Input& in) {
         in.Listener.override = ownCaps([](auto& o) { o.max_lots_per_symbol = 0.2; });
         in.Open.SourceLotsBySymbol = {{"EURUSD", 0.15}};
       },
       1, 0.1, MakeReason("reason.source_symbol_lots", "FX room", 0.1, "EURUSD", 1, 0.15, 0.2)},
      {"margin before lots",
       [&](Input& in) {
         margin(in);
         // 2 lots would use 20 percent margin while staying under the 0.5 lot cap of none; margin
         // runs first and is the reason reported.
         in.Risk.max_total_lots = 0.5;
       },
       3, 2.0, MakeReason("reason.margin", 20.0, 10.0)},
  };
  for (const Case& c : cases) {
    Input in = TestEurusd();
    c.change(in);
    const std::optional<Reason> got = volumeRefusal(c.legs, c.total, in);
    // The key is printed so a wrong refusal can be told apart.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name << (got ? ": " + got->Key : "");
    if (got) {
      EXPECT_TRUE(SameReasons({*got}, {*c.want})) << c.name;
    }
  }
}

TEST(MarginFull, OnlyWhenTheAccountCannotCarryTheMargin) {
  Input in = TestEurusd();
  in.Spec.MarginPerLot = 1000;
  in.Risk.max_margin_utilization_percent = 10;
  // 10 lots × 1000 over 10000 is exactly 100 percent, which the account still carries, while 12
  // lots give 120.
  EXPECT_EQ(marginFull(10.0, in), std::nullopt);  // 100 %: carried
  std::optional<Reason> got = marginFull(12.0, in);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(SameReasons({*got}, {MakeReason("reason.margin_full", 120.0)}));

  // The minimum lot alone needs 200 percent, so the minimum-lot wording is kept instead of
  // margin_full.
  in.Spec.MarginPerLot = 2000000;
  got = marginFull(0.01, in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Key, "reason.margin_min");

  // With no equity there is no utilization, so there is no refusal however many lots are asked.
  in.Account.Equity = 0;
  EXPECT_EQ(marginFull(100.0, in), std::nullopt);
}

}  // namespace
}  // namespace kvn::risk
