/*
 * Tests the reader of the settings description and what is built on it. It covers parsing the held
 * description into groups, fields, scopes, listener fields and a guide, and looking up texts by
 * language with fallbacks. It also covers reading show and variant rules, listing override fields,
 * the shape of a description and its JSON form, and resetting choices a newer description no
 * longer offers. The fixture holds no defaults and holds the sample description before each test,
 * then clears it afterwards, so ParseSchema and CurrentShape read the sample. Tests without the
 * fixture hold or clear their own description.
 */
#include "config/schema.h"

#include <gtest/gtest.h>

#include "config/accounts.h"

namespace kvn::config {
namespace {

// A small description: two groups, a listener card with the overrides field, a guide.
constexpr const char* kDescription = R"({
  "version": 7,
  "title": "ignored by the program",
  "scopes": {"acct": {"label": {"en": "Account", "fr": "Compte"}, "hint": "whole account"}},
  "groups": [
    {"id": "sizing", "title": {"en": "Sizing"}, "fields": [
      {"path": "risk.sizing_mode", "type": "select",
       "label": {"en": "Sizing", "fr": "Dimensionnement", "ro": ""},
       "options": ["fixed_lots", "risk_percent"],
       "optionLabels": {"fixed_lots": "Fixed lots", "risk_percent": {"en": "Risk %"}},
       "help": {"short": {"en": "How big", "fr": "Quelle taille"}},
       "scope": "acct", "override": true, "rev": 3,
       "show": [{"path": "trading_enabled", "eq": true},
                [{"path": "risk.multi_tp", "eq": "split"}, {"path": "risk.fixed_lots", "eq": 0.5}]],
       "variants": [{"when": [[{"path": "risk.sizing_mode", "eq": "fixed_lots"}]],
                     "label": "Lots", "unit": {"en": "lots"}}]},
      {"path": "risk.fixed_lots", "type": "number", "label": "Lots"}
    ]},
    {"id": "limits", "fields": [
      {"path": "risk.max_daily_trades", "type": "number", "limit": true},
      {"path": "risk.runner.start", "type": "number", "override": true},
      {"path": "risk.runner.unit", "type": "select", "options": ["r", "pips"]},
      {"path": "", "type": "note"}
    ]}
  ],
  "listener": {"fields": [
    {"path": "entry_mode", "type": "select", "options": ["market", "limit"]},
    {"path": "own", "type": "overrides"},
    {"path": "", "type": "note"}
  ]},
  "guide": {"profile": [{"id": "style", "basic": true, "default": "calm",
                         "options": [{"id": "calm", "set": {"risk.fixed_lots": 0.01}}]}],
            "listener": []}
})";

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The held defaults are shared state, so each test clears them to keep values held by an
    // earlier test from reaching this one.
    HoldDefaults(std::nullopt);
    HoldDescription(kDescription);
  }
  // The held description is shared state, so clearing it keeps the sample from leaking into later
  // tests that expect none.
  void TearDown() override { HoldDescription(""); }
};

// Checks that a member the reader does not know, such as the top-level "title", does not fail
// parsing, and that the typed members come through.
TEST_F(SchemaTest, ReadsTheRecordsAndIgnoresUnknownMembers) {
  auto s = ParseSchema();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->Version, 7);
  ASSERT_EQ(s->Groups.size(), 2u);
  const SchemaField& f = s->Groups[0].Fields[0];
  EXPECT_EQ(f.Path, "risk.sizing_mode");
  EXPECT_EQ(f.Type, "select");
  EXPECT_EQ(f.Options, (std::vector<std::string>{"fixed_lots", "risk_percent"}));
  EXPECT_EQ(f.Scope, "acct");
  EXPECT_TRUE(f.Override);
  // The field has no "limit" member, so Limit keeps its false default.
  EXPECT_FALSE(f.Limit);
  EXPECT_EQ(f.Rev, 3);
  EXPECT_EQ(s->Scopes.at("acct").Label.In("fr"), "Compte");
  // All three listener fields count, including the note with an empty path.
  EXPECT_EQ(s->ListenerFields.size(), 3u);
  ASSERT_EQ(s->Guide.Profile.size(), 1u);
  // The number 0.01 in the guide's set map is kept as its JSON text "0.01", not as a parsed
  // number.
  EXPECT_EQ(s->Guide.Profile[0].Options[0].Set.at("risk.fixed_lots"), "0.01");
}

