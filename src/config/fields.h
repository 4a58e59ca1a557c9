// Field tables: each configuration record is described once, here, as a tuple of fields
// (TOML key, field name, JSON key, member, flags, default). The TOML reader and writer
// (toml_io.cpp), the JSON reader and writer (json_io.cpp) and the defaults walk these
// tables; validation may walk them too.
//
// Rules the walkers follow:
//  - Field order is the order of the keys in the written TOML table and JSON object
//    (TOML puts the plain keys first, then the sub-tables, each group in field order).
//  - An empty `toml` key means the field has no TOML form; an empty `json` key means no
//    JSON form. JSON input also accepts the field `name`, both in any letter case.
//  - kOmitEmpty: the TOML writer leaves the key out when it holds its zero value (empty
//    text, false, 0, empty list). Absent optional values are always left out, in both forms.
//  - kJsonOmitEmpty: the JSON writer leaves the key out when zero as well.
//  - kEmbed: a record whose keys stand directly in the parent's table/object.
//  - `def` is the value of a new configuration/profile/listener (ApplyDefaults). Nested
//    records take their own table's defaults; optional values, lists of records and maps
//    start empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "config/config.h"

namespace kvn::config::fields {

// Bits for Field::flags. Each value is its own bit, so several can be or-ed, as kGone does for
// legacy keys, and Has tests one with a mask.
enum Flag : unsigned {
  kNone = 0,
  kOmitEmpty = 1u << 0,
  kJsonOmitEmpty = 1u << 1,
  // The member is itself a record whose fields stand at the parent's level. It is used with all
  // keys empty, as for Source::legacy and Profile::settings.
  kEmbed = 1u << 2,
};

// The default type of members that take no table default. Builders fill it with {}, and
// ApplyDefaults reaches such members only through branches that never read def.
struct NoDefault {};

// Maps a member type to the type of its table default. Only texts, flags, 64-bit integers, doubles
// and text lists have one. Every other member type (records, optionals, lists of records, maps)
// falls to this primary and gets NoDefault.
template <class M>
struct DefaultOf {
  using type = NoDefault;
};
// A C string keeps the tables constexpr; ApplyDefaults turns a null pointer into "" and copies any
// other pointer up to its terminating null.
template <>
struct DefaultOf<std::string> {
  using type = const char*;  // nullptr: the empty text
};
template <>
struct DefaultOf<bool> {
  using type = bool;
};
template <>
struct DefaultOf<std::int64_t> {
  using type = std::int64_t;
};
template <>
struct DefaultOf<double> {
  using type = double;
};
// A view over a constant array such as kAllDays; a span built with {} is empty, so lists without a
// default start empty.
template <>
struct DefaultOf<std::vector<std::string>> {
  using type = std::span<const std::string_view>;
};
template <class M>
using Def = typename DefaultOf<M>::type;

// One entry of a record's table. R is the record and M the member type. The member pointer lets
// every walker read or write the field on any R.
template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  // TOML key; when empty, the field has no TOML form.
  std::string_view toml;
  // Field name, also accepted as a JSON key on input.
  std::string_view name;
  // JSON key; when empty, the field has no JSON form.
  std::string_view json;
  M R::*member;
  // An or of Flag bits, kNone when none apply.
  unsigned flags;
  // Value given by ApplyDefaults; its type follows DefaultOf<M>.
  Def<M> def;

  // True when any bit of f is set in flags, so a combined mask such as kGone tests true if either
  // of its flags is present.
  bool Has(Flag f) const { return (flags & f) != 0; }
};

// Builders: Key (same TOML and JSON key), Keys (different keys; "" for none).
template <class R>
struct Make {
  template <class M>
  static constexpr Field<R, M> Key(std::string_view key, std::string_view name, M R::*m,
                                   Def<M> def = {}, unsigned flags = kNone) {
    // Field's order is toml, name, json, member, flags, def, so the key fills both key slots, and
    // flags and def swap places relative to the parameters.
    return {key, name, key, m, flags, def};
  }
  // Separate keys, taken in the order toml, json, name, which differs from Field's own order. For
  // example, Keys("language_chosen", "", ...) has only a TOML form, and Keys("source", "sources",
  // ...) uses a different key in each form.
  template <class M>
  static constexpr Field<R, M> Keys(std::string_view toml, std::string_view json,
                                    std::string_view name, M R::*m, Def<M> def = {},
                                    unsigned flags = kNone) {
    // Reorders the parameters into Field's member order, so a call with swapped toml and json
    // arguments would still compile.
    return {toml, name, json, m, flags, def};
  }
};

