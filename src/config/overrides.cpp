// Listener overrides: laying them over the profile's risk, caps, upkeep, legacy keys; base
// symbols and take-profit shares.

#include "config/overrides.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/numbers.h"
#include "base/unicode.h"
#include "config/json_io.h"

namespace kvn::config {

namespace {

using Json = nlohmann::ordered_json;

// Replaces dst when the override sets the value, whatever it is.
template <class T, class U>
void lay(const std::optional<T>& v, U& dst) {
  if (v) dst = *v;
}

// Replaces dst only when the override sets a text that is not empty.
void layChoice(const std::optional<std::string>& v, std::string& dst) {
  if (v && !v->empty()) dst = *v;
}

// Splits at every ".".
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Each piece runs up to the next dot or to the end, so "runner.start" gives {"runner", "start"},
  // "a." gives {"a", ""} and "" gives {""}. A path never yields zero pieces, which Without relies
  // on when it takes parts.back().
  while (true) {
    std::size_t dot = path.find('.', start);
    // When dot is npos, the length passed is npos, which substr clamps to the rest of the text.
    parts.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The override as the JSON writer writes it: set keys only.
std::optional<Json> toJson(const RiskOverride& o) {
  auto text = WriteJson(o);
  if (!text.ok()) return std::nullopt;
  // With exceptions off, text that is not valid JSON parses to a discarded value. That value is
  // not an object, so bad text also gives nullopt instead of throwing.
  Json j = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// IsCurrencyCode matches these by exact, case-sensitive comparison, so only these upper-case
// spellings count; BaseSymbol upper-cases before asking.
constexpr std::array<std::string_view, 28> kCurrencyCodes = {
    "USD", "EUR", "GBP", "JPY", "CHF", "AUD", "NZD", "CAD", "SGD", "HKD",
    "NOK", "SEK", "DKK", "ZAR", "MXN", "TRY", "PLN", "HUF", "CZK", "CNH",
    "XAU", "XAG", "XPT", "XPD", "BTC", "ETH", "LTC", "XRP"};

}  // namespace

// Works on a copy, so the receiver is never changed. The runner and followups blocks are laid
// member by member, so an override that sets one runner member keeps the profile's other runner
// members.
Risk Risk::With(const RiskOverride& o) const {
  Risk r = *this;
  layChoice(o.sizing_mode, r.sizing_mode);
  lay(o.risk_percent, r.risk_percent);
  layChoice(o.fixed_lots_for, r.fixed_lots_for);
  lay(o.fixed_lots, r.fixed_lots);
  lay(o.fixed_cash, r.fixed_cash);
  lay(o.max_lots_per_order, r.max_lots_per_order);
  layChoice(o.multi_tp, r.multi_tp);
  lay(o.tp_shares, r.tp_shares);  // also "" (even shares)
  layChoice(o.trail_stop_mode, r.trail_stop_mode);
  lay(o.trail_stop_pips, r.trail_stop_pips);
  lay(o.trail_cushion_pips, r.trail_cushion_pips);
  lay(o.trail_from_tp, r.trail_from_tp);
  lay(o.tp_max_jump, r.tp_max_jump);
  layChoice(o.opposite_signals, r.opposite_signals);
  lay(o.max_legs_per_signal, r.max_legs_per_signal);
  lay(o.require_full_signal, r.require_full_signal);
  // An absent runner block leaves r.runner exactly as the profile has it, and a present block with
  // every member unset changes nothing either.
  if (o.runner) {
    const RunnerOverride& ru = *o.runner;
    lay(ru.protect, r.runner.protect);
    layChoice(ru.unit, r.runner.unit);
    lay(ru.start, r.runner.start);
    lay(ru.trail, r.runner.trail);
    lay(ru.weekend_exit, r.runner.weekend_exit);
    lay(ru.weekend_minutes, r.runner.weekend_minutes);
    lay(ru.max_hours, r.runner.max_hours);
  }
  if (o.followups) {
    const FollowupsOverride& fu = *o.followups;
    layChoice(fu.exits, r.followups.exits);
    layChoice(fu.manage, r.followups.manage);
    lay(fu.partial_share, r.followups.partial_share);
  }
  lay(o.require_stop_loss, r.require_stop_loss);
  lay(o.default_sl_points, r.default_sl_points);
  lay(o.stop_override, r.stop_override);
  lay(o.stop_override_pips, r.stop_override_pips);
  lay(o.max_spread_points, r.max_spread_points);
  lay(o.max_slippage_points, r.max_slippage_points);
  lay(o.trading_days, r.trading_days);    // a copy, also of an empty list
  lay(o.trading_hours, r.trading_hours);  // also "" (all day)
  // Own caps and max_daily_loss_counts are not laid over.
  lay(o.max_daily_loss_floating, r.max_daily_loss_floating);
  lay(o.max_daily_loss_delete_pending, r.max_daily_loss_delete_pending);
  lay(o.max_daily_loss_close_losers, r.max_daily_loss_close_losers);
  lay(o.max_daily_loss_close_winners, r.max_daily_loss_close_winners);
  lay(o.daily_profit_target_floating, r.daily_profit_target_floating);
  lay(o.daily_profit_target_delete_pending, r.daily_profit_target_delete_pending);
  lay(o.daily_profit_target_close_losers, r.daily_profit_target_close_losers);
  lay(o.daily_profit_target_close_winners, r.daily_profit_target_close_winners);
  return r;
}

// Without an override, the profile's risk comes back unchanged; the override's caps never reach
// the result, since With does not lay them.
Risk Source::Rules(const Risk& profile) const {
  if (!override) return profile;
  return profile.With(*override);
}

// Caps come only from the listener's override, never from the profile. With no override the result
// is a default-built Caps; with one, each cap the override leaves unset becomes 0 through
// value_or.
config::Caps Source::Caps() const {
  config::Caps c;
  if (!override) return c;
  const RiskOverride& o = *override;
  c.DailyTrades = o.max_daily_trades.value_or(0);
  c.OpenPositions = o.max_open_positions.value_or(0);
  c.PositionsPerSymbol = o.max_positions_per_symbol.value_or(0);
  c.ConcurrentSignals = o.max_concurrent_signals.value_or(0);
  c.CooldownSeconds = o.cooldown_seconds.value_or(0);
  c.DailyLoss = o.max_daily_loss.value_or(0);
  c.DailyProfit = o.daily_profit_target.value_or(0);
  c.TotalLots = o.max_total_lots.value_or(0);
  c.LotsPerSymbol = o.max_lots_per_symbol.value_or(0);
  return c;
}

// Compares with a default-built override, so any set key makes it non-empty, even one set to 0,
// false or the empty text; tidy calls this last to decide whether the whole override goes.
bool RiskOverride::empty() const {
  return *this == RiskOverride{};
}

// Works on the JSON the writer produces, so the path uses the JSON key names and each piece must
// name a non-null member of an object. "runner" is true once any runner member is set, and a path
// that continues past a number is false. Every call serialises and reparses the whole override.
bool RiskOverride::Has(std::string_view path) const {
  auto j = toJson(*this);
  if (!j) return false;
  const Json* cur = &*j;
  for (const std::string& part : splitPath(path)) {
    if (!cur->is_object()) return false;
    auto it = cur->find(part);
    if (it == cur->end() || it->is_null()) return false;
    cur = &*it;
  }
  return true;
}

// Erases each path from the JSON form, reads the result back into a fresh override and tidies it,
// so a block left with nothing set disappears. nullopt comes back both when the JSON round trip
// fails and when no key is left.
std::optional<RiskOverride> RiskOverride::Without(std::span<const std::string> paths) const {
  auto j = toJson(*this);
  if (!j) return std::nullopt;
  for (const std::string& path : paths) {
    std::vector<std::string> parts = splitPath(path);
    Json* cur = &*j;
    // Walks every piece but the last and stops at a missing member or one that is not an object.
    // For "runner.start" it steps into "runner" and then erases "start" there; for a one-piece
    // path it stays at the root.
    for (std::size_t i = 0; i + 1 < parts.size() && cur != nullptr; ++i) {
      auto it = cur->find(parts[i]);
      cur = (it == cur->end() || !it->is_object()) ? nullptr : &*it;
    }
    // Erasing a key that is not there changes nothing, so repeated paths and paths to unset keys
    // are harmless.
    if (cur != nullptr && cur->is_object()) cur->erase(parts.back());
  }
  // Starts from a default override for ReadJson to fill in place.
  std::optional<RiskOverride> out(std::in_place);
  if (!ReadJson(j->dump(), *out).ok()) return std::nullopt;
  tidy(out);
  return out;
}

bool Has(const std::optional<RiskOverride>& o, std::string_view path) {
  return o && o->Has(path);
}

std::optional<RiskOverride> Without(const std::optional<RiskOverride>& o,
                                    std::span<const std::string> paths) {
  if (!o) return std::nullopt;
  return o->Without(paths);
}

// Empty texts are unset before each block is compared with an empty one, so a runner whose only
// member was unit "" goes too. The empty() check runs last so that blocks just dropped count as
// unset.
void tidy(std::optional<RiskOverride>& o) {
  if (!o) return;
  auto unsetEmpty = [](std::optional<std::string>& v) {
    if (v && v->empty()) v.reset();
  };
  unsetEmpty(o->sizing_mode);
  unsetEmpty(o->fixed_lots_for);
  unsetEmpty(o->multi_tp);
  unsetEmpty(o->trail_stop_mode);
  unsetEmpty(o->opposite_signals);
  unsetEmpty(o->max_daily_loss_counts);
  if (o->runner) {
    unsetEmpty(o->runner->unit);
    if (*o->runner == RunnerOverride{}) o->runner.reset();
  }
  if (o->followups) {
    unsetEmpty(o->followups->exits);
    unsetEmpty(o->followups->manage);
    if (*o->followups == FollowupsOverride{}) o->followups.reset();
  }
  if (o->empty()) o.reset();
}

// A legacy key moves in only when the override leaves that key unset, so the override's own value
// wins. Numbers move only when above zero, texts only when not empty, and the two runner switches
// only for the exact words "on" or "off". The runner block is always assigned and the result
// tidied, so a block or override left with nothing set ends up absent. Clearing legacy at the end
// makes a second call add nothing.
void Source::foldLegacyOverrides() {
  RiskOverride o = override.value_or(RiskOverride{});
  const LegacyListenerKeys& l = legacy;
  if (!o.trail_stop_mode && !l.trail_stop_mode.empty()) o.trail_stop_mode = l.trail_stop_mode;
  if (!o.trail_stop_pips && l.trail_stop_pips > 0) o.trail_stop_pips = l.trail_stop_pips;
  if (!o.max_legs_per_signal && l.max_legs_per_signal > 0) {
    o.max_legs_per_signal = l.max_legs_per_signal;
  }
  if (!o.multi_tp && !l.multi_tp.empty()) o.multi_tp = l.multi_tp;
  if (!o.tp_shares && !l.tp_shares.empty()) o.tp_shares = l.tp_shares;
  if (!o.max_daily_trades && l.max_daily_trades > 0) o.max_daily_trades = l.max_daily_trades;

  RunnerOverride ru = o.runner.value_or(RunnerOverride{});
  // Any other text, including "On", "yes" and the empty text, gives nullopt, which leaves the
  // member unset.
  auto onOff = [](const std::string& v) -> std::optional<bool> {
    if (v == "on") return true;
    if (v == "off") return false;
    return std::nullopt;
  };
  if (!ru.protect) ru.protect = onOff(l.runner_protect);
  if (!ru.weekend_exit) ru.weekend_exit = onOff(l.runner_weekend_exit);
  if (!ru.unit && !l.runner_unit.empty()) ru.unit = l.runner_unit;
  if (!ru.start && l.runner_start > 0) ru.start = l.runner_start;
  if (!ru.trail && l.runner_trail > 0) ru.trail = l.runner_trail;
  if (!ru.max_hours && l.runner_max_hours > 0) ru.max_hours = l.runner_max_hours;
  o.runner = ru;

  std::optional<RiskOverride> folded(std::move(o));
  tidy(folded);
  override = std::move(folded);
  legacy = LegacyListenerKeys{};
}

bool IsCurrencyCode(std::string_view code) {
  return std::find(kCurrencyCodes.begin(), kCurrencyCodes.end(), code) != kCurrencyCodes.end();
}

// Trims white space with the Unicode-aware trim and upper-cases before cutting; a dot at position
// 0 is kept, so ".x" does not become empty. The pair rule needs 7 to 10 characters. "btcusd_i" has
// 8, and BTC and USD are both codes, so it becomes "BTCUSD"; "EURXYZ1" stays whole because XYZ is
// not in the list.
std::string BaseSymbol(std::string_view name) {
  std::string s = ToUpper(TrimUnicodeSpace(name));
  std::size_t dot = s.find('.');
  if (dot != std::string::npos && dot != 0) s.resize(dot);
  // The lower bound of 7 also keeps substr(3, 3) inside the text.
  if (s.size() >= 7 && s.size() <= 10 && IsCurrencyCode(std::string_view(s).substr(0, 3)) &&
      IsCurrencyCode(std::string_view(s).substr(3, 3))) {
    s.resize(6);
  }
  return s;
}

Result<std::vector<double>> ParseTPShares(std::string_view text) {
  std::string_view t = TrimSpace(text);
  std::vector<double> shares;
  // A blank text is a valid empty list, not an error.
  if (t.empty()) return shares;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits the untrimmed text, so every comma makes a piece: "1,,2" and "1,2," each give three
  // pieces, and the empty piece fails the number check below.
  while (true) {
    std::size_t comma = t.find(',', start);
    parts.push_back(t.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The count is checked before any piece is parsed, so eleven pieces give the too-many error even
  // when some of them are not numbers.
  if (parts.size() > 10) return ErrTooManyShares;
  for (std::string_view raw : parts) {
    std::string_view part = TrimSpace(raw);
    auto v = ParseFloat(part);  // refuses nan and inf
    // The finite check and the <= 0 test together let only positive finite values through, so "0"
    // and "-2" fail here.
    if (!v.ok() || !IsFinite(*v) || *v <= 0) {
      // The message quotes the trimmed piece and wraps ErrShareNotPositive, so callers can test
      // for the sentinel with Is. The first bad piece ends the parse, and no partial list is
      // returned.
      return Error::Wrapping(Format("%q is not a positive number", part), ErrShareNotPositive);
    }
    shares.push_back(*v);
  }
  return shares;
}

}  // namespace kvn::config
