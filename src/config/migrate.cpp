// Migrating a configuration and the repairs of loading.

#include "config/migrate.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "base/numbers.h"
#include "base/unicode.h"
#include "config/overrides.h"
#include "config/profiles.h"
#include "config/validate.h"
#include "wine/wine.h"

namespace kvn::config {

namespace {

// The aliases that earlier versions built in; user maps that repeat them are tidied away.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLegacyAliases = {{
    {"GOLD", "XAUUSD"},
    {"XAU", "XAUUSD"},
    {"XAUUSD", "XAUUSD"},
    {"BTC", "BTCUSD"},
    {"BITCOIN", "BTCUSD"},
}};

// Exact, case-sensitive scan of the table; an alias not in it yields an empty view.
std::string_view legacySymbol(std::string_view alias) {
  for (const auto& [a, s] : kLegacyAliases) {
    if (a == alias) return s;
  }
  return {};
}

void fillEmpty(std::string& v, std::string_view value) {
  if (v.empty()) v = value;
}

// Takes the defaults as a parameter so that Migrate can pass the set it read once. A single
// non-zero value, such as metals 80 with the rest 0, blocks the fill, yet set still becomes true.
void adoptWith(DefaultStops& stops, const DefaultStops& defaults) {
  if (stops.set) return;
  if (stops.forex == 0 && stops.metals == 0 && stops.indices == 0 && stops.crypto == 0) {
    stops.forex = defaults.forex;
    stops.metals = defaults.metals;
    stops.indices = defaults.indices;
    stops.crypto = defaults.crypto;
  }
  stops.set = true;
}

// The choices and units that step 5.8-5.9 and step 6 share.
void fillRiskChoices(Risk& r) {
  fillEmpty(r.prop.at_line, "close");
  fillEmpty(r.max_daily_loss_unit, "money");
  fillEmpty(r.daily_profit_target_unit, "money");
  fillEmpty(r.prop.unit, "money");
  fillEmpty(r.multi_tp, "split");
  fillEmpty(r.trail_stop_mode, "off");
  fillEmpty(r.opposite_signals, "beside");
}

void migrateProfile(Profile& p, const Shared& defaults) {
  // A profile with an account keeps an empty path; only one without an account is marked "off".
  if (p.mt5_path.empty() && !p.account) p.mt5_path = "off";
  Shared& s = p.settings;
  if (s.risk.sizing_mode.empty()) {
    // The profile's settings were not in the file: all of them take the defaults; the
    // listeners stay.
    s.trading_enabled = defaults.trading_enabled;
    s.risk = defaults.risk;
    s.symbols = defaults.symbols;
  }
  // Every listener's multiplier is reset to 1, whatever it held, so a stored 2.5 becomes 1.
  for (Source& src : s.sources) src.risk_multiplier = 1;

  Risk& r = s.risk;
  fillEmpty(r.followups.exits, "ignore");
  fillEmpty(r.followups.manage, "ignore");
  if (r.followups.partial_share <= 0) r.followups.partial_share = 50;
  // An empty unit replaces the whole runner and drops any start, trail or minutes it held. A
  // runner with a unit keeps its values and only gets its weekend minutes filled below.
  if (r.runner.unit.empty()) {
    r.runner = Runner{.protect = true,
                      .unit = "r",
                      .start = 2,
                      .trail = 1,
                      .weekend_exit = true,
                      .weekend_minutes = 30,
                      .max_hours = 0};
  }
  if (r.runner.weekend_minutes == 0) r.runner.weekend_minutes = 30;
  fillEmpty(r.fixed_lots_for, "per_tp");
  adoptWith(r.default_stops, defaults.risk.default_stops);
  fillRiskChoices(r);
  // Zero or negative takes the defaults' value; above 60 is clamped, so 90 becomes 60 while 60 and
  // 1 stay.
  if (r.max_signal_age_minutes <= 0) {
    r.max_signal_age_minutes = defaults.risk.max_signal_age_minutes;
  } else if (r.max_signal_age_minutes > 60) {
    r.max_signal_age_minutes = 60;
  }
  migrateSources(s.sources);
}

bool runnerSound(const Runner& r) {
  // Example: protect on with unit "r", start 2 and trail 1 is sound; start 1 with trail 2 is not,
  // because start must exceed trail.
  bool protectOK = !r.protect || ((r.unit == "r" || r.unit == "pips") && r.start > 0 &&
                                  r.trail > 0 && r.start > r.trail);
  bool weekendOK = !r.weekend_exit || (r.weekend_minutes >= 1 && r.weekend_minutes <= 720);
  return protectOK && weekendOK;
}

}  // namespace

