/*
 * Tests ReadJson and WriteJson on whole configurations and on their parts (Risk, Symbols, App,
 * Profile, Source). Reading matches keys whatever their case and also accepts a field's name as a
 * key. It merges into the values already held, except that a profile's identity fields are
 * replaced. A listener's legacy keys are folded into its override. Bad input is refused with a
 * typed error whose text names the path. Writing produces a fixed key order and omits fields that
 * have no JSON form, and the written text reads back into an equal configuration.
 */
#include "config/json_io.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace kvn::config {
namespace {

using Json = nlohmann::ordered_json;

// Records a failure when the write failed, and in that case returns a null Json instead of
// dereferencing the failed result, so the test goes on and reports through its later checks.
Json Parsed(const Result<std::string>& text) {
  EXPECT_TRUE(text.ok());
  return text.ok() ? Json::parse(*text) : Json();
}

// Every spelling must produce the same Config as the snake_case key. cases[0] is read first to
// build `want`, and the value 2 is checked to have landed, so a case that silently ignored its key
// would compare unequal to `want`.
TEST(JsonRead, FieldNamesInAnyCaseReadLikeKeys) {
  struct Case {
    const char* name;
    const char* json;
  };
  const Case cases[] = {
      {"keys", R"({"risk":{"risk_percent":2}})"},
      {"upper field names", R"({"Risk":{"RISKPERCENT":2}})"},
      {"mixed", R"({"RISK":{"RiskPercent":2}})"},
      {"upper keys", R"({"RISK":{"RISK_PERCENT":2}})"},
  };
  Config want = Default();
  ASSERT_TRUE(ReadJson(cases[0].json, want).ok());
  ASSERT_EQ(want.risk.risk_percent, 2);
  for (const Case& c : cases) {
    Config got = Default();
    Status st = ReadJson(c.json, got);
    // The error text is printed with the case name, so a refused spelling shows why it was
    // refused.
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
    EXPECT_EQ(got, want) << c.name;
  }
}

// Reading into a part overwrites only the keys that are present. An unknown key is skipped without
// an error, and a null for followups does not fail the read.
TEST(JsonRead, OverExistingValuesAndMapAsEmptyArray) {
  Risk r = codeDefaults().risk;
  ASSERT_TRUE(ReadJson(R"({"maxmarginutilization": 80, "Runner": {"START": 4}, "unknown": 1,
                           "followups": null})",
                       r)
                  .ok());
  EXPECT_EQ(r.max_margin_utilization_percent, 80);  // by its field name
  EXPECT_EQ(r.runner.start, 4);
  EXPECT_EQ(r.runner.trail, 1);  // absent: kept
  // The null followups value leaves exits holding "ignore".
  EXPECT_EQ(r.followups.exits, "ignore");
  EXPECT_EQ(r.sizing_mode, "fixed_lots");

  Symbols s;
  s.map = {{"A", "B"}};
  // An empty JSON array is accepted for the map and leaves the existing entry in place, while the
  // whitelist array replaces its list.
  ASSERT_TRUE(ReadJson(R"({"map": [], "whitelist": ["X"]})", s).ok());
  EXPECT_EQ(s.map, (std::map<std::string, std::string>{{"A", "B"}}));
  EXPECT_EQ(s.whitelist, std::vector<std::string>{"X"});
  Symbols fresh;
  // The key is spelled "Map" and its array holds a space, and a fresh map still reads as empty.
  ASSERT_TRUE(ReadJson(R"({"Map": [ ]})", fresh).ok());
  EXPECT_TRUE(fresh.map.empty());

  // Fields without a JSON form are not read.
  App app;
  // Neither the snake_case spelling nor the field-name spelling reaches language_chosen.
  ASSERT_TRUE(ReadJson(R"({"language_chosen": true, "LanguageChosen": true})", app).ok());
  EXPECT_FALSE(app.language_chosen);
}

