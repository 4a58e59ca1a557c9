/*
 * Tests the help's message texts: ElideVerbs on verb forms and escaped percents, ExplanationsFrom
 * over a fake French translator for its fallbacks, sorting and decoding errors, and the built-in
 * explanations in every built-in language. Errors are matched by their exact text, so a change of
 * wording in ExplanationsFrom has to be made here too.
 */
#include <gtest/gtest.h>

#include "i18n/translator.h"

namespace kvn::i18n {
namespace {

TEST(ElideVerbs, EveryVerbBecomesAnEllipsis) {
  // In "%%%%d" each "%%" pair is copied whole, so the "d" is never read as a verb; the second pass
  // then turns each pair into one "%", giving "%%d".
  const std::pair<std::string, std::string> cases[] = {
      {"%[2]s and %.2[2]f and %+.2f", "\u2026 and \u2026 and \u2026"},
      {"at most 100%%", "at most 100%"},
      {"%d%% of %s", "\u2026% of \u2026"},
      {"%[1]s: %-5d %#x %.3g", "\u2026: \u2026 \u2026 \u2026"},
      {"no verbs", "no verbs"},
      {"%.1f%% of the balance", "\u2026% of the balance"},
      {"100%", "100%"},
      {"%%%%d", "%%d"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ElideVerbs(in), want) << in;
}

// English has all three keys, French only "b.key" and an empty "c.key"; any other code gets
// ErrNoCatalog.
Result<T> fakeLoad(std::string_view code) {
  return LoadWith(code, [](std::string_view c) -> Result<std::string_view> {
    if (c == "en")
      return std::string_view(R"({"b.key": "%d trades", "a.key": "in %s", "c.key": "x"})");
    if (c == "fr") return std::string_view(R"({"b.key": "%d positions", "c.key": ""})");
    return ErrNoCatalog;
  });
}

// "a.key" has no French explanation and no French message, so both come from English; "c.key" has
// an empty French message and explanation, so English "x" and "English c" are used.
TEST(ExplanationsFrom, OwnLanguageThenEnglishSortedByKey) {
  Result<T> fr = fakeLoad("fr");
  ASSERT_TRUE(fr.ok());
  constexpr std::string_view kJSON = R"({
    "b.key": {"kind": "skip", "en": "English b", "fr": "b en français"},
    "c.key": {"kind": "info", "en": "English c", "fr": ""},
    "a.key": {"kind": "error", "en": "English a"}
  })";
  Result<std::vector<Explained>> got = ExplanationsFrom(*fr, kJSON);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<Explained>{
                      {"a.key", "error", "in \u2026", "English a"},
                      {"b.key", "skip", "\u2026 positions", "b en français"},
                      {"c.key", "info", "x", "English c"},
                  }));
}

// The last input is cut short, so the JSON parser fails; only its failure is checked, since its
// text comes from the library.
TEST(ExplanationsFrom, BrokenInput) {
  Result<T> en = fakeLoad("en");
  ASSERT_TRUE(en.ok());
  const std::pair<std::string, std::string> cases[] = {
      {R"([1])", "not a JSON object"},
      {R"({"a.key": "text"})", "entry \"a.key\": not an object"},
      {R"({"a.key": {"kind": 1}})", "entry \"a.key\": kind is not a text"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ExplanationsFrom(*en, in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Text(), want);
  }
  EXPECT_FALSE(ExplanationsFrom(*en, "{").ok());
}

TEST(Explanations, ShippedOnesInEveryLanguage) {
  for (std::string_view code : Codes()) {
    Result<T> t = Load(code);
    ASSERT_TRUE(t.ok());
    std::vector<Explained> all = t->Explanations();
    ASSERT_FALSE(all.empty()) << code;
    // The keys must strictly increase, which also rules out duplicates.
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_FALSE(all[i].Text.empty()) << code << " " << all[i].Key;
      EXPECT_FALSE(all[i].Explain.empty()) << code << " " << all[i].Key;
      if (i > 0) {
        EXPECT_LT(all[i - 1].Key, all[i].Key);
      }
    }
  }
}

}  // namespace
}  // namespace kvn::i18n
