/*
 * Tests Load, UnknownKeys and Save against real files in a fresh temporary folder that also serves
 * as the data folder, with the bridge port probe forced to report every port free and the Wine
 * override off. The Load tests write TOML text, load it and check decoding, migration, repair,
 * hoisting and how each failure is wrapped. The Save tests use FaultyFS, which fails renames or
 * temporary-file writes on demand, together with a ManualClock. saveThroughWaits runs Save on its
 * own thread and advances the clock only once Save is asleep, so each backoff wait shows up as an
 * exact gap between the recorded renames.
 */
#include "config/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appdir/appdir.h"
#include "base/format.h"
#include "config/migrate.h"
#include "config/problems.h"
#include "config/profiles.h"
#include "config/schema.h"
#include "config/seen.h"
#include "config/toml_io.h"
#include "wine/wine.h"

namespace kvn::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's own writable buffer; an
    // ASSERT failure here ends SetUp and the test body is skipped.
    std::string tmpl = (fs::temp_directory_path() / "kvn-load-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "config.toml";
    // Every port is free: the tests never depend on what this machine listens on.
    saved_probe_ = SetBridgePortProbe([](std::string_view, int) { return true; });
  }
  void TearDown() override {
    // Puts back the probe that SetUp replaced, so later tests see the same probe they would have
    // seen without this fixture.
    SetBridgePortProbe(saved_probe_);
    HoldDescription("");
    // Removes the config, any "<path>.tmp" and any seen file a test left behind.
    fs::remove_all(dir_);
  }

  // Load with the test's folder as the data folder.
  Loaded load(const fs::path& p) { return Load(p, platform::DefaultFS(), DataDir(dir_)); }
  // Loads the fixture's own config.toml.
  Loaded load() { return load(path_); }

  void write(std::string_view text) {
    // An ASSERT inside a helper returns only from the helper, so a failed write marks the test
    // failed but the caller keeps running.
    ASSERT_TRUE(platform::DefaultFS().WriteFile(path_, text, 0600, false).ok());
  }
  std::string read(const fs::path& p) {
    // Gives the error text in angle brackets instead of failing, so EXPECT_EQ against expected
    // contents prints what went wrong.
    auto r = platform::DefaultFS().ReadFile(p);
    return r.ok() ? *r : "<" + r.error().Text() + ">";
  }
  // Appends ".tmp" to the whole path, as Save does, rather than replacing the ".toml" extension.
  fs::path tmp() const { return fs::path(path_.string() + ".tmp"); }

  // Members are built before SetUp, so every test runs as native unless it opens its own override.
  wine::ScopedOverride native_{false};
  platform::PortProbe saved_probe_;
  fs::path dir_;
  fs::path path_;
};

