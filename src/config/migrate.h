// Migrating a configuration: filling missing and legacy values, and the repairs that
// loading makes so that an older or hand-edited file loads as a valid configuration.
//
// Callers: Load (load.h) runs Migrate and the three repairs below on every load; the
// window's local API and the profile supervisor run Migrate on configurations they build
// from edits or from the website, and HeldOn on every configuration they take into use.
//
// Threads: every operation here changes only the record it is given (HeldOn only reads)
// and takes no lock. Callers that share a configuration in memory hold the supervisor's
// configuration lock around the call.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/config.h"

namespace kvn::config {

// The support link that earlier versions wrote as app.support_telegram; Migrate replaces
// it by kDefaultSupportTelegram.
inline constexpr std::string_view kPreviousSupportTelegram = "https://t.me/korvane_help";

// Fills missing and legacy values, in place, in this order:
//  1. no profile at all: the stored default profile (EnsureActive);
//  2. bridge ports for profiles without one (assignBridgePorts);
//  3. dropLegacySymbols on the top-level alias map and on every profile's;
//  4. the previous support link becomes the current default one;
//  5. every profile, in order: mt5_path "off" when empty and without account; the whole
//     settings (trading switch, risk, symbols; not the listeners) become defaultSettings()
//     when risk.sizing_mode is empty; every listener's risk_multiplier 1; empty followups
//     exits/manage "ignore", partial_share <= 0 → 50; an empty runner unit gives the
//     default runner, then weekend_minutes 0 → 30; fixed_lots_for "" → "per_tp"; adopt of
//     default_stops; prop.at_line "" → "close"; the two daily units and prop.unit "" →
//     "money"; multi_tp "" → "split"; trail_stop_mode "" → "off"; opposite_signals "" →
//     "beside"; max_signal_age_minutes <= 0 → the default configuration's value, above 60
//     → 60; migrateSources on its listeners;
//  6. the top-level copies: adopt of default_stops, at_line, the units, multi_tp,
//     trail_stop_mode and opposite_signals as above, and migrateSources on the top-level
//     listeners.
void Migrate(Config& cfg);

// A copy in which, when the program runs under Wine (wine::Detected), the four remote
// switches (enabled, sync_activity, sync_settings, sync_raw_messages) are all true;
// otherwise an unchanged copy.
Config HeldOn(const Config& cfg);

// The stops a profile uses for signals without a stop-loss: when `set` is false and all
// four values are exactly 0, they become those of defaultSettings(); `set` then becomes
// true in any case, so that a user's later zeros stay zeros. Nothing changes when `set` is
// already true.
void adopt(DefaultStops& stops);

// Removes the alias entries that repeat the old built-in table ("GOLD", "XAU", "XAUUSD" →
// "XAUUSD"; "BTC", "BITCOIN" → "BTCUSD"), compared byte for byte, and the entries whose
// alias and symbol are equal ignoring letter case after trimming white space (an alias
// that the table lacks compares as if it mapped to "", so an empty symbol goes too).
void dropLegacySymbols(std::map<std::string, std::string>& aliases);

// For each listener, in order: max_entry_deviation_unit "" → "pips", mode "" → "watch",
// limit_if_better "" → "market", passed_tp "" → "skip", limit_ttl_minutes <= 0 → 30; then
// its old per-listener keys are folded into its override (Source::foldLegacyOverrides).
void migrateSources(std::vector<Source>& sources);

// For every profile's listener whose override sets runner members that make the
// listener's runner (the override laid over the profile's risk) unsound, the override
// runner's unit, start and trail are removed; when the runner is still unsound, its
// protect, weekend_exit and weekend_minutes go as well (max_hours stays). The override is
// then tidied (absent when nothing is left). Sound overrides are not touched. Sound:
// protection off, or unit "r" or "pips" with start > 0, trail > 0 and start > trail; and
// the weekend exit off, or its minutes from 1 to 720.
void repairRunnerOverrides(Config& cfg);

// For every profile's listener override with its own max_daily_trades above the
// profile's max_daily_trades (when that is above 0): the override's value is removed.
// Every listener override is tidied afterwards. Only max_daily_trades is treated.
void dropLimitsAboveProfile(Config& cfg);

// Switches trading off on every profile other than the active one (the first whose key is
// app.profile, else the first) whose trading is on and whose settings fail their own
// validation (Validate of Shared). The active profile is left to the whole-configuration
// validation.
void stopInvalidProfiles(Config& cfg);

}  // namespace kvn::config
