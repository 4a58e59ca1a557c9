/*
 * Exercises the level conversions on a EURUSD input: entry bands under each entry mode and
 * stop-order rule, stop-loss and take-profits from pips and percents, pips taking precedence over
 * percents, the take-profit jump cut with its reasons, and the median. Each case builds a fresh
 * input, so no state carries between cases.
 */
#include "risk/levels.h"

#include <gtest/gtest.h>

#include <functional>

namespace kvn::risk {
namespace {

// No PipPoints is set, so pip distances use the symbol's pip value, and Price 1.1000 is the base
// whenever no entry is given.
Input eurusd(const char* side) {
  Input in;
  in.Spec.Symbol = "EURUSD";
  in.Spec.Digits = 5;
  in.Spec.Point = 0.00001;  // pip 0.0001
  in.Listener.entry_mode = "market";
  in.Signal.Symbol = "EURUSD";
  in.Signal.Side = signal::Side(side);
  in.Price = 1.1000;
  return in;
}

TEST(ResolvePipsTest, EntryBand) {
  struct Case {
    const char* name;
    const char* side;
    std::function<void(Input&)> change;
    double entry;
    const char* key;
  };
  // Every case uses the band 1.1000–1.1010. An empty limit_zone falls to the better edge: low for
  // a buy, high for a sell.
  const Case cases[] = {
      {"market mode takes the middle", "buy", [](Input&) {}, 1.1005, "reason.band_mid"},
      {"buy limit worst edge", "buy",
       [](Input& in) {
         in.Listener.entry_mode = "limit";
         in.Listener.limit_zone = "worst";
       },
       1.1010, "reason.band_limit"},
      {"buy limit better edge", "buy", [](Input& in) { in.Listener.entry_mode = "limit"; }, 1.1000,
       "reason.band_limit"},
      {"sell limit better edge", "sell", [](Input& in) { in.Listener.entry_mode = "limit"; },
       1.1010, "reason.band_limit"},
      {"limit middle", "sell",
       [](Input& in) {
         in.Listener.entry_mode = "limit";
         in.Listener.limit_zone = "middle";
       },
       1.1005, "reason.band_limit"},
      {"buy stop meets the low edge", "buy",
       [](Input& in) {
         // Both the listener's stop_orders and the signal's stop wording are needed for this path.
         in.Listener.stop_orders = true;
         in.Signal.Stop = true;
       },
       1.1000, "reason.band_stop"},
      {"sell stop of an alert meets the high edge", "sell",
       [](Input& in) {
         // The tradingview platform allows the stop band entry without stop_orders being set.
         in.Listener.platform = "tradingview";
         in.Signal.Stop = true;
       },
       1.1010, "reason.band_stop"},
  };
  for (const Case& c : cases) {
    Input in = eurusd(c.side);
    // Giving the high edge first checks that the reason still reports the low edge, then the high
    // edge.
    in.Signal.EntryLow = 1.1010;  // given high first
    in.Signal.EntryHigh = 1.1000;
    c.change(in);
    const std::vector<Reason> got = resolvePips(in);
    ASSERT_TRUE(in.Signal.Entry.has_value()) << c.name;
    EXPECT_DOUBLE_EQ(*in.Signal.Entry, c.entry) << c.name;
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Key, c.key) << c.name;
    EXPECT_EQ(got[0].Args[0], ReasonArg(1.1)) << c.name;
    EXPECT_EQ(got[0].Args[1], ReasonArg(1.101)) << c.name;
    EXPECT_EQ(in.Signal.EntryLow, 1.1010) << c.name;  // the band stays
  }
  // An entry given as a price wins over the band.
  Input given = eurusd("buy");
  // With an explicit entry and no distances, nothing changes and no reason is returned.
  given.Signal.Entry = 1.2;
  given.Signal.EntryLow = 1.1;
  given.Signal.EntryHigh = 1.3;
  EXPECT_TRUE(resolvePips(given).empty());
  EXPECT_EQ(given.Signal.Entry, 1.2);
}

TEST(ResolvePipsTest, StopAndTargetsFromPips) {
  Input sell = eurusd("sell");
  // A sell's stop sits above the entry: 1.2000 + 30 × 0.0001.
  sell.Signal.Entry = 1.2000;
  sell.Signal.SLPips = 30;
  const std::vector<Reason> pips = resolvePips(sell);
  EXPECT_DOUBLE_EQ(*sell.Signal.SL, 1.2030);
  EXPECT_EQ(pips, std::vector<Reason>{MakeReason("reason.sl_pips", 30.0, *sell.Signal.SL)});
  EXPECT_EQ(pips[0].String(), "stop-loss 30 pips → 1.203");

  Input buy = eurusd("buy");
  buy.Signal.Entry = 1.1000;
  // The 0 is skipped and the rest are sorted nearest first, so 30 pips comes before 60, and the
  // reason counts two.
  buy.Signal.TPPips = {60, 0, 30};
  EXPECT_EQ(resolvePips(buy), std::vector<Reason>{MakeReason("reason.tp_pips", 2, 1.1)});
  ASSERT_EQ(buy.Signal.TPs.size(), 2u);
  EXPECT_DOUBLE_EQ(buy.Signal.TPs[0], 1.1030);
  EXPECT_DOUBLE_EQ(buy.Signal.TPs[1], 1.1060);

  // The message's own pip in points: 10 points of 0.01 on a two-digit symbol.
  Input own = eurusd("buy");
  own.Spec.Symbol = "XAUUSD";
  own.Spec.Digits = 2;
  own.Spec.Point = 0.01;
  own.Price = 2000;
  // 10 points of 0.01 make a pip of 0.1, so 50 pips below the price 2000 gives 1995.
  own.Signal.PipPoints = 10;
  own.Signal.SLPips = 50;
  ASSERT_FALSE(resolvePips(own).empty());
  EXPECT_DOUBLE_EQ(*own.Signal.SL, 1995);

  // No entry and no price: nothing converts.
  Input none = eurusd("buy");
  // Without an entry or a price the base is 0, so both functions return before touching the
  // stop-loss or targets.
  none.Price = 0;
  none.Signal.SLPips = 30;
  none.Signal.SLPercent = 1;
  none.Signal.TPPips = {30};
  EXPECT_TRUE(resolvePips(none).empty());
  EXPECT_TRUE(resolvePercents(none).empty());
  EXPECT_FALSE(none.Signal.SL.has_value());
  EXPECT_TRUE(none.Signal.TPs.empty());
}

TEST(ResolvePercentsTest, StopAndTargetsFromPercents) {
  Input sell = eurusd("sell");
  // No entry is given here, so the base is the price 100.
  sell.Price = 100;
  sell.Signal.TPPercents = {1, 2};
  sell.Signal.SLPercent = 1.5;
  const std::vector<Reason> got = resolvePercents(sell);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(*sell.Signal.SL, 101.5);
  EXPECT_EQ(got[0], MakeReason("reason.sl_percent", 1.5, *sell.Signal.SL));
  // The stop-loss reason comes before the take-profit reason.
  EXPECT_EQ(got[1], MakeReason("reason.tp_percent", 2, 100.0));
  ASSERT_EQ(sell.Signal.TPs.size(), 2u);
  // Sell targets lie below the base and run nearest first.
  EXPECT_DOUBLE_EQ(sell.Signal.TPs[0], 99);
  EXPECT_DOUBLE_EQ(sell.Signal.TPs[1], 98);

  // Pips first: a stop from pips leaves the percent unused.
  Input both = eurusd("buy");
  both.Signal.Entry = 1.1;
  both.Signal.SLPips = 20;
  both.Signal.SLPercent = 1;
  // 20 pips of 0.0001 give 1.098. The percent would have given 1.089, but resolvePercents finds a
  // stop-loss already set.
  EXPECT_EQ(resolvePips(both).size(), 1u);
  EXPECT_TRUE(resolvePercents(both).empty());
  EXPECT_DOUBLE_EQ(*both.Signal.SL, 1.098);
}

TEST(DropJumpsTest, CutsAtAnImplausibleJump) {
  struct Case {
    const char* name;
    double jump;
    std::vector<double> tps;
    std::vector<double> kept;
    std::vector<std::string> dropped;  // roles
  };
  // In the second case the check cannot fire at 1.1500, with only one earlier step. At 1.1510 the
  // step of 0.001 is below three times the median of 0.001 and 0.049.
  const Case cases[] = {
      {"jump after three steps",
       3,
       {1.1010, 1.1020, 1.1030, 1.1500, 1.1510},
       {1.1010, 1.1020, 1.1030},
       {"tp4", "tp5"}},
      {"jump before two steps are known",
       3,
       {1.1010, 1.1500, 1.1510},
       {1.1010, 1.1500, 1.1510},
       {}},
      {"two take-profits never", 3, {1.1010, 1.2000}, {1.1010, 1.2000}, {}},
      {"filter off", 0, {1.1010, 1.1020, 1.1030, 1.1500}, {1.1010, 1.1020, 1.1030, 1.1500}, {}},
      {"even steps stay",
       3,
       {1.1010, 1.1020, 1.1030, 1.1040},
       {1.1010, 1.1020, 1.1030, 1.1040},
       {}},
  };
  for (const Case& c : cases) {
    Input in = eurusd("buy");
    in.Signal.Entry = 1.1000;
    in.Risk.tp_max_jump = c.jump;
    // Take-profits are set directly, so no conversion runs before the cut.
    in.Signal.TPs = signal::List<double>(c.tps);
    dropJumps(in);
    EXPECT_EQ(std::vector<double>(in.Signal.TPs), c.kept) << c.name;
    std::vector<std::string> roles;
    for (const DroppedLeg& d : in.Dropped) roles.push_back(d.Role);
    EXPECT_EQ(roles, c.dropped) << c.name;
  }

  Input in = eurusd("buy");
  in.Signal.Entry = 1.1000;
  in.Risk.tp_max_jump = 3;
  in.Signal.TPs = {1.1010, 1.1020, 1.1030, 1.1500, 1.1510};
  dropJumps(in);
  ASSERT_EQ(in.Dropped.size(), 2u);
  const Reason& jump = in.Dropped[0].Reason;
  EXPECT_EQ(jump.Key, "reason.tp_jump");
  ASSERT_EQ(jump.Args.size(), 4u);
  // The leg number is stored as a 64-bit integer argument.
  EXPECT_EQ(jump.Args[0], ReasonArg(std::int64_t{4}));
  EXPECT_EQ(jump.Args[1], ReasonArg(1.15));
  // 0.047 / 0.001 equals 47 only up to rounding, hence the tolerance.
  EXPECT_NEAR(std::get<double>(jump.Args[2]), 47, 1e-6);
  EXPECT_EQ(jump.Args[3], ReasonArg(3.0));
  EXPECT_EQ(in.Dropped[0].TP, 1.15);
  // The later leg cites the number of the cut leg.
  EXPECT_EQ(in.Dropped[1].Reason, MakeReason("reason.tp_jump_after", 5, 1.151, 4));
}

TEST(MedianTest, OddAndEven) {
  EXPECT_EQ(median(std::vector<double>{3, 1, 2}), 2);
  EXPECT_EQ(median(std::vector<double>{4, 1, 3, 2}), 2.5);
  // An empty list gives 0.
  EXPECT_EQ(median(std::vector<double>{}), 0);
}

}  // namespace
}  // namespace kvn::risk