// A configuration as Load hands it out: two profiles (the second active), accounts, a
// hold, listeners with overrides, aliases that need quoting.
Config fullConfig() {
  // Starts from Default so that every field the test leaves alone already has a value Load would
  // produce.
  Config c = Default();
  c.app.log_level = "debug";
  c.app.language = "ro";
  c.app.language_chosen = true;
  c.app.autostart = false;
  c.app.profile = "second";
  c.server.parse_mode = "mock";
  c.bridge.link = "socket";
  c.remote.sync_raw_messages = false;
  c.remote.updated_at = "2026-01-05T09:00:00+02:00";

  Profile& first = c.profiles[0];
  // Backslashes, a space and double quotes force escaping in the TOML writer, and the round trip
  // proves the reader undoes it.
  first.mt5_path = "C:\\MT5 \"demo\"\\terminal64.exe";
  first.mt5_chosen = true;
  first.bridge_port = 8787;
  // The extra 250 ms makes the round trip prove that times keep sub-second precision.
  first.account = MT5Account{.login = "1001",
                             .server = "Demo-Server",
                             .broker = "Broker Ltd",
                             .since = Time(1767603600s + 250ms)};
  first.account_hold =
      AccountHold{.reason = "other account",
                  .to = MT5Account{.login = "2002", .server = "Live", .since = Time(1767603700s)},
                  .since = Time(1767603800s)};
  first.account_untold = true;
  first.settings.symbols.map = {{"EURUSD.m", "EURUSD"}, {"gold", "XAUUSD"}};
  first.settings.symbols.whitelist = {"EURUSD", "XAUUSD"};
  first.settings.symbols.mode = "allow";
  first.settings.risk.sizing_mode = "risk_percent";
  first.settings.risk.risk_percent = 1.25;
  first.settings.risk.tp_shares = "50,30,20";
  first.settings.risk.max_daily_trades = 8;

  Source l1 = newListenerDefaults();
  l1.id = "listener-0123456789ab";
  // A quoted listener name exercises string escaping a second time, this time inside an array of
  // tables.
  l1.name = "Gold \"VIP\"";
  l1.platform = "telegram";
  l1.chat = "-100123";
  l1.enabled = true;
  l1.mode = "auto";
  l1.forum = true;
  l1.topics = {{.id = 7, .title = "Signals"}};
  l1.exclude_phrases = {"demo"};
  l1.max_entry_deviation_unit = "pips";
  // Fills almost every override field, including nested runner and followups overrides, so each
  // one goes through encoding and decoding.
  l1.override = RiskOverride{.sizing_mode = "fixed_lots",
                             .fixed_lots = 0.05,
                             .tp_shares = "",
                             .runner = RunnerOverride{.start = 3, .max_hours = 12},
                             .followups = FollowupsOverride{.exits = "follow"},
                             .trading_days = std::vector<std::string>{"mon", "fri"},
                             .max_daily_trades = 4,
                             .max_open_positions = 3};
  Source l2 = newListenerDefaults();
  l2.id = "listener-bbbbbbbbbbbb";
  l2.platform = "tradingview";
  l2.mode = "watch";
  l2.max_entry_deviation_unit = "percent";
  first.settings.sources = {l1, l2};

  // Built from scratch rather than copied from the first profile, so its fields come only from
  // this code and defaultSettings.
  Profile second;
  second.key = "second";
  second.name = "Second";
  second.server_id = 42;
  second.mt5_path = "off";
  second.mt5_none = true;
  second.bridge_port = 8790;
  second.unheard = true;
  second.settings = defaultSettings();
  second.settings.trading_enabled = false;
  // Sets at_line explicitly so it does not depend on what migration fills into an empty value.
  second.settings.risk.prop.at_line = "close";
  second.settings.risk.prop.unit = "percent";
  second.settings.risk.max_signal_age_minutes = 15;
  c.profiles.push_back(second);

  // A copy of the second profile under another key, with bridge_port 0, round-trips through the
  // aside list.
  Profile aside = second;
  aside.key = "aside";
  aside.name = "Set aside";
  aside.bridge_port = 0;
  c.aside = {aside};

  // Loading fills the empty unit of the default profile's funded-account rules.
  c.profiles[0].settings.risk.prop.unit = "money";
  // app.profile is "second", so this copies the second profile into the top-level fields, which
  // matches what Load hands out.
  hoistActive(c);
  return c;
}

TEST_F(LoadTest, SaveThenLoadRoundTripsAFullConfigurationOwnerOnly) {
  const Config want = fullConfig();
  // Uses the real file system and the system clock, so the owner-only mode check below reflects a
  // real file.
  ASSERT_TRUE(Save(path_, want).ok());

  Loaded got = load();
  ASSERT_TRUE(got.status.ok()) << got.status.error().Text();
  // Comparing the TOML text first gives a line-by-line difference when the structs differ.
  EXPECT_EQ(*WriteToml(got.config), *WriteToml(want));  // a readable difference
  EXPECT_EQ(got.config, want);

  auto info = platform::DefaultFS().Stat(path_);
  ASSERT_TRUE(info.ok());
  // The mask drops file-type bits; Save creates the temporary file owner-only and the rename keeps
  // that mode.
  EXPECT_EQ(info->mode & 0777, 0600u);
  // A successful rename leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(tmp()));
}

// The risk keys a profile decoded into an empty record needs to pass validation.
constexpr std::string_view kValidRisk = R"(fixed_lots = 0.01
max_lots_per_order = 50
max_open_positions = 100
max_positions_per_symbol = 100
max_margin_utilization_percent = 100
max_signal_age_minutes = 5
dedupe_minutes = 5
dedupe_pips = 10
max_slippage_points = 20
trading_days = ["mon", "tue", "wed", "thu", "fri"]
)";