// Declared but never defined for a general type, so a type counts as a record only through one of
// the specialisations below.
template <class T>
struct TableOf;  // specialised for every record below

// Holds for any type whose TableOf has a fields member. ApplyDefaults uses it to tell nested
// records from plain values, and ForEachField uses it to refuse other types.
template <class T>
concept Record = requires {
  TableOf<T>::fields;
};

// Calls fn(field) for every field of R, in order.
template <Record R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  // std::apply unpacks the tuple, and the fold over the comma operator calls fn once per field
  // from left to right, so walkers see fields in table order. fn must accept every Field<R, M>
  // type in the table, which in practice means a generic lambda.
  std::apply([&](const auto&... f) { (fn(f), ...); }, TableOf<R>::fields);
}

// ---------------------------------------------------------------------------------------
// The tables.

inline constexpr std::string_view kAllDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// language_chosen has no JSON form and is left out of TOML while false; profile is left out of
// TOML while empty.
template <>
struct TableOf<App> {
  using F = Make<App>;
  static constexpr auto fields = std::make_tuple(
      F::Key("log_level", "LogLevel", &App::log_level, "info"),
      F::Key("language", "Language", &App::language, "en"),
      F::Keys("language_chosen", "", "LanguageChosen", &App::language_chosen, false, kOmitEmpty),
      F::Key("autostart", "Autostart", &App::autostart, true),
      F::Key("start_minimized", "StartMinimized", &App::start_minimized, true),
      F::Key("close_to_tray", "CloseToTray", &App::close_to_tray, true),
      F::Key("show_tips", "ShowTips", &App::show_tips, true),
      F::Key("profile", "Profile", &App::profile, nullptr, kOmitEmpty),
      F::Key("support_telegram", "SupportTelegram", &App::support_telegram,
             kDefaultSupportTelegram.data()));
};

// Every default here is a constant's data() pointer. ApplyDefaults reads that pointer as a C
// string, so each constant is copied up to its first null character.
template <>
struct TableOf<Server> {
  using F = Make<Server>;
  static constexpr auto fields = std::make_tuple(
      F::Key("base_url", "BaseURL", &Server::base_url, kDefaultBaseURL.data()),
      F::Key("parse_mode", "ParseMode", &Server::parse_mode, "server"),
      F::Key("proof_label", "ProofLabel", &Server::proof_label, kPlaceholderProofLabel.data()),
      F::Key("update_key", "UpdateKey", &Server::update_key, kPlaceholderUpdateKey.data()));
};

// The default listen address yields port 8787 through Bridge::Port, as the PortOfListen test
// shows.
template <>
struct TableOf<Bridge> {
  using F = Make<Bridge>;
  static constexpr auto fields =
      std::make_tuple(F::Key("listen", "Listen", &Bridge::listen, "127.0.0.1:8787"),
                      F::Key("link", "Link", &Bridge::link, "pipe"));
};

// All four switches default to on. updated_at has no default and is left out of TOML while empty.
template <>
struct TableOf<Remote> {
  using F = Make<Remote>;
  static constexpr auto fields = std::make_tuple(
      F::Key("enabled", "Enabled", &Remote::enabled, true),
      F::Key("sync_activity", "SyncActivity", &Remote::sync_activity, true),
      F::Key("sync_settings", "SyncSettings", &Remote::sync_settings, true),
      F::Key("sync_raw_messages", "SyncRawMessages", &Remote::sync_raw_messages, true),
      F::Key("updated_at", "UpdatedAt", &Remote::updated_at, nullptr, kOmitEmpty));
};

// No field has a default, so a new account is all empty. broker and type are left out of TOML
// while empty.
template <>
struct TableOf<MT5Account> {
  using F = Make<MT5Account>;
  static constexpr auto fields = std::make_tuple(
      F::Key("login", "Login", &MT5Account::login), F::Key("server", "Server", &MT5Account::server),
      F::Key("broker", "Broker", &MT5Account::broker, nullptr, kOmitEmpty),
      F::Key("type", "Type", &MT5Account::type, nullptr, kOmitEmpty),
      F::Key("since", "Since", &MT5Account::since));
};

