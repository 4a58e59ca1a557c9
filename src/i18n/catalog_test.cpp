// Checks of the shipped catalogs and explanations: they decode (valid JSON, no duplicate
// key, only texts), every translation uses the same arguments with the same verbs as
// English, and the plural variants the translator relies on are present.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "i18n/translator.h"

namespace kvn::i18n {
namespace {

// The arguments a format text uses: (argument number, verb letter) pairs. An index in
// brackets may stand before the flags, after them or after the precision.
std::set<std::pair<int, char>> verbsOf(std::string_view s, std::string* bad = nullptr) {
  // Pairs are kept in a set, so a repeated argument with the same verb counts once and the order
  // of appearance does not matter.
  std::set<std::pair<int, char>> out;
  // Unindexed verbs take arguments 1, 2, 3… in turn. An index resets this count.
  int arg = 1;
  auto index = [&](std::size_t& i) {
    // Reads an optional "[n]" at `i`. If one is there, the next verb uses argument n and `i` moves
    // past the ']'.
    if (i >= s.size() || s[i] != '[') return;
    std::size_t j = i + 1;
    int n = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
      n = n * 10 + (s[j++] - '0');
    // At least one digit and a closing bracket are required. Otherwise, as with "[]" or "[2x", `i`
    // stays put and the bracket falls to the verb check.
    if (j < s.size() && s[j] == ']' && j > i + 1) {
      arg = n;
      i = j + 1;
    }
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    ++i;
    // "%%" is a literal percent sign, not a verb.
    if (i < s.size() && s[i] == '%') continue;
    // Trying the index before the flags, before the precision and before the verb covers, for
    // example, "%.3[2]f": no flags, no width, precision 3, then index 2, giving the pair (2, 'f').
    index(i);
    while (i < s.size() && std::string_view("-+ #0").find(s[i]) != std::string_view::npos) ++i;
    index(i);
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
    index(i);
    // A '%' at the end of the text or before a non-letter, as in "100%.", sets `bad`. The scan
    // stops, returning the verbs found so far.
    if (i >= s.size() || !std::isalpha(static_cast<unsigned char>(s[i]))) {
      if (bad) *bad = "a '%' that starts no verb (write %% for a percent sign)";
      break;
    }
    // Example: "%[2]s then %d" gives (2, 's') and then (3, 'd'), because counting continues after
    // the index.
    out.emplace(arg++, s[i]);
  }
  return out;
}

std::string describe(const std::set<std::pair<int, char>>& verbs) {
  std::string out;
  // The set iterates in order of argument number, then verb, so {(2,'s'),(1,'d')} renders as
  // "%[1]d %[2]s ".
  for (auto [n, v] : verbs) out += Format("%%[%d]%s ", n, std::string(1, v));
  return out;
}

Catalog catalogOf(std::string_view code) {
  Result<std::string_view> text = EmbeddedCatalog(code);
  // A missing or undecodable catalog is recorded as a failure, and an empty catalog is returned so
  // the calling test goes on.
  EXPECT_TRUE(text.ok()) << code;
  if (!text.ok()) return {};
  Result<Catalog> c = DecodeCatalog(*text);
  EXPECT_TRUE(c.ok()) << "locales/" << code << ".json: " << c.error().Text();
  return c.ok() ? *c : Catalog{};
}

// English's ".one" variants, and the extra variants of Polish and Russian.
const std::set<std::string> kOneKeys = {"app.config_ok",
                                        "cmd.closed_all",
                                        "cmd.placed",
                                        "note.limit_to_market",
                                        "notice.cosmetic",
                                        "notice.item",
                                        "reason.alert_repeated",
                                        "reason.netting_plan",
                                        "reason.opposite_ask",
                                        "reason.opposite_close",
                                        "reason.opposite_closed",
                                        "reason.opposite_reverse",
                                        "reason.opposite_reversed",
                                        "reason.opposite_skip",
                                        "reason.partial_plan",
                                        "reason.source_symbol_lots",
                                        "reason.source_total_lots",
                                        "reason.symbol_lots",
                                        "reason.total_lots",
                                        "reason.tp_passed_ahead",
                                        "reason.tp_percent",
                                        "reason.tp_pips",
                                        "trade.placed"};
// Keys that need ".one" and ".few" variants only in Polish and Russian.
const std::set<std::string> kSlavicKeys = {"dry.replayed",
                                           "followup.ambiguous",
                                           "followup.ambiguous_any",
                                           "followup.applied_orders",
                                           "followup.applied_trades",
                                           "journal.away",
                                           "notice.clock_ahead",
                                           "notice.clock_behind",
                                           "notice.dry_done",
                                           "notice.prop_cancelled",
                                           "notice.prop_close_failed",
                                           "notice.prop_closed_losers",
                                           "reason.clamp_position",
                                           "reason.clamp_position_broker",
                                           "reason.source_max_concurrent",
                                           "reason.split_partial",
                                           "signal.stale_late"};

// The plural variants `code`'s catalog must hold for a key it has.
std::vector<std::string> requiredVariants(std::string_view code, const std::string& key) {
  std::vector<std::string> want;
  // Example: ("ru", "reason.total_lots") wants ".one" and ".few", while ("pl",
  // "note.limit_to_market") wants only ".one". A key listed in both sets gets ".one" twice, which
  // only repeats the same check.
  const bool slavic = code == "pl" || code == "ru";
  if (kOneKeys.contains(key)) {
    want.push_back(".one");
    if (slavic && key != "note.limit_to_market") want.push_back(".few");
  }
  if (slavic && (kSlavicKeys.contains(key) || (code == "pl" && key == "reason.partial_refused") ||
                 (code == "ru" && (key == "reason.sl_nudged" || key == "reason.tp_nudged")))) {
    want.insert(want.end(), {".one", ".few"});
  }
  return want;
}

std::string baseOf(const std::string& key) {
  // Only one suffix is stripped, so "cmd.placed.few" gives "cmd.placed".
  for (std::string_view s : {".one", ".few"}) {
    if (key.ends_with(s)) return key.substr(0, key.size() - s.size());
  }
  return key;
}

TEST(Catalogs, EnglishTextsUseKnownVerbs) {
  Catalog en = catalogOf("en");
  ASSERT_FALSE(en.empty());
  for (const auto& [key, text] : en) {
    std::string bad;
    auto verbs = verbsOf(text, &bad);
    EXPECT_TRUE(bad.empty()) << key << ": " << bad;
    EXPECT_FALSE(text.empty()) << key;
    for (auto [n, v] : verbs) {
      // Only the verbs s, d, v, q, g and f are accepted in English texts.
      EXPECT_NE(std::string_view("sdvqgf").find(v), std::string_view::npos)
          << key << ": verb %" << v;
    }
    // A ".one" or ".few" key must have its plain key in the same catalog.
    if (key != baseOf(key)) {
      EXPECT_TRUE(en.contains(baseOf(key))) << key << " is a variant of no key";
    }
  }
}

TEST(Catalogs, EveryTranslationMatchesEnglish) {
  Catalog en = catalogOf("en");
  for (std::string_view code : Codes()) {
    Catalog c = catalogOf(code);
    for (const auto& [key, text] : c) {
      // A variant is checked against English's own variant, else against the plain key.
      auto ref = en.find(key);
      // Example: a translated "cmd.placed.few" with no English ".few" is compared with English
      // "cmd.placed".
      if (ref == en.end()) ref = en.find(baseOf(key));
      if (ref == en.end()) {
        ADD_FAILURE() << code << ": " << key << " is not an English key";
        continue;
      }
      EXPECT_FALSE(text.empty()) << code << ": " << key;
      std::string bad;
      auto got = verbsOf(text, &bad);
      EXPECT_TRUE(bad.empty()) << code << ": " << key << ": " << bad;
      // The rendered sets are compared, so both the argument numbers and the verb letters must
      // match. English's own `bad` result is not checked here.
      EXPECT_EQ(describe(got), describe(verbsOf(ref->second)))
          << code << ": " << key << " uses other arguments than English";
    }
  }
}

TEST(Catalogs, PluralVariantsPresent) {
  for (std::string_view code : Codes()) {
    Catalog c = catalogOf(code);
    for (const auto& [key, text] : c) {
      // Only keys present in the catalog are checked. Variant keys such as "x.one" are in neither
      // set and require nothing more.
      for (const std::string& suffix : requiredVariants(code, key)) {
        EXPECT_TRUE(c.contains(key + suffix)) << code << ": " << key << " lacks " << suffix;
      }
    }
  }
}

TEST(Catalogs, VerbParserReadsIndexes) {
  // The indexes are read back in either order, and "%%" yields no verb.
  EXPECT_EQ(describe(verbsOf("%[2]s before %[1]d, %% not a verb")), "%[1]d %[2]s ");
  EXPECT_EQ(describe(verbsOf("%.3[2]f then %.2[1]f")), "%[1]f %[2]f ");
  EXPECT_EQ(describe(verbsOf("%+.2f and %s")), "%[1]f %[2]s ");
  std::string bad;
  // A '%' followed by '.' and then the end of the text starts no verb.
  verbsOf("at 100%.", &bad);
  EXPECT_FALSE(bad.empty());
}

TEST(DecodeCatalog, RefusesWhatIsNotACatalog) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"a": "x", "a": "y"})", "duplicate key \"a\""},
      {R"({"a": 1})", "key \"a\": not a text"},
      {R"({"a": {"b": "c"}})", "key \"a\": not a text"},
      {R"({"a": ["x"]})", "key \"a\": not a text"},
      {R"(["a"])", "not a JSON object"},
      {R"("a")", "not a JSON object"},
  };
  for (const auto& c : cases) {
    Result<Catalog> r = DecodeCatalog(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().Text(), c.error) << c.json;
  }
  // Unclosed input, trailing text and empty input each end as a parse error with the "invalid
  // JSON: " prefix.
  for (std::string_view broken : {"{\"a\": \"x\"", "{\"a\": \"x\"} trailing", ""}) {
    Result<Catalog> r = DecodeCatalog(broken);
    ASSERT_FALSE(r.ok()) << broken;
    EXPECT_TRUE(r.error().Text().starts_with("invalid JSON: ")) << r.error().Text();
  }
  // A '%' verb inside a value is kept verbatim, because decoding does not look at format texts.
  Result<Catalog> ok = DecodeCatalog(R"({"a": "x", "b.c": "%d y"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (Catalog{{"a", "x"}, {"b.c", "%d y"}}));
}

