/*
 * Tests for the signal record. They cover how ReadWording sets the Stop, Limit and Market flags
 * from wording next to the side word, and when Manage yields settings. They also cover how a
 * Signal is written to and read from JSON: key order, nulls for absent values, time text, refused
 * values and nesting, and non-finite numbers. The Note and Manage JSON forms, the UTF-8-aware cut
 * of CutAI and the case and word helpers are covered too. fullSignal builds one record with every
 * field set, which the round-trip and key-order tests share.
 */
#include "signal/signal.h"

#include <gtest/gtest.h>

#include <chrono>

#include "signal/text.h"

namespace kvn::signal {
namespace {

using namespace std::chrono_literals;

// One table row: the message text, the side the signal already has, and the three flags
// ReadWording is expected to leave.
struct WordingCase {
  const char* text;
  const char* side;
  bool stop;
  bool limit;
  bool market;
};

// Rows as given: a kind word counts directly after the side word, even joined or split by "-" or
// "_". "stop" followed by loss, sl, los or other words is no stop order. "stops" counts only when
// a price follows. "rebuy", "buyer" and a side word not matching s.Side count for nothing. A price
// before "now" rules out market. A newline ends the reach but "\r " does not, and each line is
// read, so two lines can set both Limit and Market.
TEST(ReadWording, ReadsOrderKindsAfterTheSideWord) {
  const WordingCase cases[] = {
      {"BUY STOP EURUSD 1.1000", "buy", true, false, false},
      {"buystop eurusd", "buy", true, false, false},
      {"buy-stop eurusd", "buy", true, false, false},
      {"buy _ stop eurusd", "buy", true, false, false},
      {"buy stop loss 1.0900", "buy", false, false, false},
      {"buy stop sl 1.09", "buy", false, false, false},
      {"buy stop los 1.09", "buy", false, false, false},
      {"buy stop slightly higher", "buy", false, false, false},
      {"sell stops hit", "sell", false, false, false},
      {"sell stops at 1.2", "sell", false, false, false},
      {"buy stops and limits", "buy", false, false, false},
      {"sell stops 1.2000", "sell", true, false, false},
      {"sell stop at 1.2", "sell", true, false, false},
      {"buy stopped out", "buy", false, false, false},
      {"sell limit 1.2", "buy", false, false, false},
      {"sell limit 1.2", "sell", false, true, false},
      {"rebuy stop", "buy", false, false, false},
      {"buy now", "buy", false, false, true},
      {"buy EURUSD now", "buy", false, false, true},
      {"Buy gold market", "buy", false, false, true},
      {"buy at cmp", "buy", false, false, true},
      {"buy limit now", "buy", false, true, false},
      {"buy EURUSD at 1.1 now", "buy", false, false, false},
      {"buy\nnow", "buy", false, false, false},
      {"buy\r now", "buy", false, false, true},
      {"buyer now", "buy", false, false, false},
      {"buy limit 1.1\nbuy now", "buy", false, true, true},
      {"ВХОД buy now", "buy", false, false, true},
  };
  for (const auto& c : cases) {
    Signal s;
    // The side comes from the row's text; the "sell limit" row with side "buy" expects every flag
    // false because the wording is read only after this side's word.
    s.Side = Side(c.side);
    s.Stop = s.Limit = s.Market = true;  // replaced, not merged
    s.ReadWording(c.text);
    EXPECT_EQ(s.Stop, c.stop) << c.text;
    EXPECT_EQ(s.Limit, c.limit) << c.text;
    EXPECT_EQ(s.Market, c.market) << c.text;
  }
}

// Trail trigger and step alone give no settings. Once a trail distance is set the expected
// aggregate lines up with the fields set: BE trigger 0, BE offset 1, trail trigger 10, distance
// 15, step 2, pip points 10. A BE trigger alone is enough too.
TEST(Manage, AskedOnlyByBreakEvenOrTrailDistance) {
  Signal s{.Symbol = "EURUSD", .TrailTriggerPips = 10, .TrailStepPips = 2};
  EXPECT_FALSE(s.Manage().has_value());

  s.TrailDistancePips = 15;
  s.BEOffsetPips = 1;
  s.PipPoints = 10;
  auto m = s.Manage();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (Manage{0, 1, 10, 15, 2, 10}));

