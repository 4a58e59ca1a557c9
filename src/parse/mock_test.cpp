/*
 * Drives Mock::Parse through its whole grammar. The tests cover a full expected Signal for a plain
 * buy, the bands, percents and pips of a sell, and several signals in one message. They also cover
 * the bound on signals per message, the exact error text for each failing input, a table of
 * single-field cases and word sequences that start no signal.
 */
#include "parse/mock.h"

#include <gtest/gtest.h>

namespace kvn::parse {
namespace {

using signal::List;
using signal::Signal;

// Every read uses source "src" and a background context, which Mock ignores.
Result<std::vector<Signal>> read(std::string_view text) {
  Mock m;
  return m.Parse(Context::Background(), "src", text);
}

// Wraps a vector as the signal's list type so expectations can compare with ==.
List<double> list(std::vector<double> v) {
  return List<double>(std::move(v));
}

TEST(Mock, ReadsOneBuyWithTargetsInOrder) {
  // The targets are written descending; a buy must return them ascending.
  const std::string text = "BUY EURUSD @ 1.1000 sl 1.0950 tp 1.1100,1.1050";
  auto r = read(text);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  Signal want;
  want.SourceID = "src";
  want.Symbol = "EURUSD";
  want.Side = signal::Side::Buy();
  want.Entry = 1.1;
  want.SL = 1.095;
  want.TPs = list({1.105, 1.11});
  want.Raw = text;
  EXPECT_EQ((*r)[0], want);
  // No percent was written, so the list stays null rather than present and empty.
  EXPECT_TRUE((*r)[0].TPPercents.IsNull());
}

TEST(Mock, ReadsBandsPercentsAndPipsOfASell) {
  // stop is skipped to find the symbol, the band is written high first and comes back ordered, and
  // tp mixes all three kinds of value.
  auto r = read("sell stop gold entry 2010-2000 sl 20pips tp 1%,40p,1990,1980");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  const Signal& s = (*r)[0];
  EXPECT_EQ(s.Symbol, "GOLD");
  EXPECT_TRUE(s.Side.IsSell());
  EXPECT_EQ(s.EntryLow, 2000);
  EXPECT_EQ(s.EntryHigh, 2010);
  EXPECT_FALSE(s.Entry.has_value());
  EXPECT_EQ(s.SLPips, 20);
  EXPECT_FALSE(s.SL.has_value());
  // A sell's price targets stay descending.
  EXPECT_EQ(s.TPs, list({1990, 1980}));
  EXPECT_EQ(s.TPPercents, list({1}));
  EXPECT_EQ(s.TPPips, list({40}));
  EXPECT_FALSE(s.Stop);  // the order kind is read from the wording later
}

TEST(Mock, ReadsSeveralSignalsInMessageOrder) {
  // The first signal's body ends at "sell", so its sl is 1.09 and the second's is 1.30.
  auto r = read("buy eurusd sl 1.09 sell gbpusd sl 1.30");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Symbol, "EURUSD");
  EXPECT_TRUE((*r)[0].Side.IsBuy());
  EXPECT_EQ((*r)[0].SL, 1.09);
  EXPECT_EQ((*r)[1].Symbol, "GBPUSD");
  EXPECT_TRUE((*r)[1].Side.IsSell());
  EXPECT_EQ((*r)[1].SL, 1.3);
  // Raw is the whole original message, not just the signal's own words.
  EXPECT_EQ((*r)[1].Raw, "buy eurusd sl 1.09 sell gbpusd sl 1.30");
}

// 64 KB of "buy a " would give 10,922 signals, each with a copy of the whole text.
TEST(Mock, BoundsTheSignalsOfOneMessage) {
  Mock m;
  std::string many;
  // Exactly kMaxMockSignals signals still succeed; the flood fails when a 101st signal would be
  // added.
  for (std::size_t i = 0; i < kMaxMockSignals; ++i) many += "buy a ";
  auto got = m.Parse(Context::Background(), "chat:1", many);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->size(), kMaxMockSignals);
  std::string flood;
  while (flood.size() < 64 * 1024) flood += "buy a ";
  got = m.Parse(Context::Background(), "chat:1", flood);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "mock parse: more than 100 signals in one message");
}