// In the lookup an exact entry wins only when it is non-empty; otherwise the plain text is used,
// then English. A text given as a plain string answers every language the same way.
TEST_F(SchemaTest, TextsInTheUsersLanguageWithFallbacks) {
  auto s = ParseSchema();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  const SchemaField& f = s->Groups[0].Fields[0];
  // Case holds a reference into the parsed schema `s`, so the table must not outlive it.
  struct Case {
    const Text& text;
    const char* lang;
    const char* want;
  };
  const Case cases[] = {
      {f.Label, "en", "Sizing"},
      {f.Label, "fr", "Dimensionnement"},
      {f.Label, "ro", "Sizing"},  // empty Romanian text: no plain text, so English
      {f.Label, "pl", "Sizing"},  // no Polish text
      {f.Help.at("short"), "fr", "Quelle taille"},
      {f.OptionLabels.at("fixed_lots"), "fr", "Fixed lots"},  // plain string, any language
      {f.OptionLabels.at("fixed_lots"), "en", "Fixed lots"},
      {f.OptionLabels.at("risk_percent"), "vi", "Risk %"},
      {s->Scopes.at("acct").Hint, "fr", "whole account"},
      {s->Groups[0].Fields[1].Label, "ar", "Lots"},
      {f.Variants[0].Unit, "es", "lots"},
  };
  // Streaming the language and the wanted text names the failing row.
  for (const Case& c : cases) EXPECT_EQ(c.text.In(c.lang), c.want) << c.lang << " " << c.want;

  // The plain text stands before English; with neither there is nothing.
  Text both{{{"", "plain"}, {"en", "english"}, {"fr", ""}}};
  EXPECT_EQ(both.In("fr"), "plain");
  // An empty Text gives the empty string rather than an error.
  EXPECT_EQ(Text{}.In("en"), "");
}

// ReadText accepts a string, kept under the empty language key; null, read as an empty plain text;
// or an object of strings. A number, a list, or an object with a non-string value fails with
// ErrBadDescription.
TEST(SchemaText, Reading) {
  struct Case {
    const char* json;
    bool ok;
    // The comparator must match the map type of ByLang for the equality below to compile.
    std::map<std::string, std::string, std::less<>> want;
  };
  const Case cases[] = {
      {R"("Lots")", true, {{"", "Lots"}}},
      {"null", true, {{"", ""}}},
      {R"({"en": "Lots", "fr": "Lots fr"})", true, {{"en", "Lots"}, {"fr", "Lots fr"}}},
      {R"({"en": 1})", false, {}},
      {"3", false, {}},
      {R"(["a"])", false, {}},
  };
  for (const Case& c : cases) {
    auto t = ReadText(c.json);
    ASSERT_EQ(t.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(t->ByLang, c.want) << c.json;
    } else {
      EXPECT_TRUE(Is(t.error(), ErrBadDescription)) << c.json;
    }
  }
}

// With no description held, ParseSchema fails with ErrNoDescription and a fixed message, and there
// is no shape. A description with a member of the wrong type fails with ErrBadDescription and a
// message naming the member's full path.
TEST(SchemaRead, Failures) {
  HoldDescription("");
  auto none = ParseSchema();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrNoDescription));
  EXPECT_EQ(none.error().Text(), "the settings description has not come from the website yet");
  EXPECT_EQ(CurrentShape(), std::nullopt);

  struct Case {
    const char* json;
    const char* text;
  };
  // The empty field {} in the first case reads fine, so the "fields[1]" in its message shows the
  // error points at the second field.
  const Case cases[] = {
      {R"({"groups": [{"fields": [{}, {"options": [1]}]}]})",
       "settings description: groups[0].fields[1].options: expected a list of texts"},
      {R"({"groups": [{"fields": [{"label": 5}]}]})",
       "settings description: groups[0].fields[0].label: expected a text or an object of texts"},
      {R"({"version": "7"})", "settings description: version: expected a whole number"},
      {R"({"listener": {"fields": [{"override": "yes"}]}})",
       "settings description: listener.fields[0].override: expected true or false"},
      {R"({"guide": {"listener": [{"options": [{"set": []}]}]}})",
       "settings description: guide.listener[0].options[0].set: expected an object"},
      {"[]", "settings description: expected an object"},
  };
  for (const Case& c : cases) {
    auto s = ReadSchema(c.json);
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_TRUE(Is(s.error(), ErrBadDescription));
    EXPECT_EQ(s.error().Text(), c.text);
  }
  // JSON that does not parse is also ErrBadDescription, and a held description that does not parse
  // yields no shape.
  HoldDescription("{not json");
  auto broken = ParseSchema();
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(Is(broken.error(), ErrBadDescription));
  EXPECT_EQ(CurrentShape(), std::nullopt);
  // This test has no fixture, so it clears the description itself.
  HoldDescription("");
}

