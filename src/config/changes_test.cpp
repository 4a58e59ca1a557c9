/*
 * Checks change lists against a small server map read from JSON, on profiles built from
 * codeDefaults with two telegram listeners, L1 and L2. The map mixes profile keys with listener
 * roles "limit", "override", "no" and "other", plus three listener keys, so each branch of Changes
 * has a key that can reach it. Expected lists are spelled out in full, order included, and
 * ChangesJSON output is compared as exact text, which pins the member order of each JSON object
 * (sorted by key in these expectations). Further cases cover MarshalJSON's precedence,
 * ApplicationChanges and the settings_json Same, Put and Lookup helpers.
 */
#include "config/changes.h"

#include <gtest/gtest.h>

#include "config/settings_json.h"

namespace kvn::config {
namespace {

ServerMap testMap() {
  // "risk.retired_key" has no member in the settings tree, so it must never show up in a change
  // list.
  auto m = ReadServerMap(R"({
    "profile": {
      "risk.fixed_cash": {"default": 25},
      "risk.sizing_mode": {"default": "fixed_lots"},
      "risk.max_daily_trades": {"default": 0, "listener": "limit"},
      "risk.runner.start": {"default": 2, "listener": "override"},
      "risk.max_open_positions": {"default": 100, "listener": "no"},
      "risk.multi_tp": {"default": "split", "listener": "other"},
      "symbols.whitelist": {"default": []},
      "symbols.map": {"default": {}},
      "risk.retired_key": {"default": 1}},
    "listener": {
      "entry_mode": {"default": "market"},
      "limit_ttl_minutes": {"default": 30},
      "risk_multiplier": {"default": 1}}})");
  // A map that fails to read fails the test and yields an empty map, so later expectations fail
  // rather than crash.
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : ServerMap{};
}

// The chat is derived from the id ("-100L3" for L3), so an identity's Chat is predictable.
Source listener(std::string id, std::string name) {
  Source s = newListenerDefaults();
  s.id = std::move(id);
  s.name = std::move(name);
  s.platform = "telegram";
  s.chat = "-100" + s.id;
  s.mode = "auto";
  s.enabled = true;
  return s;
}

Shared profile() {
  Shared s = codeDefaults();
  s.sources = {listener("L1", "Gold"), listener("L2", "Forex")};
  return s;
}

Change value(std::string scope, std::string key, RawJSON v) {
  return Change{.Scope = std::move(scope), .Key = std::move(key), .Value = std::move(v)};
}

TEST(Changes, EqualRecordsAndTradingSwitch) {
  const ServerMap m = testMap();
  // Two separately built equal records must give no change at all.
  EXPECT_TRUE(Changes(m, profile(), profile()).empty());
  Shared off = profile();
  off.trading_enabled = false;
  EXPECT_EQ(Changes(m, profile(), off), std::vector<Change>{Change{.Trading = false}});
}

TEST(Changes, EditedConfigurationInOrder) {
  const ServerMap m = testMap();
  Shared before = profile();
  // L2 already has an own daily limit of 4, so the after value 6 is an edit of an existing own
  // value.
  before.sources[1].override = RiskOverride{.max_daily_trades = 4};
  Shared after = before;
  after.trading_enabled = false;
  after.risk.fixed_cash = 40;
  after.risk.sizing_mode = "fixed_cash";
  after.risk.max_open_positions = 20;
  after.symbols.whitelist = {"XAUUSD"};
  after.sources.erase(after.sources.begin());  // L1 removed
  after.sources[0].limit_ttl_minutes = 45;     // L2 edited
  after.sources[0].override->max_daily_trades = 6;
  Source fresh = listener("L3", "Alerts");
  fresh.platform = "tradingview";
  fresh.entry_mode = "limit";
  fresh.override = RiskOverride{.runner = RunnerOverride{.start = 1.5}};
  after.sources.push_back(fresh);

  // Order trace: trading; L1 removed; general keys in byte order (fixed_cash, max_open_positions,
  // sizing_mode, symbols.whitelist); L2's listener key then own value, with no identity change
  // since no identity member changed; L3's identity, then entry_mode "limit" against default
  // "market", then own runner start. L3's limit_ttl_minutes and risk_multiplier equal the map
  // defaults and give nothing. max_open_positions is still a general key despite role "no", since
  // roles only affect the own-value pass.
  const std::vector<Change> want = {
      Change{.Trading = false},
      Change{.Remove = "L1"},
      value("general", "risk.fixed_cash", "40"),
      value("general", "risk.max_open_positions", "20"),
      value("general", "risk.sizing_mode", "\"fixed_cash\""),
      value("general", "symbols.whitelist", "[\"XAUUSD\"]"),
      value("listener_L2", "limit_ttl_minutes", "45"),
      value("listener_L2", "risk.max_daily_trades", "6"),
      Change{.Listener = ServerListener{.ID = "L3",
                                        .Platform = "tradingview",
                                        .Name = "Alerts",
                                        .Chat = "-100L3",
                                        .Mode = "auto",
                                        .Enabled = true}},
      value("listener_L3", "entry_mode", "\"limit\""),
      value("listener_L3", "risk.runner.start", "1.5"),
  };
  EXPECT_EQ(Changes(m, before, after), want);

  auto json = ChangesJSON(want);
  ASSERT_TRUE(json.ok());
  // Members come out sorted by key; an empty chat_title is written as "" and unset Topics as null.
  EXPECT_EQ(*json,
            R"([{"trading":false},{"remove":"L1"},)"
            R"({"key":"risk.fixed_cash","scope":"general","value":40},)"
            R"({"key":"risk.max_open_positions","scope":"general","value":20},)"
            R"({"key":"risk.sizing_mode","scope":"general","value":"fixed_cash"},)"
            R"({"key":"symbols.whitelist","scope":"general","value":["XAUUSD"]},)"
            R"({"key":"limit_ttl_minutes","scope":"listener_L2","value":45},)"
            R"({"key":"risk.max_daily_trades","scope":"listener_L2","value":6},)"
            R"({"listener":{"chat":"-100L3","chat_title":"","enabled":true,"forum":false,)"
            R"("id":"L3","mode":"auto","name":"Alerts","platform":"tradingview","topics":null}},)"
            R"({"key":"entry_mode","scope":"listener_L3","value":"limit"},)"
            R"({"key":"risk.runner.start","scope":"listener_L3","value":1.5}])");
}

TEST(Changes, NewTelegramListenerComparedWithMapDefaults) {
  const ServerMap m = testMap();
  Shared before = profile();
  Shared after = before;
  Source fresh = listener("L9", "New");
  // risk_multiplier 2 against the map default 1 yields a value change, and the empty platform is
  // sent as "telegram" for a new listener.
  fresh.risk_multiplier = 2;  // differs from the map's default 1
  fresh.platform = "";
  after.sources.push_back(fresh);
  const std::vector<Change> want = {
      Change{.Listener = ServerListener{.ID = "L9",
                                        .Platform = "telegram",
                                        .Name = "New",
                                        .Chat = "-100L9",
                                        .Mode = "auto",
                                        .Enabled = true}},
      value("listener_L9", "risk_multiplier", "2"),
  };
  EXPECT_EQ(Changes(m, before, after), want);
}

TEST(Changes, RenamedListenerGivesOneChangeWithoutPlatform) {
  const ServerMap m = testMap();
  Shared after = profile();
  after.sources[0].name = "Gold VIP";
  auto got = Changes(m, profile(), after);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].Listener.has_value());
  // An existing listener's identity carries no platform, and its JSON omits the member entirely.
  EXPECT_EQ(got[0].Listener->Platform, "");
  EXPECT_EQ(got[0].Listener->Name, "Gold VIP");
  auto json = got[0].MarshalJSON();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->find("platform"), std::string::npos) << *json;

  // Topics count as the same whether empty or absent; a new topic is an identity change.
  Shared topics = profile();
  // Adding topic 7 "Signals" to an empty topic list is an identity change, with Topics dumped as
  // compact JSON.
  topics.sources[0].topics = {{7, "Signals"}};
  got = Changes(m, profile(), topics);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].Listener.has_value());
  EXPECT_EQ(got[0].Listener->Topics, R"([{"id":7,"title":"Signals"}])");
}