// Reading into a Profile resets every identity field that the text leaves out, while settings keys
// merge over the values already held. Fields with no JSON form (mt5_chosen, account_untold,
// unheard) keep their values even when the text names them.
TEST(JsonRead, ProfileIdentityIsReplacedSettingsMerge) {
  Profile p;
  p.key = "old";
  p.name = "Old";
  p.server_id = 7;
  p.avatar = "a1";
  p.mt5_path = "C:\\mt5\\terminal64.exe";
  p.bridge_port = 8790;
  p.account = MT5Account{.login = "1", .server = "S"};
  p.mt5_chosen = true;
  p.account_untold = true;
  p.unheard = true;
  p.settings = codeDefaults();
  p.settings.risk.sizing_mode = "fixed_cash";

  ASSERT_TRUE(
      ReadJson(R"({"KEY":"new","Name":"New","risk":{"risk_percent":3},"mt5_chosen":false})", p)
          .ok());
  EXPECT_EQ(p.key, "new");
  EXPECT_EQ(p.name, "New");
  EXPECT_EQ(p.server_id, 0);  // absent identity keys leave their fields empty
  EXPECT_EQ(p.avatar, "");
  EXPECT_EQ(p.mt5_path, "");
  EXPECT_EQ(p.bridge_port, 0);
  EXPECT_FALSE(p.account.has_value());
  EXPECT_TRUE(p.mt5_chosen);  // no JSON form: untouched
  EXPECT_TRUE(p.account_untold);
  EXPECT_TRUE(p.unheard);
  EXPECT_EQ(p.settings.risk.risk_percent, 3);
  EXPECT_EQ(p.settings.risk.sizing_mode, "fixed_cash");  // absent settings keys kept
  EXPECT_TRUE(p.settings.trading_enabled);

  // The same rule holds for each profile inside a configuration.
  Config c = Default();
  // The avatar is set first so the check below shows that it is cleared even though this entry
  // gives only a key and one settings key.
  c.profiles[0].avatar = "kept?";
  ASSERT_TRUE(ReadJson(R"({"profiles":[{"key":"default","trading_enabled":false}]})", c).ok());
  EXPECT_EQ(c.profiles[0].avatar, "");
  EXPECT_EQ(c.profiles[0].name, "");
  EXPECT_FALSE(c.profiles[0].settings.trading_enabled);
  // The risk block is absent from the entry, so it stays equal to the code defaults.
  EXPECT_EQ(c.profiles[0].settings.risk, codeDefaults().risk);
}

// A listener's top-level legacy keys fold into its override. "on" becomes protect true and
// runner_start becomes runner start 2.0. Where the override gives its own value ("last"), that
// value beats the top-level one ("first").
TEST(JsonRead, ListenerFoldsLegacyKeys) {
  Source s;
  ASSERT_TRUE(ReadJson(R"({"id":"l1","multi_tp":"first","RunnerProtect":"on",
                           "runner_start":2,"max_daily_trades":0,
                           "override":{"multi_tp":"last"},"tp_shares":"1,2"})",
                       s)
                  .ok());
  ASSERT_TRUE(s.override.has_value());
  EXPECT_EQ(s.override->multi_tp, "last");  // the override's own value wins
  EXPECT_EQ(s.override->tp_shares, "1,2");
  ASSERT_TRUE(s.override->runner.has_value());
  EXPECT_EQ(s.override->runner->protect, true);
  EXPECT_EQ(s.override->runner->start, 2.0);
  // A legacy max_daily_trades of 0 folds into no own limit, not into an own limit of 0.
  EXPECT_FALSE(s.override->max_daily_trades.has_value());
  // After folding, nothing is left in the legacy keys.
  EXPECT_EQ(s.legacy, LegacyListenerKeys{});

  // Inside a configuration too.
  Config c = Default();
  // A legacy key on a listener in the configuration's own sources list is folded the same way.
  ASSERT_TRUE(ReadJson(R"({"sources":[{"id":"x","trail_stop_pips":4}]})", c).ok());
  ASSERT_EQ(c.sources.size(), 1u);
  ASSERT_TRUE(c.sources[0].override.has_value());
  EXPECT_EQ(c.sources[0].override->trail_stop_pips, 4);
}