template <>
struct TableOf<AccountHold> {
  using F = Make<AccountHold>;
  static constexpr auto fields = std::make_tuple(F::Key("reason", "Reason", &AccountHold::reason),
                                                 F::Key("to", "To", &AccountHold::to),
                                                 F::Key("since", "Since", &AccountHold::since));
};

template <>
struct TableOf<Symbols> {
  using F = Make<Symbols>;
  static constexpr auto fields =
      std::make_tuple(F::Key("whitelist", "Whitelist", &Symbols::whitelist),
                      F::Key("mode", "Mode", &Symbols::mode), F::Key("map", "Map", &Symbols::map));
};

// These are the values checked in Defaults.ProfileSettings: 30, 50, 60, 1.5, and set true.
template <>
struct TableOf<DefaultStops> {
  using F = Make<DefaultStops>;
  static constexpr auto fields =
      std::make_tuple(F::Key("forex", "Forex", &DefaultStops::forex, 30.0),
                      F::Key("metals", "Metals", &DefaultStops::metals, 50.0),
                      F::Key("indices", "Indices", &DefaultStops::indices, 60.0),
                      F::Key("crypto", "Crypto", &DefaultStops::crypto, 1.5),
                      F::Key("set", "Set", &DefaultStops::set, true));
};

// Only at_line and news_window_min have defaults. Since at_line starts as "stop", ClosesAtLine in
// daily_lines.cpp gives false for a new Prop.
template <>
struct TableOf<Prop> {
  using F = Make<Prop>;
  static constexpr auto fields = std::make_tuple(
      F::Key("enabled", "Enabled", &Prop::enabled),
      F::Key("start_balance", "StartBalance", &Prop::start_balance),
      F::Key("unit", "Unit", &Prop::unit),
      F::Key("max_daily_loss", "MaxDailyLoss", &Prop::max_daily_loss),
      F::Key("max_total_loss", "MaxTotalLoss", &Prop::max_total_loss),
      F::Key("at_line", "AtLine", &Prop::at_line, "stop"),
      F::Key("min_trading_days", "MinTradingDays", &Prop::min_trading_days),
      F::Key("profit_target", "ProfitTarget", &Prop::profit_target),
      F::Key("news_time", "NewsTime", &Prop::news_time),
      F::Key("news_window_min", "NewsWindowMin", &Prop::news_window_min, std::int64_t{2}),
      F::Key("started_on", "StartedOn", &Prop::started_on));
};

// Matches the Runner checked in Defaults.ProfileSettings; max_hours has no default, so it starts
// at 0.
template <>
struct TableOf<Runner> {
  using F = Make<Runner>;
  static constexpr auto fields = std::make_tuple(
      F::Key("protect", "Protect", &Runner::protect, true),
      F::Key("unit", "Unit", &Runner::unit, "r"), F::Key("start", "Start", &Runner::start, 2.0),
      F::Key("trail", "Trail", &Runner::trail, 1.0),
      F::Key("weekend_exit", "WeekendExit", &Runner::weekend_exit, true),
      F::Key("weekend_minutes", "WeekendMinutes", &Runner::weekend_minutes, std::int64_t{30}),
      F::Key("max_hours", "MaxHours", &Runner::max_hours));
};

// Both follow-up choices default to "ignore", and the partial share defaults to 50.
template <>
struct TableOf<Followups> {
  using F = Make<Followups>;
  static constexpr auto fields =
      std::make_tuple(F::Key("exits", "Exits", &Followups::exits, "ignore"),
                      F::Key("manage", "Manage", &Followups::manage, "ignore"),
                      F::Key("partial_share", "PartialShare", &Followups::partial_share, 50.0));
};

