/*
 * Tests for the configuration checks. Each test starts from the defaults, breaks one or more
 * settings and compares what comes back with an expected list in order: either the texts alone or
 * whole Problem records, so Path, Kind, Profile and Args are checked where they matter. itemsOf
 * and textsOf turn a Status into its ValidationError's problems. A failure of another kind
 * therefore fails the test instead of reading as no problems. twoProfiles gives the
 * whole-configuration check a second profile, so tests can tell the active profile, checked
 * through the top-level settings, from the others. Most tests are tables of a name, an edit and
 * the wanted result, and each case starts from fresh defaults.
 */
#include "config/validate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "config/json_io.h"
#include "config/profiles.h"

namespace kvn::config {
namespace {

// The problems of a failed check; none for an ok one. A failure that is not a
// ValidationError fails the test.
std::vector<Problem> itemsOf(const Status& st) {
  // An ok status gives an empty list, so a case that wants no problems checks success by comparing
  // with {}.
  if (st.ok()) return {};
  // As gives null when the error's detail is not a ValidationError, as with the bridge.link error.
  const ValidationError* ve = As<ValidationError>(st.error());
  EXPECT_NE(ve, nullptr) << st.error().Text();
  // When the detail is missing, the EXPECT above has already failed with the error's text, and an
  // empty list is returned instead of dereferencing null.
  return ve != nullptr ? ve->Items : std::vector<Problem>{};
}

// Keeps only each problem's Text, in the order Validate gave them; tests that care about Path,
// Kind or Profile compare itemsOf instead.
std::vector<std::string> textsOf(const Status& st) {
  std::vector<std::string> out;
  for (const auto& p : itemsOf(st)) out.push_back(p.Text);
  return out;
}

// The default configuration with a second, trading profile "Second".
Config twoProfiles() {
  Config cfg = Default();
  // Copying the first profile keeps its other fields, and the new key avoids the "key is used
  // twice" problem that a plain copy gets.
  Profile second = cfg.profiles[0];
  second.key = "second";
  second.name = "Second";
  // Fresh code defaults carry no problems, so anything reported for this profile comes from the
  // test's own edit.
  second.settings = codeDefaults();
  cfg.profiles.push_back(second);
  return cfg;
}

TEST(Validate, DefaultsHaveNoProblem) {
  Config cfg = Default();
  EXPECT_TRUE(Validate(cfg).ok());
  EXPECT_TRUE(Validate(codeDefaults()).ok());
  EXPECT_TRUE(EditProblems(codeDefaults()).ok());
  EXPECT_TRUE(Validate(cfg.profiles[0]).ok());
}

TEST(Validate, BridgeLink) {
  Config cfg = Default();
  // An empty link is not a problem: Validate accepts it and writes "pipe" into the caller's
  // configuration.
  cfg.bridge.link = "";
  EXPECT_TRUE(Validate(cfg).ok());
  EXPECT_EQ(cfg.bridge.link, "pipe") << "an empty link is filled in the caller's configuration";

  // log_level and fixed_lots are broken as well, to show that a bad link stops the check before
  // any of them is looked at.
  cfg.bridge.link = "tcp";
  cfg.app.log_level = "";
  cfg.risk.fixed_lots = 0;
  const Status st = Validate(cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "bridge.link: \"tcp\" is not pipe or socket");
  // The link error is a plain error, so As finds no ValidationError and there is no problem list
  // to read.
  EXPECT_EQ(As<ValidationError>(st.error()), nullptr) << "a plain error, nothing else checked";
}

TEST(Validate, ApplicationSettings) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::vector<std::string> want;
  };
  // Each want lists the texts in the order Validate reports them; an empty want means the edited
  // configuration passes.
  const Case cases[] = {
      {"listen without port",
       [](Config& c) { c.bridge.listen = "127.0.0.1"; },
       {"bridge.listen \"127.0.0.1\" is not host:port"}},
      {"listen on port 0",
       [](Config& c) { c.bridge.listen = "127.0.0.1:0"; },
       {"bridge.listen \"127.0.0.1:0\" is not host:port"}},
      {"empty log level",
       [](Config& c) { c.app.log_level = ""; },
       {"app.log_level \"\" invalid (debug|info|warn|error)"}},
      {"language pt",
       [](Config& c) { c.app.language = "pt"; },
       {"app.language \"pt\" invalid (en|ro|pt-BR|es|vi|ru|fr|tr|id|ar|th|hi|pl)"}},
      {"empty language",
       [](Config& c) { c.app.language = ""; },
       {"app.language \"\" invalid (en|ro|pt-BR|es|vi|ru|fr|tr|id|ar|th|hi|pl)"}},
      {"language pt-BR", [](Config& c) { c.app.language = "pt-BR"; }, {}},
      {"parse mode",
       [](Config& c) { c.server.parse_mode = "remote"; },
       {"server.parse_mode \"remote\" invalid (server|mock)"}},
      {"profile key twice",
       [](Config& c) { c.profiles.push_back(c.profiles[0]); },
       {"profile[1].key \"default\" is used twice"}},
      {"in order",
       [](Config& c) {
         // Set in the reverse of the order they are reported, so the report order is shown to come
         // from Validate, not from the edit.
         c.server.parse_mode = "";
         c.app.log_level = "trace";
         c.bridge.listen = "nowhere";
       },
       {"bridge.listen \"nowhere\" is not host:port",
        "app.log_level \"trace\" invalid (debug|info|warn|error)",
        "server.parse_mode \"\" invalid (server|mock)"}},
  };
  for (const auto& c : cases) {
    Config cfg = Default();
    c.edit(cfg);
    const Status st = Validate(cfg);
    EXPECT_EQ(textsOf(st), c.want) << c.name;
    // Problems of the application settings carry only their Text (no Path, Kind or Profile): each
    // one equals a Problem built from its Text alone.
    for (const auto& p : itemsOf(st)) {
      EXPECT_EQ(p, Problem{.Text = p.Text}) << c.name << ": only the text is set";
    }
  }
}