// Show rules read as a list of alternatives, each a list of path-and-value conditions. A single
// object is an alternative with one condition, and a nested list is one alternative with several.
// Expected values stay as JSON text, so the string "split" keeps its quotes while true and 0.5 do
// not.
TEST_F(SchemaTest, ShowRulesAndVariantRules) {
  auto s = ParseSchema();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  auto show = s->Groups[0].Fields[0].ShowRules();
  ASSERT_TRUE(show.ok()) << show.error().Text();
  const SchemaRule want = {
      {{"trading_enabled", "true"}},
      {{"risk.multi_tp", "\"split\""}, {"risk.fixed_lots", "0.5"}},
  };
  EXPECT_EQ(*show, want);

  auto when = s->Groups[0].Fields[0].Variants[0].Rules();
  ASSERT_TRUE(when.ok());
  EXPECT_EQ(*when, (SchemaRule{{{"risk.sizing_mode", "\"fixed_lots\""}}}));

  struct Case {
    std::vector<RawJSON> show;
    bool ok;
    std::size_t alternatives;
  };
  // The number of alternatives follows the number of list elements: "null" and "[]" each count as
  // one alternative with no conditions. A number, a string inside a nested list, or a non-text
  // path fails the whole list.
  const Case cases[] = {
      {{}, true, 0},
      {{"null"}, true, 1},                          // an empty clause
      {{R"({"path":"a","eq":1})", "[]"}, true, 2},  // an empty list of clauses
      {{R"({"path":"a"})", "5"}, false, 0},         // the second element does not read
      {{R"([{"path":"a"}, "x"])"}, false, 0},
      {{R"({"path": 3})"}, false, 0},
  };
  for (const Case& c : cases) {
    SchemaField f;
    f.Show = c.show;
    auto r = f.ShowRules();
    // The last raw element names the failing case; an empty list prints nothing.
    ASSERT_EQ(r.ok(), c.ok) << (c.show.empty() ? "" : c.show.back());
    if (c.ok) {
      EXPECT_EQ(r->size(), c.alternatives);
    } else {
      EXPECT_TRUE(Is(r.error(), ErrBadDescription));
    }
  }
}

// risk.fixed_lots and risk.runner.unit have neither flag, so they are skipped;
// risk.max_daily_trades is listed for its limit flag alone.
TEST_F(SchemaTest, OverrideFieldsInPageOrder) {
  auto s = ParseSchema();
  ASSERT_TRUE(s.ok());
  std::vector<std::string> paths;
  for (const SchemaField& f : s->OverrideFields()) paths.push_back(f.Path);
  // Override or limit set, groups in order; the listener's fields are not included.
  EXPECT_EQ(paths, (std::vector<std::string>{"risk.sizing_mode", "risk.max_daily_trades",
                                             "risk.runner.start"}));
}

// Group fields keep their path, and listener fields are prefixed with "sources.*.". Each override
// or limit field appears again under "sources.*.override." without its "risk." part. The pathless
// notes and the listener's "overrides" card are left out, and a field without options maps to an
// empty entry.
TEST_F(SchemaTest, ShapeOfTheHeldDescription) {
  auto shape = CurrentShape();
  ASSERT_TRUE(shape.has_value());
  const Shape want = {
      {"risk.sizing_mode", {{"fixed_lots", "risk_percent"}}},
      {"risk.fixed_lots", {}},
      {"risk.max_daily_trades", {}},
      {"risk.runner.start", {}},
      {"risk.runner.unit", {{"r", "pips"}}},
      {"sources.*.entry_mode", {{"market", "limit"}}},
      {"sources.*.override.sizing_mode", {{"fixed_lots", "risk_percent"}}},
      {"sources.*.override.max_daily_trades", {}},
      {"sources.*.override.runner.start", {}},
  };
  EXPECT_EQ(*shape, want);
}

