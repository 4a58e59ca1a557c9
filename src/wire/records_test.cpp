/*
 * Tests the readers of the bridge's pipe-delimited messages: ParseAccount, ParseMore, ParseSpec,
 * SymbolSpec::TradeOff, and the position, order, bar and symbol row readers. The failure texts are
 * checked word for word, Go-style strconv messages included, as is the cut of long values to a
 * short excerpt. Every message is built through Decode by the `line` helper.
 */
#include "wire/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace kvn::wire {
namespace {

// Flags a failed decode without stopping the test and returns an empty Msg, so the checks that
// follow fail instead of reading an error.
Msg line(std::string_view text) {
  auto m = Decode(text);
  EXPECT_TRUE(m.ok()) << text;
  return m.ok() ? *m : Msg{};
}

// Matches the pt0=1700000000 of the position rows below and is the stamp handed to ParseAccount as
// At.
const TimePoint kAt = TimePoint(std::chrono::seconds(1'700'000'000));

TEST(ParseAccount, FieldsAndFlags) {
  // online=0 sets Offline, a missing algo leaves TradeAllowed true, and the malformed pending=x
  // reads as 0 without failing.
  auto a = ParseAccount(line("ACCOUNT|balance=1000|currency=USD|equity=990.5|margin_free=900|"
                             "margin_used=90.5|server_time=1700000000|online=0|open=2|pending=x"),
                        kAt);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->Currency, "USD");
  EXPECT_EQ(a->Equity, 990.5);
  EXPECT_TRUE(a->TradeAllowed);  // algo missing
  EXPECT_TRUE(a->Offline);
  EXPECT_EQ(a->Open, 2);
  EXPECT_EQ(a->Pending, 0);  // malformed counts as 0
  // A readable open=2 makes Counted true; the empty open= in the next message leaves it false.
  EXPECT_TRUE(a->Counted);
  EXPECT_EQ(a->At, kAt);

  auto b = ParseAccount(line("ACCOUNT|algo=0|balance=1|equity=1|margin_free=1|margin_used=0|"
                             "server_time=5|open="),
                        kAt);
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->TradeAllowed);
  EXPECT_FALSE(b->Counted);
  // With algo=0, no pending and Counted false, Running gives (false, false); a bare state with one
  // pending order and Counted gives (true, true).
  EXPECT_EQ(b->Running(), std::make_pair(false, false));
  AccountState c;
  c.Pending = 1;
  c.Counted = true;
  EXPECT_EQ(c.Running(), std::make_pair(true, true));
}

TEST(ParseAccount, RequiredFieldFailsAndNanIsRefused) {
  // equity is a required field, and "nan" is refused as invalid syntax; the error names the
  // message kind and the field.
  auto a = ParseAccount(
      line("ACCOUNT|balance=1|equity=nan|margin_free=1|margin_used=0|server_time=5"), kAt);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text(),
            "ACCOUNT: field \"equity\": strconv.ParseFloat: parsing \"nan\": invalid syntax");
}

TEST(ParseMore, KnownOnlyWithMarginLevel) {
  // Without a margin_level key, the other fields are ignored and the result equals a default
  // AccountMore.
  EXPECT_FALSE(ParseMore(line("SNAP|profit=5|leverage=100")).Known);
  EXPECT_EQ(ParseMore(line("SNAP|profit=5|leverage=100")), AccountMore{});
  // A margin_level key, even an empty one, sets Known and reads the rest; credit=inf gives 0
  // instead of an error.
  auto x = ParseMore(line("SNAP|margin_level=|profit=5|leverage=100|so_mode=percent|credit=inf"));
  EXPECT_TRUE(x.Known);
  EXPECT_EQ(x.Profit, 5);
  EXPECT_EQ(x.Leverage, 100);
  EXPECT_EQ(x.StopOutMode, "percent");
  EXPECT_EQ(x.Credit, 0);
}

// A spec carrying every required field with positive point, tick size and lot step; each case
// appends to it.
constexpr std::string_view kSpec =
    "GET_SPEC|digits=5|lot_step=0.01|margin_per_lot=1000|max_lot=100|min_lot=0.01|point=0.00001|"
    "symbol=EURUSD|tick_size=0.00001|tick_value=1";

