/*
 * Checks a Risk record against a fixed table of rules and returns the problems in table order.
 * Each row names a setting path, a problem kind and an English message. A row either has a bad
 * predicate, optionally gated by when and formatted with value, or an emit function that pushes
 * any number of problems itself. riskProblems walks the table once per call; the table is built on
 * first use and shared by all later calls. TradingHoursValid checks the "HH:MM-HH:MM" form and
 * also backs the table's trading-hours row.
 */
#include "config/risk_rules.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/overrides.h"

namespace kvn::config {

namespace {

using R = Risk;
using RiskRule = Rule<Risk>;

// An exact, case-sensitive match of the sizing mode. It gates the rows that apply to one mode
// only, so in "fixed_lots" mode risk_percent is never checked.
bool sizing(const R& r, std::string_view mode) {
  return r.sizing_mode == mode;
}

// Row 24: one problem per negative stop distance.
template <class Get>
RiskRule negativeStop(std::string_view path, std::string_view text) {
  return RiskRule{.path = path, .kind = "not_negative", .text = text, .bad = [](const R& r) {
                    return static_cast<double>(Get{}(r)) < 0;
                  }};
}

// Each getter is a type, which negativeStop takes as its template argument.
struct SLPoints {
  std::int64_t operator()(const R& r) const { return r.default_sl_points; }
};
struct Forex {
  double operator()(const R& r) const { return r.default_stops.forex; }
};
struct Metals {
  double operator()(const R& r) const { return r.default_stops.metals; }
};
struct Indices {
  double operator()(const R& r) const { return r.default_stops.indices; }
};
struct Crypto {
  double operator()(const R& r) const { return r.default_stops.crypto; }
};

// Bounds of the whole-number settings: ten years of each unit of time, a million of any
// count, a billion points or pips. Within them no conversion to a duration or an order's
// field overflows.
constexpr std::int64_t kMaxSeconds = 3650LL * 86400;
// Worked: kMaxSeconds is 315,360,000, kMaxMinutes 5,256,000 and kMaxHours 87,600.
constexpr std::int64_t kMaxMinutes = 3650LL * 1440;
constexpr std::int64_t kMaxHours = 3650LL * 24;
constexpr std::int64_t kMaxDays = 3650;
constexpr std::int64_t kMaxCount = 1'000'000;
constexpr std::int64_t kMaxPoints = 1'000'000'000;

// Row: the whole-number setting Get(r) lies in [Lo, Hi] ("range", the bounds as
// arguments). With CheckLow false only Hi is checked here: another row reports a value
// below Lo in its own words.
template <auto Get, std::int64_t Lo, std::int64_t Hi, bool CheckLow = true>
RiskRule within(std::string_view path) {
  return RiskRule{.path = path,
                  .kind = "range",
                  .emit = [](const R& r, const RiskRule& row, std::vector<Problem>& out) {
                    const std::int64_t v = Get(r);
                    if (v <= Hi && (!CheckLow || v >= Lo)) return;
                    Problem p = row.Make(Format("%s must be between %d and %d", row.path, Lo, Hi));
                    p.Args = {std::to_string(Lo), std::to_string(Hi)};
                    out.push_back(std::move(p));
                  }};
}

// The table of risk rules, in the order they are reported.
const std::vector<RiskRule>& riskRules() {
  // A function-local static, built on the first call and returned by every later one; rows are
  // reported in this order. Integer settings that have their own floor row ("positive" or
  // "not_negative") use within with CheckLow false, so a value below the floor is reported once,
  // not twice. The first row's value is always 60, so its message shows the upper bound rather
  // than the value found. The smaller_than runner row runs only when start and trail are both
  // above 0, leaving a zero to the "positive" rows.
  static const std::vector<RiskRule> rules = {
      {.path = "risk.max_signal_age_minutes",
       .kind = "range",
       .args = {1.0, 60.0},
       .text = "risk.max_signal_age_minutes must be between 1 and %d",
       .bad =
           [](const R& r) { return r.max_signal_age_minutes < 1 || r.max_signal_age_minutes > 60; },
       .value = [](const R&) -> FormatArg { return 60; }},
      {.path = "risk.sizing_mode",
       .kind = "invalid",
       .text = "risk.sizing_mode %q invalid",
       .bad = [](const R& r) { return !OneOf(r.sizing_mode, kSizingModes); },
       .value = [](const R& r) -> FormatArg { return r.sizing_mode; }},
      {.path = "risk.risk_percent",
       .kind = "above_zero_to",
       .args = {100.0},
       .text = "risk.risk_percent must be in (0, 100], got %v",
       .when = [](const R& r) { return sizing(r, "risk_percent"); },
       .bad = [](const R& r) { return !(r.risk_percent > 0 && r.risk_percent <= 100); },
       .value = [](const R& r) -> FormatArg { return r.risk_percent; }},
      {.path = "risk.fixed_lots",
       .kind = "positive",
       .text = "risk.fixed_lots must be > 0",
       .when = [](const R& r) { return sizing(r, "fixed_lots"); },
       .bad = [](const R& r) { return !(r.fixed_lots > 0); }},
      {.path = "risk.fixed_cash",
       .kind = "positive",
       .text = "risk.fixed_cash must be > 0",
       .when = [](const R& r) { return sizing(r, "fixed_cash"); },
       .bad = [](const R& r) { return !(r.fixed_cash > 0); }},
      {.path = "risk.max_lots_per_order",
       .kind = "positive",
       .text = "risk.max_lots_per_order must be > 0",
       .bad = [](const R& r) { return !(r.max_lots_per_order > 0); }},
      {.path = "risk.max_open_positions",
       .kind = "positive",
       .text = "risk.max_open_positions must be > 0",
       .bad = [](const R& r) { return r.max_open_positions < 1; }},
      within<[](const R& r) { return r.max_open_positions; }, 1, kMaxCount, false>(
          "risk.max_open_positions"),
      {.path = "risk.max_positions_per_symbol",
       .kind = "positive",
       .text = "risk.max_positions_per_symbol must be > 0",
       .bad = [](const R& r) { return r.max_positions_per_symbol < 1; }},
      within<[](const R& r) { return r.max_positions_per_symbol; }, 1, kMaxCount, false>(
          "risk.max_positions_per_symbol"),
      {.path = "risk.max_daily_trades",
       .kind = "not_negative",
       .text = "risk daily caps cannot be negative",
       .bad = [](const R& r) { return r.max_daily_trades < 0; }},
      within<[](const R& r) { return r.max_daily_trades; }, 0, kMaxCount, false>(
          "risk.max_daily_trades"),
      {.path = "risk.max_daily_loss",
       .kind = "not_negative",
       .text = "risk daily caps cannot be negative",
       .bad = [](const R& r) { return r.max_daily_loss < 0; }},
      {.path = "risk.max_daily_loss_unit",
       .kind = "invalid",
       .text = "risk.max_daily_loss_unit %q invalid (money or percent)",
       .when = [](const R& r) { return !r.max_daily_loss_unit.empty(); },
       .bad = [](const R& r) { return !OneOf(r.max_daily_loss_unit, kUnits); },
       .value = [](const R& r) -> FormatArg { return r.max_daily_loss_unit; }},
      {.path = "risk.max_daily_loss_counts",
       .kind = "invalid",
       .text = "risk.max_daily_loss_counts %q invalid (net or losses)",
       .when = [](const R& r) { return !r.max_daily_loss_counts.empty(); },
       .bad = [](const R& r) { return !OneOf(r.max_daily_loss_counts, kLossCounts); },
       .value = [](const R& r) -> FormatArg { return r.max_daily_loss_counts; }},
      {.path = "risk.max_daily_loss",
       .kind = "at_most_percent",
       .args = {100.0},
       .text = "risk.max_daily_loss must be at most 100 when it is a percent",
       .when = [](const R& r) { return r.max_daily_loss_unit == "percent"; },
       .bad = [](const R& r) { return r.max_daily_loss > 100; }},
      {.path = "risk.daily_profit_target",
       .kind = "not_negative",
       .text = "risk daily caps cannot be negative",
       .bad = [](const R& r) { return r.daily_profit_target < 0; }},
      {.path = "risk.daily_profit_target_unit",
       .kind = "invalid",
       .text = "risk.daily_profit_target_unit %q invalid (money or percent)",
       .when = [](const R& r) { return !r.daily_profit_target_unit.empty(); },
       .bad = [](const R& r) { return !OneOf(r.daily_profit_target_unit, kUnits); },
       .value = [](const R& r) -> FormatArg { return r.daily_profit_target_unit; }},
      {.path = "risk.daily_profit_target",
       .kind = "at_most_percent",
       .args = {100.0},
       .text = "risk.daily_profit_target must be at most 100 when it is a percent",
       .when = [](const R& r) { return r.daily_profit_target_unit == "percent"; },
       .bad = [](const R& r) { return r.daily_profit_target > 100; }},
      {.path = "risk.runner.unit",
       .kind = "invalid",
       .text = "risk.runner.unit %q invalid (r|pips)",
       .when = [](const R& r) { return r.runner.protect; },
       .bad = [](const R& r) { return !OneOf(r.runner.unit, kRunnerUnits); },
       .value = [](const R& r) -> FormatArg { return r.runner.unit; }},
      {.path = "risk.runner.start",
       .kind = "positive",
       .text = "risk.runner.start and risk.runner.trail must be > 0",
       .when = [](const R& r) { return r.runner.protect; },
       .bad = [](const R& r) { return !(r.runner.start > 0); }},
      {.path = "risk.runner.trail",
       .kind = "positive",
       .text = "risk.runner.start and risk.runner.trail must be > 0",
       .when = [](const R& r) { return r.runner.protect; },
       .bad = [](const R& r) { return !(r.runner.trail > 0); }},
      {.path = "risk.runner.trail",
       .kind = "smaller_than",
       .other = "risk.runner.start",
       .text = "risk.runner.trail must be smaller than risk.runner.start, or the first move would "
               "give the trade back",
       .when =
           [](const R& r) { return r.runner.protect && r.runner.trail > 0 && r.runner.start > 0; },
       .bad = [](const R& r) { return !(r.runner.trail < r.runner.start); }},
      {.path = "risk.runner.weekend_minutes",
       .kind = "range",
       .args = {1.0, 720.0},
       .text = "risk.runner.weekend_minutes must be in [1, 720]",
       .when = [](const R& r) { return r.runner.weekend_exit; },
       .bad =
           [](const R& r) {
             // Gated by weekend_exit; with it on, 0 or 721 minutes fail and 1 through 720 pass.
             return r.runner.weekend_minutes < 1 || r.runner.weekend_minutes > 720;
           }},
      {.path = "risk.runner.max_hours",
       .kind = "not_negative",
       .text = "risk.runner.max_hours cannot be negative",
       .bad = [](const R& r) { return r.runner.max_hours < 0; }},
      within<[](const R& r) { return r.runner.max_hours; }, 0, kMaxHours, false>(
          "risk.runner.max_hours"),
      {.path = "risk.max_margin_utilization_percent",
       .kind = "above_zero_to",
       .args = {100.0},
       .text = "risk.max_margin_utilization_percent must be in (0, 100]",
       .bad =
           [](const R& r) {
             // Written as the negation of the wanted range so that NaN, which fails every
             // comparison, is reported; the form v <= 0 || v > 100 would let it through. The
             // fixed_lots, fixed_cash and runner rows use the same form.
             return !(r.max_margin_utilization_percent > 0 &&
                      r.max_margin_utilization_percent <= 100);
           }},
      negativeStop<SLPoints>("risk.default_sl_points", "risk.default_sl_points cannot be negative"),
      negativeStop<Forex>("risk.default_stops.forex",
                          "risk.default_stops.forex cannot be negative"),
      negativeStop<Metals>("risk.default_stops.metals",
                           "risk.default_stops.metals cannot be negative"),
      negativeStop<Indices>("risk.default_stops.indices",
                            "risk.default_stops.indices cannot be negative"),
      negativeStop<Crypto>("risk.default_stops.crypto",
                           "risk.default_stops.crypto cannot be negative"),
      {.path = "risk.default_stops.crypto",
       .kind = "at_most_percent",
       .args = {50.0},
       .text = "risk.default_stops.crypto is a percent of the price, at most 50",
       .bad = [](const R& r) { return r.default_stops.crypto > 50; }},
      within<[](const R& r) { return r.default_sl_points; }, 0, kMaxPoints, false>(
          "risk.default_sl_points"),
      within<[](const R& r) { return r.max_concurrent_signals; }, 0, kMaxCount>(
          "risk.max_concurrent_signals"),
      within<[](const R& r) { return r.cooldown_seconds; }, 0, kMaxSeconds>(
          "risk.cooldown_seconds"),
      within<[](const R& r) { return r.dedupe_minutes; }, 0, kMaxMinutes>("risk.dedupe_minutes"),
      within<[](const R& r) { return r.dedupe_pips; }, 0, kMaxPoints>("risk.dedupe_pips"),
      within<[](const R& r) { return r.max_spread_points; }, 0, kMaxPoints>(
          "risk.max_spread_points"),
      within<[](const R& r) { return r.max_slippage_points; }, 0, kMaxPoints>(
          "risk.max_slippage_points"),
      // Checked below 0 by the settings page's own rules.
      within<[](const R& r) { return r.trail_stop_pips; }, 0, kMaxPoints, false>(
          "risk.trail_stop_pips"),
      within<[](const R& r) { return r.trail_cushion_pips; }, 0, kMaxPoints, false>(
          "risk.trail_cushion_pips"),
      within<[](const R& r) { return r.trail_from_tp; }, 0, kMaxCount, false>("risk.trail_from_tp"),
      within<[](const R& r) { return r.max_legs_per_signal; }, 0, kMaxCount, false>(
          "risk.max_legs_per_signal"),
      within<[](const R& r) { return r.prop.news_window_min; }, 0, kMaxMinutes>(
          "risk.prop.news_window_min"),
      within<[](const R& r) { return r.prop.min_trading_days; }, 0, kMaxDays>(
          "risk.prop.min_trading_days"),
      {.path = "risk.stop_override_pips",
       .kind = "needed_on",
       .other = "risk.stop_override",
       .text = "risk.stop_override_pips must be > 0 when stop_override = true",
       .when = [](const R& r) { return r.stop_override; },
       .bad = [](const R& r) { return !(r.stop_override_pips > 0); }},
      {.path = "risk.trading_hours",
       .kind = "hours",
       .text = "risk.trading_hours %q invalid (HH:MM-HH:MM)",
       .when = [](const R& r) { return !r.trading_hours.empty(); },
       .bad = [](const R& r) { return !TradingHoursValid(r.trading_hours); },
       .value = [](const R& r) -> FormatArg { return r.trading_hours; }},
      {.path = "risk.trading_days",
       .kind = "no_days",
       .text = "risk.trading_days cannot be empty",
       .bad = [](const R& r) { return r.trading_days.empty(); }},
      {.path = "risk.trading_days",
       .kind = "invalid",
       .text = "risk.trading_days entry %q invalid",
       .emit =
           [](const R& r, const RiskRule& row, std::vector<Problem>& out) {
             // One problem per entry not in kTradingDays, each with that entry in the message; an
             // empty list is left to the "no_days" row before this one.
             for (const auto& day : r.trading_days) {
               if (!OneOf(day, kTradingDays)) out.push_back(row.Make(Format(row.text, day)));
             }
           }},
      {.path = "risk.multi_tp",
       .kind = "invalid",
       .text = "risk.multi_tp %q invalid",
       .bad = [](const R& r) { return !OneOf(r.multi_tp, kMultiTPModes); },
       .value = [](const R& r) -> FormatArg { return r.multi_tp; }},
      {.path = "risk.fixed_lots_for",
       .kind = "invalid",
       .text = "risk.fixed_lots_for %q invalid (per_tp|per_signal)",
       .when = [](const R& r) { return !r.fixed_lots_for.empty(); },
       .bad = [](const R& r) { return !OneOf(r.fixed_lots_for, kFixedLotsFor); },
       .value = [](const R& r) -> FormatArg { return r.fixed_lots_for; }},
      {.path = "risk.tp_shares",
       .kind = "detail",
       .text = "risk.tp_shares: %v",
       .emit =
           [](const R& r, const RiskRule& row, std::vector<Problem>& out) {
             // When the shares parse, nothing is reported; otherwise the parser's error text goes
             // into the message and is appended to Args.
             auto shares = ParseTPShares(r.tp_shares);
             if (shares.ok()) return;
             const std::string& why = shares.error().Text();
             Problem p = row.Make(Format(row.text, why));
             p.Args.emplace_back(why);
             out.push_back(std::move(p));
           }},
  };
  return rules;
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// One "HH:MM" at the start of `v`.
bool clockTime(std::string_view v) {
  // Reads v[0] to v[4] without a size check, so v must hold at least five characters;
  // TradingHoursValid checks the length first.
  if (!digit(v[0]) || !digit(v[1]) || v[2] != ':' || !digit(v[3]) || !digit(v[4])) return false;
  const int hour = (v[0] - '0') * 10 + (v[1] - '0');
  // Hours 00 to 23; the first minute digit is at most 5, so minutes run 00 to 59. "24:00" and
  // "12:60" fail.
  return hour <= 23 && v[3] <= '5';
}

}  // namespace

bool TradingHoursValid(std::string_view v) {
  // The length test comes first and && stops there, so clockTime never reads past the end:
  // "09:00-17:30" passes, while "9:00-17:30" (10 characters) fails. Only the form is checked, so
  // an end before the start, as in "22:00-02:00", passes.
  return v.size() == 11 && clockTime(v.substr(0, 5)) && v[5] == '-' && clockTime(v.substr(6));
}

std::vector<Problem> riskProblems(const Risk& r) {
  // An empty result means the record passed every row.
  std::vector<Problem> out;
  for (const RiskRule& row : riskRules()) {
    // emit is tried first, and for such a row this loop checks nothing else, so an emit row must
    // do its own gating. Other rows add one problem when Fails holds, with their text formatted
    // with value when value is set and used as it stands otherwise.
    if (row.emit != nullptr) {
      row.emit(r, row, out);
    } else if (row.Fails(r)) {
      out.push_back(
          row.Make(row.value != nullptr ? Format(row.text, row.value(r)) : std::string(row.text)));
    }
  }
  return out;
}

}  // namespace kvn::config