// Its defaults make up codeDefaults().risk. Field names do not always follow the key; for example,
// daily_profit_target_floating has the name DailyProfitFloating. JSON input accepts either.
template <>
struct TableOf<Risk> {
  using F = Make<Risk>;
  using I = std::int64_t;
  // The line amounts max_daily_loss and daily_profit_target start at 0, so a new profile has no
  // daily lines, and both units start as "money". max_daily_loss_counts starts empty, so
  // AtDailyLoss leaves Losses false. trading_days starts as all seven names in kAllDays.
  static constexpr auto fields = std::make_tuple(
      F::Key("sizing_mode", "SizingMode", &Risk::sizing_mode, "fixed_lots"),
      F::Key("risk_percent", "RiskPercent", &Risk::risk_percent, 0.5),
      F::Key("fixed_lots", "FixedLots", &Risk::fixed_lots, 0.01),
      F::Key("fixed_lots_for", "FixedLotsFor", &Risk::fixed_lots_for, "per_tp"),
      F::Key("fixed_cash", "FixedCash", &Risk::fixed_cash, 25.0),
      F::Key("max_lots_per_order", "MaxLotsPerOrder", &Risk::max_lots_per_order, 50.0),
      F::Key("max_open_positions", "MaxOpenPositions", &Risk::max_open_positions, I{100}),
      F::Key("max_positions_per_symbol", "MaxPositionsPerSymbol", &Risk::max_positions_per_symbol,
             I{100}),
      F::Key("max_legs_per_signal", "MaxLegsPerSignal", &Risk::max_legs_per_signal),
      F::Key("max_total_lots", "MaxTotalLots", &Risk::max_total_lots),
      F::Key("max_lots_per_symbol", "MaxLotsPerSymbol", &Risk::max_lots_per_symbol),
      F::Key("max_daily_trades", "MaxDailyTrades", &Risk::max_daily_trades),
      F::Key("max_daily_loss", "MaxDailyLoss", &Risk::max_daily_loss),
      F::Key("max_daily_loss_unit", "MaxDailyLossUnit", &Risk::max_daily_loss_unit, "money"),
      F::Key("max_daily_loss_counts", "MaxDailyLossCounts", &Risk::max_daily_loss_counts),
      F::Key("max_daily_loss_floating", "MaxDailyLossFloating", &Risk::max_daily_loss_floating),
      F::Key("max_daily_loss_delete_pending", "MaxDailyLossDeletePending",
             &Risk::max_daily_loss_delete_pending),
      F::Key("max_daily_loss_close_losers", "MaxDailyLossCloseLosers",
             &Risk::max_daily_loss_close_losers),
      F::Key("max_daily_loss_close_winners", "MaxDailyLossCloseWinners",
             &Risk::max_daily_loss_close_winners),
      F::Key("daily_profit_target", "DailyProfitTarget", &Risk::daily_profit_target),
      F::Key("daily_profit_target_unit", "DailyProfitTargetUnit", &Risk::daily_profit_target_unit,
             "money"),
      F::Key("daily_profit_target_floating", "DailyProfitFloating",
             &Risk::daily_profit_target_floating),
      F::Key("daily_profit_target_delete_pending", "DailyProfitDeletePending",
             &Risk::daily_profit_target_delete_pending),
      F::Key("daily_profit_target_close_losers", "DailyProfitCloseLosers",
             &Risk::daily_profit_target_close_losers),
      F::Key("daily_profit_target_close_winners", "DailyProfitCloseWinners",
             &Risk::daily_profit_target_close_winners),
      F::Key("equity_floor", "EquityFloor", &Risk::equity_floor),
      F::Key("cooldown_seconds", "CooldownSeconds", &Risk::cooldown_seconds),
      F::Key("max_concurrent_signals", "MaxConcurrentSignals", &Risk::max_concurrent_signals),
      F::Key("dedupe_minutes", "DedupeMinutes", &Risk::dedupe_minutes, I{5}),
      F::Key("dedupe_pips", "DedupePips", &Risk::dedupe_pips, I{10}),
      F::Key("max_signal_age_minutes", "MaxSignalAgeMinutes", &Risk::max_signal_age_minutes, I{5}),
      F::Key("max_margin_utilization_percent", "MaxMarginUtilization",
             &Risk::max_margin_utilization_percent, 100.0),
      F::Key("max_spread_points", "MaxSpreadPoints", &Risk::max_spread_points),
      F::Key("require_stop_loss", "RequireStopLoss", &Risk::require_stop_loss),
      F::Key("require_full_signal", "RequireFullSignal", &Risk::require_full_signal),
      F::Key("default_sl_points", "DefaultSLPoints", &Risk::default_sl_points),
      F::Key("default_stops", "DefaultStops", &Risk::default_stops),
      F::Key("max_slippage_points", "MaxSlippagePoints", &Risk::max_slippage_points, I{20}),
      F::Key("stop_override", "StopOverride", &Risk::stop_override),
      F::Key("stop_override_pips", "StopOverridePips", &Risk::stop_override_pips),
      F::Key("prop", "Prop", &Risk::prop),
      F::Key("trading_hours", "TradingHours", &Risk::trading_hours),
      F::Key("trading_days", "TradingDays", &Risk::trading_days,
             std::span<const std::string_view>(kAllDays)),
      F::Key("multi_tp", "MultiTP", &Risk::multi_tp, "split"),
      F::Key("tp_shares", "TPShares", &Risk::tp_shares),
      F::Key("trail_stop_mode", "TrailStopMode", &Risk::trail_stop_mode, "behind_tp"),
      F::Key("trail_stop_pips", "TrailStopPips", &Risk::trail_stop_pips, I{5}),
      F::Key("trail_cushion_pips", "TrailCushionPips", &Risk::trail_cushion_pips),
      F::Key("trail_from_tp", "TrailFromTP", &Risk::trail_from_tp, I{1}),
      F::Key("tp_max_jump", "TPMaxJump", &Risk::tp_max_jump, 5.0),
      F::Key("opposite_signals", "OppositeSignals", &Risk::opposite_signals, "beside"),
      F::Key("runner", "Runner", &Risk::runner),
      F::Key("followups", "Followups", &Risk::followups));
};