TEST(Changes, OwnValues) {
  const ServerMap m = testMap();
  Shared before = profile();
  before.sources[0].override =
      RiskOverride{.multi_tp = "first", .max_daily_trades = 3, .max_open_positions = 5};
  struct Case {
    std::string name;
    std::optional<RiskOverride> after;
    std::vector<Change> want;
  };
  // "own value removed": daily limit 3 becomes absent and is sent as null, while the edits of
  // multi_tp ("other") and max_open_positions ("no") are ignored. "nested own value added": the
  // limit stays 3, so only the new runner start 3 appears.
  const Case cases[] = {
      // "risk.multi_tp" ("other") and "risk.max_open_positions" ("no") are never compared.
      {"own value removed",
       RiskOverride{.multi_tp = "last"},
       {value("listener_L1", "risk.max_daily_trades", "")}},
      {"whole override removed", std::nullopt, {value("listener_L1", "risk.max_daily_trades", "")}},
      {"unchanged", before.sources[0].override, {}},
      {"nested own value added",
       RiskOverride{.runner = RunnerOverride{.start = 3}, .max_daily_trades = 3},
       {value("listener_L1", "risk.runner.start", "3")}},
  };
  for (const Case& c : cases) {
    Shared after = before;
    after.sources[0].override = c.after;
    EXPECT_EQ(Changes(m, before, after), c.want) << c.name;
  }
  // An empty Value marshals as null, not as an empty string.
  auto json = value("listener_L1", "risk.max_daily_trades", "").MarshalJSON();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"key":"risk.max_daily_trades","scope":"listener_L1","value":null})");
}