TEST(Mock, FailsWithTheExactText) {
  // "nan", "inf", "1e999" and "infp" all fail, so no value that is not finite reaches a signal.
  // "0%" fails because a zero percent is dropped, which leaves no numbers.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"long us30 sl 0%", R"(mock parse: sl: "0%" holds no numbers)"},
      {"buy EURUSD sl", R"(mock parse: "sl" without a value)"},
      {"buy xauusd tp open", R"(mock parse: tp: "open" is not a number)"},
      {"buy eurusd sl x%", R"(mock parse: sl: "x%" is not a percent)"},
      {"buy eurusd tp 1.1,tenpips", R"(mock parse: tp: "tenpips" is not a pip distance)"},
      {"buy eurusd tp ,,", R"(mock parse: tp: ",," holds no numbers)"},
      {"buy eurusd entry 1%", "mock parse: entry must be a price or a lo-hi band"},
      {"buy eurusd @ 1-2-3", R"(mock parse: @: "1-2-3" is not a number)"},
      {"buy eurusd sl nan", R"(mock parse: sl: "nan" is not a number)"},
      {"buy eurusd tp inf,1.2", R"(mock parse: tp: "inf" is not a number)"},
      {"buy eurusd sl infp", R"(mock parse: sl: "infp" is not a pip distance)"},
      {"buy eurusd sl 1e999", R"(mock parse: sl: "1e999" is not a number)"},
      // One failing signal fails the whole message.
      {"buy eurusd sl 1.09 sell gbpusd tp", R"(mock parse: "tp" without a value)"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
  }
}

// Each row checks the entry, sl, sl percent, targets and runner flag of one signal. "hold tp 2400"
// is not a runner because the runner word must come after tp, not before it.
TEST(Mock, FieldCases) {
  struct Case {
    const char* text;
    std::optional<double> entry;
    std::optional<double> sl;
    std::optional<double> sl_percent;
    std::vector<double> tps;
    bool runner;
  } cases[] = {
      {"buy eurusd entry 5", 5, {}, {}, {}, false},
      {"buy eurusd entry -5", -5, {}, {}, {}, false},
      {"buy eurusd entry 0", 0, {}, {}, {}, false},
      {"buy eurusd entry 1.2e0", 1.2, {}, {}, {}, false},
      {"buy eurusd sl 1.09 sl 1.08", {}, 1.08, {}, {}, false},  // a later sl replaces
      {"buy eurusd sl 1%,1.08", {}, {}, 1, {}, false},          // percent first
      {"buy eurusd sl -2%", {}, {}, 2, {}, false},
      {"buy eurusd tp 1.3 tp 1.2", {}, {}, {}, {1.2, 1.3}, false},  // targets accumulate
      {"sell eurusd tp 1.2 tp 1.3", {}, {}, {}, {1.3, 1.2}, false},
      {"buy xauusd tp2: hold", {}, {}, {}, {}, true},
      {"buy xauusd tp3:open", {}, {}, {}, {}, true},
      {"buy xauusd tp 2400 tp3: Menține!", {}, {}, {}, {2400}, true},
      {"buy xauusd tp 2400 leave a runner", {}, {}, {}, {2400}, true},
      {"buy xauusd tp4 run.", {}, {}, {}, {}, true},
      {"buy xauusd hold tp 2400", {}, {}, {}, {2400}, false},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    ASSERT_EQ(r->size(), 1u) << c.text;
    const Signal& s = (*r)[0];
    EXPECT_EQ(s.Entry, c.entry) << c.text;
    EXPECT_EQ(s.SL, c.sl) << c.text;
    EXPECT_EQ(s.SLPercent, c.sl_percent) << c.text;
    // Compared as a plain vector, so rows with no targets expect {}.
    EXPECT_EQ(std::vector<double>(s.TPs), c.tps) << c.text;
    EXPECT_EQ(s.Runner, c.runner) << c.text;
  }
}

TEST(Mock, WordsThatStartNoSignal) {
  // None of these starts a signal: the symbol begins with a digit or "@", the side word has
  // nothing after it, or "limit" is skipped with no word left.
  const char* none[] = {"buy 1.1000 now", "we buy",    "nothing to see", "",
                        "long @ 1.1",     "buy limit", "short 30"};
  for (const char* t : none) {
    auto r = read(t);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_TRUE(r->empty()) << t;
  }
  // "stop"/"limit" after the side word are skipped to find the symbol.
  auto r = read("Buy Limit XAUUSD @ 2400-2390");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Symbol, "XAUUSD");
  EXPECT_EQ((*r)[0].EntryLow, 2390);
  // A side word followed by a number starts no signal but still ends the one before.
  r = read("long gold sl 2390 short 30 tp 2410");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].SL, 2390);
  EXPECT_TRUE((*r)[0].TPs.empty());
}

}  // namespace
}  // namespace kvn::parse