// The override tables mirror parts of Runner, Followups and Risk but give no defaults, so
// ApplyDefaults leaves each field at its empty value.
template <>
struct TableOf<RunnerOverride> {
  using F = Make<RunnerOverride>;
  static constexpr auto fields =
      std::make_tuple(F::Key("protect", "Protect", &RunnerOverride::protect),
                      F::Key("unit", "Unit", &RunnerOverride::unit),
                      F::Key("start", "Start", &RunnerOverride::start),
                      F::Key("trail", "Trail", &RunnerOverride::trail),
                      F::Key("weekend_exit", "WeekendExit", &RunnerOverride::weekend_exit),
                      F::Key("weekend_minutes", "WeekendMinutes", &RunnerOverride::weekend_minutes),
                      F::Key("max_hours", "MaxHours", &RunnerOverride::max_hours));
};

template <>
struct TableOf<FollowupsOverride> {
  using F = Make<FollowupsOverride>;
  static constexpr auto fields =
      std::make_tuple(F::Key("exits", "Exits", &FollowupsOverride::exits),
                      F::Key("manage", "Manage", &FollowupsOverride::manage),
                      F::Key("partial_share", "PartialShare", &FollowupsOverride::partial_share));
};

// The order here is not Risk's (fixed_lots_for comes before fixed_lots, for example). Written TOML
// and JSON follow this table's order, so reordering it changes the output.
template <>
struct TableOf<RiskOverride> {
  using F = Make<RiskOverride>;
  using O = RiskOverride;
  static constexpr auto fields = std::make_tuple(
      F::Key("sizing_mode", "SizingMode", &O::sizing_mode),
      F::Key("risk_percent", "RiskPercent", &O::risk_percent),
      F::Key("fixed_lots_for", "FixedLotsFor", &O::fixed_lots_for),
      F::Key("fixed_lots", "FixedLots", &O::fixed_lots),
      F::Key("fixed_cash", "FixedCash", &O::fixed_cash),
      F::Key("max_lots_per_order", "MaxLotsPerOrder", &O::max_lots_per_order),
      F::Key("multi_tp", "MultiTP", &O::multi_tp), F::Key("tp_shares", "TPShares", &O::tp_shares),
      F::Key("trail_stop_mode", "TrailStopMode", &O::trail_stop_mode),
      F::Key("trail_stop_pips", "TrailStopPips", &O::trail_stop_pips),
      F::Key("trail_cushion_pips", "TrailCushionPips", &O::trail_cushion_pips),
      F::Key("trail_from_tp", "TrailFromTP", &O::trail_from_tp),
      F::Key("tp_max_jump", "TPMaxJump", &O::tp_max_jump),
      F::Key("opposite_signals", "OppositeSignals", &O::opposite_signals),
      F::Key("max_legs_per_signal", "MaxLegsPerSignal", &O::max_legs_per_signal),
      F::Key("require_full_signal", "RequireFullSignal", &O::require_full_signal),
      F::Key("runner", "Runner", &O::runner), F::Key("followups", "Followups", &O::followups),
      F::Key("require_stop_loss", "RequireStopLoss", &O::require_stop_loss),
      F::Key("default_sl_points", "DefaultSLPoints", &O::default_sl_points),
      F::Key("stop_override", "StopOverride", &O::stop_override),
      F::Key("stop_override_pips", "StopOverridePips", &O::stop_override_pips),
      F::Key("max_spread_points", "MaxSpreadPoints", &O::max_spread_points),
      F::Key("max_slippage_points", "MaxSlippagePoints", &O::max_slippage_points),
      F::Key("trading_days", "TradingDays", &O::trading_days),
      F::Key("trading_hours", "TradingHours", &O::trading_hours),
      F::Key("max_daily_trades", "MaxDailyTrades", &O::max_daily_trades),
      F::Key("max_daily_loss", "MaxDailyLoss", &O::max_daily_loss),
      F::Key("daily_profit_target", "DailyProfitTarget", &O::daily_profit_target),
      F::Key("max_open_positions", "MaxOpenPositions", &O::max_open_positions),
      F::Key("max_positions_per_symbol", "MaxPositionsPerSymbol", &O::max_positions_per_symbol),
      F::Key("max_concurrent_signals", "MaxConcurrentSignals", &O::max_concurrent_signals),
      F::Key("max_total_lots", "MaxTotalLots", &O::max_total_lots),
      F::Key("max_lots_per_symbol", "MaxLotsPerSymbol", &O::max_lots_per_symbol),
      F::Key("max_daily_loss_counts", "MaxDailyLossCounts", &O::max_daily_loss_counts),
      F::Key("max_daily_loss_floating", "MaxDailyLossFloating", &O::max_daily_loss_floating),
      F::Key("max_daily_loss_delete_pending", "MaxDailyLossDeletePending",
             &O::max_daily_loss_delete_pending),
      F::Key("max_daily_loss_close_losers", "MaxDailyLossCloseLosers",
             &O::max_daily_loss_close_losers),
      F::Key("max_daily_loss_close_winners", "MaxDailyLossCloseWinners",
             &O::max_daily_loss_close_winners),
      F::Key("daily_profit_target_floating", "DailyProfitFloating",
             &O::daily_profit_target_floating),
      F::Key("daily_profit_target_delete_pending", "DailyProfitDeletePending",
             &O::daily_profit_target_delete_pending),
      F::Key("daily_profit_target_close_losers", "DailyProfitCloseLosers",
             &O::daily_profit_target_close_losers),
      F::Key("daily_profit_target_close_winners", "DailyProfitCloseWinners",
             &O::daily_profit_target_close_winners),
      F::Key("cooldown_seconds", "CooldownSeconds", &O::cooldown_seconds));
};