// Each case must fail with the expected error kind, and the error text must contain the fragment.
// The fragment is usually the dotted path with list indexes (sources[1].mode,
// profiles[0].account.since). Text where a number belongs, 1.5 where an integer belongs, a
// top-level array and a truncated document are all refused.
TEST(JsonRead, BadValuesAreRefused) {
  struct Case {
    const char* json;
    const Error* want;
    const char* names;
  };
  const Case cases[] = {
      {R"({"risk":{"risk_percent":"2"}})", &ErrWrongType,
       "risk.risk_percent: expected a number, found text"},
      // JSON has no nan or inf; a number too big for a float is refused by the parser.
      {R"({"risk":{"risk_percent":1e999}})", &ErrSyntax, "number overflow"},
      {R"({"risk":{"risk_percent":NaN}})", &ErrSyntax, "invalid json"},
      {R"({"risk":{"max_open_positions":1.5}})", &ErrWrongType, "expected an integer"},
      {R"({"sources":[{"id":"a"},{"mode":3}]})", &ErrWrongType, "sources[1].mode"},
      {R"({"symbols":{"map":[1]}})", &ErrWrongType, "symbols.map"},
      {R"({"profiles":[{"account":{"since":"yesterday"}}]})", &ErrBadTime,
       "profiles[0].account.since"},
      {R"([1,2])", &ErrWrongType, "expected an object"},
      {R"({"risk":)", &ErrSyntax, "invalid json"},
  };
  for (const Case& c : cases) {
    Config cfg = Default();
    Status st = ReadJson(c.json, cfg);
    ASSERT_FALSE(st.ok()) << c.json;
    // Is compares the returned error with the expected kind. The text check below then pins the
    // path or the message.
    EXPECT_TRUE(Is(st.error(), *c.want)) << c.json << " → " << st.error().Text();
    EXPECT_NE(st.error().Text().find(c.names), std::string::npos)
        << c.json << " → " << st.error().Text();
  }
  // A whole number written with a point is still an integer.
  Risk r;
  // 4.0 has no fractional part, so it reads as the integer 4.
  ASSERT_TRUE(ReadJson(R"({"max_open_positions": 4.0})", r).ok());
  EXPECT_EQ(r.max_open_positions, 4);
}

// WriteJson emits the top-level keys in a fixed order and leaves out aside entirely, even when it
// is set. Each profile puts its identity keys before its settings. Each listener writes all of its
// choice keys even at their default values, and an empty map is written as an empty object.
TEST(JsonWrite, ShapeOfConfigProfileAndListener) {
  Config c = Default();
  Source l = newListenerDefaults();
  l.id = "listener-000000000001";
  l.legacy.multi_tp = "";  // emptied legacy keys are never written
  c.profiles[0].settings.sources = {l};
  c.profiles[0].mt5_chosen = true;
  c.app.language_chosen = true;
  c.aside = {c.profiles[0]};
  Json j = Parsed(WriteJson(c));

  std::vector<std::string> top;
  // ordered_json keeps insertion order, so iterating it reveals the order in which WriteJson wrote
  // the keys.
  for (auto it = j.begin(); it != j.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"app", "server", "bridge", "remote", "trading_enabled",
                                           "risk", "symbols", "sources", "profiles"}));
  EXPECT_TRUE(j["app"].contains("profile"));  // always present in JSON
  EXPECT_EQ(j["app"]["profile"], "");
  EXPECT_FALSE(j["app"].contains("language_chosen"));

  const Json& p = j["profiles"][0];
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "name", "server_id", "avatar", "mt5_path",
                                            "bridge_port", "trading_enabled", "risk", "symbols",
                                            "sources"}));
  const Json& src = p["sources"][0];
  for (const char* key :
       {"forum", "topics", "webhook", "entry_from_message", "follow_analysis", "analysis_mode",
        "alert_size", "alert_repeat", "calls_without_numbers", "exclude_phrases"}) {
    EXPECT_TRUE(src.contains(key)) << key;
  }
  EXPECT_EQ(src["topics"], Json::array());
  // The written listener carries neither an override key nor any of the legacy keys.
  for (const char* key : {"override", "multi_tp", "runner_protect", "trail_stop_mode"}) {
    EXPECT_FALSE(src.contains(key)) << key;
  }
  EXPECT_EQ(p["symbols"]["map"], Json::object());
}

// The listener holds a topic, an override whose values are empty yet present (tp_shares "", runner
// start 0, an empty trading_days list), and an account with a since time. All of these must
// survive writing and reading back unchanged.
TEST(JsonWrite, RoundTripReadsBackEqual) {
  Config want = Default();
  Source l = newListenerDefaults();
  l.id = "listener-000000000001";
  l.topics = {{.id = 3, .title = "t"}};
  RiskOverride o;
  o.tp_shares = "";
  o.runner = RunnerOverride{.start = 0.0};
  o.trading_days = std::vector<std::string>{};
  l.override = o;
  want.profiles[0].settings.sources = {l};
  want.profiles[0].account =
      MT5Account{.login = "1", .server = "S", .since = Time(std::chrono::seconds(1767600000))};
  want.sources = want.profiles[0].settings.sources;
  auto text = WriteJson(want);
  ASSERT_TRUE(text.ok());
  // got starts from a plain Config rather than Default(), so the equality rests on what the text
  // carries.
  Config got;
  Status st = ReadJson(*text, got);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kvn::config