// The whole-number settings that must each have a bound above, with INT64_MAX written in
// JSON as the settings page would send it.
constexpr std::string_view kExtremeRisk = R"({"risk": {
  "max_open_positions": 9223372036854775807, "max_positions_per_symbol": 9223372036854775807,
  "max_daily_trades": 9223372036854775807, "default_sl_points": 9223372036854775807,
  "max_concurrent_signals": 9223372036854775807, "cooldown_seconds": 9223372036854775807,
  "dedupe_minutes": 9223372036854775807, "dedupe_pips": 9223372036854775807,
  "max_spread_points": 9223372036854775807, "max_slippage_points": 9223372036854775807,
  "trail_stop_pips": 9223372036854775807, "trail_cushion_pips": 9223372036854775807,
  "trail_from_tp": 9223372036854775807, "max_legs_per_signal": 9223372036854775807,
  "runner": {"max_hours": 9223372036854775807, "weekend_minutes": 9223372036854775807},
  "prop": {"news_window_min": 9223372036854775807, "min_trading_days": 9223372036854775807},
  "max_signal_age_minutes": 9223372036854775807}})";

TEST(Validate, EveryWholeNumberSettingHasARange) {
  Shared s = codeDefaults();
  // ReadJson must accept INT64_MAX for every field, so any bound on these settings has to come
  // from Validate.
  ASSERT_TRUE(ReadJson(kExtremeRisk, s).ok());
  std::set<std::string> paths;
  for (const Problem& p : itemsOf(Validate(s))) {
    paths.insert(p.Path);
    // Every reported path is collected, whatever its kind; only "range" problems are held to
    // carrying both bounds.
    if (p.Kind != "range") continue;
    // A range problem needs two Args, the low and the high bound, because the translated text
    // fills both in.
    EXPECT_EQ(p.Args.size(), 2u) << p.Path << ": both bounds for the translated text";
  }
  for (std::string_view path :
       {"risk.max_open_positions", "risk.max_positions_per_symbol", "risk.max_daily_trades",
        "risk.default_sl_points", "risk.max_concurrent_signals", "risk.cooldown_seconds",
        "risk.dedupe_minutes", "risk.dedupe_pips", "risk.max_spread_points",
        "risk.max_slippage_points", "risk.trail_stop_pips", "risk.trail_cushion_pips",
        "risk.trail_from_tp", "risk.max_legs_per_signal", "risk.runner.max_hours",
        "risk.prop.news_window_min", "risk.prop.min_trading_days", "risk.max_signal_age_minutes"}) {
    // Each listed setting must be reported at INT64_MAX, whether as a range problem or another
    // kind.
    EXPECT_TRUE(paths.contains(std::string(path))) << path;
  }
  // Below the lower end too, where no other rule speaks of it.
  Shared low = codeDefaults();
  // The lowest int64 and -1 are below the range and reported by nothing else, so exactly these two
  // range texts are expected.
  low.risk.cooldown_seconds = std::numeric_limits<std::int64_t>::min();
  low.risk.dedupe_minutes = -1;
  EXPECT_EQ(textsOf(Validate(low)),
            (std::vector<std::string>{"risk.cooldown_seconds must be between 0 and 315360000",
                                      "risk.dedupe_minutes must be between 0 and 5256000"}));
}

