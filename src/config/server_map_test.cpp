/*
 * Tests reading the website's records, Built's min_version gates and listener overwrites,
 * HoldMap's process-wide defaults, and the application settings. Most tests read records from JSON
 * text through the must-helpers and build with OlderVersion at own version "3.0.0". Where an entry
 * is not taken, the result is checked against the code defaults. The HeldMap fixture clears the
 * held defaults around each of its tests, because HoldMap changes process-wide state that later
 * tests would otherwise see.
 */
#include "config/server_map.h"

#include <gtest/gtest.h>

#include "base/semver.h"
#include "config/json_io.h"

namespace kvn::config {
namespace {

// Records a read failure as a test failure but returns an empty map, so the calling test still
// reaches its own checks; the two helpers below follow the same pattern.
ServerMap mustMap(std::string_view json) {
  auto m = ReadServerMap(json);
  EXPECT_TRUE(m.ok()) << m.error().Text();
  return m.ok() ? *m : ServerMap{};
}

ServerProfile mustProfile(std::string_view json) {
  auto p = ReadServerProfile(json);
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return p.ok() ? *p : ServerProfile{};
}

// Builds with the program's real predicate; "3.0.0" is the own version every min_version case
// below is measured against.
Shared mustBuild(const ServerMap& m, const ServerProfile& p, std::string_view version = "3.0.0") {
  auto s = Built(m, p, version, OlderVersion);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : Shared{};
}

// Every kind of entry carries the same "min_version", so one case shows whether it is taken
// as a profile default, a "general" overwrite, a listener default and a listener overwrite.
TEST(Built, MinimumVersionDecidesEveryUseOfAnEntry) {
  struct Case {
    std::string min;
    bool taken;
  };
  // At own version 3.0.0, "3.1.0" and "3.0.1" are newer and reject the entry; the other cases
  // expect a leading v, surrounding blanks, a two-part version and an empty minimum to be
  // accepted.
  const Case cases[] = {
      {"3.1.0", false}, {"3.0.0", true}, {"v3.0.0", true}, {"  3.0.0 ", true},
      {"3.0", true},    {"", true},      {"2.9.9", true},  {"3.0.1", false},
  };
  for (const Case& c : cases) {
    std::string mv = "\"" + c.min + "\"";
    ServerMap m = mustMap(R"({"version": 4,
      "profile": {"risk.fixed_cash": {"default": 40, "min_version": )" +
                          mv + R"(},
                  "risk.dedupe_pips": {"default": 12, "min_version": )" +
                          mv + R"(},
                  "risk.cooldown_seconds": {"default": 0, "listener": "limit", "min_version": )" +
                          mv + R"(}},
      "listener": {"limit_ttl_minutes": {"default": 45, "min_version": )" +
                          mv + R"(},
                   "entry_mode": {"default": "limit", "min_version": )" +
                          mv + R"(}}})");
    // The general overwrite (60) and the listener overwrites (90, 30) count only when their map
    // entries are taken, so in the rejected cases they are dropped along with the defaults.
    ServerProfile p = mustProfile(R"({"id": 9, "name": "Main", "trading_enabled": true,
      "overwrites": {"general": {"risk.fixed_cash": 60},
                     "listener_L1": {"limit_ttl_minutes": 90, "risk.cooldown_seconds": 30}},
      "listeners": [{"id": "L1", "name": "Gold", "chat": "-100", "mode": "auto", "enabled": true}]})");
    Shared s = mustBuild(m, p);
    ASSERT_EQ(s.sources.size(), 1u);
    const Source& l = s.sources[0];
    if (c.taken) {
      EXPECT_EQ(s.risk.fixed_cash, 60) << c.min;
      EXPECT_EQ(s.risk.dedupe_pips, 12) << c.min;
      EXPECT_EQ(l.limit_ttl_minutes, 90) << c.min;
      EXPECT_EQ(l.entry_mode, "limit") << c.min;
      // risk.cooldown_seconds is a profile key marked "limit", so its listener overwrite lands as
      // an own value in override, not as a listener member.
      ASSERT_TRUE(l.override.has_value()) << c.min;
      EXPECT_EQ(l.override->cooldown_seconds, 30) << c.min;
    } else {
      EXPECT_EQ(s.risk.fixed_cash, 25) << c.min;  // the code default
      EXPECT_EQ(s.risk.dedupe_pips, 10) << c.min;
      // With the listener entries rejected, the listener keeps its code defaults: zero and empty
      // text.
      EXPECT_EQ(l.limit_ttl_minutes, 0) << c.min;
      EXPECT_EQ(l.entry_mode, "") << c.min;
      EXPECT_FALSE(l.override.has_value()) << c.min;
    }
  }
}

TEST(Built, NullPredicateAndMalformedOwnVersion) {
  ServerMap m = mustMap(R"({"profile": {
      "risk.fixed_cash": {"default": 40, "min_version": "9.0.0"},
      "risk.fixed_lots": {"default": 0.2, "min_version": "bad"},
      "risk.dedupe_pips": {"default": 12}}})");
  ServerProfile p;
  // A null predicate takes every entry, so the default of 40 applies even though its minimum is
  // "9.0.0".
  auto all = Built(m, p, "3.0.0", nullptr);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->risk.fixed_cash, 40);
  // A malformed own version takes only entries without a minimum or with a malformed one.
  Shared s = mustBuild(m, p, "dev");
  // "dev" cannot be compared, so the "9.0.0" entry is rejected and keeps the code default 25; the
  // "bad" minimum and the absent one are taken and give 0.2 and 12.
  EXPECT_EQ(s.risk.fixed_cash, 25);
  EXPECT_DOUBLE_EQ(s.risk.fixed_lots, 0.2);
  EXPECT_EQ(s.risk.dedupe_pips, 12);
}

