/*
 * Checks Evaluate end to end from one market-buy fixture: a table of golden decisions, each built
 * from a single change to the fixture and compared with SameDecision, followed by tests for
 * rounding to the symbol's digits, extreme symbol records and settings, and leaving the caller's
 * Input unchanged. SameDecision compares action, reasons, orders, exits, dropped legs and
 * take-profits, allowing numeric noise on prices and lots, and reports the first part that
 * differs. The opened, skipped, sizeRisk and threeTargets helpers build the expected decisions and
 * the common three-target setup.
 */
#include "risk/evaluate.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

namespace kvn::risk {

Input TestEurusd();  // sizing_test.cpp
bool Near(double a, double b);
::testing::AssertionResult SameReasons(const std::vector<Reason>& got,
                                       const std::vector<Reason>& want);

// A buy of EURUSD at market: ask 1.08500, spread 2 points, stop 1.08000 (500 points), one
// take-profit; 1 % of 10000 at risk.
Input TestBuy() {
  // The stop 1.08000 lies 500 points below the ask 1.08500; the golden table expects 0.2 lots for
  // 100 USD at risk over those 500 points.
  Input in = TestEurusd();
  in.Signal.Symbol = "EURUSD";
  in.Signal.Side = signal::Side::Buy();
  in.Signal.SL = 1.08000;
  in.Signal.TPs = {1.09000};
  in.Price = 1.08500;
  in.Spread = 0.00002;
  return in;
}

// Action, reasons, orders, exits, dropped legs and take-profits alike (numbers within a
// part in a billion).
::testing::AssertionResult SameDecision(const Decision& got, const Decision& want) {
  // The action is compared first, and a mismatch prints the reasons, which usually explain an
  // unexpected skip.
  if (got.Action != want.Action)
    return ::testing::AssertionFailure()
           << "action " << got.Action << " (" << Join(nullptr, got.Reasons) << ")";
  if (auto r = SameReasons(got.Reasons, want.Reasons); !r) return r;
  auto sameOrders = [](const std::vector<Order>& a, const std::vector<Order>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // Copies are taken so that, after the numbers pass Near, they can be overwritten with the
      // expected ones and == then compares every other field (type, role, slippage cap, wait)
      // exactly.
      Order x = a[i], y = b[i];
      if (!Near(x.Lots, y.Lots) || !Near(x.Entry, y.Entry) || !Near(x.SL, y.SL) ||
          !Near(x.TP, y.TP) || !Near(x.Asked, y.Asked))
        return false;
      x.Lots = y.Lots, x.Entry = y.Entry, x.SL = y.SL, x.TP = y.TP, x.Asked = y.Asked;
      if (!(x == y)) return false;
    }
    return true;
  };
  auto describe = [](const std::vector<Order>& os) {
    std::string s;
    for (const Order& o : os) {
      s += Format("{%s %v lots entry %v sl %v tp %v %s slip %t/%d wait %t asked %v} ", o.Type,
                  o.Lots, o.Entry, o.SL, o.TP, o.Role, o.CapSlippage, o.SlippagePoints, o.Wait,
                  o.Asked);
    }
    return s;
  };
  if (!sameOrders(got.Orders, want.Orders))
    return ::testing::AssertionFailure() << "orders " << describe(got.Orders);
  if (!sameOrders(got.Exits, want.Exits))
    return ::testing::AssertionFailure() << "exits " << describe(got.Exits);
  if (got.Dropped.size() != want.Dropped.size())
    return ::testing::AssertionFailure() << got.Dropped.size() << " dropped legs";
  for (size_t i = 0; i < got.Dropped.size(); ++i) {
    const DroppedLeg& g = got.Dropped[i];
    const DroppedLeg& w = want.Dropped[i];
    if (g.Role != w.Role || !Near(g.TP, w.TP))
      return ::testing::AssertionFailure() << "dropped " << g.Role << " at " << g.TP;
    // Reuses the reason comparison on a one-element list so a dropped leg's reason arguments get
    // the same tolerance.
    if (auto r = SameReasons({g.Reason}, {w.Reason}); !r) return r << " (dropped " << g.Role << ")";
  }
  if (got.TPs.size() != want.TPs.size())
    return ::testing::AssertionFailure() << got.TPs.size() << " take-profits";
  for (size_t i = 0; i < got.TPs.size(); ++i) {
    if (!Near(got.TPs[i], want.TPs[i])) return ::testing::AssertionFailure() << "tp " << got.TPs[i];
  }
  return ::testing::AssertionSuccess();
}