// A [[profile]] table with valid risk settings, `sizing` and the risk keys of `riskExtra`.
std::string profileTable(std::string_view key, std::string_view riskExtra = "",
                         std::string_view sizing = "fixed_lots") {
  // %q quotes the key, which is also used as the name; riskExtra lands inside [profile.risk]
  // unless it starts a table of its own, as the prop table in the next test does.
  return Format(
      "[[profile]]\nkey = %q\nname = %q\ntrading_enabled = true\n[profile.risk]\nsizing_mode = "
      "%q\n%s%s\n",
      key, key, sizing, kValidRisk, riskExtra);
}

// The expected values show the two decoding paths: a single profile decodes over the default
// profile and keeps its trail mode "behind_tp", while two profiles each start from an empty record
// and get "off".
TEST_F(LoadTest, OneProfileMergesOverTheDefaultProfileTwoStartFromEmptyRecords) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> trail, atLine;
  };
  // at_line comes out "close" wherever the file leaves it out, and "stop" only where the file sets
  // it.
  const Case cases[] = {
      {"one profile keeps the code defaults",
       "[[profile]]\nkey = \"main\"\nname = \"Main\"\n[profile.risk]\nrisk_percent = 1.0\n",
       {"behind_tp"},
       {"close"}},
      {"two profiles start empty",
       profileTable("a", "") + profileTable("b", "[profile.risk.prop]\nat_line = \"stop\"\n"),
       {"off", "off"},
       {"close", "stop"}},
      {"a second profile without sizing mode takes the full defaults",
       profileTable("a", "") + "[[profile]]\nkey = \"b\"\nname = \"B\"\n",
       {"off", "behind_tp"},
       {"close", "stop"}},
      {"no profile keeps the default one",
       "[app]\nlog_level = \"warn\"\n",
       {"behind_tp"},
       {"close"}},
  };
  for (const Case& c : cases) {
    write(c.file);
    Loaded got = load();
    ASSERT_TRUE(got.status.ok()) << c.name << ": " << got.status.error().Text();
    std::vector<std::string> trail, atLine;
    for (const Profile& p : got.config.profiles) {
      trail.push_back(p.settings.risk.trail_stop_mode);
      atLine.push_back(p.settings.risk.prop.at_line);
    }
    EXPECT_EQ(trail, c.trail) << c.name;
    EXPECT_EQ(atLine, c.atLine) << c.name;
    // None of these files sets app.profile, and the check expects the first profile's risk to be
    // the hoisted one.
    EXPECT_EQ(got.config.risk, got.config.profiles[0].settings.risk) << c.name << ": hoisted";
  }
}

TEST_F(LoadTest, UnknownKeysInFileOrder) {
  write(R"([app]
colour = "blue"
log_level = "info"
[old_table]
x = 1
[[profile]]
key = "main"
name = "Main"
nickname = "m"
[[profile.source]]
id = "listener-000000000001"
"odd key" = 2
platform = "telegram"
entry_mode = "market"
chat = "-100123"
)");
  // Unknown tables are listed with their own name and then with each key under them, and a quoted
  // key keeps its quotes.
  EXPECT_EQ(UnknownKeys(path_),
            (std::vector<std::string>{"app.colour", "old_table", "old_table.x", "profile.nickname",
                                      "profile.source.\"odd key\""}));
  Loaded got = load();
  // Unknown keys are only reported; they never make Load fail.
  EXPECT_TRUE(got.status.ok()) << got.status.error().Text();  // unknown keys do not fail

  // An unclosed table header cannot be decoded, so the list is empty rather than partial.
  write("[app\n");
  EXPECT_TRUE(UnknownKeys(path_).empty());
  EXPECT_TRUE(UnknownKeys(dir_ / "missing.toml").empty());
}

TEST_F(LoadTest, FileThatDoesNotDecodeFailsWithParsingConfig) {
  struct Case {
    const char* file;
    // A reference to the sentinel error, because Is matches against that error and the test passes
    // the exact one it checks for.
    const Error& cause;
  };
  const Case cases[] = {
      {"[app\nlog_level = \"info\"\n", ErrSyntax},
      {"[app]\nlog_level = \"warn\"\nautostart = \"yes\"\n", ErrWrongType},
  };
  for (const Case& c : cases) {
    write(c.file);
    Loaded got = load();
    ASSERT_FALSE(got.status.ok()) << c.file;
    const Error& err = got.status.error();
    EXPECT_TRUE(err.Text().starts_with("parsing config: ")) << err.Text();
    // Is sees through the "parsing config: %w" wrapping to the decoder's cause.
    EXPECT_TRUE(Is(err, c.cause)) << err.Text();
  }
  // What was decoded before the error is kept.
  EXPECT_EQ(load().config.app.log_level, "warn");
}