// Both fields have the path "a"; the later one's options win, so the shape holds ["y"] only.
TEST(SchemaShape, LaterEntryReplacesEarlier) {
  auto s = ReadSchema(R"({"groups": [{"fields": [{"path": "a", "options": ["x"]}]},
                                     {"fields": [{"path": "a", "options": ["y"]}]}]})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(ShapeOf(*s), (Shape{{"a", {{"y"}}}}));
}

// ShapeJson writes members in key order with no spaces and leaves out "options" for a field
// without options. ReadShape reads that back, and rejects options that are not a list and a top
// level that is not an object.
TEST(SchemaShape, JsonRoundTrip) {
  const Shape shape = {{"risk.sizing_mode", {{"fixed_lots", "risk_percent"}}},
                       {"risk.fixed_lots", {}}};
  EXPECT_EQ(
      ShapeJson(shape),
      R"({"risk.fixed_lots":{},"risk.sizing_mode":{"options":["fixed_lots","risk_percent"]}})");
  auto back = ReadShape(ShapeJson(shape));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, shape);
  EXPECT_FALSE(ReadShape(R"({"a": {"options": "x"}})").ok());
  EXPECT_FALSE(ReadShape("[]").ok());
}

// ---------------------------------------------------------------------------------------
// Retired choices

Source listener(std::string id, std::string entry) {
  // The base is Restored(Source{}), the same value the healing test uses as the default listener,
  // so test listeners differ only in id and entry mode.
  Source s = Restored(Source{});
  s.id = std::move(id);
  s.entry_mode = std::move(entry);
  return s;
}