TEST(ParseSpec, Cases) {
  struct Case {
    std::string extra;
    std::string err;
    double tick_value;
    std::int64_t stops, freeze;
  } cases[] = {
      {"", "", 1, 0, 0},
      {"|tick_loss=0", "", 1, 0, 0},
      {"|tick_loss=1.25", "", 1.25, 0, 0},
      {"|tick_loss=",
       "GET_SPEC: field \"tick_loss\": strconv.ParseFloat: parsing \"\": invalid syntax", 0, 0, 0},
      {"|freeze_level=3", "", 1, 0, 0},
      {"|stops_level=10|freeze_level=3", "", 1, 10, 3},
      {"|stops_level=10",
       "GET_SPEC: field \"freeze_level\": strconv.ParseInt: parsing \"\": invalid syntax", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = ParseSpec(line(std::string(kSpec) + c.extra));
    if (!c.err.empty()) {
      ASSERT_FALSE(s.ok()) << c.extra;
      EXPECT_EQ(s.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.extra << ": " << s.error().Text();
    EXPECT_EQ(s->TickValue, c.tick_value) << c.extra;
    EXPECT_EQ(s->StopsLevel, c.stops) << c.extra;
    EXPECT_EQ(s->FreezeLevel, c.freeze) << c.extra;
  }
  // Only min_lot is changed to 0, and the spec is refused with the message below.
  auto zero = line(kSpec);
  zero.Set("min_lot", "0");
  EXPECT_EQ(ParseSpec(zero).error().Text(),
            "bridge: spec for EURUSD has a non-positive point, tick size or lot step");
}

TEST(SymbolSpec, TradeOff) {
  // The match is exact and case-sensitive: only "disabled" and "close_only" turn trading off, and
  // "Disabled" does not.
  for (auto [mode, off] : {std::pair{"disabled", true},
                           {"close_only", true},
                           {"full", false},
                           {"", false},
                           {"Disabled", false}}) {
    SymbolSpec s;
    s.TradeMode = mode;
    EXPECT_EQ(s.TradeOff(), off) << mode;
  }
}

TEST(PositionRows, ReadsRowsAndExtras) {
  // Each p<i> row holds eight comma fields; the pt<i>, pm<i> and pc<i> keys add the opening
  // seconds, the margin and the price.
  auto m = line(
      "POSITIONS|count=2|p0=11,EURUSD,buy,0.1,1.1,1.09,1.12,5.5|pt0=1700000000|pm0=12|"
      "pc0=1.105|p1=12,XAUUSD,sell,1,2400,2410,2390,-3|pt1=0|pc1=-1");
  auto ps = PositionRows(m, "count");
  ASSERT_TRUE(ps.ok()) << ps.error().Text();
  ASSERT_EQ(ps->size(), 2u);
  EXPECT_EQ((*ps)[0].Ticket, 11u);
  EXPECT_EQ((*ps)[0].Opened, kAt);
  EXPECT_EQ((*ps)[0].Margin, 12);
  EXPECT_EQ((*ps)[0].Price, 1.105);
  EXPECT_EQ((*ps)[1].Side, "sell");
  EXPECT_EQ((*ps)[1].Profit, -3);
  // pt1=0 leaves Opened unset, and pc1=-1 leaves Price at 0.
  EXPECT_EQ((*ps)[1].Opened, TimePoint{});
  EXPECT_EQ((*ps)[1].Price, 0);
}

TEST(PositionRows, AnOpeningTimePastTheYear2262StaysUnset) {
  // 9,300,000,000 seconds do not fit a nanosecond time point; the largest that does, does.
  auto ps = PositionRows(line("X|count=3|p0=1,A,buy,1,1,1,1,1|pt0=9300000000|"
                              "p1=2,A,buy,1,1,1,1,1|pt1=9223372036|"
                              "p2=3,A,buy,1,1,1,1,1|pt2=9223372036854775807"),
                         "count");
  ASSERT_TRUE(ps.ok()) << ps.error().Text();
  // 9223372036 seconds fits in a signed 64-bit nanosecond count, but 9300000000 and the int64
  // maximum do not, so those two are left unset and no error is raised.
  EXPECT_EQ((*ps)[0].Opened, TimePoint{});
  EXPECT_EQ((*ps)[1].Opened, TimePoint(std::chrono::seconds(9223372036)));
  EXPECT_EQ((*ps)[2].Opened, TimePoint{});
}

// A peer value may be 64 KB long; a failure quotes only its first bytes.
TEST(RecordReaders, FailuresQuoteAnExcerptOfALongValue) {
  // Each value runs to 100000 bytes; error texts quote only the first kExcerptBytes of it,
  // followed by "...".
  std::string huge(100000, '7'), junk(100000, 'z');
  std::string head(kExcerptBytes, '7'), junk_head(kExcerptBytes, 'z');
  struct Case {
    std::string text;
    std::function<std::string(const Msg&)> read;
    std::string err;
  } cases[] = {
      {"X|n=" + junk, [](const Msg& m) { return m.Int("n").error().Text(); },
       "X: field \"n\": strconv.ParseInt: parsing \"" + junk_head + "...\": invalid syntax"},
      {"X|n=" + huge, [](const Msg& m) { return m.Int("n").error().Text(); },
       "X: field \"n\": strconv.ParseInt: parsing \"" + head + "...\": value out of range"},
      {"X|n=" + huge + "e", [](const Msg& m) { return m.Float("n").error().Text(); },
       "X: field \"n\": strconv.ParseFloat: parsing \"" + head + "...\": invalid syntax"},
      {"X|count=1|p0=" + huge + "x,A,buy,1,1,1,1,1",
       [](const Msg& m) { return PositionRows(m, "count").error().Text(); },
       "bridge: position row 0: bad ticket \"" + head + "...\""},
      {"X|count=1|p0=1,A,buy," + huge + "x,1,1,1,1",
       [](const Msg& m) { return PositionRows(m, "count").error().Text(); },
       "bridge: position row 0: strconv.ParseFloat: parsing \"" + head + "...\": invalid syntax"},
      {"X|count=1|o0=1,A,buy,1,1,1,1," + junk,
       [](const Msg& m) { return OrderRows(m, "count").error().Text(); },
       "bridge: order row 0: strconv.ParseInt: parsing \"" + junk_head + "...\": invalid syntax"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(line(c.text)), c.err) << c.err;
  }
  // A field with no "=" fails Decode itself, and its text is quoted as an excerpt too.
  EXPECT_EQ(Decode("X|" + huge).error().Text(), "malformed field \"" + head + "...\" in \"X\"");
  // A cut never splits a character: "é" is two bytes, the 40th byte starts one.
  std::string accents = std::string(kExcerptBytes - 1, 'a') + "\xc3\xa9" + "zz";
  // Cutting at kExcerptBytes would split the two-byte character, so the cut moves back to before
  // it; a string shorter than the limit comes back unchanged, with no "...".
  EXPECT_EQ(Excerpt(accents), std::string(kExcerptBytes - 1, 'a') + "...");
  EXPECT_EQ(Excerpt("short"), "short");
}

TEST(PositionRows, Failures) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"X|count=0", ""},
      {"X|count=3|p0=a", "bridge: X lists 3 rows in 2 fields"},
      {"X|count=-1", "bridge: X lists -1 rows in 1 fields"},
      {"X|count=1|p0=0,EURUSD,buy,1,1,1,1,1", "bridge: position row 0: bad ticket \"0\""},
      {"X|count=1|p0=t1,EURUSD,buy,1,1,1,1,1", "bridge: position row 0: bad ticket \"t1\""},
      {"X|count=1|p0=5,EURUSD,buy,1,1,1,1", "bridge: X row p0 has 7 fields, want 8"},
      {"X|count=1|p1=5,EURUSD,buy,1,1,1,1,1", "bridge: X row p0 has 1 fields, want 8"},
      {"X|count=1|p0=5,EURUSD,buy,nan,1,1,1,1",
       "bridge: position row 0: strconv.ParseFloat: parsing \"nan\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto ps = PositionRows(line(c.text), "count");
    if (c.err.empty()) {
      ASSERT_TRUE(ps.ok()) << c.text;
      EXPECT_TRUE(ps->empty());
    } else {
      ASSERT_FALSE(ps.ok()) << c.text;
      EXPECT_EQ(ps.error().Text(), c.err);
    }
  }
}

TEST(OrderRows, ReadsKindAndRefusesBadTicket) {
  // The count key is passed in by name ("on" here); the eighth field of an o<i> row is an integer
  // time, and ok<i> carries the kind.
  auto os =
      OrderRows(line("SNAP|on=1|o0=7,EURUSD,buy,0.1,1.1,1.09,1.12,1700000000|ok0=stop"), "on");
  ASSERT_TRUE(os.ok()) << os.error().Text();
  EXPECT_EQ((*os)[0].Ticket, 7u);
  EXPECT_EQ((*os)[0].Time, 1700000000);
  EXPECT_EQ((*os)[0].Kind, "stop");
  // A zero ticket is refused for orders as for positions.
  EXPECT_EQ(OrderRows(line("SNAP|on=1|o0=0,EURUSD,buy,0.1,1.1,1.09,1.12,1"), "on").error().Text(),
            "bridge: order row 0: bad ticket \"0\"");
}

TEST(BarRows, ReadsAndWrapsFailures) {
  auto bs = BarRows(line("BARS|count=1|b0=1700000000,1.1,1.2,1.0,1.15,12"));
  ASSERT_TRUE(bs.ok()) << bs.error().Text();
  EXPECT_EQ((*bs)[0], (Bar{1700000000, 1.1, 1.2, 1.0, 1.15, 12}));
  // A row error is wrapped with the "bar row 0:" prefix, so "bridge:" appears twice in the text.
  EXPECT_EQ(BarRows(line("BARS|count=1|b0=1,2,3")).error().Text(),
            "bridge: bar row 0: bridge: BARS row b0 has 3 fields, want 6");
}

TEST(SymbolRows, SkipsEmptyAndKeepsCommasInDescription) {
  // The symbol is trimmed of spaces and split off at the first comma only, so the description
  // keeps its own comma; rows that are empty or have an empty symbol are skipped, and a row with
  // no comma gets an empty description.
  auto hs = SymbolRows(line("SYMS|count=4|s0= EURUSD , Euro, US Dollar|s1=|s2=,nothing|s3=GBPUSD"));
  ASSERT_TRUE(hs.ok()) << hs.error().Text();
  ASSERT_EQ(hs->size(), 2u);
  EXPECT_EQ((*hs)[0], (SymbolHit{"EURUSD", "Euro, US Dollar"}));
  EXPECT_EQ((*hs)[1], (SymbolHit{"GBPUSD", ""}));
}

}  // namespace
}  // namespace kvn::wire