// A forum topic of a listener: id and title, with no defaults.
template <>
struct TableOf<Topic> {
  using F = Make<Topic>;
  static constexpr auto fields =
      std::make_tuple(F::Key("id", "ID", &Topic::id), F::Key("title", "Title", &Topic::title));
};

// Keys read from older listener entries. The HeldDefaults test shows a held listener multi_tp
// ending up in override->multi_tp.
template <>
struct TableOf<LegacyListenerKeys> {
  using F = Make<LegacyListenerKeys>;
  using L = LegacyListenerKeys;
  // Both omit flags together: each legacy key is left out of TOML and of JSON while it holds its
  // zero value, so it is written only while it holds a value.
  static constexpr unsigned kGone = kOmitEmpty | kJsonOmitEmpty;
  static constexpr auto fields = std::make_tuple(
      F::Key("trail_stop_mode", "TrailStopMode", &L::trail_stop_mode, nullptr, kGone),
      F::Key("trail_stop_pips", "TrailStopPips", &L::trail_stop_pips, 0, kGone),
      F::Key("max_legs_per_signal", "MaxLegsPerSignal", &L::max_legs_per_signal, 0, kGone),
      F::Key("multi_tp", "MultiTP", &L::multi_tp, nullptr, kGone),
      F::Key("tp_shares", "TPShares", &L::tp_shares, nullptr, kGone),
      F::Key("max_daily_trades", "MaxDailyTrades", &L::max_daily_trades, 0, kGone),
      F::Key("runner_protect", "RunnerProtect", &L::runner_protect, nullptr, kGone),
      F::Key("runner_unit", "RunnerUnit", &L::runner_unit, nullptr, kGone),
      F::Key("runner_start", "RunnerStart", &L::runner_start, 0.0, kGone),
      F::Key("runner_trail", "RunnerTrail", &L::runner_trail, 0.0, kGone),
      F::Key("runner_weekend_exit", "RunnerWeekendExit", &L::runner_weekend_exit, nullptr, kGone),
      F::Key("runner_max_hours", "RunnerMaxHours", &L::runner_max_hours, 0, kGone));
};