// A text value is reset to its default only when the seen shape listed it as a choice and the
// current shape no longer offers it. The reset also applies in every listener. Choices still
// offered, empty texts, numbers, a listener's own override values and paths missing from the seen
// shape are all left unchanged.
TEST(HealRetiredChoices, EachRetiredChoiceTakesItsDefault) {
  HoldDefaults(std::nullopt);
  // The first default profile's settings supply both the starting value and the default that a
  // retired choice falls back to.
  const Shared defaults = Default().profiles.front().settings;
  const Source defaultListener = Restored(Source{});
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> seen;
    std::vector<std::string> current;
    std::function<void(Shared&)> before;
    std::function<void(Shared&)> after;  // the expected change; null: unchanged
  };
  const std::vector<Case> cases = {
      {"retired sizing mode",
       "risk.sizing_mode",
       {"fixed_lots", "risk_percent", "fixed_cash"},
       {"fixed_lots", "risk_percent"},
       [](Shared& s) { s.risk.sizing_mode = "fixed_cash"; },
       [&](Shared& s) { s.risk.sizing_mode = defaults.risk.sizing_mode; }},
      {"other choice kept",
       "risk.sizing_mode",
       {"fixed_lots", "risk_percent", "fixed_cash"},
       {"fixed_lots", "risk_percent"},
       [](Shared& s) { s.risk.sizing_mode = "risk_percent"; },
       nullptr},
      {"nested member",
       "risk.runner.unit",
       {"r", "pips", "atr"},
       {"r", "pips"},
       [](Shared& s) { s.risk.runner.unit = "atr"; },
       [&](Shared& s) { s.risk.runner.unit = defaults.risk.runner.unit; }},
      {"opposite signals",
       "risk.opposite_signals",
       {"ask", "beside", "hedge"},
       {"ask", "beside"},
       [](Shared& s) { s.risk.opposite_signals = "hedge"; },
       [&](Shared& s) { s.risk.opposite_signals = defaults.risk.opposite_signals; }},
      {"choice still offered",
       "risk.multi_tp",
       {"first", "split"},
       {"first", "split", "last"},
       [](Shared& s) { s.risk.multi_tp = "first"; },
       nullptr},
      {"empty text never healed",
       "risk.max_daily_loss_counts",
       {"", "net", "losses"},
       {"net", "losses"},
       [](Shared& s) { s.risk.max_daily_loss_counts = ""; },
       nullptr},
      {"numbers never healed",
       "risk.max_daily_trades",
       {"3", "5"},
       {"5"},
       [](Shared& s) { s.risk.max_daily_trades = 3; },
       nullptr},
      {"listener choice",
       "sources.*.entry_mode",
       {"market", "limit", "stop"},
       {"market", "limit"},
       [](Shared& s) {
         // Two of the three listeners hold the retired "stop"; only those two are reset, and
         // "limit" stays.
         s.sources = {listener("a", "stop"), listener("b", "limit"), listener("c", "stop")};
       },
       [&](Shared& s) {
         s.sources[0].entry_mode = defaultListener.entry_mode;
         s.sources[2].entry_mode = defaultListener.entry_mode;
       }},
      {"listener own value not healed",
       "sources.*.override.sizing_mode",
       {"fixed_lots", "fixed_cash"},
       {"fixed_lots"},
       [](Shared& s) {
         Source l = listener("a", "market");
         l.override = RiskOverride{};
         l.override->sizing_mode = "fixed_cash";
         s.sources = {l};
       },
       nullptr},
      {"path not in the seen shape",
       "risk.trail_stop_mode",
       {},
       {"off"},
       [](Shared& s) { s.risk.trail_stop_mode = "breakeven"; },
       nullptr},
  };
  for (const Case& c : cases) {
    Shared in = defaults;
    c.before(in);
    Shared want = in;
    if (c.after) c.after(want);
    // risk.fixed_lots keeps the seen shape non-empty even in the last case, so that case checks a
    // missing path rather than an empty shape.
    Shape seen = {{"risk.fixed_lots", {}}};
    // Left out for the last case, whose seen choices are empty, so its path is absent from the
    // seen shape.
    if (!c.seen.empty()) seen[c.path] = ShapeField{c.seen};
    const Shape current = {{c.path, ShapeField{c.current}}};
    // The whole settings value is compared, so a change to any other member also fails the case.
    EXPECT_EQ(HealRetiredChoicesWith(seen, current, in), want) << c.what;
  }
}

// The whole-config step heals every profile in `profiles` and leaves `aside` alone. With no seen
// shape, or with no description held to give a current shape, nothing changes.
TEST_F(SchemaTest, LoadStepHealsEveryListedProfileOnly) {
  Config cfg = Default();
  // The second profile has a retired sizing mode and one listener on the retired "stop".
  Profile second = cfg.profiles.front();
  second.key = "second";
  second.settings.risk.sizing_mode = "fixed_cash";
  second.settings.sources = {listener("a", "stop")};
  cfg.profiles.front().settings.risk.sizing_mode = "fixed_cash";
  cfg.profiles.push_back(second);
  // `aside` holds the same unhealed profile, to show that it is skipped.
  cfg.aside = {second};

  const Shape seen = {{"risk.sizing_mode", {{"fixed_lots", "risk_percent", "fixed_cash"}}},
                      {"sources.*.entry_mode", {{"market", "limit", "stop"}}}};
  Config none = cfg;
  // With no seen shape there is nothing to compare with.
  healRetiredChoices(none, std::nullopt);
  EXPECT_EQ(none, cfg);

  Config healed = cfg;
  healRetiredChoices(healed, seen);
  // Both listed profiles fall back to "fixed_lots", the default for this sizing mode.
  for (const Profile& p : healed.profiles) EXPECT_EQ(p.settings.risk.sizing_mode, "fixed_lots");
  EXPECT_EQ(healed.profiles[1].settings.sources[0].entry_mode, "market");
  EXPECT_EQ(healed.aside, cfg.aside);

  // No description held: nothing to compare with, nothing changes.
  HoldDescription("");
  Config unheld = cfg;
  healRetiredChoices(unheld, seen);
  EXPECT_EQ(unheld, cfg);
  // The single-settings form also leaves values unchanged once no description is held.
  EXPECT_EQ(HealRetiredChoices(seen, cfg.profiles[1].settings), cfg.profiles[1].settings);
}

}  // namespace
}  // namespace kvn::config
