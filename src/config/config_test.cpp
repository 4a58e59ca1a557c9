/*
 * Unit tests that pin the configuration defaults and a few small helpers. They check a new Config
 * from Default(), the fixed code defaults of profile settings, and a new listener's values. They
 * also check how held default texts are laid over the code defaults, the port taken from a bridge
 * listen address, the remote sync switches under their master switch, and the order of the
 * supported languages. The held-defaults test changes what defaultSettings() and defaultListener()
 * return, so it clears the held texts both before and after its checks.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace kvn::config {
namespace {

TEST(Defaults, NewConfiguration) {
  Config c = Default();
  EXPECT_EQ(c.app.log_level, "info");
  EXPECT_EQ(c.app.language, "en");
  EXPECT_TRUE(c.app.autostart && c.app.start_minimized && c.app.close_to_tray && c.app.show_tips);
  EXPECT_EQ(c.app.profile, "");
  EXPECT_EQ(c.server.parse_mode, "server");
  EXPECT_EQ(c.bridge.listen, "127.0.0.1:8787");
  EXPECT_EQ(c.bridge.link, "pipe");
  EXPECT_TRUE(c.remote.enabled && c.remote.sync_activity && c.remote.sync_settings &&
              c.remote.sync_raw_messages);
  // A fresh configuration has exactly one profile and no profiles set aside; the checks below read
  // that single profile.
  ASSERT_EQ(c.profiles.size(), 1u);
  const Profile& p = c.profiles[0];
  EXPECT_EQ(p.key, "default");
  EXPECT_EQ(p.name, "Default");
  EXPECT_EQ(p.mt5_path, "");
  EXPECT_EQ(p.settings, defaultSettings());
  EXPECT_TRUE(c.aside.empty());
  // The top-level copies are the profile's settings.
  EXPECT_EQ(c.trading_enabled, p.settings.trading_enabled);
  EXPECT_EQ(c.risk, p.settings.risk);
  EXPECT_EQ(c.symbols, p.settings.symbols);
  EXPECT_EQ(c.sources, p.settings.sources);
}

// codeDefaults() gives the values from the field tables in fields.h, whatever texts are held;
// these are the Risk, DefaultStops, Prop, Runner and Followups defaults listed there.
TEST(Defaults, ProfileSettings) {
  Shared s = codeDefaults();
  EXPECT_TRUE(s.trading_enabled);
  EXPECT_TRUE(s.sources.empty());
  EXPECT_TRUE(s.symbols.map.empty());
  const Risk& r = s.risk;
  EXPECT_EQ(r.sizing_mode, "fixed_lots");
  EXPECT_EQ(r.risk_percent, 0.5);
  EXPECT_EQ(r.fixed_lots, 0.01);
  EXPECT_EQ(r.fixed_lots_for, "per_tp");
  EXPECT_EQ(r.max_open_positions, 100);
  EXPECT_EQ(r.max_signal_age_minutes, 5);
  EXPECT_EQ(r.trading_days,
            (std::vector<std::string>{"mon", "tue", "wed", "thu", "fri", "sat", "sun"}));
  EXPECT_EQ(r.trail_stop_mode, "behind_tp");
  EXPECT_EQ(r.opposite_signals, "beside");
  EXPECT_EQ(r.default_stops,
            (DefaultStops{.forex = 30, .metals = 50, .indices = 60, .crypto = 1.5, .set = true}));
  EXPECT_EQ(r.prop.at_line, "stop");
  EXPECT_EQ(r.prop.unit, "");
  EXPECT_EQ(r.prop.news_window_min, 2);
  EXPECT_EQ(r.runner, (Runner{.protect = true,
                              .unit = "r",
                              .start = 2,
                              .trail = 1,
                              .weekend_exit = true,
                              .weekend_minutes = 30,
                              .max_hours = 0}));
  EXPECT_EQ(r.followups, (Followups{.exits = "ignore", .manage = "ignore", .partial_share = 50}));
}

// want starts as an all-empty Source, and only the eight fields with a table default are filled
// in, so every other field of a new listener must stay at its empty or zero value.
TEST(Defaults, NewListener) {
  Source s = newListenerDefaults();
  Source want;
  want.risk_multiplier = 1;
  want.entry_mode = "market";
  want.max_entry_deviation_unit = "percent";
  want.limit_ttl_minutes = 30;
  want.limit_escalation = "none";
  want.limit_if_better = "market";
  want.passed_tp = "skip";
  want.prefilter = "default";
  EXPECT_EQ(s, want);
}

TEST(HeldDefaults, ReadOverTheCodeDefaults) {
  // With no held texts, defaultSettings() equals the code defaults and defaultListener() gives an
  // empty Source with the flag false.
  HoldDefaults(std::nullopt);
  EXPECT_EQ(defaultSettings(), codeDefaults());
  EXPECT_EQ(defaultListener(), std::make_pair(Source{}, false));

  // The held profile text spells its key "Risk" and still sets risk_percent, because JSON input
  // accepts a field's name in any letter case; the held listener text sets one current key and one
  // legacy key.
  HoldDefaults(HeldDefaults{
      .profile = R"({"Risk":{"risk_percent":1.5},"sources":[{"id":"x"}],"symbols":{"map":[]}})",
      .listener = R"({"entry_mode":"limit","multi_tp":"first"})"});
  Shared s = defaultSettings();
  EXPECT_EQ(s.risk.risk_percent, 1.5);
  EXPECT_EQ(s.risk.sizing_mode, "fixed_lots");  // not in the held text: code default
  // The held text lists a source, but the settings built from it still have no sources.
  EXPECT_TRUE(s.sources.empty());
  // Default() builds its profile from defaultSettings(), so the held risk_percent of 1.5 reaches a
  // new configuration.
  EXPECT_EQ(Default().profiles[0].settings.risk.risk_percent, 1.5);
  auto [listener, held] = defaultListener();
  EXPECT_TRUE(held);
  EXPECT_EQ(listener.entry_mode, "limit");
  EXPECT_EQ(listener.risk_multiplier, 0);      // an empty record, not the fixed defaults
  ASSERT_TRUE(listener.override.has_value());  // legacy keys folded
  EXPECT_EQ(listener.override->multi_tp, "first");

  // Held texts that do not read are ignored.
  HoldDefaults(HeldDefaults{.profile = R"({"risk":{"risk_percent":"x"}})", .listener = "{"});
  EXPECT_EQ(defaultSettings(), codeDefaults());
  // The record falls back to an empty Source when the listener text does not read, but the flag
  // stays true, so the flag follows whether a listener text is held rather than whether it read.
  EXPECT_EQ(defaultListener(), std::make_pair(Source{}, true));
  // Clears the held texts so later tests see the code defaults again.
  HoldDefaults(std::nullopt);
}

// Port() gives the number after the host only when the address splits cleanly and the port is all
// digits; otherwise it gives 0 (no port, an empty port, a name such as "http", a bare IPv6 host
// with several colons, or trailing letters).
TEST(Bridge, PortOfListen) {
  struct Case {
    const char* listen;
    std::int64_t want;
  };
  const Case cases[] = {
      {"127.0.0.1:8787", 8787},
      {"127.0.0.1", 0},
      {"localhost", 0},
      {"127.0.0.1:http", 0},
      {"[::1]:8790", 8790},
      {"::1:8787", 0},
      {":9000", 9000},
      {"host:", 0},
      {"[::1]", 0},
      {"a:1:2", 0},
      {"", 0},
      {"h:87x", 0},
  };
  for (const Case& c : cases) {
    // The streamed listen text names the failing case in the test output.
    Bridge b{.listen = c.listen, .link = "pipe"};
    EXPECT_EQ(b.Port(), c.want) << c.listen;
  }
  // The square brackets around an IPv6 host are removed by the split: "[::1]:8787" gives host
  // "::1" and port "8787".
  auto hp = SplitHostPort("[::1]:8787");
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, "8787");
}

TEST(Remote, SwitchesNeedTheMasterSwitch) {
  struct Case {
    bool enabled, activity, settings, raw;
    bool want_activity, want_settings, want_raw;
  };
  // The third case shows that RawOn is also off when sync_activity is off, even with
  // sync_raw_messages set; the second shows that enabled false turns off all three.
  const Case cases[] = {
      {true, true, true, true, true, true, true},
      {false, true, true, true, false, false, false},
      {true, false, true, true, false, true, false},
      {true, true, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    Remote r{.enabled = c.enabled,
             .sync_activity = c.activity,
             .sync_settings = c.settings,
             .sync_raw_messages = c.raw};
    EXPECT_EQ(r.ActivityOn(), c.want_activity);
    EXPECT_EQ(r.SettingsOn(), c.want_settings);
    EXPECT_EQ(r.RawOn(), c.want_raw);
  }
}

// The list holds exactly 13 codes in a fixed order, starting "en", with "pt-BR" third and "pl"
// last.
TEST(Languages, SupportedListInOrder) {
  auto langs = SupportedLanguages();
  ASSERT_EQ(langs.size(), 13u);
  EXPECT_EQ(langs.front(), "en");
  EXPECT_EQ(langs[2], "pt-BR");
  EXPECT_EQ(langs.back(), "pl");
}

}  // namespace
}  // namespace kvn::config
