/*
 * Unit tests for the migration and repair functions, each built on a Default() configuration. The
 * helpers withProfile and withOverride append a second profile keyed "second" that carries given
 * settings or a listener override, and most tests inspect that profile after the call. Two tests
 * change process-wide state: HoldDefaults sets held website defaults that defaultSettings then
 * reflects, and wine::ScopedOverride forces the Wine check within its scope. Both are undone
 * before their test ends.
 */
#include "config/migrate.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/profiles.h"
#include "config/toml_io.h"
#include "wine/wine.h"

namespace kvn::config {
namespace {

// Six of the ten entries go. GOLD, XAU and BITCOIN match the table exactly. eurusd and gbpusd
// equal their symbols once trimmed and folded. US30 equals the empty view the table gives for an
// unknown alias. gold, BTC to BTCUSDT, NAS and "GOLD " stay.
TEST(DropLegacySymbols, RemovesRepeatsOfTheOldTableAndSelfAliases) {
  std::map<std::string, std::string> aliases = {
      {"GOLD", "XAUUSD"},                // the old table, byte for byte
      {"XAU", "XAUUSD"},                 //
      {"BITCOIN", "BTCUSD"},             //
      {"eurusd", " EURUSD "},            // itself, ignoring case and blanks
      {"gbpusd", "\u00A0GBPUSD\u2009"},  // and pasted white space
      {"US30", ""},                      // no symbol: as if the table mapped it to ""
      {"gold", "XAUUSD"},                // lower-case alias: not the table's entry
      {"BTC", "BTCUSDT"},                // another symbol than the table's
      {"NAS", "US100"},                  // the user's own
  };
  aliases["GOLD "] = "XAUUSD";  // the table compares the alias exactly
  dropLegacySymbols(aliases);
  std::map<std::string, std::string> want = {
      {"gold", "XAUUSD"}, {"BTC", "BTCUSDT"}, {"NAS", "US100"}, {"GOLD ", "XAUUSD"}};
  EXPECT_EQ(aliases, want);
}

TEST(Adopt, FillsUnsetZerosOnceAndKeepsLaterZeros) {
  const DefaultStops defaults = defaultSettings().risk.default_stops;
  // Guards the first case, since with zero defaults the fill would not be visible.
  ASSERT_TRUE(defaults.forex > 0 && defaults.crypto > 0);
  struct Case {
    const char* name;
    DefaultStops in;
    DefaultStops want;
  };
  DefaultStops filled = defaults;
  filled.set = true;
  // The third case shows that one non-zero value (metals 80) blocks the fill, yet set still turns
  // true.
  const Case cases[] = {
      {"unset zeros take the defaults", {}, filled},
      {"set zeros stay zeros", {.set = true}, {.set = true}},
      {"unset with a value keeps its values",
       {.forex = 0, .metals = 80},
       {.forex = 0, .metals = 80, .set = true}},
      {"set values stay", {.forex = 12, .set = true}, {.forex = 12, .set = true}},
  };
  for (const Case& c : cases) {
    DefaultStops got = c.in;
    adopt(got);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A configuration with one extra profile whose stored settings are given.
Config withProfile(const Shared& settings) {
  // The key "second" is the one StopInvalidProfiles later makes active through app.profile.
  Config c = Default();
  Profile p;
  p.key = "second";
  p.name = "Second";
  p.mt5_path = "off";
  p.bridge_port = 8788;
  p.settings = settings;
  c.profiles[0].bridge_port = 8787;
  c.profiles.push_back(p);
  return c;
}

TEST(Migrate, ProfileWithoutSizingModeTakesTheDefaultSettingsAndKeepsItsListeners) {
  // Its empty sizing_mode makes Migrate replace the risk, symbols and trading switch with the
  // defaults.
  Shared s;  // as decoded from a profile whose settings were not in the file
  s.symbols.map = {{"NAS", "US100"}};
  Source l;
  l.id = "listener-000000000001";
  l.risk_multiplier = 2.5;
  s.sources = {l};
  Config c = withProfile(s);
  Migrate(c);

  const Shared& got = c.profiles[1].settings;
  Shared want = defaultSettings();
  want.risk.prop.at_line = "stop";  // the default profile's, not the "close" of a gap
  want.risk.prop.unit = "money";    // a gap in the defaults too
  EXPECT_EQ(*WriteToml(got.risk), *WriteToml(want.risk));  // a readable difference
  EXPECT_EQ(got.risk, want.risk);
  EXPECT_EQ(got.symbols, want.symbols);
  EXPECT_EQ(got.trading_enabled, want.trading_enabled);
  ASSERT_EQ(got.sources.size(), 1u);
  EXPECT_EQ(got.sources[0].id, "listener-000000000001");
  // The listener stays, but its multiplier of 2.5 is reset to 1.
  EXPECT_EQ(got.sources[0].risk_multiplier, 1);
}

TEST(Migrate, FillsEmptyChoicesOfProfilesAndTopLevel) {
  Shared s = defaultSettings();
  Risk& r = s.risk;
  r.followups = {};
  // With no unit, the whole default runner replaces this one; weekend_minutes 0 on its own would
  // only be raised to 30.
  r.runner = {.weekend_minutes = 0};  // no unit: the whole default runner
  r.fixed_lots_for.clear();
  r.default_stops = {};
  r.prop.at_line.clear();
  r.prop.unit.clear();
  r.max_daily_loss_unit.clear();
  r.daily_profit_target_unit.clear();
  r.multi_tp.clear();
  r.trail_stop_mode.clear();
  r.opposite_signals.clear();
  Config c = withProfile(s);
  // Copies the same gaps into the top-level risk, so the loop below checks both fills.
  c.risk = r;  // the top-level copy as well
  Migrate(c);

  for (const Risk* got : {&c.profiles[1].settings.risk, &c.risk}) {
    EXPECT_EQ(got->prop.at_line, "close");
    EXPECT_EQ(got->prop.unit, "money");
    EXPECT_EQ(got->max_daily_loss_unit, "money");
    EXPECT_EQ(got->daily_profit_target_unit, "money");
    EXPECT_EQ(got->multi_tp, "split");
    EXPECT_EQ(got->trail_stop_mode, "off");
    EXPECT_EQ(got->opposite_signals, "beside");
    EXPECT_TRUE(got->default_stops.set);
    EXPECT_EQ(got->default_stops.forex, defaultSettings().risk.default_stops.forex);
  }
  // Followups, runner and fixed_lots_for are checked on the profile only, because Migrate fills
  // them only in profiles.
  const Risk& got = c.profiles[1].settings.risk;
  EXPECT_EQ(got.followups, (Followups{.exits = "ignore", .manage = "ignore", .partial_share = 50}));
  EXPECT_EQ(got.runner, (Runner{.protect = true,
                                .unit = "r",
                                .start = 2,
                                .trail = 1,
                                .weekend_exit = true,
                                .weekend_minutes = 30,
                                .max_hours = 0}));
  EXPECT_EQ(got.fixed_lots_for, "per_tp");
}

TEST(Migrate, RunnerWithUnitKeepsItsValuesButGetsWeekendMinutes) {
  Shared s = defaultSettings();
  // Unit "pips" keeps this runner, so only its zero weekend minutes change to 30.
  s.risk.runner = {
      .protect = false, .unit = "pips", .start = 30, .trail = 10, .weekend_minutes = 0};
  Config c = withProfile(s);
  Migrate(c);
  EXPECT_EQ(
      c.profiles[1].settings.risk.runner,
      (Runner{.protect = false, .unit = "pips", .start = 30, .trail = 10, .weekend_minutes = 30}));
}

TEST(Migrate, SignalAgeIsBroughtIntoRange) {
  struct Case {
    std::int64_t in, want;
  };
  // 0 and -3 take the default configuration's value of 5, 90 is clamped to 60, and 60 and 1
  // already lie in range.
  for (Case c : {Case{0, 5}, Case{-3, 5}, Case{90, 60}, Case{60, 60}, Case{1, 1}}) {
    Shared s = defaultSettings();
    s.risk.max_signal_age_minutes = c.in;
    Config cfg = withProfile(s);
    Migrate(cfg);
    EXPECT_EQ(cfg.profiles[1].settings.risk.max_signal_age_minutes, c.want) << c.in;
  }
}

TEST(Migrate, SignalAgeGapTakesTheHeldWebsiteDefault) {
  // Held website defaults stand behind defaultSettings, which Migrate reads once, so the gap takes
  // 12 instead of 5.
  HoldDefaults(HeldDefaults{.profile = R"({"risk":{"max_signal_age_minutes":12}})"});
  Shared s = defaultSettings();
  s.risk.max_signal_age_minutes = 0;
  Config cfg = withProfile(s);
  Migrate(cfg);
  // Cleared before the check so the held defaults do not leak into later tests.
  HoldDefaults(std::nullopt);
  EXPECT_EQ(cfg.profiles[1].settings.risk.max_signal_age_minutes, 12);
}

TEST(Migrate, ProfilesTerminalPathSupportLinkAndNoProfile) {
  Config c = Default();
  c.app.support_telegram = std::string(kPreviousSupportTelegram);
  c.profiles[0].bridge_port = 8787;
  Profile withAccount = c.profiles[0];
  withAccount.key = "acct";
  withAccount.bridge_port = 8788;
  // An account keeps mt5_path empty; only the profile without one becomes "off".
  withAccount.account = MT5Account{.login = "1001", .server = "Demo"};
  c.profiles.push_back(withAccount);
  Migrate(c);
  EXPECT_EQ(c.app.support_telegram, kDefaultSupportTelegram);
  EXPECT_EQ(c.profiles[0].mt5_path, "off");
  EXPECT_EQ(c.profiles[1].mt5_path, "");  // it has an account: left for the terminal jobs

  Config empty = Default();
  empty.profiles.clear();
  // With no profiles, EnsureActive adds the stored default profile, which then gets the base port
  // and the path "off".
  Migrate(empty);
  ASSERT_EQ(empty.profiles.size(), 1u);
  EXPECT_EQ(empty.profiles[0].key, "default");
  EXPECT_EQ(empty.profiles[0].mt5_path, "off");
  EXPECT_EQ(empty.profiles[0].bridge_port, 8787);  // the base port, the only profile
}

TEST(MigrateSources, FillsGapsAndFoldsOldKeys) {
  Source s;
  // The -1 becomes 30. The two legacy keys land in the override as runner protect true and
  // max_daily_trades 4, and the legacy block is cleared.
  s.limit_ttl_minutes = -1;
  s.legacy.runner_protect = "on";
  s.legacy.max_daily_trades = 4;
  // Every choice is already non-empty and there are no legacy keys, so nothing changes and no
  // override appears.
  Source kept = newListenerDefaults();
  kept.mode = "auto";
  kept.max_entry_deviation_unit = "percent";
  kept.limit_if_better = "skip";
  kept.passed_tp = "wait";
  kept.limit_ttl_minutes = 90;
  std::vector<Source> list = {s, kept};
  migrateSources(list);

  EXPECT_EQ(list[0].max_entry_deviation_unit, "pips");
  EXPECT_EQ(list[0].mode, "watch");
  EXPECT_EQ(list[0].limit_if_better, "market");
  EXPECT_EQ(list[0].passed_tp, "skip");
  EXPECT_EQ(list[0].limit_ttl_minutes, 30);
  ASSERT_TRUE(list[0].override.has_value());
  EXPECT_EQ(list[0].override->max_daily_trades, 4);
  EXPECT_EQ(list[0].override->runner, (RunnerOverride{.protect = true}));
  EXPECT_EQ(list[0].legacy, LegacyListenerKeys{});

  EXPECT_EQ(list[1].mode, "auto");
  EXPECT_EQ(list[1].max_entry_deviation_unit, "percent");
  EXPECT_EQ(list[1].limit_if_better, "skip");
  EXPECT_EQ(list[1].passed_tp, "wait");
  EXPECT_EQ(list[1].limit_ttl_minutes, 90);
  EXPECT_FALSE(list[1].override.has_value());
}

TEST(HeldOn, HoldsTheRemoteSwitchesOnUnderWineOnly) {
  Config c = Default();
  c.remote = {.updated_at = "2026-01-05T09:00:00Z"};  // all four off
  {
    // Forces the Wine check off for this block only; the scope ends before the forced-on override
    // below.
    wine::ScopedOverride native(false);
    EXPECT_EQ(HeldOn(c).remote, c.remote);
  }
  wine::ScopedOverride underWine(true);
  Config held = HeldOn(c);
  EXPECT_EQ(held.remote, (Remote{.enabled = true,
                                 .sync_activity = true,
                                 .sync_settings = true,
                                 .sync_raw_messages = true,
                                 .updated_at = "2026-01-05T09:00:00Z"}));
  EXPECT_FALSE(c.remote.enabled);  // a copy
}

// A profile (the second of the configuration) with one listener carrying `o`.
Config withOverride(const Risk& profileRisk, const RiskOverride& o) {
  Shared s = defaultSettings();
  s.risk = profileRisk;
  Source l = newListenerDefaults();
  l.id = "listener-000000000001";
  l.override = o;
  s.sources = {l};
  return withProfile(s);
}

TEST(RepairRunnerOverrides, RemovesTheKeysThatMakeTheRunnerUnsound) {
  const Risk sound = defaultSettings().risk;  // protect on, r, start 2, trail 1
  Risk unprotected = sound;
  unprotected.runner.protect = false;
  struct Case {
    const char* name;
    Risk profile;
    RiskOverride in;
    std::optional<RiskOverride> want;
  };
  // pips 30/10 is sound and stays. pips with start 1 under trail 2 is unsound. Once unit, start
  // and trail go, the profile's r 2/1 makes it sound, so max_hours and max_legs_per_signal stay.
  // With nothing else set, the override becomes absent.
  const Case cases[] = {
      {"sound override stays",
       sound,
       {.runner = RunnerOverride{.unit = "pips", .start = 30, .trail = 10}},
       RiskOverride{.runner = RunnerOverride{.unit = "pips", .start = 30, .trail = 10}}},
      {"trail not below start: unit, start and trail go, the rest stays",
       sound,
       {.max_legs_per_signal = 3,
        .runner = RunnerOverride{.unit = "pips", .start = 1, .trail = 2, .max_hours = 8}},
       RiskOverride{.max_legs_per_signal = 3, .runner = RunnerOverride{.max_hours = 8}}},
      {"nothing left: the override goes",
       sound,
       {.runner = RunnerOverride{.unit = "pips", .start = 1, .trail = 2}},
       std::nullopt},
      {"still unsound: protect and the weekend keys go too, max_hours stays",
       [] {
         // The profile runner is unprotected with start 1 below trail 2. The override turns
         // protection on and sets 900 weekend minutes, above 720. Dropping start leaves protection
         // on over 1/2, still unsound, so the second stage removes protect and the weekend keys.
         Risk r = defaultSettings().risk;
         r.runner = {.protect = false, .unit = "r", .start = 1, .trail = 2};
         return r;
       }(),
       {.runner = RunnerOverride{.protect = true,
                                 .start = 1,
                                 .weekend_exit = true,
                                 .weekend_minutes = 900,
                                 .max_hours = 4}},
       RiskOverride{.runner = RunnerOverride{.max_hours = 4}}},
      {"weekend minutes out of range with protection off",
       unprotected,
       {.runner = RunnerOverride{.weekend_exit = true, .weekend_minutes = 0}},
       std::nullopt},
  };
  // In the last case protection is off, so only weekend minutes 0 fail. The first stage removes
  // nothing that matters, and the second drops both weekend keys, emptying the override.
  for (const Case& c : cases) {
    Config cfg = withOverride(c.profile, c.in);
    repairRunnerOverrides(cfg);
    EXPECT_EQ(cfg.profiles[1].settings.sources[0].override, c.want) << c.name;
  }
}

TEST(DropLimitsAboveProfile, RemovesOnlyDailyTradesAboveTheProfile) {
  struct Case {
    std::int64_t profile, own;
    bool kept;
  };
  // Profile 5 with own 10 is dropped. Profile 0 means no cap, so own 10 stays there, and own
  // values equal to or below the profile's also stay.
  for (Case c : {Case{5, 10, false}, Case{0, 10, true}, Case{5, 5, true}, Case{5, 3, true}}) {
    Risk r = defaultSettings().risk;
    r.max_daily_trades = c.profile;
    r.max_open_positions = 10;
    Config cfg = withOverride(r, {.max_daily_trades = c.own, .max_open_positions = 20});
    dropLimitsAboveProfile(cfg);
    const auto& o = cfg.profiles[1].settings.sources[0].override;
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->max_daily_trades.has_value(), c.kept) << c.profile << " " << c.own;
    EXPECT_EQ(o->max_open_positions, 20);  // other caps are not treated here
  }
  Risk r = defaultSettings().risk;
  r.max_daily_trades = 5;
  // Here max_daily_trades is the override's only key, so removing it empties the override and tidy
  // makes it absent.
  Config cfg = withOverride(r, {.max_daily_trades = 10});
  dropLimitsAboveProfile(cfg);
  EXPECT_FALSE(cfg.profiles[1].settings.sources[0].override.has_value());
}

TEST(StopInvalidProfiles, SwitchesOffInvalidInactiveProfilesOnly) {
  Shared bad = defaultSettings();
  bad.risk.sizing_mode = "bogus";
  Config c = withProfile(bad);
  Profile third = c.profiles[1];
  third.key = "third";
  third.settings = defaultSettings();
  c.profiles.push_back(third);
  c.profiles[0].settings = bad;  // the active one: left to the whole validation

  // The bogus sizing_mode fails Validate. The inactive second profile is switched off, the valid
  // third stays on, and the active profile 0 is left on.
  stopInvalidProfiles(c);
  EXPECT_TRUE(c.profiles[0].settings.trading_enabled);
  EXPECT_FALSE(c.profiles[1].settings.trading_enabled);
  EXPECT_TRUE(c.profiles[2].settings.trading_enabled);

  // Making "second" active turns the checks round: the bad profile 0 is now switched off, while
  // the second, re-enabled below, is left on.
  c.app.profile = "second";
  c.profiles[1].settings.trading_enabled = true;
  stopInvalidProfiles(c);
  EXPECT_FALSE(c.profiles[0].settings.trading_enabled);
  EXPECT_TRUE(c.profiles[1].settings.trading_enabled);
}

}  // namespace
}  // namespace kvn::config