TEST_F(LoadTest, MissingFileGivesTheDefaultsAndReadingConfig) {
  Loaded got = load(dir_ / "missing.toml");
  ASSERT_FALSE(got.status.ok());
  EXPECT_TRUE(got.status.error().Text().starts_with("reading config: "))
      << got.status.error().Text();
  EXPECT_TRUE(Is(got.status.error(), platform::ErrNotExist));
  // A read failure returns before at_line is cleared, so the result equals Default() exactly.
  EXPECT_EQ(got.config, Default());
}

TEST_F(LoadTest, InvalidInactiveProfileLoadsSwitchedOffInvalidActiveFails) {
  // Profile b asks for risk_percent sizing with 500 percent, which validation rejects.
  const std::string file =
      profileTable("a") + profileTable("b", "risk_percent = 500.0\n", "risk_percent");
  write(file);
  Loaded got = load();
  ASSERT_TRUE(got.status.ok()) << got.status.error().Text();
  ASSERT_EQ(got.config.profiles.size(), 2u);
  // b is inactive, so it is switched off instead of failing the load.
  EXPECT_FALSE(got.config.profiles[1].settings.trading_enabled);

  // A dotted key placed before any table header sets app.profile, which makes the invalid profile
  // b the active one.
  write("app.profile = \"b\"\n" + file);
  got = load();
  ASSERT_FALSE(got.status.ok());
  const ValidationError* ve = As<ValidationError>(got.status.error());
  ASSERT_NE(ve, nullptr) << got.status.error().Text();
  // The validation error comes back unwrapped, unlike read and parse errors.
  EXPECT_TRUE(got.status.error().Text().starts_with("config invalid:")) << "not wrapped";
  EXPECT_EQ(got.config.app.profile, "b");
  // The failing configuration was still migrated and hoisted, so the top-level risk shows b's 500.
  EXPECT_EQ(got.config.risk.risk_percent, 500);  // prepared and hoisted
}

