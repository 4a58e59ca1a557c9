/*
 * Table-driven tests of the sizing functions against one symbol and account built by TestEurusd,
 * which other risk tests reuse along with Near and SameReasons. Each Size case starts from a fresh
 * TestEurusd and applies its own change. It then checks the lots and the exact sequence of reason
 * keys and arguments. FloorToStep and splitLots cases compare returned volumes directly, while
 * CapLots walks one input through successive changes.
 */
#include "risk/sizing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

namespace kvn::risk {

// gtest looks up PrintTo to print a Reason readably in failure messages.
void PrintTo(const Reason& r, std::ostream* os);  // guards_test.cpp

// Shared by the tests of sizing, legs, netting, Evaluate and placing anyway.

// A five-digit EURUSD on a USD account of 10000, sized at 1 % of the equity, every guard
// open, take-profits split.
Input TestEurusd() {
  Input in;
  in.Spec.Symbol = "EURUSD";
  in.Spec.Digits = 5;
  // Point equal to TickSize with a TickValue of 1 makes one point worth 1 USD per lot. A 500-point
  // stop then risks 500 USD per lot, and sizing reduces to cash / points.
  in.Spec.Point = 0.00001;
  in.Spec.TickSize = 0.00001;
  in.Spec.TickValue = 1.0;
  in.Spec.LotStep = 0.01;
  in.Spec.MinLot = 0.01;
  in.Spec.MaxLot = 100;
  in.Account.Currency = "USD";
  in.Account.Balance = 10000;
  in.Account.Equity = 10000;
  // At equity 10000 and 1 %, risk_percent sizing starts from 100 USD; fixed_lots and fixed_cash
  // only matter in cases that switch mode.
  in.Risk.sizing_mode = "risk_percent";
  in.Risk.risk_percent = 1;
  in.Risk.fixed_lots = 0.05;
  in.Risk.fixed_cash = 50;
  // These caps sit far above the volumes sized here, so only cases that lower them see a clamp.
  in.Risk.max_lots_per_order = 50;
  in.Risk.max_open_positions = 100;
  in.Risk.max_positions_per_symbol = 100;
  in.Risk.max_margin_utilization_percent = 100;
  in.Risk.multi_tp = "split";
  in.Risk.opposite_signals = "beside";
  in.Risk.max_daily_loss_unit = "money";
  in.Risk.daily_profit_target_unit = "money";
  in.Risk.max_daily_loss_counts = "net";
  in.Risk.trading_days = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  in.Listener.id = "L1";
  in.Listener.name = "FX room";
  in.Listener.enabled = true;
  in.Listener.mode = "trade";
  in.Listener.entry_mode = "market";
  in.Listener.passed_tp = "skip";
  in.Listener.limit_if_better = "market";
  in.Listener.max_entry_deviation_unit = "pips";
  return in;
}

// Relative tolerance of one part in a billion, with an absolute floor of 1e-9 below 1 so that a
// wanted 0 still compares.
bool Near(double a, double b) {
  return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b));
}

// Keys equal and arguments equal, numbers within a part in a billion.
::testing::AssertionResult SameReasons(const std::vector<Reason>& got,
                                       const std::vector<Reason>& want) {
  auto text = [](const std::vector<Reason>& rs) {
    std::string s;
    for (const Reason& r : rs) s += r.Key + " (" + r.String() + "); ";
    return s;
  };
  // Differing lengths fail at once, and both loops stop at the first unequal key, argument count
  // or argument.
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) {
    same = got[i].Key == want[i].Key && got[i].Args.size() == want[i].Args.size();
    for (size_t j = 0; same && j < got[i].Args.size(); ++j) {
      const ReasonArg& a = got[i].Args[j];
      const ReasonArg& b = want[i].Args[j];
      // Only a pair of doubles gets the tolerance; any other pair, such as a double against an
      // int, must be exactly equal as variants.
      if (std::holds_alternative<double>(a) && std::holds_alternative<double>(b)) {
        same = Near(std::get<double>(a), std::get<double>(b));
      } else {
        same = a == b;
      }
    }
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << text(got) << "\nwant " << text(want);
}