TEST(Changes, ChangeJSONPicksTheFirstKind) {
  struct Case {
    Change c;
    std::string want;
  };
  // Restore wins over Remove and Trading, and Remove over Trading; an application change still
  // writes an empty scope.
  const Case cases[] = {
      {Change{.Remove = "x", .Trading = true, .Restore = true}, R"({"restore":true})"},
      {Change{.Remove = "x", .Trading = true}, R"({"remove":"x"})"},
      {Change{.Trading = true}, R"({"trading":true})"},
      {Change{.Key = "app.log_level", .Value = "\"warn\""},
       R"({"key":"app.log_level","scope":"","value":"warn"})"},
  };
  for (const Case& k : cases) {
    auto j = k.c.MarshalJSON();
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(*j, k.want);
  }
  // A Value that is not JSON fails MarshalJSON instead of being sent as text.
  EXPECT_FALSE(value("general", "risk.fixed_cash", "{oops").MarshalJSON().ok());
}

TEST(ApplicationChanges, OnlyChangedKeysInOrder) {
  App a;
  a.log_level = "info";
  a.language = "en";
  EXPECT_TRUE(ApplicationChanges(a, a).empty());
  App b = a;
  b.log_level = "debug";
  // language is not an application key, so only the log level shows up.
  b.language = "fr";  // not an application key
  EXPECT_EQ(ApplicationChanges(a, b),
            (std::vector<Change>{Change{.Key = "app.log_level", .Value = "\"debug\""}}));
  b.autostart = true;
  b.show_tips = true;
  // The order follows kApplicationKeys (autostart, show_tips, log_level), not the order in which
  // fields were edited.
  EXPECT_EQ(ApplicationChanges(a, b),
            (std::vector<Change>{Change{.Key = "app.autostart", .Value = "true"},
                                 Change{.Key = "app.show_tips", .Value = "true"},
                                 Change{.Key = "app.log_level", .Value = "\"debug\""}}));
}

TEST(SettingsTree, SameValues) {
  using settings_json::Json;
  struct Case {
    const char* a;  // nullptr: absent
    const char* b;
    bool same;
  };
  // Empty-like values (absent, null, [] and {}) all equal each other; numbers compare by value (2
  // and 2.0); arrays keep order; a member holding [] still differs from a missing member inside an
  // object; 0 and false are not empty.
  const Case cases[] = {
      {"[]", nullptr, true},
      {nullptr, "{}", true},
      {"[]", "{}", true},
      {"null", "[]", true},
      {"2", "2.0", true},
      {"[1,2]", "[2,1]", false},
      {"{\"a\":1}", "{\"a\":1.0}", true},
      {"{\"a\":[]}", "{}", false},
      {"\"1\"", "1", false},
      {"0", nullptr, false},
      {"false", nullptr, false},
      {"[0]", "[0]", true},
  };
  for (const Case& c : cases) {
    std::optional<Json> a, b;
    if (c.a) a = Json::parse(c.a);
    if (c.b) b = Json::parse(c.b);
    EXPECT_EQ(settings_json::Same(a ? &*a : nullptr, b ? &*b : nullptr), c.same)
        << (c.a ? c.a : "absent") << " vs " << (c.b ? c.b : "absent");
  }
}

TEST(SettingsTree, PutAndLookup) {
  using settings_json::Json;
  Json tree = Json::object();
  // A non-object on the path is replaced by an object so the deeper key can be written.
  tree["risk"] = 5;  // not an object: replaced on the way down
  settings_json::Put(tree, "risk.runner.start", 2);
  settings_json::Put(tree, "risk.fixed_cash", 25);
  EXPECT_EQ(tree, Json::parse(R"({"risk":{"runner":{"start":2},"fixed_cash":25}})"));
  ASSERT_NE(settings_json::Lookup(tree, "risk.runner.start"), nullptr);
  EXPECT_EQ(*settings_json::Lookup(tree, "risk.runner.start"), 2);
  // A path passing through a number or a missing member yields null instead of failing.
  EXPECT_EQ(settings_json::Lookup(tree, "risk.fixed_cash.x"), nullptr);
  EXPECT_EQ(settings_json::Lookup(tree, "symbols"), nullptr);
}

}  // namespace
}  // namespace kvn::config
