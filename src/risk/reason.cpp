/*
 * Turns refusal reasons into translated text and links each reason to the setting that governs it.
 * kSettings pairs reason keys with dotted setting paths, and kKeys lists reason keys together with
 * the kinds of their arguments. render converts each argument and formats the key through a
 * translator; String, Texts and Join all produce their text through it. RulesRefusal classifies a
 * whole list of reasons. Setting takes the first reason that has a row in kSettings and decides
 * whether that setting belongs to the listener. SettingsTable and ReasonKeys expose the two
 * tables.
 */
#include "risk/reason.h"

#include <algorithm>

namespace kvn::risk {
namespace {

// Several reasons can share one setting. The prefix of the setting path matters to Setting:
// "listener." paths always count as the listener's own, while "risk." paths are checked against
// the listener's override.
constexpr SettingRow kSettings[] = {
    {"reason.tp_jump", "risk.tp_max_jump"},
    {"reason.tp_jump_after", "risk.tp_max_jump"},
    {"reason.opposite_ask", "risk.opposite_signals"},
    {"reason.opposite_skip", "risk.opposite_signals"},
    {"reason.opposite_reverse", "risk.opposite_signals"},
    {"reason.opposite_close", "risk.opposite_signals"},
    {"reason.opposite_closed", "risk.opposite_signals"},
    {"reason.alert_repeated", "listener.alert_repeat"},
    {"reason.source_disabled", "listener.enabled"},
    {"reason.outside_days", "risk.trading_days"},
    {"reason.outside_hours", "risk.trading_hours"},
    {"reason.daily_cap", "risk.max_daily_trades"},
    {"reason.source_daily_cap", "risk.max_daily_trades"},
    {"reason.source_daily_loss", "risk.max_daily_loss"},
    {"reason.daily_profit", "risk.daily_profit_target"},
    {"reason.source_daily_profit", "risk.daily_profit_target"},
    {"reason.source_cooldown", "risk.cooldown_seconds"},
    {"reason.source_max_concurrent", "risk.max_concurrent_signals"},
    {"reason.source_max_open", "risk.max_open_positions"},
    {"reason.source_max_per_symbol", "risk.max_positions_per_symbol"},
    {"reason.source_total_lots", "risk.max_total_lots"},
    {"reason.source_symbol_lots", "risk.max_lots_per_symbol"},
    {"reason.leg_cap_source_open", "risk.max_open_positions"},
    {"reason.leg_cap_source_symbol", "risk.max_positions_per_symbol"},
    {"reason.equity_floor", "risk.equity_floor"},
    {"reason.cooldown", "risk.cooldown_seconds"},
    {"reason.max_concurrent", "risk.max_concurrent_signals"},
    {"reason.daily_loss", "risk.max_daily_loss"},
    {"reason.max_open", "risk.max_open_positions"},
    {"reason.max_per_symbol", "risk.max_positions_per_symbol"},
    {"reason.no_sl", "risk.require_stop_loss"},
    {"reason.sl_override_unset", "risk.stop_override_pips"},
    {"reason.sl_override_too_close", "risk.stop_override_pips"},
    {"reason.spread", "risk.max_spread_points"},
    {"reason.margin", "risk.max_margin_utilization_percent"},
    {"reason.partial_refused", "risk.require_full_signal"},
    {"reason.total_lots", "risk.max_total_lots"},
    {"reason.hint_stop_orders", "listener.stop_orders"},
    {"reason.hint_limit_entry", "listener.entry_from_message"},
    {"reason.as_message_limit", "listener.entry_from_message"},
    {"reason.as_message_market", "listener.entry_from_message"},
    {"reason.symbol_lots", "risk.max_lots_per_symbol"},
    {"reason.size_risk", "risk.risk_percent"},
    {"reason.size_cash", "risk.fixed_cash"},
    {"reason.clamp_order", "risk.max_lots_per_order"},
    {"reason.deviation_pips", "listener.max_entry_deviation"},
    {"reason.deviation_percent", "listener.max_entry_deviation"},
    {"reason.deviation_zone_pips", "listener.max_entry_deviation"},
    {"reason.deviation_zone_percent", "listener.max_entry_deviation"},
    {"reason.better_skipped", "listener.limit_if_better"},
    {"reason.leg_cap_signal", "risk.max_legs_per_signal"},
    {"reason.leg_cap_open", "risk.max_open_positions"},
    {"reason.leg_cap_symbol", "risk.max_positions_per_symbol"},
    {"reason.symbol_not_whitelisted", "symbols.whitelist"},
    {"reason.symbol_not_in_listener", "listener.symbols"},
    {"reason.symbol_banned", "symbols.whitelist"},
    {"reason.symbol_banned_in_listener", "listener.symbols"},
    {"reason.calls_without_numbers_off", "listener.calls_without_numbers"},
    {"reason.prop_daily", "risk.prop.max_daily_loss"},
    {"reason.prop_total", "risk.prop.max_total_loss"},
    {"reason.prop_news", "risk.prop.news_time"},
    {"reason.tp_passed_skip", "listener.passed_tp"},
    {"reason.tp_passed_full", "risk.require_full_signal"},
    {"reason.tp_typo_full", "risk.require_full_signal"},
};
// The count is pinned, so adding or removing a row fails to compile until this number is changed
// to match.
static_assert(std::size(kSettings) == 64);

// Argument kinds: i integer, f floating-point number, s text.
constexpr ReasonKey kKeys[] = {
    {"reason.anyway_limit", "f"},
    {"reason.anyway_limits", ""},
    {"reason.anyway_market", ""},
    {"reason.anyway_min_lot", "ff"},
    {"reason.anyway_no_limit", ""},
    {"reason.anyway_no_stop", ""},
    {"reason.anyway_passed", ""},
    {"reason.as_message_limit", "s"},
    {"reason.as_message_market", ""},
    {"reason.band_limit", "fff"},
    {"reason.band_mid", "fff"},
    {"reason.band_stop", "fff"},
    {"reason.below_min_lot", "ff"},
    {"reason.better_market", "ff"},
    {"reason.better_skipped", "ff"},
    {"reason.clamp_broker", "f"},
    {"reason.clamp_order", "f"},
    {"reason.clamp_position", "iff"},
    {"reason.clamp_position_broker", "iff"},
    {"reason.cooldown", "fi"},
    {"reason.daily_cap", "i"},
    {"reason.daily_loss", "ff"},
    {"reason.daily_profit", "ff"},
    {"reason.deviation_percent", "fsff"},
    {"reason.deviation_pips", "fsff"},
    {"reason.deviation_zone_percent", "fsfff"},
    {"reason.deviation_zone_pips", "fsfff"},
    {"reason.equity_floor", "ff"},
    {"reason.hint_limit_entry", "sf"},
    {"reason.hint_stop_orders", "sf"},
    {"reason.implausible_entry", "fff"},
    {"reason.implausible_sl", "fff"},
    {"reason.implausible_tp", "fff"},
    {"reason.leg_cap_open", "i"},
    {"reason.leg_cap_signal", "i"},
    {"reason.leg_cap_source_open", "si"},
    {"reason.leg_cap_source_symbol", "ssi"},
    {"reason.leg_cap_symbol", "si"},
    {"reason.leg_min_lot", "f"},
    {"reason.legs_capped", "i"},
    {"reason.limit_moved", "ffi"},
    {"reason.margin", "ff"},
    {"reason.margin_full", "f"},
    {"reason.margin_min", "sffsff"},
    {"reason.margin_min_open", "sff"},
    {"reason.max_concurrent", "ii"},
    {"reason.max_open", "ii"},
    {"reason.max_per_symbol", "isi"},
    {"reason.netting_busy", "s"},
    {"reason.netting_plan", "i"},
    {"reason.no_sl", ""},
    {"reason.no_split", ""},
    {"reason.no_tick_value", ""},
    {"reason.opposite_ask", "sis"},
    {"reason.opposite_close", "sis"},
    {"reason.opposite_reverse", "sis"},
    {"reason.opposite_skip", "sis"},
    {"reason.outside_days", "s"},
    {"reason.outside_hours", "ss"},
    {"reason.partial_needs_bridge", ""},
    {"reason.partial_plan", "fi"},
    {"reason.partial_refused", "ii"},
    {"reason.prop_daily", "ff"},
    {"reason.prop_news", "ss"},
    {"reason.prop_total", "ff"},
    {"reason.read_as", "s"},
    {"reason.runner", ""},
    {"reason.size_cash", "fsff"},
    {"reason.size_no_stop", "f"},
    {"reason.size_risk", "ffsfsff"},
    {"reason.size_rounded", "ff"},
    {"reason.sl_not_above", "ff"},
    {"reason.sl_not_below", "ff"},
    {"reason.sl_nudged", "ffi"},
    {"reason.sl_override", "fff"},
    {"reason.sl_override_no_price", ""},
    {"reason.sl_override_none", "ff"},
    {"reason.sl_override_too_close", "ffsf"},
    {"reason.sl_override_unset", ""},
    {"reason.sl_passed", "ff"},
    {"reason.sl_percent", "ff"},
    {"reason.sl_pips", "ff"},
    {"reason.sl_zero", ""},
    {"reason.source_cooldown", "sfi"},
    {"reason.source_daily_cap", "si"},
    {"reason.source_daily_loss", "sff"},
    {"reason.source_daily_profit", "sff"},
    {"reason.source_disabled", "s"},
    {"reason.source_max_concurrent", "sii"},
    {"reason.source_max_open", "sii"},
    {"reason.source_max_per_symbol", "sisi"},
    {"reason.source_symbol_lots", "sfsiff"},
    {"reason.source_total_lots", "sfiff"},
    {"reason.source_watch", "s"},
    {"reason.split_partial", "ii"},
    {"reason.spread", "fi"},
    {"reason.spread_alert", "fi"},
    {"reason.stop_reached", "ff"},
    {"reason.stop_waits", "f"},
    {"reason.symbol_lots", "fsiff"},
    {"reason.total_lots", "fiff"},
    {"reason.tp_jump", "ifff"},
    {"reason.tp_jump_after", "ifi"},
    {"reason.tp_not_above", "ff"},
    {"reason.tp_not_below", "ff"},
    {"reason.tp_nudged", "ffi"},
    {"reason.tp_passed", "f"},
    // Three arguments, as the passed-target step gives them: passed, price, remaining.
    {"reason.tp_passed_ahead", "ifi"},
    {"reason.tp_passed_all", "ff"},
    {"reason.tp_passed_anyway", "f"},
    {"reason.tp_passed_full", "if"},
    {"reason.tp_passed_skip", "ff"},
    {"reason.tp_passed_wait", "fff"},
    {"reason.tp_percent", "if"},
    {"reason.tp_pips", "if"},
    {"reason.tp_typo", ""},
    {"reason.tp_typo_full", "if"},
    {"reason.zero_lots", ""},
};
// As with kSettings, the count is pinned. Each kind string has one letter per argument in order:
// "reason.prop_news" has "ss" for the two clock texts that checkProp passes.
static_assert(std::size(kKeys) == 118);

// Thin wrapper over std::string_view::starts_with, shared by the classification code below.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

// std::visit builds an i18n::Arg from whichever alternative the ReasonArg holds, so every
// alternative must convert to Arg.
i18n::Arg toArg(const ReasonArg& a) {
  return std::visit([](const auto& v) { return i18n::Arg(v); }, a);
}

// Arguments keep their order, so a reason's argument position is its position in the translated
// template. The reserve avoids regrowth.
std::string render(const i18n::T& t, const Reason& r) {
  std::vector<i18n::Arg> args;
  args.reserve(r.Args.size());
  for (const ReasonArg& a : r.Args) args.push_back(toArg(a));
  return t.SArgs(r.Key, args);
}

// Scans the table in order and returns the first row whose reason equals key. It returns nullptr
// for keys without a row, such as "reason.zero_lots".
const SettingRow* settingOf(std::string_view key) {
  for (const SettingRow& row : kSettings)
    if (row.Reason == key) return &row;
  return nullptr;
}

}  // namespace

// Always renders in English, whatever translator the caller uses elsewhere.
std::string Reason::String() const {
  return render(i18n::English(), *this);
}

// A null translator falls back to English. The result has one text per reason, in the same order.
std::vector<std::string> Texts(const i18n::T* t, std::span<const Reason> reasons) {
  const i18n::T& tr = t != nullptr ? *t : i18n::English();
  std::vector<std::string> out;
  out.reserve(reasons.size());
  for (const Reason& r : reasons) out.push_back(render(tr, r));
  return out;
}

// "; " is placed only between texts: reasons rendering "A" and "B" give "A; B", and an empty list
// gives an empty string.
std::string Join(const i18n::T* t, std::span<const Reason> reasons) {
  std::string out;
  for (const std::string& text : Texts(t, reasons)) {
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

// An empty list, or one whose first key lacks the "reason." prefix, is never a rules refusal. Only
// the first key's prefix is checked.
bool RulesRefusal(std::span<const Reason> reasons) {
  if (reasons.empty() || !startsWith(reasons.front().Key, "reason.")) return false;
  for (const Reason& r : reasons) {
    // A single implausible-value reason anywhere in the list, or any of the four keys below, makes
    // the whole list false.
    if (startsWith(r.Key, "reason.implausible_")) return false;
    if (r.Key == "reason.no_tick_value" || r.Key == "reason.unknown_source" ||
        r.Key == "reason.straddle_other_side" || r.Key == "reason.symbol_not_at_broker")
      return false;
  }
  return true;
}

// Only the first reason with a row decides the result; later reasons are ignored. With no matching
// row, a default SettingRef is returned.
SettingRef Setting(std::span<const Reason> reasons, const config::Source* listener) {
  for (const Reason& r : reasons) {
    const SettingRow* row = settingOf(r.Key);
    if (row == nullptr) continue;
    SettingRef ref{std::string(row->Setting), false};
    // Per-source keys count as the listener's own even when their setting is a "risk." path:
    // "reason.source_cooldown" maps to "risk.cooldown_seconds" with Own set to true.
    if (startsWith(r.Key, "reason.source_") || startsWith(r.Key, "reason.leg_cap_source_") ||
        startsWith(row->Setting, "listener.")) {
      ref.Own = true;
    } else if (listener != nullptr && listener->override.has_value() &&
               startsWith(row->Setting, "risk.")) {
      // substr(5) strips "risk.", so "risk.prop.max_daily_loss" is looked up as
      // "prop.max_daily_loss" in the override. Own is true only if the override has that name.
      ref.Own = listener->override->Has(row->Setting.substr(5));
    }
    return ref;
  }
  return {};
}

// The span views the static table, so it stays valid for the whole program.
std::span<const SettingRow> SettingsTable() {
  return kSettings;
}

// Like SettingsTable, this returns a span over static storage that never dangles.
std::span<const ReasonKey> ReasonKeys() {
  return kKeys;
}

}  // namespace kvn::risk