namespace {

TEST(FloorToStep, FloorsToWholeStepsAndKeepsWholeNumbersOfSteps) {
  struct Case {
    double volume, step, want;
  } cases[] = {
      {0.129, 0.01, 0.12},   {0.3, 0.1, 0.3},        {0.105, 0.01, 0.1}, {0.07, 0.01, 0.07},
      {1.23456, 0, 1.23456}, {1.23456, -1, 1.23456}, {0.0099, 0.01, 0},  {2.5, 0.5, 2.5},
  };
  for (const Case& c : cases) {
    // Exact equality holds because FloorToStep rounds to eight decimals. 0.105 by 0.01 is 10.5
    // steps, floored to 10, giving 0.1; 0.0099 gives 0.
    EXPECT_EQ(FloorToStep(c.volume, c.step), c.want) << c.volume << " by " << c.step;
  }
}

TEST(Size, EveryModeCapAndFloor) {
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    bool noStop;
    double entry, stop;
    double wantLots;
    std::vector<Reason> want;
  };
  // Every case runs 1.085 against 1.08 or the reverse, which is 500 points. That gives 0.2 lots at
  // 1 %, 0.1 lots at fixed cash 50 and 0.004 lots at fixed cash 2.
  const Case cases[] = {
      {"one percent of 10000 over 500 points",
       [](Input&) {},
       false,
       1.08500,
       1.08000,
       0.2,
       {MakeReason("reason.size_risk", 1.0, 10000.0, "USD", 100.0, "USD", 500.0, 0.2)}},
      {"sell side measures the same distance",
       [](Input&) {},
       false,
       1.08000,
       1.08500,
       0.2,
       {MakeReason("reason.size_risk", 1.0, 10000.0, "USD", 100.0, "USD", 500.0, 0.2)}},
      {"fixed cash",
       [](Input& in) { in.Risk.sizing_mode = "fixed_cash"; },
       false,
       1.08500,
       1.08000,
       0.1,
       {MakeReason("reason.size_cash", 50.0, "USD", 500.0, 0.1)}},
      {"fixed lots need no stop and say nothing",
       [](Input& in) { in.Risk.sizing_mode = "fixed_lots"; },
       true,
       1.085,
       0,
       0.05,
       {}},
      {"no stop falls back to fixed lots",
       [](Input&) {},
       true,
       1.085,
       0,
       0.05,
       {MakeReason("reason.size_no_stop", 0.05)}},
      {"the fallback is compared with the smallest lot",
       [](Input& in) { in.Risk.fixed_lots = 0.004; },
       true,
       1.085,
       0,
       0,
       {MakeReason("reason.size_no_stop", 0.004), MakeReason("reason.below_min_lot", 0.004, 0.01)}},
      {"stop at the entry", [](Input&) {}, false, 1.085, 1.085, 0, {MakeReason("reason.sl_zero")}},
      {"no tick value",
       [](Input& in) { in.Spec.TickValue = 0; },
       false,
       1.085,
       1.08,
       0,
       {MakeReason("reason.no_tick_value")}},
      {"no point",
       [](Input& in) { in.Spec.Point = 0; },
       false,
       1.085,
       1.08,
       0,
       {MakeReason("reason.no_tick_value")}},
      {"capped per signal",
       [](Input& in) { in.Risk.max_lots_per_order = 0.15; },
       false,
       1.085,
       1.08,
       0.15,
       {MakeReason("reason.size_risk", 1.0, 10000.0, "USD", 100.0, "USD", 500.0, 0.2),
        MakeReason("reason.clamp_order", 0.15)}},
      {"capped at the broker's largest lot",
       [](Input& in) { in.Spec.MaxLot = 0.1; },
       false,
       1.085,
       1.08,
       0.1,
       {MakeReason("reason.size_risk", 1.0, 10000.0, "USD", 100.0, "USD", 500.0, 0.2),
        MakeReason("reason.clamp_broker", 0.1)}},
      {"below the smallest lot",
       [](Input& in) {
         in.Risk.sizing_mode = "fixed_cash";
         in.Risk.fixed_cash = 2;
       },
       false,
       1.085,
       1.08,
       0,
       {MakeReason("reason.size_cash", 2.0, "USD", 500.0, 0.004),
        MakeReason("reason.below_min_lot", 0.004, 0.01)}},
      {"below the smallest lot, placed anyway",
       [](Input& in) {
         in.Risk.sizing_mode = "fixed_cash";
         in.Risk.fixed_cash = 2;
         // Anyway lifts the 0.004 to the smallest lot 0.01 only because the computed lots and
         // MinLot are both above 0.
         in.Anyway = true;
       },
       false,
       1.085,
       1.08,
       0.01,
       {MakeReason("reason.size_cash", 2.0, "USD", 500.0, 0.004),
        MakeReason("reason.anyway_min_lot", 0.01, 0.004)}},
      {"rounded down to the step",
       [](Input& in) { in.Risk.risk_percent = 1.29; },
       false,
       1.085,
       1.08,
       0.25,
       {MakeReason("reason.size_risk", 1.29, 10000.0, "USD", 129.0, "USD", 500.0, 0.258),
        MakeReason("reason.size_rounded", 0.25, 0.01)}},
      {"no step: no flooring and no rounding note",
       [](Input& in) {
         in.Spec.LotStep = 0;
         // With no step FloorToStep returns 0.258 unchanged, so it equals the computed lots and no
         // "reason.size_rounded" appears.
         in.Risk.risk_percent = 1.29;
       },
       false,
       1.085,
       1.08,
       0.258,
       {MakeReason("reason.size_risk", 1.29, 10000.0, "USD", 129.0, "USD", 500.0, 0.258)}},
      {"unknown mode sizes nothing",
       [](Input& in) { in.Risk.sizing_mode = "other"; },
       false,
       1.085,
       1.08,
       0,
       {MakeReason("reason.below_min_lot", 0.0, 0.01)}},
  };
  for (const Case& c : cases) {
    Input in = TestEurusd();
    // Each case changes its own fresh copy, so no change carries over to the next case.
    c.change(in);
    const Sized got = size(c.noStop, c.entry, c.stop, in);
    EXPECT_TRUE(Near(got.Lots, c.wantLots)) << c.name << ": lots " << got.Lots;
    EXPECT_TRUE(SameReasons(got.Reasons, c.want)) << c.name;
  }
}