// A listener. The defaults with values are the eight checked in Defaults.NewListener. override has
// no default and starts empty. The legacy record has no keys of its own and is embedded, so its
// keys sit among the listener's keys.
template <>
struct TableOf<Source> {
  using F = Make<Source>;
  using S = Source;
  // forum, webhook, entry_from_message, follow_analysis, alert_size and calls_without_numbers are
  // left out of TOML while false; topics, analysis_mode, alert_repeat and exclude_phrases are left
  // out while empty.
  static constexpr auto fields = std::make_tuple(
      F::Key("id", "ID", &S::id), F::Key("name", "Name", &S::name),
      F::Key("platform", "Platform", &S::platform), F::Key("chat", "Chat", &S::chat),
      F::Key("chat_title", "ChatTitle", &S::chat_title),
      F::Key("forum", "Forum", &S::forum, false, kOmitEmpty),
      F::Key("topics", "Topics", &S::topics, {}, kOmitEmpty),
      F::Key("enabled", "Enabled", &S::enabled),
      F::Key("webhook", "Webhook", &S::webhook, false, kOmitEmpty),
      F::Key("mode", "Mode", &S::mode),
      F::Key("risk_multiplier", "RiskMultiplier", &S::risk_multiplier, 1.0),
      F::Key("override", "Override", &S::override),
      F::Key("entry_mode", "EntryMode", &S::entry_mode, "market"),
      F::Key("max_entry_deviation", "MaxEntryDeviation", &S::max_entry_deviation),
      F::Key("max_entry_deviation_unit", "MaxEntryDeviationUnit", &S::max_entry_deviation_unit,
             "percent"),
      F::Key("limit_ttl_minutes", "LimitTTLMinutes", &S::limit_ttl_minutes, std::int64_t{30}),
      F::Key("limit_escalation", "LimitEscalation", &S::limit_escalation, "none"),
      F::Key("limit_if_better", "LimitIfBetter", &S::limit_if_better, "market"),
      F::Key("passed_tp", "PassedTP", &S::passed_tp, "skip"),
      F::Key("limit_zone", "LimitZone", &S::limit_zone),
      F::Key("stop_orders", "StopOrders", &S::stop_orders),
      F::Key("straddle_both_sides", "StraddleBothSides", &S::straddle_both_sides),
      F::Key("entry_from_message", "EntryFromMessage", &S::entry_from_message, false, kOmitEmpty),
      F::Key("follow_analysis", "FollowAnalysis", &S::follow_analysis, false, kOmitEmpty),
      F::Key("analysis_mode", "AnalysisMode", &S::analysis_mode, nullptr, kOmitEmpty),
      F::Key("symbols", "Symbols", &S::symbols),
      F::Key("symbols_mode", "SymbolsMode", &S::symbols_mode),
      F::Key("usual_symbol", "UsualSymbol", &S::usual_symbol),
      F::Key("alert_size", "AlertSize", &S::alert_size, false, kOmitEmpty),
      F::Key("alert_repeat", "AlertRepeat", &S::alert_repeat, nullptr, kOmitEmpty),
      F::Key("calls_without_numbers", "CallsWithoutNumbers", &S::calls_without_numbers, false,
             kOmitEmpty),
      F::Key("exclude_phrases", "ExcludePhrases", &S::exclude_phrases, {}, kOmitEmpty),
      F::Key("prefilter", "Prefilter", &S::prefilter, "default"),
      F::Keys("", "", "", &S::legacy, {}, kEmbed));
};

// A profile's settings. Listeners go under "source" in TOML and under "sources" in JSON.
template <>
struct TableOf<Shared> {
  using F = Make<Shared>;
  static constexpr auto fields = std::make_tuple(
      F::Key("trading_enabled", "TradingEnabled", &Shared::trading_enabled, true),
      F::Key("risk", "Risk", &Shared::risk), F::Key("symbols", "Symbols", &Shared::symbols),
      F::Keys("source", "sources", "Sources", &Shared::sources));
};