// A file with each whole number at its extreme loads into problems, and nothing on the way
// (migration, port assignment, validation) overflows.
TEST_F(LoadTest, ExtremeNumbersLoadIntoProblems) {
  // The largest 64-bit signed integer, used both as a port and as several counts.
  const std::string big = "9223372036854775807";
  write(Format("[bridge]\nlisten = \"127.0.0.1:%s\"\n", big) +
        profileTable("a", Format("cooldown_seconds = %s\nmax_spread_points = %s\n"
                                 "[profile.risk.runner]\nmax_hours = %s\n"
                                 "[profile.risk.prop]\nnews_window_min = %s\n",
                                 big, big, big, big)));
  Loaded got = load();
  ASSERT_FALSE(got.status.ok());
  const std::string text = got.status.error().Text();
  // Each out-of-range field must be named among the problems, which shows that validation reached
  // it without an overflow on the way.
  for (const char* want : {"bridge.listen", "risk.cooldown_seconds", "risk.max_spread_points",
                           "risk.runner.max_hours", "risk.prop.news_window_min"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  }
  // The checks expect every profile's bridge_port still to be 0.
  for (const Profile& p : got.config.profiles) EXPECT_EQ(p.bridge_port, 0);
}

// One listener table of a profile, valid once migrated, with `extra` lines after it.
std::string listenerTable(std::string_view extra = "") {
  // risk_multiplier 2.5 is there so that the migration forcing it to 1 is visible.
  return Format(
      "[[profile.source]]\nid = \"listener-000000000001\"\nplatform = \"telegram\"\n"
      "chat = \"-100123\"\nentry_mode = \"market\"\nrisk_multiplier = 2.5\n%s",
      extra);
}

TEST_F(LoadTest, LoadMigratesAndRepairs) {
  struct Case {
    const char* name;
    std::string profileBody;  // after the one profile's key and name
    // Each case checks the single loaded profile in its own way.
    std::function<void(const Profile&)> check;
  };
  const Case cases[] = {
      {"signal age 0 takes the default", "[profile.risk]\nmax_signal_age_minutes = 0\n",
       [](const Profile& p) { EXPECT_EQ(p.settings.risk.max_signal_age_minutes, 5); }},
      {"signal age 90 is cut to 60", "[profile.risk]\nmax_signal_age_minutes = 90\n",
       [](const Profile& p) { EXPECT_EQ(p.settings.risk.max_signal_age_minutes, 60); }},
      {"legacy and self aliases go",
       "[profile.symbols.map]\nGOLD = \"XAUUSD\"\neurusd = \" EURUSD \"\ngold = \"XAUUSD\"\n"
       "US30 = \"\"\n",
       [](const Profile& p) {
         // Of the four aliases only lowercase gold survives: upper-case GOLD, eurusd pointing to
         // itself once trimmed, and US30 with no target are all dropped.
         EXPECT_EQ(p.settings.symbols.map,
                   (std::map<std::string, std::string>{{"gold", "XAUUSD"}}));
       }},
      {"unset zero stops take the defaults",
       "[profile.risk.default_stops]\nforex = 0.0\nmetals = 0.0\nindices = 0.0\ncrypto = 0.0\n"
       "set = false\n",
       [](const Profile& p) {
         // Zero stops with set = false count as never chosen and are replaced by the default
         // stops.
         DefaultStops want = defaultSettings().risk.default_stops;
         EXPECT_EQ(p.settings.risk.default_stops, want);
         // Guards the comparison above: the defaults really are set and nonzero, so the
         // replacement is visible.
         EXPECT_TRUE(want.set && want.forex > 0);
       }},
      {"set zero stops stay zeros",
       "[profile.risk.default_stops]\nforex = 0.0\nmetals = 0.0\nindices = 0.0\ncrypto = 0.0\n"
       "set = true\n",
       [](const Profile& p) {
         // With set = true, the same zeros are a deliberate choice and are kept.
         EXPECT_EQ(p.settings.risk.default_stops, (DefaultStops{.set = true}));
       }},
      {"every listener's multiplier is 1", listenerTable(),
       [](const Profile& p) {
         ASSERT_EQ(p.settings.sources.size(), 1u);
         EXPECT_EQ(p.settings.sources[0].risk_multiplier, 1);
       }},
      {"a runner override with trail not below start loses unit, start and trail",
       listenerTable("[profile.source.override]\nmax_legs_per_signal = 3\n"
                     "[profile.source.override.runner]\nunit = \"pips\"\nstart = 1.0\ntrail = 2.0\n"
                     "max_hours = 8\n"),
       [](const Profile& p) {
         ASSERT_EQ(p.settings.sources.size(), 1u);
         // Trail 2.0 is not below start 1.0, so repairRunnerOverrides drops unit, start and trail
         // and keeps max_hours 8 and the leg limit 3.
         EXPECT_EQ(
             p.settings.sources[0].override,
             (RiskOverride{.max_legs_per_signal = 3, .runner = RunnerOverride{.max_hours = 8}}));
       }},
      {"an own daily-trade cap above the profile's goes",
       "[profile.risk]\nmax_daily_trades = 5\n" +
           listenerTable("[profile.source.override]\nmax_daily_trades = 10\n"),
       [](const Profile& p) {
         ASSERT_EQ(p.settings.sources.size(), 1u);
         // The listener's cap of 10 is above the profile's 5 and is removed; it was the only
         // override field, so the whole override goes.
         EXPECT_FALSE(p.settings.sources[0].override.has_value());
       }},
      {"an own daily-trade cap under a profile without cap stays",
       "[profile.risk]\nmax_daily_trades = 0\n" +
           listenerTable("[profile.source.override]\nmax_daily_trades = 10\n"),
       [](const Profile& p) {
         ASSERT_EQ(p.settings.sources.size(), 1u);
         // A profile cap of 0 is not a cap, so the listener's 10 stays.
         EXPECT_EQ(p.settings.sources[0].override, (RiskOverride{.max_daily_trades = 10}));
       }},
  };
  for (const Case& c : cases) {
    // Adds the case name to every failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    write("[[profile]]\nkey = \"main\"\nname = \"Main\"\n" + c.profileBody);
    Loaded got = load();
    ASSERT_TRUE(got.status.ok()) << got.status.error().Text();
    ASSERT_EQ(got.config.profiles.size(), 1u);
    c.check(got.config.profiles[0]);
    // After every repair, the hoisted top-level copy still equals the profile.
    EXPECT_EQ(SharedOf(got.config), got.config.profiles[0].settings) << "hoisted";
  }
}

TEST_F(LoadTest, EveryListenerMultiplierIsOneInEveryProfile) {
  // Both profiles carry a listener with multiplier 2.5.
  write(profileTable("a") + listenerTable() + profileTable("b") + listenerTable());
  Loaded got = load();
  ASSERT_TRUE(got.status.ok()) << got.status.error().Text();
  for (const Profile& p : got.config.profiles) {
    ASSERT_EQ(p.settings.sources.size(), 1u);
    EXPECT_EQ(p.settings.sources[0].risk_multiplier, 1) << p.key;
  }
  // The hoisted top-level sources show the forced value too.
  EXPECT_EQ(got.config.sources[0].risk_multiplier, 1);
}

TEST_F(LoadTest, UnderWineTheRemoteSwitchesLoadOn) {
  const std::string file =
      "[remote]\nenabled = false\nsync_activity = false\nsync_settings = false\n"
      "sync_raw_messages = false\n";
  write(file);
  Loaded native = load();
  ASSERT_TRUE(native.status.ok()) << native.status.error().Text();
  EXPECT_FALSE(native.config.remote.enabled);

  // Wine stays on until the end of the test.
  wine::ScopedOverride underWine(true);
  Loaded got = load();
  ASSERT_TRUE(got.status.ok()) << got.status.error().Text();
  const Remote& r = got.config.remote;
  EXPECT_TRUE(r.enabled && r.sync_activity && r.sync_settings && r.sync_raw_messages);
  // The switches are held on in memory only; the file keeps its false values.
  EXPECT_EQ(read(path_), file) << "loading never writes";
}

TEST_F(LoadTest, RetiredChoicesAreHealedBeforeValidation) {
  // The current description offers neither "martingale" nor "stop_entry".
  HoldDescription(R"({"groups":[{"id":"risk","fields":[
      {"path":"risk.sizing_mode","type":"select",
       "options":["fixed_lots","risk_percent","fixed_cash"]}]}],
    "listener":{"fields":[{"path":"entry_mode","type":"select","options":["market","limit"]}]}})");
  // The acknowledged shape still lists the retired choices, which is what lets Load heal them.
  const Shape seen = {
      {"risk.sizing_mode", {{"fixed_lots", "risk_percent", "fixed_cash", "martingale"}}},
      {"sources.*.entry_mode", {{"market", "limit", "stop_entry"}}}};
  // Stores the shape in the test folder, which load() passes as the data folder.
  ASSERT_TRUE(SaveSeen(platform::DefaultFS(), DataDir(dir_), seen).ok());
  write(
      "[[profile]]\nkey = \"main\"\nname = \"Main\"\n[profile.risk]\nsizing_mode = \"martingale\"\n"
      "[[profile.source]]\nid = \"listener-000000000001\"\nplatform = \"telegram\"\n"
      "chat = \"-100123\"\nentry_mode = \"stop_entry\"\n");

  Loaded got = load();
  ASSERT_TRUE(got.status.ok()) << got.status.error().Text();
  // The retired sizing mode and entry mode come out as fixed_lots and market.
  EXPECT_EQ(got.config.risk.sizing_mode, "fixed_lots");
  ASSERT_EQ(got.config.sources.size(), 1u);
  EXPECT_EQ(got.config.sources[0].entry_mode, "market");

  // The default data folder is the one appdir gives.
  const char* old = std::getenv(appdir::kDataDirEnv);
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv(appdir::kDataDirEnv, dir_.c_str(), 1);
  Loaded viaAppdir = Load(path_);
  // The variable is restored before the ASSERT below, so a failure cannot leave it changed for
  // later tests.
  if (saved) {
    ::setenv(appdir::kDataDirEnv, saved->c_str(), 1);
  } else {
    ::unsetenv(appdir::kDataDirEnv);
  }
  ASSERT_TRUE(viaAppdir.status.ok()) << viaAppdir.status.error().Text();
  EXPECT_EQ(viaAppdir.config.risk.sizing_mode, "fixed_lots");

  // Without the acknowledged shape nothing is healed, and the choice fails validation.
  ASSERT_TRUE(platform::DefaultFS().Remove(dir_ / kSeenFile).ok());
  got = load();
  ASSERT_FALSE(got.status.ok());
  EXPECT_NE(As<ValidationError>(got.status.error()), nullptr) << got.status.error().Text();
  // The retired value stays as read and fails validation.
  EXPECT_EQ(got.config.risk.sizing_mode, "martingale");
}