TEST(Validate, PortsAreOneTo65535) {
  // 65536 is one above the highest port, the second value overflows, and -1 is negative; all three
  // give the same host:port text as a missing port or port 0 in the earlier table.
  for (const char* listen : {"127.0.0.1:65536", "127.0.0.1:9223372036854775807", "127.0.0.1:-1"}) {
    Config cfg = Default();
    cfg.bridge.listen = listen;
    EXPECT_EQ(textsOf(Validate(cfg)),
              (std::vector<std::string>{Format("bridge.listen %q is not host:port", listen)}));
  }
  Config cfg = Default();
  // A profile's bridge_port has its own rule and text, naming the profile by its index in the
  // list.
  cfg.profiles[0].bridge_port = 70000;
  EXPECT_EQ(textsOf(Validate(cfg)),
            (std::vector<std::string>{"profile[0].bridge_port 70000 is not a port (1 to 65535)"}));
}

TEST(Validate, ProblemsOfOtherProfilesCarryTheirName) {
  Config cfg = twoProfiles();
  // The top-level settings stand for the active profile, so its problem has no Profile and no
  // "profile" prefix.
  cfg.risk.fixed_lots = 0;  // the active profile, through the top level
  // Problems of a non-active trading profile get Profile set to its name and the text prefixed
  // with it.
  cfg.profiles[1].settings.risk.max_open_positions = 0;  // another trading profile
  const Status st = Validate(cfg);
  EXPECT_EQ(
      itemsOf(st),
      (std::vector<Problem>{
          {.Path = "risk.fixed_lots", .Kind = "positive", .Text = "risk.fixed_lots must be > 0"},
          {.Path = "risk.max_open_positions",
           .Kind = "positive",
           .Profile = "Second",
           .Text = "profile \"Second\": risk.max_open_positions must be > 0"},
      }));
  ASSERT_FALSE(st.ok());
  // The error text puts each problem's Text on its own "  - " line under "config invalid:".
  EXPECT_EQ(st.error().Text(),
            "config invalid:\n  - risk.fixed_lots must be > 0\n  - profile \"Second\": "
            "risk.max_open_positions must be > 0");
  // Problems holds the same texts as plain strings, in the same order as Items.
  EXPECT_EQ(As<ValidationError>(st.error())->Problems,
            (std::vector<std::string>{"risk.fixed_lots must be > 0",
                                      "profile \"Second\": risk.max_open_positions must be > 0"}));
}

TEST(Validate, ProfilesWithTradingOffAreNotChecked) {
  Config cfg = twoProfiles();
  // Once this profile's trading switch is off, even an invalid multi_tp value does not stop the
  // whole configuration from passing.
  cfg.profiles[1].settings.trading_enabled = false;
  cfg.profiles[1].settings.risk.multi_tp = "all";
  EXPECT_TRUE(Validate(cfg).ok());
  // Validate of a single Profile checks its settings whatever the switch, so the same value is
  // reported here.
  EXPECT_EQ(textsOf(Validate(cfg.profiles[1])),
            std::vector<std::string>{"risk.multi_tp \"all\" invalid"})
      << "the profile's own check looks whatever its switch says";

  cfg = Default();
  // The active profile is skipped too when the top-level trading switch is off.
  cfg.trading_enabled = false;
  cfg.risk.multi_tp = "all";
  EXPECT_TRUE(Validate(cfg).ok()) << "the active profile with trading off";
}

TEST(Validate, ActiveProfileCheckedThroughTheTopLevelOnly) {
  Config cfg = twoProfiles();
  // app.profile names no profile, so the first is active and the top level stands for it; its
  // stored settings are not checked.
  cfg.app.profile = "nobody";                    // names no profile: the first is active
  cfg.profiles[0].settings.risk.fixed_lots = 0;  // stale copy of the first profile
  EXPECT_TRUE(Validate(cfg).ok());

  // Once "second" is active, the first profile is an other profile. Its stored settings are
  // checked and reported under its name "Default".
  SelectProfile(cfg, "second");
  EXPECT_EQ(textsOf(Validate(cfg)),
            std::vector<std::string>{"profile \"Default\": risk.fixed_lots must be > 0"});
}