  Signal be;
  be.BETriggerPips = 20;
  ASSERT_TRUE(be.Manage().has_value());
  EXPECT_EQ(be.Manage()->BETrigger, 20);
}

// Every field gets a distinct non-default value so a lost field shows in the round trip.
// TPPercents is present but empty to tell [] from null. The note's arguments cover each argument
// kind: integer, double, string, bool, null and raw JSON. Raw holds non-ASCII punctuation.
Signal fullSignal() {
  Signal s;
  s.SourceID = "src-1";
  s.Symbol = "XAUUSD";
  s.Side = Side::Sell();
  s.ParseID = 77;
  s.Entry = 2010.5;
  s.SL = 2020;
  s.TPs = std::vector<double>{2000, 1990};
  s.EntryLow = 2005;
  s.EntryHigh = 2015;
  s.SLPercent = 1.5;
  s.TPPercents = std::vector<double>{};  // present but empty: []
  s.SLPips = 30;
  s.TPPips = std::vector<double>{40, 80};
  s.Runner = true;
  s.DroppedTPs = {{3, 1980.25}};
  s.Notes = {{"note.tp_dropped",
              {std::int64_t{3}, 1980.25, std::string("x"), true, std::monostate{},
               NoteArgJSON{R"({"a":[1,2]})"}}}};
  s.Stop = s.Limit = s.Market = s.Analysis = true;
  s.Lots = 0.1;
  s.RiskPercent = 2;
  s.BETriggerPips = 10;
  s.BEOffsetPips = 1;
  s.TrailTriggerPips = 20;
  s.TrailDistancePips = 15;
  s.TrailStepPips = 5;
  s.PipPoints = 10;
  s.MaxSpread = 30;
  s.Comment = "c";
  s.Ref = "r";
  s.CloseOpposite = true;
  s.Raw = "sell gold 2010.5 — “now”";
  s.MsgID = 12345;
  // The nanosecond part checks that the time is written with all nine fractional digits, as the
  // key-order test asserts.
  s.Posted = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + 9h + 123456789ns);
  s.Received = s.Posted + 2s;
  s.TopicID = 9;
  s.Topic = "Gold";
  s.AI = R"({"side":"sell"})";
  s.ID = "abc123";
  return s;
}

TEST(SignalJSON, RoundTripKeepsEveryWrittenField) {
  Signal s = fullSignal();
  auto text = SignalToJSON(s);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  auto back = SignalFromJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  Signal want = s;
  want.ParseID = 0;  // never written
  EXPECT_EQ(*back, want);
  // The text must hold no "77" at all; no other field's value is chosen to contain it.
  EXPECT_EQ(text->find("77"), std::string::npos);
}

// A minimal record writes the keys from source_id to runner and from raw to id always, absent
// optionals as null. The keys between them, and topic_id and topic, are left out at their zero
// value. An empty TPPips list stays [] while unset TPs is null, and the zero time is written as
// year one.
TEST(SignalJSON, KeysInRecordOrderWithAbsentEntriesNull) {
  Signal s;
  s.Symbol = "EURUSD";
  s.Side = Side::Buy();
  s.SL = 1.095;
  s.TPPips = std::vector<double>{};
  s.MsgID = 5;
  auto text = SignalToJSON(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"source_id":"","symbol":"EURUSD","side":"buy","entry":null,"sl":1.095,)"
                   R"("tps":null,"entry_low":null,"entry_high":null,"sl_percent":null,)"
                   R"("tp_percents":null,"sl_pips":null,"tp_pips":[],"runner":false,"raw":"",)"
                   R"("MsgID":5,"posted":"0001-01-01T00:00:00Z","received":"0001-01-01T00:00:00Z",)"
                   R"("ai":"","id":""})");
  auto back = SignalFromJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_FALSE(back->Entry.has_value());
  // After reading, null and empty lists stay distinct: TPs is null, TPPips is an empty list.
  EXPECT_TRUE(back->TPs.IsNull());
  EXPECT_FALSE(back->TPPips.IsNull());
  EXPECT_EQ(back->Posted, TimePoint{});
}