// settings is embedded, so a profile's trading_enabled, risk, symbols and listener keys sit beside
// its own keys. key and name default to "default" and "Default", as Defaults.NewConfiguration
// checks.
template <>
struct TableOf<Profile> {
  using F = Make<Profile>;
  using P = Profile;
  // mt5_chosen, mt5_none, account_untold and unheard exist only in TOML and are left out while
  // false. account_hold has the name Hold, which JSON input also accepts.
  static constexpr auto fields = std::make_tuple(
      F::Key("key", "Key", &P::key, "default"), F::Key("name", "Name", &P::name, "Default"),
      F::Key("server_id", "ServerID", &P::server_id), F::Key("avatar", "Avatar", &P::avatar),
      F::Key("mt5_path", "MT5Path", &P::mt5_path),
      F::Keys("mt5_chosen", "", "MT5Chosen", &P::mt5_chosen, false, kOmitEmpty),
      F::Keys("mt5_none", "", "MT5None", &P::mt5_none, false, kOmitEmpty),
      F::Key("bridge_port", "BridgePort", &P::bridge_port),
      F::Key("account", "Account", &P::account), F::Key("account_hold", "Hold", &P::account_hold),
      F::Keys("account_untold", "", "Untold", &P::account_untold, false, kOmitEmpty),
      F::Keys("unheard", "", "Unheard", &P::unheard, false, kOmitEmpty),
      F::Keys("", "", "", &P::settings, {}, kEmbed));
};

// trading_enabled, risk, symbols and sources have no TOML key, so TOML neither writes nor reads
// them; they exist only in JSON. Profiles are written under "profile" in TOML and "profiles" in
// JSON. The aside profiles exist only in TOML and are left out while empty.
template <>
struct TableOf<Config> {
  using F = Make<Config>;
  using C = Config;
  static constexpr auto fields = std::make_tuple(
      F::Key("app", "App", &C::app), F::Key("server", "Server", &C::server),
      F::Key("bridge", "Bridge", &C::bridge), F::Key("remote", "Remote", &C::remote),
      F::Keys("", "trading_enabled", "TradingEnabled", &C::trading_enabled),
      F::Keys("", "risk", "Risk", &C::risk), F::Keys("", "symbols", "Symbols", &C::symbols),
      F::Keys("", "sources", "Sources", &C::sources),
      F::Keys("profile", "profiles", "Profiles", &C::profiles),
      F::Keys("profile_aside", "", "Aside", &C::aside, {}, kOmitEmpty));
};

// ---------------------------------------------------------------------------------------
// Defaults.

template <class T>
struct IsOptional : std::false_type {};
// Holds only for std::optional of any T; every other type takes the false primary.
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
// Holds only for std::vector of any T, so lists of records as well as lists of texts.
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Sets every field of `r` to its table default (nested records recursively).
template <Record R>
void ApplyDefaults(R& r) {
  // Each branch is picked at compile time from the member type, so a field whose Def is NoDefault
  // only reaches branches that never read f.def.
  ForEachField<R>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    // A reference into r through the member pointer, so each assignment changes r itself.
    M& v = r.*(f.member);
    if constexpr (std::is_same_v<M, std::string>) {
      // A null default becomes the empty text; for example, App::profile, listed with nullptr,
      // becomes "".
      v = f.def ? f.def : "";
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
      // Copies each view into a new string: kAllDays gives the seven day names, and an empty span
      // gives an empty list.
      v.assign(f.def.begin(), f.def.end());
    } else if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, std::int64_t> ||
                         std::is_same_v<M, double>) {
      // Flags and numbers without a listed default take Def's {} value, which is false or 0.
      v = f.def;
    } else if constexpr (Record<M>) {
      // Nested and embedded records recurse into their own table, so Profile::settings and the
      // Risk inside it get their defaults as well.
      ApplyDefaults(v);
    } else {
      // Value-initialization leaves optionals empty, lists of records and maps with no entries,
      // and any other member at its zero state.
      v = M{};  // optional values, lists of records, maps, times: empty
    }
  });
}

}  // namespace kvn::config::fields
