/*
 * Tests resolveStops on one EURUSD market-buy fixture that each case changes through a lambda
 * before the call. The Refusals table gives each case a fresh fixture and compares the refusal's
 * key, its argument count and each argument: doubles within 1e-12, other kinds exactly. The other
 * tests check the passed-target paths that keep targets ahead, the broker's minimum-distance nudge
 * of stop and targets, and the paths with noStop or with no price.
 */
#include "risk/checks.h"

#include <gtest/gtest.h>

#include <functional>

namespace kvn::risk {
namespace {

// A market buy of EURUSD: ask 1.1000, spread 0.0002 (bid 1.0998), no broker distance.
Input marketBuy() {
  // For a market buy the reference price x is Price − Spread = 1.0998, and passed targets are
  // measured against Price itself (1.1000). Spec.StopsLevel is left at its default, so step 5
  // returns before any nudge.
  Input in;
  in.Spec.Symbol = "EURUSD";
  in.Spec.Digits = 5;
  in.Spec.Point = 0.00001;
  in.Listener.entry_mode = "market";
  // "skip" sends a list with only some targets passed to the final fallback,
  // "reason.tp_passed_skip".
  in.Listener.passed_tp = "skip";
  // "split" makes splitsLegs true, which the "ahead with the full signal required" case needs.
  in.Risk.multi_tp = "split";
  in.Signal.Symbol = "EURUSD";
  in.Signal.Side = signal::Side::Buy();
  in.Price = 1.1000;
  in.Spread = 0.0002;
  return in;
}

// change edits the fresh fixture; price matters only for a non-market type, because a market x
// comes from Price and Spread.
struct CheckCase {
  const char* name;
  std::function<void(Input&)> change;
  const char* type;
  double stop;
  double price;  // the order's price for a limit or stop
  std::optional<Reason> refusal;
};

TEST(ResolveStopsTest, Refusals) {
  // The x of the fixture's market buy, reported as the second argument of every stop-side refusal.
  const double bid = 1.1000 - 0.0002;
  const CheckCase cases[] = {
      {"stop above the bid", [](Input&) {}, "market", 1.0999, 0,
       MakeReason("reason.sl_not_below", 1.0999, bid)},
      {"stop once valid was passed", [](Input& in) { in.Signal.Entry = 1.1010; }, "market", 1.0999,
       0, MakeReason("reason.sl_passed", 1.0999, bid)},
      {"a band once valid",
       [](Input& in) {
         // With both band ends set, the band's low 1.1005 is tested against the stop 1.0999
         // instead of Entry, so the stop counts as once valid.
         in.Signal.EntryLow = 1.1005;
         in.Signal.EntryHigh = 1.1010;
       },
       "market", 1.0999, 0, MakeReason("reason.sl_passed", 1.0999, bid)},
      {"a limit's stop is not 'passed'", [](Input& in) { in.Signal.Entry = 1.1010; }, "limit",
       1.0960, 1.0950, MakeReason("reason.sl_not_below", 1.096, 1.095)},
      {"sell stop below the ask", [](Input& in) { in.Signal.Side = signal::Side::Sell(); },
       "market", 1.1001, 0, MakeReason("reason.sl_not_above", 1.1001, 1.1000 + 0.0002)},
      {"target below the entry: the message was wrong",
       [](Input& in) {
         // Target 1.0990 is at or below Price 1.1000 and also below the entry 1.0995, so valid
         // becomes false and the refusal is wrongSide with the first target, not a passed-target
         // reason.
         in.Signal.Entry = 1.0995;
         in.Signal.TPs = {1.0990, 1.1050};
         in.Listener.passed_tp = "ahead";
       },
       "market", 1.0950, 0, MakeReason("reason.tp_not_above", 1.099, 1.1)},
      {"all passed",
       [](Input& in) {
         // x = 1.1058 keeps stop 1.0950 below it; both targets are at or below w = 1.1060 and
         // above the entry 1.0980, so none remain and tp_passed_all names the last target 1.105.
         in.Price = 1.1060;
         in.Signal.Entry = 1.0980;
         in.Signal.TPs = {1.0990, 1.1050};
       },
       "market", 1.0950, 0, MakeReason("reason.tp_passed_all", 1.105, 1.106)},
      {"some passed, skip",
       [](Input& in) {
         // Only 1.0990 is passed and it lies above the entry, so some is true and the "skip" mode
         // refuses with the first passed target.
         in.Signal.Entry = 1.0980;
         in.Signal.TPs = {1.0990, 1.1050};
       },
       "market", 1.0950, 0, MakeReason("reason.tp_passed_skip", 1.099, 1.1)},
      {"a target exactly at the price is passed",
       [](Input& in) {
         // The passed test uses <=, so a target equal to w counts; with no Entry, entry is 0 and
         // valid stays true.
         in.Signal.TPs = {1.1000, 1.1050};
       },
       "market", 1.0950, 0, MakeReason("reason.tp_passed_skip", 1.1, 1.1)},
      {"some passed, wait with no limit resting",
       [](Input& in) {
         // With no entry the targets count as valid, yet "wait" still refuses with wrongSide and
         // the first passed target.
         in.Signal.TPs = {1.0990, 1.1050};
         in.Listener.passed_tp = "wait";
       },
       "market", 1.0950, 0, MakeReason("reason.tp_not_above", 1.099, 1.1)},
      {"ahead with the full signal required",
       [](Input& in) {
         in.Signal.TPs = {1.0990, 1.1050};
         in.Listener.passed_tp = "ahead";
         // require_full_signal plus a split multi_tp and no Anyway turns "ahead" into a refusal:
         // one passed target, w 1.1.
         in.Risk.require_full_signal = true;
       },
       "market", 1.0950, 0, MakeReason("reason.tp_passed_full", 1, 1.1)},
      {"a limit's target at or below it", [](Input& in) { in.Signal.TPs = {1.0940}; }, "limit",
       1.0900, 1.0950, MakeReason("reason.tp_not_above", 1.094, 1.095)},
      {"market entry in limit mode is not valid",
       [](Input& in) {
         // A listener in limit mode makes a market entry invalid (Anyway is false), so even
         // "ahead" ends in wrongSide.
         in.Listener.entry_mode = "limit";
         in.Listener.passed_tp = "ahead";
         in.Signal.TPs = {1.0990, 1.1050};
       },
       "market", 1.0950, 0, MakeReason("reason.tp_not_above", 1.099, 1.1)},
      {"sell target at or above the bid",
       [](Input& in) {
         in.Signal.Side = signal::Side::Sell();
         // Limit mode makes valid false, so the single passed target gives tp_not_below rather
         // than tp_passed_all; the stop 1.1100 lies above x = 1.1002.
         in.Listener.entry_mode = "limit";
         in.Signal.TPs = {1.1010};
       },
       "market", 1.1100, 0, MakeReason("reason.tp_not_below", 1.101, 1.1)},
  };
  // Each case starts from a fresh fixture, so no change leaks into the next; an ASSERT failure
  // ends the whole test at that case.
  for (const CheckCase& c : cases) {
    Input in = marketBuy();
    c.change(in);
    double stop = c.stop;
    const StopsCheck got = resolveStops(in, c.type, stop, false, c.price);
    ASSERT_TRUE(got.Refusal.has_value()) << c.name;
    EXPECT_EQ(got.Refusal->Key, c.refusal->Key) << c.name;
    ASSERT_EQ(got.Refusal->Args.size(), c.refusal->Args.size()) << c.name;
    for (size_t i = 0; i < got.Refusal->Args.size(); ++i) {
      // Arguments that are doubles get a tolerance because x and w are computed by subtraction;
      // ints and strings must match exactly.
      if (const double* want = std::get_if<double>(&c.refusal->Args[i])) {
        EXPECT_NEAR(std::get<double>(got.Refusal->Args[i]), *want, 1e-12) << c.name;
      } else {
        EXPECT_EQ(got.Refusal->Args[i], c.refusal->Args[i]) << c.name;
      }
    }
  }
}

// Entry 1.0980 lies below both targets, so the passed 1.0990 is valid and "ahead" drops it while
// 1.1050 stays.
TEST(ResolveStopsTest, PassedTargetsKeptAhead) {
  Input in = marketBuy();
  in.Signal.Entry = 1.0980;
  in.Signal.TPs = {1.0990, 1.1050};
  in.Listener.passed_tp = "ahead";
  double stop = 1.0950;
  const StopsCheck got = resolveStops(in, "market", stop, false, 0);
  EXPECT_FALSE(got.Refusal.has_value());
  EXPECT_EQ(got.Reasons, std::vector<Reason>{MakeReason("reason.tp_passed_ahead", 1, 1.1, 1)});
  EXPECT_EQ(std::vector<double>(in.Signal.TPs), std::vector<double>{1.1050});
  // KeptTPs holds the kept target's old 0-based position, 1, while the dropped one is named with
  // its 1-based "tp1".
  EXPECT_EQ(in.KeptTPs, std::vector<int>{1});
  const std::vector<DroppedLeg> dropped = {{"tp1", 1.0990, MakeReason("reason.tp_passed", 1.1)}};
  EXPECT_EQ(in.Dropped, dropped);

  // With the full signal required, placing anyway at market keeps the targets ahead.
  Input anyway = marketBuy();
  // No entry is set, so valid stays true; two targets remain, so some is true and the
  // anyway-at-market branch runs before the full-signal refusal could.
  anyway.Signal.TPs = {1.0990, 1.1050, 1.1100};
  anyway.Listener.passed_tp = "ahead";
  anyway.Risk.require_full_signal = true;
  anyway.Anyway = true;
  anyway.Plan = "market";
  // stop is still 1.0950 from the first call; with no StopsLevel it is never moved.
  const StopsCheck kept = resolveStops(anyway, "market", stop, false, 0);
  EXPECT_FALSE(kept.Refusal.has_value());
  EXPECT_EQ(kept.Reasons, std::vector<Reason>{MakeReason("reason.anyway_passed")});
  EXPECT_EQ(anyway.KeptTPs, (std::vector<int>{1, 2}));
  ASSERT_EQ(anyway.Dropped.size(), 1u);
  EXPECT_EQ(anyway.Dropped[0].Reason, MakeReason("reason.tp_passed_anyway", 1.1));
}

TEST(ResolveStopsTest, BrokerMinimumDistance) {
  // A buy limit at 1.1000 with StopsLevel 30: stop and target pushed 30 points out.
  Input in = marketBuy();
  // StopsLevel 30 × Point 0.00001 gives a minimum distance m = 0.0003 from x = 1.1000.
  in.Spec.StopsLevel = 30;
  in.Signal.TPs = {1.1001, 1.1100};
  double stop = 1.0999;
  // Stop 1.0999 is 0.0001 from x, so it moves to 1.1000 − 0.0003 = 1.0997; target 1.1001 moves to
  // 1.1003; 1.1100 is far enough.
  const StopsCheck got = resolveStops(in, "limit", stop, false, 1.1000);
  EXPECT_FALSE(got.Refusal.has_value());
  EXPECT_NEAR(stop, 1.0997, 1e-12);
  EXPECT_NEAR(in.Signal.TPs[0], 1.1003, 1e-12);
  EXPECT_EQ(in.Signal.TPs[1], 1.1100);
  ASSERT_EQ(got.Reasons.size(), 2u);
  EXPECT_EQ(got.Reasons[0], MakeReason("reason.sl_nudged", 1.0999, stop, 30));
  EXPECT_EQ(got.Reasons[1], MakeReason("reason.tp_nudged", 1.1001, in.Signal.TPs[0], 30));

  // Exactly at the minimum distance is far enough, though the subtraction falls a hair short.
  Input exact = marketBuy();
  exact.Spec.StopsLevel = 30;
  exact.Signal.TPs = {1.1003};
  // 1.1000 − 1.0997 may come out a hair under 0.0003, but tooClose is m − Point/1000, so the gap
  // still counts as reaching it and the values stay bit-for-bit.
  double at = 1.0997;
  const StopsCheck untouched = resolveStops(exact, "limit", at, false, 1.1000);
  EXPECT_TRUE(untouched.Reasons.empty());
  EXPECT_EQ(at, 1.0997);
  EXPECT_EQ(exact.Signal.TPs[0], 1.1003);

  // A sell at market measures from the ask.
  Input sell = marketBuy();
  // For a sell at market x = 1.1002, so stop 1.1203 and target 1.0990 are both well clear, while
  // 1.0990 stays below w = 1.1000 and is not passed.
  sell.Signal.Side = signal::Side::Sell();
  sell.Spec.StopsLevel = 30;
  sell.Signal.TPs = {1.0990};
  double sellStop = 1.1203;
  const StopsCheck s = resolveStops(sell, "market", sellStop, false, 0);
  EXPECT_TRUE(s.Reasons.empty());
  // Stop 1.1004 is only 0.0002 above x, so it moves to 1.1002 + 0.0003 = 1.1005 with one nudge
  // reason.
  double near = 1.1004;
  ASSERT_EQ(resolveStops(sell, "market", near, false, 0).Reasons.size(), 1u);
  EXPECT_NEAR(near, 1.1005, 1e-12);
}

TEST(ResolveStopsTest, WithoutStopOrPrice) {
  // noStop: neither the side test nor the nudge runs; targets are still tested.
  Input in = marketBuy();
  in.Spec.StopsLevel = 30;
  in.Signal.TPs = {1.0990};
  // With noStop the stop value 0 is never tested or moved; the target 1.0990 below w = 1.1000 is
  // the only one, so all passed gives tp_passed_all.
  double stop = 0;
  const StopsCheck got = resolveStops(in, "market", stop, true, 0);
  EXPECT_EQ(got.Refusal, MakeReason("reason.tp_passed_all", 1.099, 1.1));
  in.Signal.TPs = {1.1100};
  EXPECT_FALSE(resolveStops(in, "market", stop, true, 0).Refusal.has_value());
  EXPECT_EQ(stop, 0);

  // No price: nothing is tested.
  Input none = marketBuy();
  // Price 0 and Spread 0 make x = 0, so resolveStops returns before any test and the stop of 2 is
  // left alone.
  none.Price = 0;
  none.Spread = 0;
  double wrong = 2;
  const StopsCheck nothing = resolveStops(none, "market", wrong, false, 0);
  EXPECT_FALSE(nothing.Refusal.has_value());
  EXPECT_TRUE(nothing.Reasons.empty());
}

}  // namespace
}  // namespace kvn::risk