TEST(CapLots, CapsTheTotalOfPerTakeProfitLots) {
  Input in = TestEurusd();
  in.Risk.max_lots_per_order = 0.05;
  // The total 0.06 over 3 legs exceeds the order cap 0.05 and is clamped once.
  Sized got = capLots(3, 0.06, in);
  EXPECT_EQ(got.Lots, 0.05);
  EXPECT_TRUE(SameReasons(got.Reasons, {MakeReason("reason.clamp_position", 3, 0.06, 0.05)}));

  // A broker maximum below the order cap adds a second clamp, and both reasons still report the
  // original total 0.06.
  in.Spec.MaxLot = 0.04;
  got = capLots(3, 0.06, in);
  EXPECT_EQ(got.Lots, 0.04);
  EXPECT_TRUE(
      SameReasons(got.Reasons, {MakeReason("reason.clamp_position", 3, 0.06, 0.05),
                                MakeReason("reason.clamp_position_broker", 3, 0.06, 0.04)}));

  in = TestEurusd();
  // 0.004 floors to 0 at step 0.01 and no cap applies, so no reason is reported.
  got = capLots(2, 0.004, in);  // no minimum-lot check here
  EXPECT_EQ(got.Lots, 0);
  EXPECT_TRUE(got.Reasons.empty());
}

// Weights 1,1,1 over 0.10 give 0.0333, floored to 0.03 twice, and the last leg takes the remaining
// 0.04. Four equal weights over 0.03 give 0.0075 each, which floors to 0, below the minimum, so
// there is no split.
TEST(SplitLots, SharesByWeightTheLastTakingTheRest) {
  struct Case {
    std::vector<double> weights;
    double total, step, minLot;
    std::optional<std::vector<double>> want;
  } cases[] = {
      {{50, 30, 20}, 0.10, 0.01, 0.01, std::vector<double>{0.05, 0.03, 0.02}},
      {{1, 1, 1}, 0.10, 0.01, 0.01, std::vector<double>{0.03, 0.03, 0.04}},
      {{1, 1, 1, 1}, 0.03, 0.01, 0.01, std::nullopt},
      {{50, 30}, 0.03, 0.01, 0.01, std::vector<double>{0.01, 0.02}},
      {{1, 1}, 0.01, 0.01, 0.01, std::nullopt},
      {{1}, 0.01, 0.01, 0.01, std::vector<double>{0.01}},
      {{1, 3}, 1.0, 0, 0.01, std::vector<double>{0.25, 0.75}},
  };
  for (const Case& c : cases) {
    const auto got = splitLots(c.weights, c.total, c.step, c.minLot);
    // Presence is asserted first so the dereferences below only run when both sides hold a vector.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.total;
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want->size());
    for (size_t i = 0; i < got->size(); ++i) EXPECT_TRUE(Near((*got)[i], (*c.want)[i])) << i;
  }
}

}  // namespace
}  // namespace kvn::risk
