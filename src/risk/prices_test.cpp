/*
 * Table-driven tests pin the deviation guard's pass-and-refuse boundary and its reason text, each
 * rule of resolveEntry, the listener switch in asTheMessageSays, orderHints, the stops-level
 * clearance and the reading of mistyped prices. Entry rows start from buyAt(1.1, 1.1), a buy in
 * market mode with the guard off; each row's lambda changes only what its rule needs, and
 * expectEntry compares every field of the choice and the refusal. Typo rows compare the whole
 * signal when nothing should be read, and otherwise compare field by field together with the
 * single read_as reason.
 */
#include "risk/prices.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>

#include <climits>
#include <functional>

namespace kvn::risk {
namespace {

// Used only through Show, to make failure messages name the key and its rendered text.
void PrintReason(const Reason& r, std::ostream* os) {
  *os << r.Key << " (" << r.String() << ")";
}

// A missing reason shows as "none", so a mismatch message makes sense for either side.
std::string Show(const std::optional<Reason>& r) {
  if (!r) return "none";
  std::ostringstream os;
  PrintReason(*r, &os);
  return os.str();
}

// EURUSD-like five-digit symbol: pip 0.0001.
wire::SymbolSpec euro() {
  wire::SymbolSpec spec;
  spec.Symbol = "EURUSD";
  spec.Digits = 5;
  spec.Point = 0.00001;
  return spec;
}

// The defaults are market mode, a better price taken at market, and passed targets skipped; cases
// that need stop orders, message wording or a platform set those fields themselves.
config::Source listener(double n, std::string unit) {
  config::Source l;
  l.id = "L1";
  l.entry_mode = "market";
  l.max_entry_deviation = n;
  l.max_entry_deviation_unit = std::move(unit);
  l.limit_if_better = "market";
  l.passed_tp = "skip";
  return l;
}

// ---------------------------------------------------------------------------------------
// The deviation guard

TEST(DeviationTest, LimitPassesAndJustBeyondRefuses) {
  struct Case {
    const char* name;
    double n;
    const char* unit;
    double entry;
    double price;
    std::optional<Reason> want;
  };
  // Boundaries traced: 0.00200004 / 0.0001 = 20.0004 pips truncates to 20 and passes; 10.5 / 2000
  // × 100 = 0.525 % refuses; 0.0033 / 1.1 × 100 is 0.3 % and passes; an entry of 0 or an n of 0
  // leaves the cap at 0.
  const Case cases[] = {
      {"pips at the limit", 20, "pips", 1.1000, 1.1020, std::nullopt},
      {"pips at the limit below", 20, "pips", 1.1000, 1.0980, std::nullopt},
      {"pips 20.0004 truncates to 20", 20, "pips", 1.1000, 1.1000 + 0.00200004, std::nullopt},
      {"pips 20.1", 20, "pips", 1.1000, 1.10201,
       MakeReason("reason.deviation_pips", 1.10201, "20.1", 1.1, 20.0)},
      {"pips 20.011", 20, "pips", 1.1000, 1.1020011,
       MakeReason("reason.deviation_pips", 1.1020011, "20.011", 1.1, 20.0)},
      {"pips shows one decimal at least", 5, "pips", 1.1000, 1.1010,
       MakeReason("reason.deviation_pips", 1.101, "10.0", 1.1, 5.0)},
      {"percent at the limit", 0.5, "percent", 2000, 2010, std::nullopt},
      {"percent at the limit below", 0.5, "percent", 2000, 1990, std::nullopt},
      {"percent 0.3 at the limit", 0.3, "percent", 1.1, 1.1033, std::nullopt},
      {"percent beyond", 0.5, "percent", 2000, 2010.5,
       MakeReason("reason.deviation_percent", 2010.5, "0.525", 2000.0, 0.5)},
      {"percent shows two decimals at least", 0.5, "percent", 2000, 2020,
       MakeReason("reason.deviation_percent", 2020.0, "1.00", 2000.0, 0.5)},
      {"off with n 0", 0, "pips", 1.1000, 1.5, std::nullopt},
      {"off without entry", 20, "pips", 0, 1.5, std::nullopt},
  };
  // Each case builds a fresh guard from euro() and its own listener.
  for (const Case& c : cases) {
    const Deviation d = NewDeviation(euro(), c.entry, listener(c.n, c.unit));
    const std::optional<Reason> got = d.Exceeded(c.price);
    EXPECT_EQ(got, c.want) << c.name << ": got " << Show(got) << ", want " << Show(c.want);
  }
}

TEST(DeviationTest, RefusalTextAsTheUserReadsIt) {
  // Pins the wording the user reads for both units, with the distance printed by print.
  const Deviation d = NewDeviation(euro(), 1.1, listener(20, "pips"));
  EXPECT_EQ(d.Exceeded(1.10201)->String(),
            "The price 1.10201 is 20.1 pips away from the entry 1.1, more than Max entry "
            "deviation (20 pips).");
  const Deviation p = NewDeviation(euro(), 2000, listener(0.5, "percent"));
  EXPECT_EQ(p.Exceeded(2010.5)->String(),
            "The price 2010.5 is 0.525% away from the entry 2000, more than Max entry "
            "deviation (0.5%).");
}

TEST(DeviationTest, ZoneMeasuresFromItsEdges) {
  // The edges are given high first, and the entry 1.1005 lies inside the zone.
  const Deviation d = NewDeviation(euro(), 1.1005, listener(5, "pips")).Zone(1.1010, 1.1000);
  EXPECT_EQ(d.lo, 1.1000);
  EXPECT_EQ(d.hi, 1.1010);
  EXPECT_EQ(d.Exceeded(1.1000), std::nullopt);
  EXPECT_EQ(d.Exceeded(1.1010), std::nullopt);
  // Exactly n pips beyond an edge passes, just as exactly n pips from a single entry does.
  EXPECT_EQ(d.Exceeded(1.1015), std::nullopt);  // 5 pips above the high edge
  // 1.0990 is 10 pips below lo, more than the 5 allowed, so the zone reason is returned and names
  // both edges.
  EXPECT_EQ(d.Exceeded(1.0990),
            MakeReason("reason.deviation_zone_pips", 1.099, "10.0", 1.1, 1.101, 5.0));
  // A zone in percent still measures relative to the entry.
  const Deviation p = NewDeviation(euro(), 2000, listener(0.5, "percent")).Zone(1990, 2010);
  // 2030 is 20 above hi; 20 / 2000 × 100 = 1 %, shown as "1.00".
  EXPECT_EQ(p.Exceeded(2030),
            MakeReason("reason.deviation_zone_percent", 2030.0, "1.00", 1990.0, 2010.0, 0.5));
  // A degenerate zone is no zone.
  EXPECT_EQ(NewDeviation(euro(), 1.1, listener(5, "pips")).Zone(1.1, 1.1).hi, 0);
  // A lower edge of 0 is not above 0, so no zone is set.
  EXPECT_EQ(NewDeviation(euro(), 1.1, listener(5, "pips")).Zone(0, 1.2).hi, 0);
}

TEST(DeviationTest, Print) {
  EXPECT_EQ(print(1, 2.5), "2.5");
  EXPECT_EQ(print(1, 3), "3.0");
  EXPECT_EQ(print(2, 0.1), "0.10");
  // 20.00004 formats as "20.0000" and trims to the one decimal that minDecimals keeps.
  EXPECT_EQ(print(1, 20.00004), "20.0");
  EXPECT_EQ(print(2, 0.525), "0.525");
  // Digits beyond the fourth are rounded, not trimmed.
  EXPECT_EQ(print(1, 1.23456), "1.2346");
}

// ---------------------------------------------------------------------------------------
// Entry resolution

// A buy of EURUSD at entry 1.1000 with the ask at 1.1000, market mode, guard off.
Input buyAt(double entry, double price) {
  // An entry of 0 or below leaves Entry empty, which the no-entry rows use.
  Input in;
  in.Spec = euro();
  in.Listener = listener(0, "pips");
  in.Signal.Symbol = "EURUSD";
  in.Signal.Side = signal::Side::Buy();
  if (entry > 0) in.Signal.Entry = entry;
  in.Price = price;
  return in;
}

struct EntryCase {
  const char* name;
  std::function<void(Input&)> change;
  EntryChoice want;
  std::optional<Reason> refusal;
};

void expectEntry(const std::vector<EntryCase>& cases) {
  for (const EntryCase& c : cases) {
    // Every row starts from the same base input, so rows cannot leak changes into one another.
    Input in = buyAt(1.1000, 1.1000);
    c.change(in);
    const EntryResolution got = resolveEntry(in);
    EXPECT_EQ(got.Refusal, c.refusal) << c.name << ": " << Show(got.Refusal);
    EXPECT_EQ(got.Choice.Type, c.want.Type) << c.name;
    // Prices are compared with a tolerance, since limit prices come out of arithmetic on doubles.
    EXPECT_DOUBLE_EQ(got.Choice.Price, c.want.Price) << c.name;
    EXPECT_EQ(got.Choice.CapSlippage, c.want.CapSlippage) << c.name;
    EXPECT_EQ(got.Choice.SlippagePoints, c.want.SlippagePoints) << c.name;
    EXPECT_EQ(got.Choice.Wait, c.want.Wait) << c.name;
    EXPECT_EQ(got.Choice.Reasons, c.want.Reasons) << c.name;
  }
}

EntryChoice choice(const char* type, double price, std::vector<Reason> reasons = {}) {
  EntryChoice c;
  c.Type = type;
  c.Price = price;
  c.Reasons = std::move(reasons);
  return c;
}

TEST(ResolveEntryTest, Rows) {
  // 1.1 − 1.099 = 0.001, which is 100 points of 0.00001.
  EntryChoice better = choice("market", 0, {MakeReason("reason.better_market", 1.099, 1.1)});
  better.CapSlippage = true;
  better.SlippagePoints = 100;
  // An ask of 1.106 has passed the first target, 1.105, so the limit waits at the entry, 1.1.
  EntryChoice resting =
      choice("limit", 1.1, {MakeReason("reason.tp_passed_wait", 1.105, 1.106, 1.1)});
  resting.Wait = true;
  EntryChoice anywayLimit = choice("limit", 1.1, {MakeReason("reason.anyway_limit", 1.1)});
  anywayLimit.Wait = true;
  // The band is given as 1.1010 then 1.1000; a buy rests at the higher edge, 1.101, below the ask
  // of 1.102.
  EntryChoice bandLimit = choice("limit", 1.101, {MakeReason("reason.anyway_limit", 1.101)});
  bandLimit.Wait = true;

  expectEntry({
      {"market mode at the entry", [](Input&) {}, choice("market", 0), std::nullopt},
      {"anyway at market",
       [](Input& in) {
         in.Anyway = true;
         in.Plan = "market";
         // Limit mode is set to show that placing anyway at market still wins.
         in.Listener.entry_mode = "limit";
       },
       choice("market", 0, {MakeReason("reason.anyway_market")}), std::nullopt},
      {"anyway as a limit",
       [](Input& in) {
         in.Anyway = true;
         in.Plan = "limit";
         // The ask is above the entry, so a buy limit can rest at 1.1.
         in.Price = 1.1005;
       },
       anywayLimit, std::nullopt},
      {"anyway as a limit rests at a buy's higher band edge",
       [](Input& in) {
         in.Anyway = true;
         in.Plan = "limit";
         in.Signal.EntryLow = 1.1010;
         in.Signal.EntryHigh = 1.1000;
         in.Price = 1.1020;
       },
       bandLimit, std::nullopt},
      {"anyway as a limit with the ask at the entry",
       [](Input& in) {
         in.Anyway = true;
         // The ask equals the entry, so the limit could not rest and the row is refused.
         in.Plan = "limit";
       },
       EntryChoice{}, MakeReason("reason.anyway_no_limit")},
      {"anyway as a limit with the ask below the entry",
       [](Input& in) {
         in.Anyway = true;
         in.Plan = "limit";
         in.Price = 1.0990;
       },
       EntryChoice{}, MakeReason("reason.anyway_no_limit")},
      {"buy stop waits",
       [](Input& in) {
         in.Signal.Entry = 1.2000;
         in.Signal.Stop = true;
         in.Listener.stop_orders = true;
         // The ask of 1.199 is still below the buy stop at 1.2, so the stop is placed and waits.
         in.Price = 1.1990;
       },
       choice("stop", 1.2, {MakeReason("reason.stop_waits", 1.2)}), std::nullopt},
      {"buy stop reached",
       [](Input& in) {
         in.Signal.Entry = 1.2000;
         in.Signal.Stop = true;
         // The TradingView platform alone allows stop orders; 5 pips past the stop is within the
         // 10 allowed.
         in.Listener.platform = "tradingview";
         in.Listener.max_entry_deviation = 10;
         in.Price = 1.2005;
       },
       choice("market", 0, {MakeReason("reason.stop_reached", 1.2005, 1.2)}), std::nullopt},
      {"buy stop reached too far",
       [](Input& in) {
         in.Signal.Entry = 1.2000;
         in.Signal.Stop = true;
         in.Listener.stop_orders = true;
         // 5 pips past the stop with only 3 allowed: the refusal shows "5.0".
         in.Listener.max_entry_deviation = 3;
         in.Price = 1.2005;
       },
       EntryChoice{}, MakeReason("reason.deviation_pips", 1.2005, "5.0", 1.2, 3.0)},
      {"stop wording without stop orders",
       [](Input& in) {
         in.Signal.Stop = true;
         // Without stop orders, the stop wording falls through to market mode, where the guard is
         // off.
         in.Price = 1.0990;
       },
       choice("market", 0), std::nullopt},
      {"limit mode without entry",
       [](Input& in) {
         in.Signal.Entry.reset();
         // Limit mode with no entry has no price to rest at, so it enters at market.
         in.Listener.entry_mode = "limit";
       },
       choice("market", 0), std::nullopt},
      {"limit mode, better price, skip",
       [](Input& in) {
         in.Listener.entry_mode = "limit";
         in.Listener.limit_if_better = "skip";
         // The ask of 1.099 beats the entry of 1.1 and "skip" refuses the trade.
         in.Price = 1.0990;
       },
       EntryChoice{}, MakeReason("reason.better_skipped", 1.099, 1.1)},
      {"limit mode, better price, market with capped slippage",
       [](Input& in) {
         in.Listener.entry_mode = "limit";
         in.Price = 1.0990;
       },
       better, std::nullopt},
      {"limit mode, better price beyond the guard",
       [](Input& in) {
         in.Listener.entry_mode = "limit";
         // The guard runs before the better price is taken: 10 pips against the 5 allowed.
         in.Listener.max_entry_deviation = 5;
         in.Price = 1.0990;
       },
       EntryChoice{}, MakeReason("reason.deviation_pips", 1.099, "10.0", 1.1, 5.0)},
      {"limit mode rests at the entry",
       [](Input& in) {
         in.Listener.entry_mode = "limit";
         // The ask is above a buy's entry, so the limit rests there without Wait.
         in.Price = 1.1010;
       },
       choice("limit", 1.1), std::nullopt},
      {"market mode beyond the guard",
       [](Input& in) {
         in.Listener.max_entry_deviation = 20;
         // 1.10201 is 20.1 pips from 1.1, beyond the 20 allowed.
         in.Price = 1.10201;
       },
       EntryChoice{}, MakeReason("reason.deviation_pips", 1.10201, "20.1", 1.1, 20.0)},
      {"market mode without entry ignores the guard",
       [](Input& in) {
         in.Signal.Entry.reset();
         in.Listener.max_entry_deviation = 1;
         // Without an entry the guard is off, even at a far price.
         in.Price = 1.5;
       },
       choice("market", 0), std::nullopt},
      {"passed take-profit waits at the entry",
       [](Input& in) {
         in.Listener.passed_tp = "wait";
         in.Signal.TPs = {1.1050, 1.1100};
         in.Price = 1.1060;
       },
       resting, std::nullopt},
      {"passed take-profit, nothing passed",
       [](Input& in) {
         in.Listener.passed_tp = "wait";
         in.Signal.TPs = {1.1100};
         // The only target, 1.11, is above the ask, so nothing has passed and the entry goes to
         // market.
         in.Price = 1.1060;
       },
       choice("market", 0), std::nullopt},
  });
}

TEST(ResolveEntryTest, SellMirrors) {
  // A sell with its entry at 1.2 and the bid at 1.201 gets the better price, which "skip" refuses.
  Input in = buyAt(1.2000, 1.2010);
  in.Signal.Side = signal::Side::Sell();
  in.Listener.entry_mode = "limit";
  in.Listener.limit_if_better = "skip";
  EXPECT_EQ(resolveEntry(in).Refusal, MakeReason("reason.better_skipped", 1.201, 1.2));
  in.Price = 1.1990;  // below a sell limit: it rests
  // With the bid below a sell's entry, the price has not beaten it, so a limit is placed.
  EXPECT_EQ(resolveEntry(in).Choice.Type, "limit");
}

TEST(ResolveEntryTest, SlippageHeldWithinInt) {
  // (2000 − 1) / 1e-10 is far beyond int; the count is clamped to INT_MAX.
  Input in = buyAt(2000, 1);
  in.Listener.entry_mode = "limit";
  in.Spec.Point = 1e-10;
  EXPECT_EQ(resolveEntry(in).Choice.SlippagePoints, INT_MAX);
}

TEST(AsTheMessageSaysTest, SwitchesTheListenersMode) {
  Input in = buyAt(1.1, 1.1);
  in.Listener.entry_from_message = true;
  in.Signal.Limit = true;
  in.Signal.Market = true;  // both worded: the limit wins
  EXPECT_EQ(asTheMessageSays(in),
            std::vector<Reason>{MakeReason("reason.as_message_limit", "BUY LIMIT")});
  EXPECT_EQ(in.Listener.entry_mode, "limit");
  EXPECT_TRUE(asTheMessageSays(in).empty());  // already in limit mode

  Input m = buyAt(1.1, 1.1);
  // The TradingView platform alone makes the listener follow the wording; a market wording moves
  // it out of limit mode.
  m.Listener.platform = "tradingview";
  m.Listener.entry_mode = "limit";
  m.Signal.Market = true;
  EXPECT_EQ(asTheMessageSays(m), std::vector<Reason>{MakeReason("reason.as_message_market")});
  EXPECT_EQ(m.Listener.entry_mode, "market");

  Input off = buyAt(1.1, 1.1);
  off.Signal.Limit = true;  // the listener does not enter as the message says
  EXPECT_TRUE(asTheMessageSays(off).empty());
  off.Listener.entry_from_message = true;
  off.Anyway = true;
  off.Plan = "market";
  EXPECT_TRUE(asTheMessageSays(off).empty());
  // Placing anyway leaves the mode as it was.
  EXPECT_EQ(off.Listener.entry_mode, "market");
}

TEST(OrderHintsTest, ExplainsAnEntryTakenNow) {
  Input in = buyAt(1.1, 1.1);
  in.Signal.Stop = true;
  in.Signal.Limit = true;
  EXPECT_EQ(orderHints(in),
            std::vector<Reason>{MakeReason("reason.hint_stop_orders", "BUY STOP", 1.1)});
  // With stop orders allowed, the stop hint gives way to the limit hint.
  in.Listener.stop_orders = true;
  EXPECT_EQ(orderHints(in),
            std::vector<Reason>{MakeReason("reason.hint_limit_entry", "BUY LIMIT", 1.1)});
  in.Listener.entry_mode = "limit";
  // In limit mode, the limit wording is honoured, so no hint is given.
  EXPECT_TRUE(orderHints(in).empty());
  Input none = buyAt(0, 1.1);
  none.Signal.Stop = true;
  // No entry, no hint, whatever the wording.
  EXPECT_TRUE(orderHints(none).empty());
}

TEST(ClearOfPriceTest, MovesALimitTooCloseToThePrice) {
  Input in = buyAt(1.1, 1.10000);
  in.Spec.StopsLevel = 10;
  const ClearedLimit moved = clearOfPrice(1.09998, in);  // 2 points below the ask
  EXPECT_TRUE(moved.Moved);
  EXPECT_DOUBLE_EQ(moved.Price, 1.09989);  // 11 points below
  EXPECT_EQ(moved.Note, MakeReason("reason.limit_moved", 1.09998, 1.09989, 10));

  const ClearedLimit exact = clearOfPrice(1.09990, in);  // exactly 10 points: clear
  EXPECT_FALSE(exact.Moved);
  EXPECT_EQ(exact.Price, 1.09990);
  EXPECT_FALSE(clearOfPrice(1.10005, in).Moved);  // above a buy's price: not its side

  in.Signal.Side = signal::Side::Sell();
  // A sell limit 3 points above the bid moves to 11 points above it: 1.1 + 0.00011 = 1.10011.
  const ClearedLimit sell = clearOfPrice(1.10003, in);
  EXPECT_TRUE(sell.Moved);
  EXPECT_DOUBLE_EQ(sell.Price, 1.10011);
  in.Spec.StopsLevel = 0;
  // A stops level of 0 turns the clearance off.
  EXPECT_FALSE(clearOfPrice(1.10003, in).Moved);
}

// A stops level from the expert at or past INT_MAX moves the limit as far as it says (the
// reason and the price agree), never by a wrapped step count.
TEST(ClearOfPriceTest, HugeStopsLevelsAreNotCut) {
  for (std::int64_t level : {std::int64_t{INT_MAX}, std::int64_t{INT_MAX} + 2,
                             std::numeric_limits<std::int64_t>::max()}) {
    Input in = buyAt(1.1, 1.10000);
    in.Spec.StopsLevel = level;
    in.Signal.Side = signal::Side::Sell();
    const ClearedLimit moved = clearOfPrice(1.10003, in);
    ASSERT_TRUE(moved.Moved) << level;
    // The new price must lie at least 99 % of the stated distance away, which a wrapped step count
    // would not reach.
    EXPECT_GT(moved.Price, 1.10000 + static_cast<double>(level) * in.Spec.Point * 0.99) << level;
    // The note carries the level as given, so the reason and the moved price agree.
    EXPECT_EQ(moved.Note, MakeReason("reason.limit_moved", 1.10003, moved.Price, level));
  }
}

// ---------------------------------------------------------------------------------------
// Mistyped prices

signal::Signal sig(const char* side, std::optional<double> entry, std::optional<double> sl,
                   std::vector<double> tps) {
  // Side is built from the raw word, so rows can pass a word other than buy or sell.
  signal::Signal s;
  s.Symbol = "X";
  s.Side = signal::Side(side);
  s.Entry = entry;
  s.SL = sl;
  s.TPs = signal::List<double>(std::move(tps));
  return s;
}

TEST(ReadTyposTest, StopWithoutItsDecimalPoint) {
  const signal::Signal s = sig("buy", 1.0850, 10800, {1.0900, 1.0950});
  // Only the stop, 10800, is far off; the shift by 10^−4 reads it as 1.08, and the targets stay as
  // they are, sorted.
  const TypoReading r = ReadTypos(s, 1.08500);
  EXPECT_EQ(r.Signal.SL, 1.08);
  EXPECT_EQ(r.Signal.TPs, (signal::List<double>{1.09, 1.095}));
  ASSERT_EQ(r.Reasons.size(), 1u);
  EXPECT_EQ(r.Reasons[0], MakeReason("reason.read_as", "10800 \u2192 1.08"));
  EXPECT_EQ(r.Reasons[0].String(), "Prices read as 10800 \u2192 1.08.");
}

TEST(ReadTyposTest, SellWithLeadingDigitsLeftOut) {
  const signal::Signal s = sig("sell", 2345, 52, {2335, 30});
  // Both short values have 2 digits: 52 restores to 2352 and 30 to 2330, since (2345 − 30) / 100
  // rounds to 23.
  const TypoReading r = ReadTypos(s, 2345.6);
  EXPECT_EQ(r.Signal.SL, 2352);
  EXPECT_EQ(r.Signal.TPs, (signal::List<double>{2335, 2330}));
  EXPECT_EQ(r.Reasons,
            std::vector<Reason>{MakeReason("reason.read_as", "52 \u2192 2352, 30 \u2192 2330")});
  // The read signal sorts a sell's targets highest first, also the one that was not read.
  const TypoReading later = ReadTypos(sig("sell", 2352, 60, {30, 2340}), 2352);
  EXPECT_EQ(later.Signal.SL, 2360);
  EXPECT_EQ(later.Signal.TPs, (signal::List<double>{2340, 2330}));
}

TEST(ReadTyposTest, Cases) {
  struct Case {
    const char* name;
    signal::Signal in;
    double price;
    signal::Signal want;  // the signal as read; unused when nothing is read
    const char* notes;    // the read_as argument; null when nothing is read
  };
  signal::Signal withDropped = sig("buy", 1.0850, 1.0800, {1.0900});
  withDropped.SL = 10800;
  // 10950 is far off and reads as 1.095, joining the targets; 1.2 lies within half to twice 1.085,
  // so it stays set aside.
  withDropped.DroppedTPs = {{2, 10950}, {3, 1.2}};
  signal::Signal withDroppedRead = sig("buy", 1.0850, 1.08, {1.09, 1.095});
  withDroppedRead.DroppedTPs = {{3, 1.2}};

  signal::Signal bandFar = sig("buy", std::nullopt, 1.08, {1.09});
  // Both edges are far off; the first picks the shift by 10^−4, and the second must read with the
  // same shift.
  bandFar.EntryLow = 10840;
  bandFar.EntryHigh = 10860;
  signal::Signal bandRead = sig("buy", std::nullopt, 1.08, {1.09});
  bandRead.EntryLow = 1.084;
  bandRead.EntryHigh = 1.086;

  // Notes on the rows: with nothing far off, no reading takes place, so the out-of-order row is
  // returned untouched. 10850 binds the shift by 10^−4, and 1080 then reads as 0.108, which fails.
  // The stop 52 restores to 2352, onto a sell's entry, which is not strictly above it. Without an
  // entry, a buy's target must read above the price: 1.09 passes and 1.08 fails.
  const Case cases[] = {
      {"all within the band, even out of order", sig("buy", 1.085, 1.09, {1.08}), 1.085,
       sig("buy", 1.085, 1.09, {1.08}), nullptr},
      {"exactly twice and half the price are not far off", sig("buy", 2, 1, {4}), 2,
       sig("buy", 2, 1, {4}), nullptr},
      {"no price", sig("buy", 1.085, 10800, {1.09}), 0, sig("buy", 1.085, 10800, {1.09}), nullptr},
      {"no side", sig("long", 1.085, 10800, {1.09}), 1.085, sig("long", 1.085, 10800, {1.09}),
       nullptr},
      {"entry shift binds the stop", sig("buy", 10850, 10800, {1.09}), 1.085,
       sig("buy", 1.085, 1.08, {1.09}), "10850 \u2192 1.085, 10800 \u2192 1.08"},
      {"entry shift refuses a stop of another shift", sig("buy", 10850, 1080, {1.09}), 1.085,
       sig("buy", 10850, 1080, {1.09}), nullptr},
      {"entry restored too far from the price", sig("buy", 90, 2300, {2400}), 2345,
       sig("buy", 90, 2300, {2400}), nullptr},
      {"a stop restored onto the entry", sig("sell", 2352, 52, {2330}), 2352,
       sig("sell", 2352, 52, {2330}), nullptr},
      {"take-profit without entry reads above the price", sig("buy", std::nullopt, 1.08, {10900}),
       1.085, sig("buy", std::nullopt, 1.08, {1.09}), "10900 \u2192 1.09"},
      {"take-profit read below a buy's price fails", sig("buy", std::nullopt, 1.07, {10800}), 1.085,
       sig("buy", std::nullopt, 1.07, {10800}), nullptr},
      {"set-aside targets that read join the targets", withDropped, 1.085, withDroppedRead,
       "10800 \u2192 1.08, 10950 \u2192 1.095"},
      {"band edges read with one shift", bandFar, 1.085, bandRead,
       "10840 \u2192 1.084, 10860 \u2192 1.086"},
  };
  for (const Case& c : cases) {
    const TypoReading r = ReadTypos(c.in, c.price);
    if (c.notes == nullptr) {
      // When nothing is read, the whole signal, set-aside targets included, must come back equal.
      EXPECT_EQ(r.Signal, c.in) << c.name;
      EXPECT_TRUE(r.Reasons.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(r.Signal.Entry, c.want.Entry) << c.name;
    EXPECT_EQ(r.Signal.EntryLow, c.want.EntryLow) << c.name;
    EXPECT_EQ(r.Signal.EntryHigh, c.want.EntryHigh) << c.name;
    EXPECT_EQ(r.Signal.SL, c.want.SL) << c.name;
    EXPECT_EQ(r.Signal.TPs, c.want.TPs) << c.name;
    EXPECT_EQ(r.Signal.DroppedTPs, c.want.DroppedTPs) << c.name;
    EXPECT_EQ(r.Reasons, std::vector<Reason>{MakeReason("reason.read_as", c.notes)}) << c.name;
  }
}

TEST(ReadTyposTest, TheSameNoteIsWrittenOnce) {
  // Both equal targets are read and kept, but only one note is written.
  const TypoReading r = ReadTypos(sig("buy", 1.085, 1.08, {10900, 10900}), 1.085);
  EXPECT_EQ(r.Signal.TPs, (signal::List<double>{1.09, 1.09}));
  EXPECT_EQ(r.Reasons, std::vector<Reason>{MakeReason("reason.read_as", "10900 \u2192 1.09")});
}

TEST(ReadTyposTest, ReadingThatBreaksTheOrderLeavesTheSignal) {
  // The stop reads as 1.08 but the target 1.07 lies below the entry: nothing is read.
  const signal::Signal s = sig("buy", 1.085, 10800, {1.07});
  const TypoReading r = ReadTypos(s, 1.085);
  EXPECT_EQ(r.Signal, s);
  EXPECT_TRUE(r.Reasons.empty());
}

TEST(ReadNearTest, ShiftsAndRestores) {
  // The check a buy's stop gets: within 10 % of 1.085 and below it.
  const ReadCheck near{1.085, 0.1, -std::numeric_limits<double>::infinity(), 1.085};
  const NearReading shift = readNear(0, ReadMethod{}, false, near, 10800, 1.085);
  ASSERT_TRUE(shift.Ok);
  EXPECT_EQ(shift.Value, 1.08);
  EXPECT_EQ(shift.Method, (ReadMethod{ReadMethod::Shift, -4}));
  // A method already chosen binds: the wrong power fails and the method stays.
  const NearReading bound =
      readNear(0, ReadMethod{ReadMethod::Shift, -3}, false, near, 10800, 1.085);
  EXPECT_FALSE(bound.Ok);
  EXPECT_EQ(bound.Method, (ReadMethod{ReadMethod::Shift, -3}));
  // Restoring: k = round((2345 − 52) / 100) = 23.
  const ReadCheck above{2345, 0.1, 2345};
  // No shift of 52 lands near 2345, so restoring digits is tried next.
  const NearReading restored = readNear(2, ReadMethod{}, false, above, 52, 2345);
  ASSERT_TRUE(restored.Ok);
  EXPECT_EQ(restored.Value, 2352);
  EXPECT_EQ(restored.Method.kind, ReadMethod::Restore);
  EXPECT_FALSE(readNear(2, ReadMethod{}, false, above, 152, 2345).Ok);  // not below the unit
}

TEST(ReadTyposHelpersTest, DecimalsRoundToAndHoldsTogether) {
  EXPECT_EQ(decimals(1.08), 2);
  EXPECT_EQ(decimals(10800), 0);
  EXPECT_EQ(decimals(2345.1), 1);
  EXPECT_EQ(decimals(0.00001), 5);
  EXPECT_EQ(roundTo(2, 1.005), 1.0);  // 1.005 is stored just below 1.005
  // 1.25 is stored exactly, so this is a true half, and it rounds away from zero.
  EXPECT_EQ(roundTo(1, 1.25), 1.3);
  EXPECT_EQ(roundTo(1, -1.25), -1.3);
  EXPECT_EQ(roundTo(-2, 1234.5), 1235);
  EXPECT_TRUE(holdsTogether(sig("buy", 1.1, 1.09, {1.11, 1.12})));
  EXPECT_FALSE(holdsTogether(sig("buy", 1.1, 1.1, {1.11})));
  EXPECT_FALSE(holdsTogether(sig("sell", 1.1, 1.11, {1.1})));
  // Without an entry, the stop must still lie beyond every target; the target 1.2 is above a
  // sell's stop of 1.11, so the signal fails.
  EXPECT_FALSE(holdsTogether(sig("sell", std::nullopt, 1.11, {1.0, 1.2})));
  // With neither a stop nor an entry, there is nothing to set the targets against.
  EXPECT_TRUE(holdsTogether(sig("sell", std::nullopt, std::nullopt, {1.0, 1.2})));
}

}  // namespace
}  // namespace kvn::risk
