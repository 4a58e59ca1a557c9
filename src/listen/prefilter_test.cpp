/*
 * Exercises the prefilter's decisions on message text: whether it goes on to the reader
 * (Prefilter), whether it is a call without a number (BareCall), the reason it was turned away
 * (PrefilterWhy), whether it is a follow-up (FollowupWord) and which left-out phrase it holds
 * (Excluded). Further tests pin the word lists, the normalized forms a text is tested in, bytes
 * that are not valid UTF-8, very long texts and calls from many threads at once. The last test
 * runs a pipeline, where a listener whose "prefilter" setting is "off" has every message sent to
 * the reader.
 */
#include "listen/prefilter.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "i18n/translator.h"
#include "listen/test_fixture.h"
#include "signal/text.h"

namespace kvn::listen {
namespace {

std::string nfc(std::string_view s) {
  // The temporary std::string gives utf8proc a NUL-terminated copy, which a string_view need not
  // be; it lives until the end of this full expression, after which only the returned buffer is
  // used.
  auto* p = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(std::string(s).c_str()));
  std::string out(reinterpret_cast<const char*>(p));
  // utf8proc hands back a malloc'd buffer, so it is released with std::free once copied into out.
  std::free(p);
  return out;
}

// "gold buy", a space and `letters` more letters.
std::string goldBuyPadded(std::size_t letters) {
  // "gold buy " is nine characters, so 91 letters make a 100-character text and 92 a 101-character
  // one; the table uses that pair to pin where a bare call stops being one.
  return "gold buy " + std::string(letters, 'x');
}

// One expected verdict per text; phrases and excluded default to empty, so a row without them
// checks that Excluded finds nothing when given no phrases.
struct Row {
  std::string text;
  bool prefilter;
  bool bare;
  std::optional<std::string_view> why;  // asked only where the message was turned away
  bool followup;
  std::vector<std::string> phrases{};  // a listener's left-out phrases
  std::string excluded{};              // what Excluded gives for them
};

// Every example of what the prefilter must decide, with the left-out phrases in the same
// table: each row is checked by all five tests.
TEST(Prefilter, DecidesEveryExample) {
  // Near pairs pin whole-word matching: "tp1" counts but "tps" does not, "venta" but not
  // "ventana", "#buy" and "2390sell" but not "rebuy". "1٫5" with the Arabic decimal separator
  // passes while "1;5" does not. Fullwidth and CJK text passes, and blank or empty left-out
  // phrases match nothing.
  const std::vector<Row> rows = {
      {"XAUUSD buy 2390", true, false, {}, false},
      {"XAUUSDBUY 2390", true, false, {}, false},
      {"Gold 2390 2410", true, false, {}, false},
      {"BTC 65000", false, false, "no_trade_word", false},
      {"EURUSD 1.0850 1.0900", true, false, {}, false},
      {"us30 buy", true, false, {}, false},
      {"tp1 2410", true, false, {}, true},
      {"tps 2390", false, false, "no_trade_word", false},
      {"slow day 2390", false, false, "no_trade_word", false},
      {"venta 2390", true, false, {}, false},
      {"ventana 2390", false, false, "no_trade_word", false},
      {"SATIŞ 2390", true, false, {}, false},
      {"ＢＵＹ ２３９０", true, false, {}, false},
      {"黄金 买入 2390", true, false, {}, false},
      {"BUY GOLD", false, true, "bare_call", false},
      {"DAX short", false, true, "bare_call", false},
      {"gbp/jpy sell", false, true, "bare_call", false},
      {"ゴールド 買い", false, true, "bare_call", false},
      {goldBuyPadded(91), false, true, "bare_call", false},
      {goldBuyPadded(92), false, false, "no_number", false},
      {"Altın sat", false, false, "no_number", false},
      {"hello", false, false, "no_number", false},
      {"move SL to BE", false, false, "no_number", true},
      {"close half", false, false, "no_number", true},
      {"we’re out", false, false, "no_number", true},
      {"we're out", false, false, "no_number", true},
      {"BE now", false, false, "no_number", true},
      {"b/e", false, false, "no_number", true},
      {"be careful", false, false, "no_number", false},
      {"İPTAL", false, false, "no_number", true},
      // Digits and separators of other scripts, and word starts after punctuation.
      {"XAUUSD buy ٢٣٩٠", true, false, {}, false},
      {"Gold 1٫5 2٫5", true, false, {}, false},
      {"Gold 1;5 2;5", false, false, "no_trade_word", false},
      {"#buy 2390", true, false, {}, false},
      {"2390sell", true, false, {}, false},
      {"rebuy 2390", false, false, "no_trade_word", false},
      // Left-out phrases.
      {"Join our VIP\n  signal group",
       false,
       false,
       "no_number",
       false,
       {"vip signal"},
       "vip signal"},
      {"Join our VIP signal group", false, false, "no_number", false, {"   "}, ""},
      {"VIP only", false, false, "no_number", false, {"free", "VIP"}, "VIP"},
      {"beware of vipers 2390", false, false, "no_trade_word", false, {"VIP"}, "VIP"},
      {"XAUUSD buy 2390", true, false, {}, false, {"", "sell"}, ""},
  };
  for (const Row& r : rows) {
    // Labels any failure below with the row's text, since all rows share these few EXPECT lines.
    SCOPED_TRACE(r.text);
    EXPECT_EQ(Prefilter(r.text), r.prefilter);
    EXPECT_EQ(BareCall(r.text), r.bare);
    // Rows that pass the prefilter leave why empty, so their reason is not checked.
    if (r.why) {
      EXPECT_EQ(PrefilterWhy(r.text), *r.why);
    }
    EXPECT_EQ(FollowupWord(r.text), r.followup);
    // The expected value is the phrase as listed ("VIP"), not as it appears in the text, and a
    // phrase must match at word starts: "vipers" does not match "VIP".
    EXPECT_EQ(Excluded(r.text, r.phrases), r.excluded);
  }
}

TEST(Prefilter, WordListsAreInNFCAndLowerCase) {
  // Pins the number of lists at eight, so adding or removing one must update this test.
  ASSERT_EQ(prefilterWordLists().size(), 8u);
  for (const WordList& list : prefilterWordLists()) {
    for (std::string_view w : list.words) {
      SCOPED_TRACE(std::string(list.name) + ": " + std::string(w));
      EXPECT_FALSE(w.empty());
      // Each word must come out of NFC unchanged, and on the next line out of lower-casing
      // unchanged.
      EXPECT_EQ(nfc(w), w);
      EXPECT_EQ(signal::UnicodeLower(w), w);
    }
  }
}

// forms gives the NFC text, then its Turkish-aware lower case, then a third entry only when the
// NFKC form differs: "ＢＵＹ ２" gets "BUY 2", which is NFKC of the NFC text, not of the lower-cased
// one. The empty text still yields two entries.
TEST(Prefilter, FormsAreNFCTurkishLowerAndNFKCWhenItDiffers) {
  // "e" and a combining acute accent compose to "é" in NFC.
  EXPECT_EQ(forms("Entre\xCC\x81"
                  "e"),
            (std::vector<std::string>{"Entrée", "entrée"}));
  // Turkish lower-casing turns "İ" into a plain "i" and keeps "ş"; NFKC changes nothing here, so
  // there is no third form.
  EXPECT_EQ(forms("SATIŞ İPTAL"), (std::vector<std::string>{"SATIŞ İPTAL", "satış iptal"}));
  EXPECT_EQ(forms("ＢＵＹ ２"), (std::vector<std::string>{"ＢＵＹ ２", "ｂｕｙ ２", "BUY 2"}));
  EXPECT_EQ(forms("ﬁ"), (std::vector<std::string>{"ﬁ", "ﬁ", "fi"}));
  EXPECT_EQ(forms(""), (std::vector<std::string>{"", ""}));
}

// Bytes that are not UTF-8 are kept as they are: only the letters around them are lower-cased, and
// words on either side are still found, even with a truncated sequence at the very end or start.
TEST(Prefilter, TextThatIsNotValidUTF8IsTestedAsItStands) {
  const std::string bad = "BUY \xFF\xFE GOLD";
  EXPECT_EQ(forms(bad), (std::vector<std::string>{bad, "buy \xFF\xFE gold"}));
  EXPECT_TRUE(BareCall(bad));
  EXPECT_TRUE(Prefilter("XAUUSD buy 2390 \xC3"));
  EXPECT_FALSE(Prefilter("\xF0\x9F hello 2390"));
  EXPECT_EQ(Excluded("free \xFF vip", std::vector<std::string>{"VIP"}), "VIP");
}

TEST(Prefilter, LongTextsAreDecided) {
  std::string filler;
  // 20000 repeats of an 11-byte phrase give 220000 bytes of filler before the part that decides.
  for (int i = 0; i < 20000; ++i) filler += "lorem ipsu ";
  EXPECT_TRUE(Prefilter(filler + "XAUUSD buy 2390"));
  EXPECT_FALSE(Prefilter(filler + "2390"));
  EXPECT_TRUE(FollowupWord(filler + "close half"));
  // Past 100 characters a call without a number is no bare call, however it ends.
  EXPECT_FALSE(BareCall(filler + "BUY GOLD"));
  // Being past the length limit, the same text is turned away for having no number rather than as
  // a bare call.
  EXPECT_EQ(PrefilterWhy(filler + "BUY GOLD"), "no_number");
}

TEST(Prefilter, ManyTasksTestAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> tasks;
  // Eight threads each run the same four checks 200 times; any wrong answer bumps the atomic
  // counter, which is only read after every thread is joined.
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&wrong] {
      for (int i = 0; i < 200; ++i) {
        if (!Prefilter("XAUUSD buy 2390") || Prefilter("hello 2390") || !BareCall("BUY GOLD") ||
            !FollowupWord("close half")) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The listener's "prefilter" setting: "off" sends every message of that listener to the
// reader, and a call without a number read for it is judged, not skipped.
TEST_F(PipelineTest, AListenerWithThePrefilterOffHasEveryMessageRead) {
  // With the default settings the prefilter is on: the reader is never called, and the record's
  // single reason is the English "filter.no_number" text.
  arrive(1, "good morning everyone");
  EXPECT_EQ(reader->Calls(), 0);
  EXPECT_EQ(steps(1)["outcome"], "prefiltered");
  ASSERT_FALSE(records().empty());
  const std::vector<std::string> reasons = records().front().Reasons;
  EXPECT_EQ(reasons, std::vector<std::string>{i18n::English().S("filter.no_number")});
  // A bare call is also turned away before the reader while the prefilter is on.
  arrive(2, "BUY GOLD");
  EXPECT_EQ(reader->Calls(), 0);
  EXPECT_EQ(steps(2)["outcome"], "prefiltered");

  auto cfg = Settings();
  // Only the first listener's setting changes; build applies the new settings before the next
  // arrivals.
  cfg.sources[0].prefilter = "off";
  build(cfg);
  arrive(3, "good morning everyone");
  // The reader now sees the greeting, and with no scripted answer it becomes "not_a_signal".
  EXPECT_EQ(reader->Calls(), 1);
  EXPECT_EQ(steps(3)["outcome"], "not_a_signal");
  ScriptedReader::Answer call;
  call.got = std::vector<signal::Signal>{GoldBuy()};
  // The next read returns one gold buy signal, so the bare call arriving next is judged and
  // placed, which the terminal's ORDER log shows.
  reader->Push(call);
  arrive(4, "BUY GOLD");
  EXPECT_EQ(reader->Calls(), 2);
  EXPECT_FALSE(term.Log("ORDER").empty());
}

}  // namespace
}  // namespace kvn::listen