// Fields not set here keep their defaults, so an expected order has no slippage cap, no wait and
// Asked 0 unless a case sets them.
Order TestOrder(const char* type, double lots, double entry, double sl, double tp,
                const char* role) {
  Order o;
  o.Type = type;
  o.Lots = lots;
  o.Entry = entry;
  o.SL = sl;
  o.TP = tp;
  o.Role = role;
  return o;
}

namespace {

// Exits and dropped legs default to empty, which is what most single-position cases expect.
Decision opened(std::vector<Reason> reasons, std::vector<Order> orders, std::vector<double> tps,
                std::vector<Order> exits = {}, std::vector<DroppedLeg> dropped = {}) {
  Decision d;
  d.Action = std::string(kOpen);
  d.Reasons = std::move(reasons);
  d.Orders = std::move(orders);
  d.Exits = std::move(exits);
  d.Dropped = std::move(dropped);
  d.TPs = std::move(tps);
  return d;
}

Decision skipped(std::vector<Reason> reasons, std::vector<DroppedLeg> dropped = {}) {
  Decision d;
  d.Action = std::string(kSkip);
  d.Reasons = std::move(reasons);
  d.Dropped = std::move(dropped);
  return d;
}

// The balance is fixed at 10000 USD; the arguments are the risk percent, the cash at risk, the
// stop distance in points and the lots.
Reason sizeRisk(double percent, double cash, double points, double lots) {
  return MakeReason("reason.size_risk", percent, 10000.0, "USD", cash, "USD", points, lots);
}

void threeTargets(Input& in) {
  // 0.5 % of 10000 is 50 USD over 500 points, 0.10 lots, split 50/30/20 into 0.05, 0.03 and 0.02.
  in.Signal.TPs = {1.09000, 1.09500, 1.10000};
  in.Risk.risk_percent = 0.5;  // 0.10 lots
  in.Risk.tp_shares = "50,30,20";
}

struct Golden {
  const char* name;
  std::function<void(Input&)> change;
  Decision want;
};

TEST(Evaluate, GoldenTable) {
  const Golden cases[] = {
      {"one percent of 10000 over a 500-point stop", [](Input&) {},
       opened({sizeRisk(1, 100, 500, 0.2)},
              {TestOrder("market", 0.2, 0, 1.08, 1.09, "tp1")}, {1.09})},
      {"three take-profits split 50/30/20", threeTargets,
       opened({sizeRisk(0.5, 50, 500, 0.1)},
              {TestOrder("market", 0.05, 0, 1.08, 1.09, "tp1"),
               TestOrder("market", 0.03, 0, 1.08, 1.095, "tp2"),
               TestOrder("market", 0.02, 0, 1.08, 1.10, "tp3")},
              {1.09, 1.095, 1.10})},
      {"the same on a netting account: one position and two limit exits",
       [](Input& in) {
         // The three legs fold into one 0.10-lot market position that keeps the last target 1.10
         // and role tp3; the first two targets become limit exits with no stop.
         threeTargets(in);
         in.Netting = true;
       },
       opened({sizeRisk(0.5, 50, 500, 0.1), MakeReason("reason.netting_plan", 2)},
              {TestOrder("market", 0.10, 0, 1.08, 1.10, "tp3")}, {1.09, 1.095, 1.10},
              {TestOrder("limit", 0.05, 1.09, 0, 1.09, "tp1"),
               TestOrder("limit", 0.03, 1.095, 0, 1.095, "tp2")})},
      {"partial exits the expert takes: one position and two levels",
       [](Input& in) {
         // With Levels the same fold produces "level" exits instead of limits, and the reason
         // reports the position's lots and the exit count.
         threeTargets(in);
         in.Risk.multi_tp = "partial";
         in.Levels = true;
       },
       opened({sizeRisk(0.5, 50, 500, 0.1), MakeReason("reason.partial_plan", 0.1, 2)},
              {TestOrder("market", 0.10, 0, 1.08, 1.10, "tp3")}, {1.09, 1.095, 1.10},
              {TestOrder("level", 0.05, 1.09, 0, 1.09, "tp1"),
               TestOrder("level", 0.03, 1.095, 0, 1.095, "tp2")})},
      {"partial exits without an expert that takes them: one order per target",
       [](Input& in) {
         threeTargets(in);
         // Without Levels the three orders stay separate and only a note is added.
         in.Risk.multi_tp = "partial";
       },
       opened({sizeRisk(0.5, 50, 500, 0.1), MakeReason("reason.partial_needs_bridge")},
              {TestOrder("market", 0.05, 0, 1.08, 1.09, "tp1"),
               TestOrder("market", 0.03, 0, 1.08, 1.095, "tp2"),
               TestOrder("market", 0.02, 0, 1.08, 1.10, "tp3")},
              {1.09, 1.095, 1.10})},
      {"a single order is never folded on a netting account",
       [](Input& in) { in.Netting = true; },
       opened({sizeRisk(1, 100, 500, 0.2)},
              {TestOrder("market", 0.2, 0, 1.08, 1.09, "tp1")}, {1.09})},
      {"an entry guard refuses alone, mistyped targets or not",
       [](Input& in) {
         // The entry guards run before mistyped targets are read, so the refusal stands alone and
         // no dropped legs are reported.
         in.Listener.enabled = false;
         in.Signal.DroppedTPs = {{2, 1.9}};
       },
       skipped({MakeReason("reason.source_disabled", "FX room")})},
      {"a stop-loss is required", [](Input& in) {
         in.Risk.require_stop_loss = true;
         in.Signal.SL.reset();
       },
       skipped({MakeReason("reason.no_sl")})},
      {"mistyped targets become dropped legs",
       [](Input& in) { in.Signal.DroppedTPs = {{2, 1.9}, {4, 1.95}}; },
       opened({sizeRisk(1, 100, 500, 0.2)},
              {TestOrder("market", 0.2, 0, 1.08, 1.09, "tp1")}, {1.09}, {},
              {{"tp2", 1.9, MakeReason("reason.tp_typo")},
               {"tp4", 1.95, MakeReason("reason.tp_typo")}})},
      {"mistyped targets refuse a full split signal",
       [](Input& in) {
         // require_full_signal with the fixture's split multi_tp refuses with the first mistyped
         // target, number 2 at 1.9.
         in.Signal.DroppedTPs = {{2, 1.9}, {4, 1.95}};
         in.Risk.require_full_signal = true;
       },
       skipped({MakeReason("reason.tp_typo_full", 2, 1.9)})},
      {"a spread of exactly the limit passes, whatever the subtraction's noise",
       [](Input& in) {
         in.Risk.max_spread_points = 20;
         // The subtraction lands a hair above 20 points, within the tolerance spreadRefusal
         // allows.
         in.Spread = 1.23456 - 1.23436;  // 20.00000000002 points
       },
       opened({sizeRisk(1, 100, 500, 0.2)},
              {TestOrder("market", 0.2, 0, 1.08, 1.09, "tp1")}, {1.09})},
      {"one point more refuses",
       [](Input& in) {
         in.Risk.max_spread_points = 20;
         // 0.00021 over a point of 0.00001 is 21 points, one over the limit.
         in.Spread = 0.00021;
       },
       skipped({MakeReason("reason.spread", 21.0, 20)})},
      {"a limit entry is never refused for the spread",
       [](Input& in) {
         in.Risk.max_spread_points = 20;
         in.Spread = 0.001;
         // The spread check runs only for market entries; the limit at 1.08400 is 400 points from
         // the stop, so 0.25 lots.
         in.Listener.entry_mode = "limit";
         in.Signal.Entry = 1.08400;
       },
       opened({sizeRisk(1, 100, 400, 0.25)},
              {TestOrder("limit", 0.25, 1.084, 1.08, 1.09, "tp1")}, {1.09})},
      {"a full signal needs every leg",
       [](Input& in) {
         threeTargets(in);
         in.Signal.Runner = true;
         in.Risk.require_full_signal = true;
         // Three targets and a runner want 4 legs; with 97 legs already open the runner is left
         // out at the cap of 100, and 3 orders are fewer than 4.
         in.Open.Legs = 97;
       },
       skipped({MakeReason("reason.partial_refused", 3, 4)},
               {{"runner", 0, MakeReason("reason.leg_cap_open", 100)}})},
      {"too small to trade",
       [](Input& in) { in.Risk.risk_percent = 0.02; },
       skipped({sizeRisk(0.02, 2, 500, 0.004), MakeReason("reason.below_min_lot", 0.004, 0.01),
                MakeReason("reason.zero_lots")})},
      {"lots above the total cap skip with the sizing reasons",
       [](Input& in) {
         // The new 0.2 lots on top of 0.1 open exceed the 0.25 cap; the refusal comes first,
         // followed by the sizing reasons.
         in.Risk.max_total_lots = 0.25;
         in.Open.Lots = 0.1;
       },
       skipped({MakeReason("reason.total_lots", 0.2, 1, 0.1, 0.25), sizeRisk(1, 100, 500, 0.2)})},
      {"own stop-loss replaces the message's and sizes the trade",
       [](Input& in) {
         // A 20-pip own stop puts the stop at 1.083, 200 points from the entry, so the same 100
         // USD buys 0.5 lots.
         in.Risk.stop_override = true;
         in.Risk.stop_override_pips = 20;
       },
       opened({MakeReason("reason.sl_override", 20.0, 1.083, 1.08), sizeRisk(1, 100, 200, 0.5)},
              {TestOrder("market", 0.5, 0, 1.083, 1.09, "tp1")}, {1.09})},
      {"a limit too close to the price moves clear and keeps the asked price",
       [](Input& in) {
         // A limit at 1.08498 is too close with StopsLevel 10 and moves to 1.08489; 489 points to
         // the stop gives about 0.2045 lots, rounded to 0.2, and the order keeps 1.08498 as Asked.
         in.Listener.entry_mode = "limit";
         in.Signal.Entry = 1.08498;
         in.Spec.StopsLevel = 10;
       },
       opened({MakeReason("reason.limit_moved", 1.08498, 1.08489, 10),
               sizeRisk(1, 100, 489, 100.0 / 489), MakeReason("reason.size_rounded", 0.2, 0.01)},
              {[] {
                Order o = TestOrder("limit", 0.2, 1.08489, 1.08, 1.09, "tp1");
                o.Asked = 1.08498;
                return o;
              }()},
              {1.09})},
      {"an entry refusal carries the wording but not the band",
       [](Input& in) {
         // A better-priced band with limit_if_better "skip" refuses the entry; the decision keeps
         // the wording reason but not the band conversion.
         in.Listener.entry_from_message = true;
         in.Listener.limit_if_better = "skip";
         in.Signal.Limit = true;
         in.Signal.EntryLow = 1.08600;
         in.Signal.EntryHigh = 1.08700;
       },
       skipped({MakeReason("reason.better_skipped", 1.085, 1.086),
                MakeReason("reason.as_message_limit", "BUY LIMIT")})},
  };
  // Each case starts from a fresh TestBuy, so no change leaks into the next.
  for (const Golden& c : cases) {
    Input in = TestBuy();
    c.change(in);
    EXPECT_TRUE(SameDecision(Evaluate(in), c.want)) << c.name;
  }
}

TEST(Evaluate, PricesAreRoundedToTheSymbolDigitsHalvesAwayFromZero) {
  Input in = TestBuy();
  // With one digit the limit entry 1.25 becomes 1.3 and the target 1.45 becomes 1.5; the stop 1.0
  // is already exact.
  in.Spec.Digits = 1;
  in.Spec.Point = in.Spec.TickSize = 0.1;
  in.Listener.entry_mode = "limit";
  in.Price = 1.3;
  in.Spread = 0;
  in.Signal.Entry = 1.25;
  in.Signal.SL = 1.0;
  in.Signal.TPs = {1.45};
  const Decision d = Evaluate(in);
  ASSERT_EQ(d.Action, kOpen) << Join(nullptr, d.Reasons);
  ASSERT_EQ(d.Orders.size(), 1u);
  EXPECT_EQ(d.Orders[0].Entry, 1.3);
  EXPECT_EQ(d.Orders[0].TP, 1.5);
  EXPECT_EQ(d.Orders[0].SL, 1.0);

  // Digits of 0 turn rounding off, so the entry stays 1.25.
  in.Spec.Digits = 0;
  EXPECT_EQ(Evaluate(in).Orders.at(0).Entry, 1.25);
}

// Every number of the symbol's record and of the settings at its extreme: the engine still
// returns a decision, and nothing overflows under the sanitizers.
TEST(Evaluate, ExtremeSymbolRecordsAndSettingsStillDecide) {
  // Each change is applied alone to a fresh fixture; the test asks only for a known action and no
  // NaN in any order price.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const double huge = std::numeric_limits<double>::max();
  const std::function<void(Input&)> extremes[] = {
      [&](Input& in) { in.Spec.Digits = big; },
      [&](Input& in) { in.Spec.Digits = 309; },
      [&](Input& in) { in.Spec.Digits = -big; },
      [&](Input& in) {
        in.Spec.StopsLevel = big;
        in.Spec.FreezeLevel = big;
        in.Listener.entry_mode = "limit";
        in.Signal.Entry = 1.08498;
      },
      [&](Input& in) { in.Spec.StopsLevel = INT_MAX; },
      [&](Input& in) {
        in.Spec.Point = in.Spec.TickSize = 1e-300;
        in.Spec.TickValue = huge;
      },
      [&](Input& in) {
        in.Spec.LotStep = in.Spec.MinLot = 1e-300;
        in.Spec.MaxLot = huge;
        in.Spec.MarginPerLot = huge;
      },
      [&](Input& in) {
        in.Risk.max_spread_points = big;
        in.Risk.max_slippage_points = big;
        in.Risk.default_sl_points = big;
        in.Risk.max_legs_per_signal = big;
        in.Risk.cooldown_seconds = big;
        in.Risk.prop.enabled = true;
        in.Risk.prop.news_time = "12:00";
        in.Risk.prop.news_window_min = big;
      },
  };
  for (const auto& change : extremes) {
    Input in = TestBuy();
    change(in);
    const Decision d = Evaluate(in);
    EXPECT_TRUE(d.Action == kOpen || d.Action == kSkip) << d.Action;
    for (const Order& o : d.Orders) {
      EXPECT_FALSE(std::isnan(o.Entry) || std::isnan(o.SL) || std::isnan(o.TP));
    }
  }
}

// Evaluate takes its Input by value, so the caller's Dropped stays empty and its Signal unchanged,
// and a second call gives the same decision.
TEST(Evaluate, LeavesTheCallersInputAlone) {
  Input in = TestBuy();
  threeTargets(in);
  in.Signal.DroppedTPs = {{4, 1.2}};
  in.Open.LegsBySymbol = {{"GBPUSD", 1}};
  const Input before = in;
  const Decision first = Evaluate(in);
  EXPECT_EQ(in.Dropped.size(), 0u);
  EXPECT_EQ(in.Signal, before.Signal);
  EXPECT_TRUE(SameDecision(Evaluate(in), first));
}

}  // namespace
}  // namespace kvn::risk