// ---------------------------------------------------------------------------------------
// Saving under faults

const Error ErrDenied = Error::Fixed("access is denied");

// Fails the first `failures` renames (every one for -1) and the writes of the temporary
// file when told; records the clock's time of every rename.
class FaultyFS : public platform::FileSystemWrapper {
 public:
  // Every call not overridden below goes straight to the real file system.
  FaultyFS(const Clock& clock, int renameFailures)
      : FileSystemWrapper(platform::DefaultFS()), clock_(clock), failures_(renameFailures) {}

  // The time is recorded before deciding, so failed renames count too; with failures_ = 5, calls 1
  // to 5 fail and call 6 renames.
  Status Rename(const fs::path& from, const fs::path& to) override {
    std::lock_guard g(mu_);
    renames_.push_back(clock_.Now());
    if (failures_ < 0 || static_cast<int>(renames_.size()) <= failures_) return ErrDenied;
    return t_.Rename(from, to);
  }
  // Records the path even when the write is then failed, so tests can see which file Save tried to
  // write.
  Status WriteFile(const fs::path& p, std::string_view d, std::uint32_t m, bool s) override {
    std::lock_guard g(mu_);
    writes_.push_back(p);
    if (failWrites_) return ErrDenied;
    return t_.WriteFile(p, d, m, s);
  }