TEST(Validate, SymbolSettings) {
  struct Case {
    const char* name;
    std::function<void(Symbols&)> edit;
    std::vector<Problem> want;
  };
  // Blank aliases and symbols share one text and have no Kind, unlike symbols.mode's "invalid".
  const Problem empty{.Path = "symbols.map",
                      .Text = "symbols.map contains an empty alias or symbol"};
  const Case cases[] = {
      {"gold to XAUUSD",
       [](Symbols& s) {
         // A plain word mapped to a symbol passes with no problem.
         s.map = {{"gold", "XAUUSD"}};
       },
       {}},
      {"alias with a space",
       [](Symbols& s) {
         // An inner space makes the alias not a word. The problem quotes both sides of the pair.
         s.map = {{"go ld", "XAUUSD"}};
       },
       {{.Path = "symbols.map",
         .Text = "symbols.map: \"go ld\" -> \"XAUUSD\" is not a word and a symbol"}}},
      {"symbol with an equals sign",
       [](Symbols& s) {
         // An equals sign is not allowed in a symbol.
         s.map = {{"gold", "XAU=USD"}};
       },
       {{.Path = "symbols.map",
         .Text = "symbols.map: \"gold\" -> \"XAU=USD\" is not a word and a symbol"}}},
      {"empty symbol",
       [](Symbols& s) {
         // A symbol of spaces only counts as empty, not as a malformed pair.
         s.map = {{"gold", "  "}};
       },
       {empty}},
      {"symbol of pasted white space",
       [](Symbols& s) {
         // No-break and ideographic spaces count as white space too, so pasted blanks are caught
         // as empty.
         s.map = {{"gold", "\u00A0\u3000"}};
       },
       {empty}},
      {"alias of pasted white space",
       [](Symbols& s) {
         // A thin space alone counts as an empty alias.
         s.map = {{"\u2009", "XAUUSD"}};
       },
       {empty}},
      {"alias of 25 bytes",
       [](Symbols& s) {
         // 25 bytes is rejected and 24 accepted (the next case), so an alias may be at most 24
         // bytes.
         s.map = {{std::string(25, 'a'), "XAUUSD"}};
       },
       {{.Path = "symbols.map",
         .Text = "symbols.map: \"aaaaaaaaaaaaaaaaaaaaaaaaa\" -> \"XAUUSD\" is not a word and a "
                 "symbol"}}},
      {"alias of 24 bytes",
       [](Symbols& s) {
         s.map = {{std::string(24, 'a'), "XAUUSD"}};
       },
       {}},
      {"symbol of 33 bytes",
       [](Symbols& s) {
         // A symbol of 33 bytes is too long and gets the same text as a malformed pair.
         s.map = {{"gold", std::string(33, 'X')}};
       },
       {{.Path = "symbols.map",
         .Text = "symbols.map: \"gold\" -> \"" + std::string(33, 'X') +
                 "\" is not a word and a symbol"}}},
      {"mode",
       [](Symbols& s) { s.mode = "only"; },
       {{.Path = "symbols.mode",
         .Kind = "invalid",
         .Text = "symbols.mode \"only\" invalid (allow|ban)"}}},
  };
  for (const auto& c : cases) {
    Shared s = codeDefaults();
    c.edit(s.symbols);
    // Whole records are compared, so a map problem must not gain a Kind or Profile.
    EXPECT_EQ(itemsOf(Validate(s)), c.want) << c.name;
  }
}

TEST(Validate, ProblemsOfOneProfileInOrder) {
  Shared s = codeDefaults();
  // The three rule groups are broken in the reverse of the order problems() reports them: risk
  // rules, then listener rules, then symbols.
  s.symbols.mode = "x";
  Source l = newListenerDefaults();
  l.id = "listener-b";
  l.platform = "tradingview";
  l.mode = "watch";
  // 11 is outside (0, 10]. The listener problem names the listener by its index and its id.
  l.risk_multiplier = 11;
  s.sources = {l};
  // An empty multi_tp is invalid, unlike an empty opposite_signals in the EditProblems cases.
  s.risk.multi_tp = "";
  EXPECT_EQ(textsOf(Validate(s)),
            (std::vector<std::string>{"risk.multi_tp \"\" invalid",
                                      "source[0] (listener-b): risk_multiplier must be in (0, 10]",
                                      "symbols.mode \"x\" invalid (allow|ban)"}));
}