// Explanations: each entry names an English key, has a known kind, and holds texts only;
// no key appears twice.
TEST(Explanations, ShippedFileIsWellFormed) {
  Catalog en = catalogOf("en");
  std::string_view text = EmbeddedExplanations();
  std::set<std::string> seen;
  bool dup = false;
  // A plain parse would keep only the last of two equal keys, so the keys of the top-level object
  // are gathered as they are read to find repeats.
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& j) {
    if (depth == 1 && ev == nlohmann::json::parse_event_t::key) {
      dup = dup || !seen.insert(j.get<std::string>()).second;
    }
    return true;
  };
  // With exceptions turned off, a parse error yields a discarded value instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(text, cb, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_FALSE(dup);
  ASSERT_TRUE(doc.is_object());
  const std::set<std::string> kinds = {"skip", "info", "error", "adjust", "hold"};
  std::set<std::string> codes(Codes().begin(), Codes().end());
  for (const auto& [key, entry] : doc.items()) {
    EXPECT_TRUE(en.contains(key)) << key;
    ASSERT_TRUE(entry.is_object()) << key;
    // A missing "kind" reads as "", which is not in `kinds`, so it fails too.
    EXPECT_TRUE(kinds.contains(entry.value("kind", ""))) << key;
    for (std::string_view code : Codes()) {
      // Every shipped catalog code must have a non-empty text in every entry.
      EXPECT_FALSE(entry.value(std::string(code), "").empty()) << key << ": no " << code;
    }
    for (const auto& [member, value] : entry.items()) {
      // Only "kind" and the catalog codes may appear as members, and each member must be a string.
      EXPECT_TRUE(member == "kind" || codes.contains(member)) << key << ": " << member;
      EXPECT_TRUE(value.is_string()) << key << ": " << member;
    }
  }
}

}  // namespace
}  // namespace kvn::i18n