// Each key is searched from where the previous one was found, so a missing key or a key out of
// order fails with the whole text shown.
TEST(SignalJSON, FullRecordKeyOrder) {
  auto text = SignalToJSON(fullSignal());
  ASSERT_TRUE(text.ok());
  const char* keys[] = {"source_id",
                        "symbol",
                        "side",
                        "entry",
                        "sl",
                        "tps",
                        "entry_low",
                        "entry_high",
                        "sl_percent",
                        "tp_percents",
                        "sl_pips",
                        "tp_pips",
                        "runner",
                        "dropped_tps",
                        "notes",
                        "stop",
                        "limit",
                        "market",
                        "analysis",
                        "lots",
                        "risk_percent",
                        "be_trigger_pips",
                        "be_offset_pips",
                        "trail_trigger_pips",
                        "trail_distance_pips",
                        "trail_step_pips",
                        "pip_points",
                        "max_spread",
                        "comment",
                        "ref",
                        "close_opposite",
                        "raw",
                        "MsgID",
                        "posted",
                        "received",
                        "topic_id",
                        "topic",
                        "ai",
                        "id"};
  std::size_t at = 0;
  for (const char* k : keys) {
    // The search includes the quotes and the colon so that only a key matches, not a string value
    // with the same letters.
    std::size_t found = text->find(std::string("\"") + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k << " missing or out of order in " << *text;
    at = found;
  }
  EXPECT_NE(text->find(R"("posted":"2026-01-05T09:00:00.123456789Z")"), std::string::npos);
}

// 11:00:00.5 at +02:00 is read as 09:00:00.5 UTC, the unknown "extra" array is skipped, and the
// symbol is kept as written.
TEST(SignalJSON, ReadingAcceptsOffsetsAndIgnoresUnknownKeys) {
  auto s = SignalFromJSON(
      R"({"symbol":"GOLD","side":"buy","posted":"2026-01-05T11:00:00.5+02:00","extra":[1],)"
      R"("MsgID":7,"tps":[1,2]})");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->Posted,
            TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + 9h + 500ms));
  EXPECT_EQ(s->MsgID, 7);
  EXPECT_EQ(s->TPs, (List<double>(std::vector<double>{1, 2})));
}

// A signal from outside names a side of exactly "buy" or "sell" and a symbol; a side of
// 32 KB of punctuation is refused before any wording check walks it.
TEST(SignalJSON, SideAndSymbolAreChecked) {
  // The error quotes only the first 32 bytes of a side, so a 32 KB side yields a short message.
  const std::string punct(32 * 1024, '!');
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"symbol":"GOLD"})", R"(signal: side "" is not buy or sell)"},
      {R"({"symbol":"GOLD","side":"BUY"})", R"(signal: side "BUY" is not buy or sell)"},
      {R"({"symbol":"GOLD","side":")" + punct + R"("})",
       R"(signal: side ")" + std::string(32, '!') + R"(" is not buy or sell)"},
      {R"({"symbol":" \t","side":"sell"})", "signal: no symbol"},
      {"{\"symbol\":\"\u00A0\u3000\",\"side\":\"sell\"}", "signal: no symbol"},  // pasted spaces
  };
  // A missing side is reported as "", "BUY" is refused because the check is case-sensitive, and a
  // symbol of only white space fails, including no-break and ideographic spaces.
  for (const Case& c : cases) {
    auto s = SignalFromJSON(c.json);
    ASSERT_FALSE(s.ok()) << c.json.substr(0, 40);
    EXPECT_EQ(s.error().Text(), c.error);
  }
  EXPECT_TRUE(SignalFromJSON(R"({"symbol":"GOLD","side":"sell"})").ok());
}

// A null element of "notes" or "dropped_tps" is skipped, not a failure of the signal.
TEST(SignalJSON, NullElementsOfRecordListsAreSkipped) {
  // The note without args is kept; a dropped TP reads its number from "n" and its value from
  // "price".
  auto s = SignalFromJSON(R"({"symbol":"GOLD","side":"buy","notes":[null,{"key":"k"},null],)"
                          R"("dropped_tps":[null,{"n":2,"price":1.5}]})");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_EQ(s->Notes.size(), 1u);
  EXPECT_EQ(s->Notes[0].Key, "k");
  ASSERT_EQ(s->DroppedTPs.size(), 1u);
  EXPECT_EQ(s->DroppedTPs[0].Price, 1.5);
}

