/*
 * Decides whether a profile may open a new signal right now by running a fixed chain of checks
 * over one Input and returning the first refusal as a Reason, or none. entryGuards drives the
 * chain: it calls withinTradingWindow, the profile's daily lines, ownDayLines, ownLimits,
 * checkProp and oppositeRule in that order. Moving a step changes which reason a caller sees when
 * several apply. No state is kept between calls; every value comes from the Input and its
 * configuration. implausibleLevel stands apart and compares the signal's levels with the current
 * price.
 */
#include "risk/guards.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "config/daily_lines.h"
#include "config/routing.h"
#include "risk/new_york.h"
#include "risk/prop.h"

namespace kvn::risk {
namespace {

// Returns a value-initialised mapped value (0 for counts and money) when the key is absent, so a
// listener or symbol with no entry yet counts as zero rather than failing the lookup.
template <class M>
typename M::mapped_type valueIn(const M& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? typename M::mapped_type{} : it->second;
}

// A default-constructed TimePoint means no entry was ever recorded, so the pause checks skip it
// instead of measuring from the epoch.
bool isSet(TimePoint t) {
  return t != TimePoint{};
}

// Seconds from `from` to `to`, with fractions.
double secondsBetween(TimePoint from, TimePoint to) {
  // Fractions matter for the pauses: an entry 59.5 s ago against a 60 s pause still refuses.
  return std::chrono::duration<double>(to - from).count();
}

// Reads "HH:MM" (validated by the configuration) as minutes of the day.
std::optional<int> minuteOfDay(std::string_view text) {
  // Anything but exactly two digits, a colon and two digits gives none, for example "9:30" or
  // "24:00"; "09:30" gives 570.
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (!digit(0) || !digit(1) || !digit(3) || !digit(4)) return std::nullopt;
  const int h = (text[0] - '0') * 10 + (text[1] - '0');
  const int m = (text[3] - '0') * 10 + (text[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Profile daily loss line (guard 7).
std::optional<Reason> dailyLoss(const Input& in) {
  const double line = config::DailyLossLine(in.Risk, in.Prop.StartOfDayEquity);
  // The negated test also treats a NaN line as no line, and a zero line means the rule is off.
  if (!(line > 0)) return std::nullopt;
  const double today =
      in.Risk.max_daily_loss_counts == "losses" ? -in.Daily.Loss : std::max(-in.Daily.Net, 0.0);
  // LossHit keeps an earlier breach in force: net +30 with LossHit 120 still measures 120 against
  // a line of 100.
  const double measured = std::max(today, in.Daily.LossHit);
  if (measured >= line) return MakeReason("reason.daily_loss", measured, line);
  return std::nullopt;
}

// Profile daily profit line (guard 8).
std::optional<Reason> dailyProfit(const Input& in) {
  const double target = config::DailyProfitLine(in.Risk, in.Prop.StartOfDayEquity);
  if (!(target > 0)) return std::nullopt;
  // ProfitHit plays the same role for the target: net 150 with ProfitHit 210 reaches 210 against
  // 200.
  const double reached = std::max(in.Daily.Net, in.Daily.ProfitHit);
  if (reached >= target) return MakeReason("reason.daily_profit", reached, target);
  return std::nullopt;
}

}  // namespace

std::optional<Reason> withinTradingWindow(TimePoint t, const config::Risk& risk) {
  // Offset zero reads the time as UTC, the broker's clock, never the local clock in Input.Now.
  const CivilTime c = CivilAt(t, std::chrono::seconds(0));
  // Day names must match the configured list exactly, in lower case and three letters.
  const std::string day = kDayNames[c.Weekday];
  if (std::find(risk.trading_days.begin(), risk.trading_days.end(), day) ==
      risk.trading_days.end()) {
    return MakeReason("reason.outside_days", i18n::Word{"day." + day});
  }
  // An empty hours string, one without a dash, or an end that does not parse all admit: only the
  // days check applies then.
  if (risk.trading_hours.empty()) return std::nullopt;
  const std::string_view hours = risk.trading_hours;
  const size_t dash = hours.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::optional<int> start = minuteOfDay(hours.substr(0, dash));
  const std::optional<int> end = minuteOfDay(hours.substr(dash + 1));
  if (!start || !end) return std::nullopt;
  // Seconds are dropped, so 17:00:59 still counts as 17:00 and lies inside a window ending at
  // 17:00.
  const int now = c.Hour * 60 + c.Minute;
  // When start is after end the window wraps midnight: for 22:00-06:00, start 1320 and end 360,
  // 23:30 (1410) and 05:00 (300) are inside, while 12:00 (720) is outside. Equal ends admit only
  // that one minute.
  const bool outside = *start <= *end ? (now < *start || now > *end) : (now < *start && now > *end);
  if (!outside) return std::nullopt;
  return MakeReason("reason.outside_hours", Format("%02d:%02d", c.Hour, c.Minute),
                    risk.trading_hours);
}

std::optional<Reason> ownDayLines(const Input& in) {
  // The listener's id keys every per-source map; an id missing from a map reads as 0.
  const std::string& id = in.Listener.id;
  const double base = in.Prop.StartOfDayEquity;
  // The listener's lines come from its own settings together with the profile's, measured against
  // the same start-of-day equity as the profile lines.
  const double lossLine = config::DailyLossLine(in.Listener, in.Risk, base);
  if (lossLine > 0) {
    // Same counting rule as the profile line: losses only when the listener's setting says so,
    // otherwise the net result clamped at zero.
    const double today = config::AtDailyLoss(in.Listener, in.Risk).Losses
                             ? -valueIn(in.Daily.LossPerSrc, id)
                             : std::max(-valueIn(in.Daily.NetPerSrc, id), 0.0);
    const double measured = std::max(today, valueIn(in.Daily.LossHitPerSrc, id));
    if (lossLine <= measured) return MakeReason("reason.source_daily_loss", id, measured, lossLine);
  }
  const double profitLine = config::DailyProfitLine(in.Listener, in.Risk, base);
  if (profitLine > 0) {
    // An earlier profit hit for this listener keeps the target reached even after the net result
    // falls back.
    const double reached =
        std::max(valueIn(in.Daily.ProfitHitPerSrc, id), valueIn(in.Daily.NetPerSrc, id));
    if (profitLine <= reached)
      return MakeReason("reason.source_daily_profit", id, reached, profitLine);
  }
  return std::nullopt;
}

std::optional<Reason> ownLimits(bool count, const Input& in) {
  // A cap of 0 switches that check off; the checks run in order and the first breach is returned.
  const config::Caps caps = in.Listener.Caps();
  const std::string& id = in.Listener.id;
  const std::string& symbol = in.Spec.Symbol;
  // The signals-per-day cap applies only with the count flag, so escalation does not stop at it.
  if (count && caps.DailyTrades > 0 && valueIn(in.Daily.TradesPerSrc, id) >= caps.DailyTrades)
    return MakeReason("reason.source_daily_cap", id, caps.DailyTrades);
  if (caps.CooldownSeconds > 0 && isSet(in.SourceLastEntry)) {
    // The pause runs on the broker's clock, from the listener's last entry.
    const double elapsed = secondsBetween(in.SourceLastEntry, in.ServerTime);
    if (elapsed < static_cast<double>(caps.CooldownSeconds))
      return MakeReason("reason.source_cooldown", id, elapsed, caps.CooldownSeconds);
  }
  // Anyway is not checked here; entryGuards drops this function's refusal when Anyway is set.
  if (!in.LiftConcurrent && caps.ConcurrentSignals > 0 &&
      in.Open.SourceConcurrent >= caps.ConcurrentSignals)
    return MakeReason("reason.source_max_concurrent", id, in.Open.SourceConcurrent,
                      caps.ConcurrentSignals);
  if (caps.OpenPositions > 0 && in.Open.SourceLegs >= caps.OpenPositions)
    return MakeReason("reason.source_max_open", id, in.Open.SourceLegs, caps.OpenPositions);
  if (caps.PositionsPerSymbol > 0) {
    const int onSymbol = valueIn(in.Open.SourceLegsBySymbol, symbol);
    if (onSymbol >= caps.PositionsPerSymbol)
      return MakeReason("reason.source_max_per_symbol", id, onSymbol, symbol,
                        caps.PositionsPerSymbol);
  }
  return std::nullopt;
}

std::optional<Reason> oppositeRule(const Input& in) {
  // With nothing open in the opposite direction the mode never matters.
  if (in.Opposite == 0) return std::nullopt;
  const std::string& mode = in.Risk.opposite_signals;
  const char* key = nullptr;
  // "ask" refuses until LiftOpposite is set; "skip", "close" and "reverse" refuse regardless of
  // that flag. Any other mode leaves key null and the signal trades beside.
  if (mode == "ask") {
    if (!in.LiftOpposite) key = "reason.opposite_ask";
  } else if (mode == "skip") {
    key = "reason.opposite_skip";
  } else if (mode == "close") {
    key = "reason.opposite_close";
  } else if (mode == "reverse") {
    key = "reason.opposite_reverse";
  }
  if (key == nullptr) return std::nullopt;
  // The label is the listener's name, or its id when the name is empty.
  return MakeReason(key, config::Label(in.Listener), in.Opposite, in.Spec.Symbol);
}

std::optional<Reason> entryGuards(bool count, const Input& in) {
  const config::Risk& risk = in.Risk;
  // A disabled listener refuses before any other check, even with Anyway.
  if (!in.Listener.enabled) return MakeReason("reason.source_disabled", config::Label(in.Listener));
  if (auto r = withinTradingWindow(in.ServerTime, risk)) return r;
  // Only the daily cap, the concurrent-signals limit, the listener's limits and the open-position
  // limits give way to Anyway. The trading window, equity floor, pause, daily lines,
  // funded-account rules, opposite rule and netting still refuse.
  if (count && !in.Anyway && risk.max_daily_trades > 0 && in.Daily.Trades >= risk.max_daily_trades)
    return MakeReason("reason.daily_cap", risk.max_daily_trades);
  // An equity of 0 is taken as not reported, so the floor cannot refuse on a missing value.
  if (risk.equity_floor > 0 && in.Account.Equity > 0 && risk.equity_floor > in.Account.Equity)
    return MakeReason("reason.equity_floor", in.Account.Equity, risk.equity_floor);
  if (risk.cooldown_seconds > 0 && isSet(in.LastEntry)) {
    const double elapsed = secondsBetween(in.LastEntry, in.ServerTime);
    if (elapsed < static_cast<double>(risk.cooldown_seconds))
      return MakeReason("reason.cooldown", elapsed, risk.cooldown_seconds);
  }
  if (!in.LiftConcurrent && !in.Anyway && risk.max_concurrent_signals > 0 &&
      in.Concurrent >= risk.max_concurrent_signals)
    return MakeReason("reason.max_concurrent", in.Concurrent, risk.max_concurrent_signals);
  if (auto r = dailyLoss(in)) return r;
  if (auto r = dailyProfit(in)) return r;
  if (auto r = ownDayLines(in)) return r;
  // The listener's limits are still evaluated with Anyway, but their refusal is discarded.
  if (auto r = ownLimits(count, in); r && !in.Anyway) return r;
  if (auto r = checkProp(in)) return r;
  if (auto r = oppositeRule(in)) return r;
  const std::string& symbol = in.Spec.Symbol;
  // On a netting account any open leg on the symbol refuses, even with Anyway.
  if (in.Netting && valueIn(in.Open.LegsBySymbol, symbol) > 0)
    return MakeReason("reason.netting_busy", symbol);
  if (!in.Anyway) {
    // These two limits have no "0 = none" test, so the configured value is always compared with
    // the open legs.
    if (in.Open.Legs >= risk.max_open_positions)
      return MakeReason("reason.max_open", in.Open.Legs, risk.max_open_positions);
    const int onSymbol = valueIn(in.Open.LegsBySymbol, symbol);
    if (onSymbol >= risk.max_positions_per_symbol)
      return MakeReason("reason.max_per_symbol", onSymbol, symbol, risk.max_positions_per_symbol);
  }
  return std::nullopt;
}

std::optional<Reason> implausibleLevel(const Input& in) {
  const double price = in.Price;
  // A price of 0, negative or NaN switches the check off, since no level could be measured against
  // it.
  if (!(price > 0)) return std::nullopt;
  // Limits are strict: a level of exactly twice or exactly half the price passes.
  auto far = [&](double level) { return level > 2 * price || level < price / 2; };
  auto refuse = [&](const char* key, double level) {
    // The second argument is the distance in percent of the price: entry 2.3 against 1.1 gives 1.2
    // / 1.1 × 100 ≈ 109.09.
    return MakeReason(key, level, std::abs(level - price) / price * 100, price);
  };
  const signal::Signal& s = in.Signal;
  // The order fixes which level is reported: entry, band low, band high, then stop-loss, then each
  // take-profit in turn.
  for (const std::optional<double>& level : {s.Entry, s.EntryLow, s.EntryHigh}) {
    if (level && far(*level)) return refuse("reason.implausible_entry", *level);
  }
  if (s.SL && far(*s.SL)) return refuse("reason.implausible_sl", *s.SL);
  for (double tp : s.TPs) {
    if (far(tp)) return refuse("reason.implausible_tp", tp);
  }
  return std::nullopt;
}

}  // namespace kvn::risk