TEST(Built, ListenerOverwritesLandAsMembersOrOwnValues) {
  // Each "listener" attribute kind appears once: "limit", "no", "override", an unknown value, a
  // profile key that is also a listener key, and a non-risk key.
  ServerMap m = mustMap(R"({
    "profile": {
      "risk.max_daily_trades": {"default": 0, "listener": "limit"},
      "risk.max_open_positions": {"default": 100, "listener": "no"},
      "risk.runner.start": {"default": 2, "listener": "override"},
      "risk.multi_tp": {"default": "split", "listener": "anything"},
      "risk.max_total_lots": {"default": 0, "listener": "limit"},
      "symbols.mode": {"default": ""}},
    "listener": {
      "risk_multiplier": {"default": 1},
      "risk.max_total_lots": {"default": null}}})");
  ServerProfile p = mustProfile(R"({"id": 1, "name": "P", "trading_enabled": true,
    "overwrites": {"listener_A": {
        "risk.max_daily_trades": 3,
        "risk.max_open_positions": 7,
        "risk.runner.start": 1.5,
        "risk.multi_tp": "first",
        "risk.max_total_lots": 4,
        "symbols.mode": "ban",
        "risk_multiplier": 2,
        "unknown_key": 1},
      "listener_B": {"risk.max_daily_trades": 9}},
    "listeners": [{"id": "A", "mode": "auto", "enabled": true}, {"id": "C", "mode": "watch"}]})");
  Shared s = mustBuild(m, p);
  ASSERT_EQ(s.sources.size(), 2u);
  const Source& a = s.sources[0];
  EXPECT_EQ(a.risk_multiplier, 2);
  ASSERT_TRUE(a.override.has_value());
  // The whole override is compared, so any stray own value, such as the "no" key's 7 or
  // unknown_key, would fail the check.
  RiskOverride want;
  want.max_daily_trades = 3;
  want.runner = RunnerOverride{.start = 1.5};
  want.multi_tp = "first";  // an unknown "listener" attribute counts as "override"
  // "risk.max_open_positions" is "no"; "risk.max_total_lots" is also a listener key, so it
  // is a listener member (unknown to the record) and not an own value; "symbols.mode" is
  // not a risk key.
  EXPECT_EQ(*a.override, want);
  // symbols.mode from a listener scope becomes neither a member nor an own value, and there is no
  // general overwrite, so the map default "" stays.
  EXPECT_EQ(s.symbols.mode, "");
  // Listener C has no overwrites; listener B's scope belongs to no listener.
  EXPECT_FALSE(s.sources[1].override.has_value());
  // Without overwrites, C still gets the map's listener default multiplier of 1.
  EXPECT_EQ(s.sources[1].risk_multiplier, 1);
}