TEST(EditProblems, EachRule) {
  struct Case {
    const char* name;
    std::function<void(Shared&)> edit;
    std::vector<Problem> want;
  };
  // Each case breaks one rule that EditProblems adds on top of Validate; fresh code defaults pass,
  // as the first test shows.
  const Case cases[] = {
      {"trail mode",
       [](Shared& s) { s.risk.trail_stop_mode = "chase"; },
       {{.Path = "risk.trail_stop_mode",
         .Kind = "invalid",
         .Text = "risk.trail_stop_mode \"chase\" invalid"}}},
      {"tp minus 0 pips",
       [](Shared& s) {
         s.risk.trail_stop_mode = "tp_minus_pips";
         // trail_stop_pips must be above zero only in the tp_minus_pips mode; the next case shows
         // 0 passes in another mode.
         s.risk.trail_stop_pips = 0;
       },
       {{.Path = "risk.trail_stop_pips",
         .Kind = "positive",
         .Text = "risk.trail_stop_pips must be > 0 with TP minus pips"}}},
      {"trail pips unchecked in another mode",
       [](Shared& s) {
         s.risk.trail_stop_mode = "breakeven";
         s.risk.trail_stop_pips = 0;
       },
       {}},
      {"negative cushion",
       [](Shared& s) { s.risk.trail_cushion_pips = -1; },
       {{.Path = "risk.trail_cushion_pips",
         .Kind = "not_negative",
         .Text = "risk.trail_cushion_pips cannot be below 0"}}},
      {"negative trail start",
       [](Shared& s) { s.risk.trail_from_tp = -1; },
       {{.Path = "risk.trail_from_tp",
         .Kind = "not_negative",
         .Text = "risk.trail_from_tp cannot be below 0"}}},
      {"negative legs",
       [](Shared& s) { s.risk.max_legs_per_signal = -1; },
       {{.Path = "risk.max_legs_per_signal",
         .Kind = "not_negative",
         .Text = "risk.max_legs_per_signal cannot be below 0"}}},
      {"negative jump",
       [](Shared& s) { s.risk.tp_max_jump = -1; },
       {{.Path = "risk.tp_max_jump",
         .Kind = "not_negative",
         .Text = "risk.tp_max_jump cannot be below 0"}}},
      {"opposite signals",
       [](Shared& s) { s.risk.opposite_signals = "flip"; },
       {{.Path = "risk.opposite_signals",
         .Kind = "invalid",
         .Text = "risk.opposite_signals \"flip\" invalid"}}},
      {"empty opposite signals", [](Shared& s) { s.risk.opposite_signals = ""; }, {}},
      {"the third listener's override",
       [](Shared& s) {
         // Three default listeners. The first has an accepted "skip" override, the second none,
         // and the third two bad override values.
         s.sources.resize(3, newListenerDefaults());
         s.sources[0].override.emplace().opposite_signals = "skip";
         s.sources[2].override.emplace().tp_max_jump = -2.0;
         // Only the third listener is reported, with its index 2 in the "sources.<i>.override."
         // prefix, jump before opposite signals.
         s.sources[2].override->opposite_signals = "flip";
       },
       {{.Path = "sources.2.override.tp_max_jump",
         .Kind = "not_negative",
         .Text = "sources.2.override.tp_max_jump cannot be below 0"},
        {.Path = "sources.2.override.opposite_signals",
         .Kind = "invalid",
         .Text = "sources.2.override.opposite_signals \"flip\" invalid"}}},
  };
  for (const auto& c : cases) {
    Shared s = codeDefaults();
    c.edit(s);
    // EditProblems is checked alone here, without the Validate of Shared that the save runs first.
    EXPECT_EQ(itemsOf(EditProblems(s)), c.want) << c.name;
  }
}

TEST(Validate, EnglishWording) {
  const Problem over{.Path = "risk.max_open_positions",
                     .Kind = "own_over",
                     .Args = {std::string("Gold"), std::string("5"), std::string("3")},
                     .Text = "unused"};
  // The path is shown as its label "Max open positions". The listener's value 5 and the profile's
  // 3 appear in both suggested ways out.
  EXPECT_EQ(
      EnglishWording(over),
      "Listener \u201cGold\u201d has its own \u201cMax open positions\u201d set to 5, and the "
      "profile's is 3. A listener's own limit cannot be higher than the profile's. Either "
      "open that listener and lower its \u201cMax open positions\u201d to 3 or less (or "
      "remove it), or set the profile's \u201cMax open positions\u201d to at least 5.");
  const Problem age{.Path = "risk.max_signal_age_minutes",
                    .Kind = "range",
                    .Args = {1.0, 60.0},
                    .Where = "Gold",
                    .Profile = "Second",
                    .Text = "unused"};
  // Where and Profile wrap the text, profile outermost.
  EXPECT_EQ(EnglishWording(age),
            "Profile Second: Listener Gold: risk.max_signal_age_minutes must be between 1 and 60.");
  // With no Kind, the Text is used as it stands.
  EXPECT_EQ(EnglishWording({.Text = "profile[1].name must not be empty"}),
            "profile[1].name must not be empty");
}

}  // namespace
}  // namespace kvn::config