// Each error names the field after the "signal: json:" prefix: a string where a number is wanted,
// a fraction for MsgID, a bad list element, text or a calendar date that is not valid RFC 3339 (30
// February), and a top level that is not an object.
TEST(SignalJSON, RefusesBadValues) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"entry":"1.1"})", "signal: json: entry: want a number"},
      {R"({"MsgID":1.5})", "signal: json: MsgID: want an integer"},
      {R"({"tps":[1,"x"]})", "signal: json: tps: want a number"},
      {R"({"posted":"yesterday"})",
       R"(signal: json: posted: parsing time "yesterday": not an RFC 3339 time)"},
      {R"({"posted":"2026-02-30T00:00:00Z"})",
       R"(signal: json: posted: parsing time "2026-02-30T00:00:00Z": not an RFC 3339 time)"},
      {R"([1])", "signal: json: want an object"},
  };
  for (const auto& c : cases) {
    auto s = SignalFromJSON(c.json);
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_EQ(s.error().Text(), c.error);
  }
  // 1e400 is beyond the range of a double and is refused rather than read as infinity.
  EXPECT_FALSE(SignalFromJSON(R"({"sl":1e400})").ok());

  // A note argument nested without end is refused, not kept (writing it back would recurse
  // once per level).
  const std::string deep(100, '[');
  // One hundred nested arrays inside a note's args are refused, and the error names notes, then
  // args.
  auto s = SignalFromJSON(R"({"notes":[{"key":"k","args":[)" + deep +
                          std::string(deep.size(), ']') + "]}]}");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "signal: json: notes: json: args: nested too deeply");
  // Deeper than any record may be: refused before the parser builds (and copies) the tree.
  const std::string deeper(100000, '[');
  // Even under an unknown key, which is otherwise ignored, 100000 levels fail as a whole with the
  // top-level nesting error.
  s = SignalFromJSON(R"({"zzz":)" + deeper + std::string(deeper.size(), ']') + R"(,"y":1})");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "signal: json: nested too deeply");
}

// NaN is refused with the JSON writer's message, and an infinity inside a list fails the same way,
// so no record is written with a non-finite number.
TEST(SignalJSON, NonFiniteNumbersAreNotWritten) {
  Signal s;
  s.Entry = std::numeric_limits<double>::quiet_NaN();
  auto text = SignalToJSON(s);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Text(), "json: unsupported value: NaN");
  Signal t;
  t.TPs = std::vector<double>{1, std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(SignalToJSON(t).ok());
}

// A note writes its key and its args in order, and empty args are written as null rather than [].
// A Manage writes only its non-zero fields: here just be_trigger 10 and trail_distance 15, read
// back equal.
TEST(NoteAndManageJSON, RoundTrip) {
  Note n{"reason.read_as", {std::string("EURUSD"), std::int64_t{2}}};
  auto nt = NoteToJSON(n);
  ASSERT_TRUE(nt.ok());
  EXPECT_EQ(*nt, R"({"key":"reason.read_as","args":["EURUSD",2]})");
  EXPECT_EQ(*NoteFromJSON(*nt), n);
  EXPECT_EQ(*NoteToJSON(Note{"k", {}}), R"({"key":"k","args":null})");

  Manage m{10, 0, 0, 15, 0, 0};
  auto mt = ManageToJSON(m);
  ASSERT_TRUE(mt.ok());
  EXPECT_EQ(*mt, R"({"be_trigger":10,"trail_distance":15})");
  EXPECT_EQ(*ManageFromJSON(*mt), m);
}

// 9000 ASCII bytes keep the first 8192 plus the three-byte ellipsis, 8195 in all. An "é" at bytes
// 8191–8192 would cross the limit and is dropped whole. An emoji in bytes 8188–8191 ends exactly
// at the limit and is kept.
TEST(CutAI, KeepsShortReadingsAndCutsLongOnesAtACharacter) {
  EXPECT_EQ(CutAI("{}"), "{}");
  std::string ascii(9000, 'a');
  std::string cut = CutAI(ascii);
  EXPECT_EQ(cut.size(), 8195u);
  EXPECT_EQ(cut.substr(8192), "\u2026");

  // "é" is two bytes; placed so that byte 8192 would split it.
  std::string split(8191, 'a');
  split += "\u00e9tail";
  cut = CutAI(split);
  EXPECT_EQ(cut, std::string(8191, 'a') + "\u2026");

  // A four-byte character ending exactly at 8192 is kept whole.
  std::string whole(8188, 'a');
  whole += "\U0001F600zz";
  cut = CutAI(whole);
  EXPECT_EQ(cut, std::string(8188, 'a') + "\U0001F600" + "\u2026");

  // The cut reading still travels as valid JSON text.
  Signal s;
  s.Symbol = "GOLD";
  s.Side = Side::Buy();
  s.AI = CutAI(split);
  auto text = SignalToJSON(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(SignalFromJSON(*text)->AI, s.AI);
}

// Case mapping reaches non-ASCII letters such as Ț. Words split at no-break space, tab and
// newline, and leading and trailing space make no empty words.
TEST(Text, CaseAndWords) {
  EXPECT_EQ(UnicodeLower("MENȚINE GOLD"), "menține gold");
  EXPECT_EQ(UnicodeUpper("xauusd"), "XAUUSD");
  auto w = SplitWords("  buy\u00a0gold\t sl\n1 ");
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[1], "gold");
}

}  // namespace
}  // namespace kvn::signal