void Migrate(Config& cfg) {
  // The defaults of a new profile, read once: the held website defaults may stand behind
  // them, and Default() takes its profile settings from the same place.
  const Shared defaults = defaultSettings();

  // Runs first so that a configuration with no profile gets one before ports are assigned and the
  // profile loop runs over it.
  EnsureActive(cfg);
  assignBridgePorts(cfg);
  // Runs before migrateProfile, which may replace a profile's symbols wholesale with the
  // defaults'.
  dropLegacySymbols(cfg.symbols.map);
  for (Profile& p : cfg.profiles) dropLegacySymbols(p.settings.symbols.map);
  if (cfg.app.support_telegram == kPreviousSupportTelegram) {
    cfg.app.support_telegram = kDefaultSupportTelegram;
  }
  for (Profile& p : cfg.profiles) migrateProfile(p, defaults);

  // The top-level risk gets only the stops and the choices; its followups, runner, fixed_lots_for
  // and signal age are not touched here.
  adoptWith(cfg.risk.default_stops, defaults.risk.default_stops);
  fillRiskChoices(cfg.risk);
  migrateSources(cfg.sources);
}

Config HeldOn(const Config& cfg) {
  Config out = cfg;
  if (wine::Detected()) {
    out.remote.enabled = true;
    out.remote.sync_activity = true;
    out.remote.sync_settings = true;
    out.remote.sync_raw_messages = true;
  }
  return out;
}

void adopt(DefaultStops& stops) {
  if (stops.set) return;
  adoptWith(stops, defaultSettings().risk.default_stops);
}

void dropLegacySymbols(std::map<std::string, std::string>& aliases) {
  std::erase_if(aliases, [](const auto& entry) {
    const auto& [alias, symbol] = entry;
    // Example: "eurusd" to " EURUSD " goes by the folded, trimmed comparison. "GOLD " to "XAUUSD"
    // stays, because the table lookup is exact and "GOLD" differs from "XAUUSD".
    return legacySymbol(alias) == symbol ||
           EqualFold(TrimUnicodeSpace(alias), TrimUnicodeSpace(symbol));
  });
}

void migrateSources(std::vector<Source>& sources) {
  for (Source& s : sources) {
    fillEmpty(s.max_entry_deviation_unit, "pips");
    fillEmpty(s.mode, "watch");
    fillEmpty(s.limit_if_better, "market");
    fillEmpty(s.passed_tp, "skip");
    // Zero and negative lifetimes, such as -1, become 30; positive ones stay.
    if (s.limit_ttl_minutes <= 0) s.limit_ttl_minutes = 30;
    s.foldLegacyOverrides();
  }
}

void repairRunnerOverrides(Config& cfg) {
  for (Profile& p : cfg.profiles) {
    const Risk& risk = p.settings.risk;
    for (Source& s : p.settings.sources) {
      // Listeners without an override runner are skipped, so an unsound runner in the profile
      // itself is left alone here.
      if (!s.override || !s.override->runner) continue;
      // Soundness is judged on the profile's risk with the override laid over it, not on the
      // override alone.
      if (runnerSound(risk.With(*s.override).runner)) continue;
      RunnerOverride& ru = *s.override->runner;
      // First stage: dropping unit, start and trail lets the profile's values apply, for example r
      // with start 2 and trail 1.
      ru.unit.reset();
      ru.start.reset();
      ru.trail.reset();
      // Second stage, only when the runner is still unsound: the protect and weekend keys go,
      // leaving max_hours and the other override keys.
      if (!runnerSound(risk.With(*s.override).runner)) {
        ru.protect.reset();
        ru.weekend_exit.reset();
        ru.weekend_minutes.reset();
      }
      tidy(s.override);
    }
  }
}

void dropLimitsAboveProfile(Config& cfg) {
  for (Profile& p : cfg.profiles) {
    // A profile limit of 0 or below disables the check, so an override of 10 stays. With a limit
    // of 5, an override of 10 goes while 5 or 3 stay.
    const std::int64_t limit = p.settings.risk.max_daily_trades;
    for (Source& s : p.settings.sources) {
      if (!s.override) continue;
      auto& own = s.override->max_daily_trades;
      if (own && limit > 0 && limit < *own) own.reset();
      tidy(s.override);
    }
  }
}

void stopInvalidProfiles(Config& cfg) {
  const std::size_t active = activeIndex(cfg);
  for (std::size_t i = 0; i < cfg.profiles.size(); ++i) {
    Profile& p = cfg.profiles[i];
    // Skips the active profile and profiles already switched off; a failing Validate only ever
    // switches trading off, never on.
    if (i == active || !p.settings.trading_enabled) continue;
    if (!Validate(p.settings).ok()) p.settings.trading_enabled = false;
  }
}

}  // namespace kvn::config