  // Returns a copy taken under the lock, because Save adds to these lists on another thread.
  std::vector<TimePoint> renames() const {
    std::lock_guard g(mu_);
    return renames_;
  }
  std::vector<fs::path> writes() const {
    std::lock_guard g(mu_);
    return writes_;
  }
  // Public so that a test can set it before calling Save.
  bool failWrites_ = false;

 private:
  const Clock& clock_;
  const int failures_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<TimePoint> renames_;
  std::vector<fs::path> writes_;
};

// Runs Save on a task and moves the manual clock through each expected wait once Save
// sleeps in it: first to 1 ms short of its end, then to its end. Returns Save's result.
Status saveThroughWaits(const fs::path& path, const Config& cfg, FaultyFS& fsys, ManualClock& clock,
                        const std::vector<int>& waitsMs) {
  Status result;
  std::atomic<bool> done = false;
  // Save runs on its own thread because it blocks in the clock's sleep until the test advances the
  // clock.
  std::jthread task([&] {
    result = Save(path, cfg, fsys, clock);
    done = true;
  });
  for (std::size_t k = 0; k < waitsMs.size(); ++k) {
    auto until = std::chrono::steady_clock::now() + 10s;
    // Waits up to 10 s of real time for rename k + 1 to be recorded before expecting the sleep
    // that follows it.
    while (fsys.renames().size() < k + 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100us);
    }
    // Save must be asleep on the clock before the advance, or the advance would be lost.
    if (!clock.AwaitWaiters(1)) {
      ADD_FAILURE() << "Save did not wait after rename " << k + 1;
      break;
    }
    // For a 50 ms wait: advance 49 ms, pause, then 1 ms more, so the next rename is recorded
    // exactly 50 ms after the last.
    clock.Advance(std::chrono::milliseconds(waitsMs[k] - 1));
    // A moment of real time in which a too short wait would end and rename early (the
    // recorded gap then shows it); a right wait keeps sleeping whatever the pause.
    std::this_thread::sleep_for(3ms);
    clock.Advance(1ms);
  }
  // join also waits if Save is still running after the last listed wait.
  task.join();
  EXPECT_TRUE(done);
  return result;
}

// The gaps between the recorded renames, in ms.
std::vector<int> gapsMs(const std::vector<TimePoint>& at) {
  // n recorded times give n - 1 gaps.
  std::vector<int> gaps;
  for (std::size_t i = 1; i < at.size(); ++i) {
    gaps.push_back(static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count()));
  }
  return gaps;
}