TEST(Built, ListenerIdentity) {
  struct Case {
    std::string platform;
    std::string want;
  };
  // Only the exact lowercase "tradingview" is kept; any other text, including a different case or
  // empty, becomes "telegram".
  const Case cases[] = {{"tradingview", "tradingview"},
                        {"TradingView", "telegram"},
                        {"", "telegram"},
                        {"telegram", "telegram"}};
  ServerMap m = mustMap(R"({"listener": {"prefilter": {"default": "default"}}})");
  for (const Case& c : cases) {
    ServerProfile p;
    p.Listeners.push_back(ServerListener{.ID = "x", .Platform = c.platform, .Mode = "manual"});
    Shared s = mustBuild(m, p);
    ASSERT_EQ(s.sources.size(), 1u);
    EXPECT_EQ(s.sources[0].platform, c.want) << c.platform;
  }
  // Listener a sets every identity field; b has null topics, which must read as an empty topic
  // list.
  ServerProfile p = mustProfile(R"({"listeners": [
      {"id": "a", "name": "N", "chat": "@c", "chat_title": "T", "forum": true,
       "topics": [{"id": 4, "title": "Gold"}], "mode": "auto", "enabled": true, "webhook": true},
      {"id": "b", "topics": null}]})");
  Shared s = mustBuild(m, p);
  ASSERT_EQ(s.sources.size(), 2u);
  const Source& a = s.sources[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.name, "N");
  EXPECT_EQ(a.chat, "@c");
  EXPECT_EQ(a.chat_title, "T");
  EXPECT_TRUE(a.forum);
  // The topics JSON text is turned into Topic records: id 4, title "Gold".
  EXPECT_EQ(a.topics, (std::vector<Topic>{{4, "Gold"}}));
  EXPECT_EQ(a.mode, "auto");
  EXPECT_TRUE(a.enabled);
  EXPECT_TRUE(a.webhook);
  EXPECT_EQ(a.prefilter, "default");
  EXPECT_TRUE(s.sources[1].topics.empty());
}

TEST(Built, GeneralOverwritesOnlyForMapKeysAndCodeDefaultsElsewhere) {
  // Only these two profile keys are in the map, so the general overwrite of risk.fixed_cash (99)
  // is dropped.
  ServerMap m = mustMap(R"({"profile": {"risk.sizing_mode": {"default": "risk_percent"},
                                        "symbols.map": {"default": {"GOLD": "XAUUSD"}}}})");
  ServerProfile p = mustProfile(R"({"id": 3, "name": "P", "trading_enabled": false,
      "overwrites": {"general": {"risk.fixed_cash": 99, "symbols.map": {"OIL": "USOIL"}}}})");
  Shared s = mustBuild(m, p);
  // Starting from codeDefaults and changing only three fields, the whole-record comparison shows
  // nothing else moved.
  Shared want = codeDefaults();
  want.trading_enabled = false;
  want.risk.sizing_mode = "risk_percent";
  // The overwrite replaces the map's object default whole; GOLD is not merged into it.
  want.symbols.map = {{"OIL", "USOIL"}};
  EXPECT_EQ(s, want);
}

TEST(Built, ValueThatDoesNotReadFailsWholeBuild) {
  ServerMap m = mustMap(R"({"profile": {"risk.fixed_cash": {"default": 10}}})");
  ServerProfile p = mustProfile(
      R"({"id": 3, "name": "Main", "overwrites": {"general": {"risk.fixed_cash": "lots"}}})");
  // "lots" cannot read into a numeric field, so the whole build fails and the error names the
  // profile and the field path.
  auto s = Built(m, p, "3.0.0", OlderVersion);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrWrongType));
  EXPECT_EQ(s.error().Text(),
            "settings: the website's settings for profile \"Main\" cannot be read: "
            "risk.fixed_cash: expected a number, found text");
}

class HeldMap : public ::testing::Test {
 protected:
  // Held defaults are process-wide, so each test starts and ends with none held.
  void SetUp() override { HoldDefaults(std::nullopt); }
  void TearDown() override { HoldDefaults(std::nullopt); }
};

TEST_F(HeldMap, HoldsDefaultsAndKeepsThemWhenNextMapFails) {
  ServerMap m = mustMap(R"({"profile": {"risk.fixed_cash": {"default": 70},
                                        "trading_enabled": {"default": false}},
                            "listener": {"entry_mode": {"default": "limit"},
                                         "limit_ttl_minutes": {"default": 15}}})");
  HoldMap(m, "3.0.0", OlderVersion);
  auto held = heldDefaults();
  ASSERT_NE(held, nullptr);
  auto [l, ok] = defaultListener();
  ASSERT_TRUE(ok);
  EXPECT_EQ(l.id, "-");
  EXPECT_EQ(l.platform, "telegram");
  EXPECT_EQ(l.mode, "watch");
  EXPECT_TRUE(l.enabled);
  // The held listener is the placeholder's, filled with the map's listener defaults "limit" and
  // 15.
  EXPECT_EQ(l.entry_mode, "limit");
  EXPECT_EQ(l.limit_ttl_minutes, 15);
  Shared d = defaultSettings();
  EXPECT_EQ(d.risk.fixed_cash, 70);
  EXPECT_TRUE(d.trading_enabled);  // the placeholder's switch is written over the default
  // The settings are held without listeners; the listener is held as its own record.
  EXPECT_TRUE(d.sources.empty());

  // The first map gives a number for a text field, the second gives text where the profile's risk
  // object belongs; neither builds.
  const ServerMap broken[] = {
      mustMap(R"({"listener": {"entry_mode": {"default": 5}}})"),
      mustMap(R"({"profile": {"risk": {"default": "flat"}}})"),
  };
  for (const ServerMap& b : broken) {
    HoldMap(b, "3.0.0", OlderVersion);
    // held is pointer-like (checked against nullptr), so equality here means the same held pair is
    // still in place after each failed map.
    EXPECT_EQ(heldDefaults(), held);
  }
}