TEST_F(LoadTest, RenameThatFailsFiveTimesThenSucceedsStillSaves) {
  write("old");
  ManualClock clock;
  FaultyFS fsys(clock, 5);
  Config cfg = Default();
  cfg.app.language = "fr";
  // Five failed renames mean five waits of n × 50 ms, and the sixth try succeeds.
  Status st = saveThroughWaits(path_, cfg, fsys, clock, {50, 100, 150, 200, 250});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(gapsMs(fsys.renames()), (std::vector<int>{50, 100, 150, 200, 250}));
  // The saved file holds the new language, so the rename really replaced "old".
  EXPECT_EQ(load().config.app.language, "fr");
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(LoadTest, RenameThatKeepsFailingGivesUpAfterEightTriesAndKeepsTheOldFile) {
  write("old");
  ManualClock clock;
  const TimePoint start = clock.Now();
  FaultyFS fsys(clock, -1);
  Status st =
      saveThroughWaits(path_, Default(), fsys, clock, {50, 100, 150, 200, 250, 300, 350, 400});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "writing config: access is denied");
  EXPECT_TRUE(Is(st.error(), ErrDenied));
  // Eight renames give seven gaps; the eighth wait ends after the last rename.
  EXPECT_EQ(gapsMs(fsys.renames()), (std::vector<int>{50, 100, 150, 200, 250, 300, 350}));
  // 50 × (1 + 2 + … + 8) = 50 × 36 = 1800 ms of clock time.
  EXPECT_EQ(clock.Now() - start, 1800ms) << "the wait follows the eighth failure too";
  EXPECT_EQ(read(path_), "old");
  // After the last failed rename the temporary file is kept.
  EXPECT_TRUE(fs::exists(tmp())) << "the temporary file stays";
}

TEST_F(LoadTest, TemporaryFileThatCannotBeWrittenLeavesTheOldFile) {
  write("old");
  ManualClock clock;
  FaultyFS fsys(clock, 0);
  // Set before Save, so the temporary file's one write fails.
  fsys.failWrites_ = true;
  Status st = Save(path_, Default(), fsys, clock);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "writing config: access is denied");
  EXPECT_TRUE(Is(st.error(), ErrDenied));
  // The only write is the temporary file; removeTemp's Stat and Remove are not counted here.
  EXPECT_EQ(fsys.writes(), (std::vector<fs::path>{tmp()}));
  // A failed write returns before any rename.
  EXPECT_TRUE(fsys.renames().empty());
  EXPECT_EQ(read(path_), "old");

  // The same on the real file system: a folder stands where the temporary file belongs.
  fs::create_directory(tmp());
  st = Save(path_, Default());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Text().starts_with("writing config: ")) << st.error().Text();
  EXPECT_EQ(read(path_), "old");
  EXPECT_TRUE(fs::is_directory(tmp())) << "a folder that is not ours stays";
}

TEST_F(LoadTest, InvalidConfigurationIsNeverSaved) {
  write("old");
  Config cfg = Default();
  // writebackActive copies this top-level value into the active profile before Validate, so the
  // bad value is caught.
  cfg.risk.sizing_mode = "bogus";  // the top-level copy is written back before the check
  ManualClock clock;
  FaultyFS fsys(clock, 0);
  Status st = Save(path_, cfg, fsys, clock);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(As<ValidationError>(st.error()), nullptr) << st.error().Text();
  EXPECT_TRUE(st.error().Text().starts_with("config invalid:")) << "not wrapped";
  // Validation fails before anything is written.
  EXPECT_TRUE(fsys.writes().empty());
  EXPECT_EQ(read(path_), "old");

  // A set-aside profile is not validated, but a value that would not read back is not
  // written either.
  cfg = Default();
  cfg.aside = {cfg.profiles[0]};
  cfg.aside[0].key = "aside";
  // Validate skips aside profiles, but WriteToml cannot encode infinity and fails with
  // ErrUnwritable.
  cfg.aside[0].settings.risk.risk_percent = std::numeric_limits<double>::infinity();
  st = Save(path_, cfg, fsys, clock);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Text().starts_with("encoding config: ")) << st.error().Text();
  EXPECT_TRUE(Is(st.error(), ErrUnwritable)) << st.error().Text();
  EXPECT_TRUE(fsys.writes().empty());
  EXPECT_EQ(read(path_), "old");
}

TEST_F(LoadTest, StaleTemporaryFileDoesNotLendTheNewFileItsMode) {
  // A stale temporary file with mode 0644 stands at "<path>.tmp".
  ASSERT_TRUE(platform::DefaultFS().WriteFile(tmp(), "stale", 0644, false).ok());
  ASSERT_TRUE(Save(path_, Default()).ok());
  auto info = platform::DefaultFS().Stat(path_);
  ASSERT_TRUE(info.ok());
  // removeTemp deleted the stale file before the write, so the new one was created 0600 instead of
  // keeping 0644.
  EXPECT_EQ(info->mode & 0777, 0600u);
}

}  // namespace
}  // namespace kvn::config