TEST(WithApplication, DefaultsThenOverwritesSkippingWrongValues) {
  App base;
  base.log_level = "info";
  // language is not an application key, so it must survive every case unchanged.
  base.language = "ro";
  base.autostart = true;
  base.start_minimized = true;
  base.close_to_tray = true;
  base.show_tips = true;
  // show_tips has a text default for a boolean and close_to_tray has no default, so both keep
  // base's true; the autostart and log_level defaults apply.
  ServerMap m = mustMap(R"({"application": {
      "app.autostart": {"default": false},
      "app.show_tips": {"default": "no"},
      "app.log_level": {"default": "debug"},
      "app.close_to_tray": {}}})");
  struct Case {
    std::string name;
    std::map<std::string, RawJSON> overwrites;
    App want;
  };
  App defaults = base;
  defaults.autostart = false;
  defaults.log_level = "debug";
  App over = defaults;
  over.autostart = true;
  over.start_minimized = false;
  over.log_level = "error";
  // In the second case, quoted yes for a boolean, "verbose" outside the four levels and 1 for a
  // boolean are each skipped, leaving the map defaults.
  const Case cases[] = {
      {"map defaults only", {}, defaults},
      {"wrong kinds keep the value",
       {{"app.autostart", "\"yes\""}, {"app.log_level", "\"verbose\""}, {"app.show_tips", "1"}},
       defaults},
      {"overwrites win",
       {{"app.autostart", "true"},
        {"app.start_minimized", "false"},
        {"app.log_level", "\"error\""}},
       over},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithApplication(base, m, c.overwrites), c.want) << c.name;
  }
}

TEST(Application, FiveKeysWithTheRecordsValues) {
  App a;
  a.autostart = true;
  a.log_level = "warn";
  // Untouched booleans come out as false, and the log level as a quoted JSON string.
  const std::map<std::string, RawJSON> want = {
      {"app.autostart", "true"},  {"app.start_minimized", "false"}, {"app.close_to_tray", "false"},
      {"app.show_tips", "false"}, {"app.log_level", "\"warn\""},
  };
  EXPECT_EQ(Application(a), want);
}

TEST(ServerRecords, ReadAndWrite) {
  // A nested default is kept as compact JSON text, and the unknown "extra" member is ignored.
  auto m = ReadServerMap(R"({"version": 12, "profile": {"risk.fixed_cash":
      {"default": {"a": [1, 2.5]}, "min_version": "3.1", "listener": "no"}}, "extra": 1})");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->Version, 12);
  EXPECT_EQ(m->Profile.at("risk.fixed_cash"),
            (MapEntry{.Default = R"({"a":[1,2.5]})", .MinVersion = "3.1", .Listener = "no"}));

  ServerListener l{.ID = "a", .Name = "N", .Mode = "auto", .Enabled = true};
  // Members come out in key order; platform and webhook are left out at their empty values, and
  // empty topics are written as null.
  EXPECT_EQ(WriteServerListener(l),
            R"({"chat":"","chat_title":"","enabled":true,"forum":false,"id":"a","mode":"auto",)"
            R"("name":"N","topics":null})");
  l.Platform = "tradingview";
  l.Webhook = true;
  l.Topics = R"([{"id":1,"title":"t"}])";
  // Writing and reading back with every optional member set gives an equal listener.
  auto back = ReadServerListener(WriteServerListener(l));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, l);

  struct Bad {
    std::string json;
    const Error& err;
    std::string text;
  };
  // Every error text carries the website profile prefix; wrong types name the path, with an index
  // for list members, and a quoted number is not taken as a whole number.
  const Bad bad[] = {
      {"{", ErrSyntax, "website profile: invalid json"},
      {"[]", ErrSyntax, "website profile: not a json object"},
      {R"({"id": "7"})", ErrWrongType, "website profile: id: expected a whole number"},
      {R"({"listeners": [{"id": "a"}, {"forum": 1}]})", ErrWrongType,
       "website profile: listeners[1].forum: expected a boolean"},
      {R"({"overwrites": {"general": 3}})", ErrWrongType,
       "website profile: overwrites.general: expected an object"},
  };
  for (const Bad& b : bad) {
    auto p = ReadServerProfile(b.json);
    ASSERT_FALSE(p.ok()) << b.json;
    EXPECT_TRUE(Is(p.error(), b.err)) << b.json;
    EXPECT_EQ(p.error().Text(), b.text);
  }
}

}  // namespace
}  // namespace kvn::config
