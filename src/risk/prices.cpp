/*
 * Decides how a signal enters (at market, as a resting limit, or as a stop), refuses entries whose
 * price has run too far from the entry, and reads mistyped prices back into range before a signal
 * is judged. resolveEntry takes the first matching rule; on the branches that enter now it asks
 * the deviation guard, which deviationFor builds from the listener's limit and the signal's band.
 * restAtEntry and waitForEntry supply the resting limits. asTheMessageSays rewrites the entry mode
 * in the same Input that resolveEntry reads, so its switch only takes effect when it runs first.
 * ReadTypos carries one ReadMethod from the entry prices to the rest, and puts every field back
 * when any reading or the final order check fails.
 */
#include "risk/prices.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <string_view>

#include "base/format.h"
#include "base/numbers.h"
#include "risk/runner.h"
#include "wire/pip.h"

namespace kvn::risk {
namespace {

bool isBuy(const Input& in) {
  return in.Signal.Side.IsBuy();
}

// The listener places broker-side stop orders.
bool stopOrdersAllowed(const config::Source& l) {
  // A TradingView listener counts as allowing broker-side stops whatever its stop_orders flag
  // says.
  return l.stop_orders || l.platform == "tradingview";
}

// The listener enters as the message words it.
bool entersAsMessageSays(const config::Source& l) {
  // A TradingView listener enters as worded even when entry_from_message is off.
  return l.entry_from_message || l.platform == "tradingview";
}

bool anywayAtMarket(const Input& in) {
  return in.Anyway && in.Plan == kMarket;
}

bool anywayAsLimit(const Input& in) {
  return in.Anyway && in.Plan == kLimit;
}

// A missing entry reads as 0, and each caller treats 0 as no entry through its own `> 0` test; for
// example, a 0 entry turns the deviation guard off.
double valueOr0(const std::optional<double>& v) {
  return v.has_value() ? *v : 0;
}

bool hasBand(const signal::Signal& s) {
  return s.EntryLow.has_value() && s.EntryHigh.has_value();
}

// "BUY LIMIT", "SELL STOP", …
std::string sideWord(const Input& in, std::string_view order) {
  // The side's text is upper-cased and joined with the order word, giving for example "BUY LIMIT"
  // for a buy and "LIMIT".
  std::string out = ToUpper(in.Signal.Side.Text());
  out += ' ';
  out += order;
  return out;
}

EntryChoice market(std::vector<Reason> reasons = {}) {
  EntryChoice c;
  c.Type = std::string(kMarket);
  c.Reasons = std::move(reasons);
  return c;
}

// The choice is default-constructed, so its Type is empty, which is how callers tell a refusal
// from a choice.
EntryResolution refused(Reason r) {
  return EntryResolution{EntryChoice{}, std::move(r)};
}

// The shortest decimal form of x, never with an exponent.
std::string_view shortest(double x, std::array<char, 400>& buf) {
  // With chars_format::fixed and no precision, to_chars writes the shortest digits that read back
  // to the same double (10800 gives "10800", 1.08 gives "1.08"); on error the view is empty.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
  if (res.ec != std::errc{}) return {};
  return std::string_view(buf.data(), res.ptr - buf.data());
}

double pow10(int e) {
  // Powers 0 to 10 come from the table as exact doubles; any other exponent falls back to
  // std::pow.
  static constexpr double kPow[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  if (e >= 0 && e <= 10) return kPow[e];
  return std::pow(10.0, e);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The deviation guard

Deviation NewDeviation(const wire::SymbolSpec& spec, double entry, const config::Source& listener) {
  Deviation d;
  d.pip = wire::PipValue(spec);
  d.n = listener.max_entry_deviation;
  d.unit = listener.max_entry_deviation_unit;
  d.entry = entry;
  // Example: 20 pips on a symbol with a pip of 0.0001 gives a cap of 0.002; 0.5 percent of an
  // entry of 2000 gives a cap of 10.
  if (entry > 0 && d.n > 0) d.cap = d.unit == "percent" ? d.n * entry / 100 : d.n * d.pip;
  return d;
}

Deviation Deviation::Zone(double a, double b) const {
  const double low = std::min(a, b);
  const double high = std::max(a, b);
  Deviation d = *this;
  // Zone(1.1010, 1.1000) sets lo 1.1000 and hi 1.1010; Zone(1.1, 1.1) and Zone(0, 1.2) leave hi at
  // 0, and hi 0 means no zone.
  if (low > 0 && high > low) {
    d.lo = low;
    d.hi = high;
  }
  return d;
}

double Deviation::distance(double price) const {
  // With a zone, any price between lo and hi is 0 away; for lo 1.1000 and hi 1.1010, the price
  // 1.0990 is 0.001 away, measured from lo.
  if (hi > 0) {
    if (price < lo) return lo - price;
    if (price > hi) return price - hi;
    return 0;
  }
  return std::abs(price - entry);
}

std::optional<Reason> Deviation::Exceeded(double price) const {
  // Only cap switches the guard on; the comparison below uses n in the listener's unit. The
  // negated test also treats a NaN cap as off.
  if (!(cap > 0)) return std::nullopt;
  const bool percent = unit == "percent";
  // Percent is always taken relative to entry, even with a zone. For pips: (1.10201 − 1.1) /
  // 0.0001 = 20.1 pips.
  const double converted = percent ? distance(price) / entry * 100 : distance(price) / pip;
  // Compared at three decimals, so that a price at the limit passes whatever the binary
  // representation of the subtraction left behind.
  const double truncated = std::floor(1000 * converted) / 1000;
  // Example: 20.0004 pips truncates to 20.000, which is not above 20, so it passes; 20.011 stays
  // 20.011 and refuses.
  if (!(truncated > n)) return std::nullopt;
  // The text shows the untruncated distance, with at least one decimal for pips ("10.0") and at
  // least two for percent ("1.00"); 0.525 keeps all three decimals.
  const std::string text = print(percent ? 2 : 1, converted);
  if (hi > 0) {
    return MakeReason(percent ? "reason.deviation_zone_percent" : "reason.deviation_zone_pips",
                      price, text, lo, hi, n);
  }
  return MakeReason(percent ? "reason.deviation_percent" : "reason.deviation_pips", price, text,
                    entry, n);
}

Deviation deviationFor(double entry, const Input& in) {
  Deviation d = NewDeviation(in.Spec, entry, in.Listener);
  if (hasBand(in.Signal)) d = d.Zone(*in.Signal.EntryLow, *in.Signal.EntryHigh);
  return d;
}

std::string print(int minDecimals, double x) {
  // Four fixed decimals first, so 1.23456 becomes "1.2346" before trailing zeros are trimmed.
  std::string s = Format("%.4f", x);
  const size_t point = s.find('.');
  // Non-finite values have no decimal point and come back exactly as formatted.
  if (point == std::string::npos) return s;
  const size_t keep = point + 1 + static_cast<size_t>(std::max(minDecimals, 0));
  while (s.size() > keep && s.back() == '0') s.pop_back();
  // The bare point is dropped only when minDecimals is 0: print(0, 3) gives "3" rather than "3.".
  if (s.back() == '.') s.pop_back();
  return s;
}

// ---------------------------------------------------------------------------------------
// Entry resolution

std::vector<Reason> asTheMessageSays(Input& in) {
  // Placing anyway leaves the listener's mode alone, so the anyway rules in resolveEntry see the
  // mode the listener had.
  if (!entersAsMessageSays(in.Listener) || anywayAtMarket(in) || anywayAsLimit(in)) return {};
  // Limit is tested first, so a message worded both ways switches to limit.
  if (in.Signal.Limit) {
    // No reason is returned when the mode already matches, so a second call is silent.
    if (in.Listener.entry_mode == kLimit) return {};
    in.Listener.entry_mode = std::string(kLimit);
    return {MakeReason("reason.as_message_limit", sideWord(in, "LIMIT"))};
  }
  if (in.Signal.Market) {
    if (in.Listener.entry_mode == kMarket) return {};
    in.Listener.entry_mode = std::string(kMarket);
    return {MakeReason("reason.as_message_market")};
  }
  return {};
}

std::optional<EntryChoice> restAtEntry(double entry, const Input& in) {
  const bool buy = isBuy(in);
  double at = entry;
  // A buy rests at the higher band edge and a sell at the lower one, because a falling or rising
  // price reaches that edge first.
  if (hasBand(in.Signal)) {
    at = buy ? std::max(*in.Signal.EntryLow, *in.Signal.EntryHigh)
             : std::min(*in.Signal.EntryLow, *in.Signal.EntryHigh);
  }
  if (!(at > 0)) return std::nullopt;
  // For a buy, an ask at or below the resting price means the limit could not rest; resolveEntry
  // turns this into "reason.anyway_no_limit".
  if (buy ? in.Price <= at : in.Price >= at) return std::nullopt;
  EntryChoice c;
  c.Type = std::string(kLimit);
  c.Price = at;
  c.Wait = true;
  return c;
}

std::optional<EntryChoice> waitForEntry(double entry, const Input& in) {
  const bool buy = isBuy(in);
  const double p = in.Price;
  // A buy's target counts as passed when it is at or below the price, and a sell's when it is at
  // or above it. The first passed target in list order is named: with TPs {1.105, 1.11} and an ask
  // of 1.106, it is 1.105.
  const auto passed = std::find_if(in.Signal.TPs.begin(), in.Signal.TPs.end(),
                                   [&](double tp) { return buy ? tp <= p : tp >= p; });
  if (passed == in.Signal.TPs.end()) return std::nullopt;
  std::optional<EntryChoice> c = restAtEntry(entry, in);
  if (!c) return std::nullopt;
  // restAtEntry gives no reasons, so this assignment sets the only one.
  c->Reasons = {MakeReason("reason.tp_passed_wait", *passed, p, c->Price)};
  return c;
}

EntryResolution resolveEntry(const Input& in) {
  const double e = valueOr0(in.Signal.Entry);
  const double p = in.Price;
  const bool buy = isBuy(in);
  // A buy beats its entry when the price is below it, and a sell when the price is above it.
  // IsSell is tested separately, so a side that is neither never beats.
  const bool beats = (buy && p < e) || (in.Signal.Side.IsSell() && p > e);
  const config::Source& l = in.Listener;

  // The anyway rules come before stop wording and entry mode, so they hold even in limit mode.
  if (anywayAtMarket(in)) return {market({MakeReason("reason.anyway_market")}), std::nullopt};
  if (anywayAsLimit(in)) {
    std::optional<EntryChoice> c = restAtEntry(e, in);
    if (!c) return refused(MakeReason("reason.anyway_no_limit"));
    c->Reasons = {MakeReason("reason.anyway_limit", c->Price)};
    return {std::move(*c), std::nullopt};
  }
  // Stop branch: beats here means the price has not yet reached the stop. For a buy stop at 1.2
  // with the ask at 1.199, the stop is placed; with the ask at 1.2005, the guard runs and then the
  // entry goes to market.
  if (stopOrdersAllowed(l) && in.Signal.Stop && e > 0) {
    if (beats) {
      EntryChoice c;
      c.Type = std::string(kStop);
      c.Price = e;
      c.Reasons = {MakeReason("reason.stop_waits", e)};
      return {std::move(c), std::nullopt};
    }
    if (auto r = deviationFor(e, in).Exceeded(p)) return refused(std::move(*r));
    return {market({MakeReason("reason.stop_reached", p, e)}), std::nullopt};
  }
  if (l.entry_mode == kLimit) {
    if (!(e > 0)) return {market(), std::nullopt};
    if (beats) {
      // Any value other than "skip" takes the better price at market, after the guard.
      if (l.limit_if_better == "skip") return refused(MakeReason("reason.better_skipped", p, e));
      if (auto r = deviationFor(e, in).Exceeded(p)) return refused(std::move(*r));
      EntryChoice c = market({MakeReason("reason.better_market", p, e)});
      c.CapSlippage = true;
      const double point = in.Spec.Point;
      if (point > 0) {
        // Held within int: a gap of more points than that (a tiny point from a broken symbol
        // record) would not convert.
        const double points = std::floor(std::abs(e - p) / point + 1e-9);
        c.SlippagePoints = static_cast<int>(std::min(points, double(INT_MAX)));
      }
      return {std::move(c), std::nullopt};
    }
    // The price has not beaten the entry, so a limit is placed at the entry. Wait stays false:
    // this limit is the mode's normal entry, not a wait for a passed target.
    EntryChoice c;
    c.Type = std::string(kLimit);
    c.Price = e;
    return {std::move(c), std::nullopt};
  }
  // Modes other than limit pass the guard first; without an entry, e is 0 and the guard is off.
  if (auto r = deviationFor(e, in).Exceeded(p)) return refused(std::move(*r));
  if (l.passed_tp == "wait") {
    // When no target is passed, or the limit cannot rest, the entry falls through to market.
    if (std::optional<EntryChoice> c = waitForEntry(e, in)) return {std::move(*c), std::nullopt};
  }
  return {market(), std::nullopt};
}

std::vector<Reason> orderHints(const Input& in) {
  const double e = valueOr0(in.Signal.Entry);
  // Only one hint is ever returned, and the stop hint comes before the limit hint.
  if (!(e > 0) || anywayAtMarket(in) || anywayAsLimit(in)) return {};
  if (in.Signal.Stop && !stopOrdersAllowed(in.Listener))
    return {MakeReason("reason.hint_stop_orders", sideWord(in, "STOP"), e)};
  if (in.Signal.Limit && in.Listener.entry_mode != kLimit)
    return {MakeReason("reason.hint_limit_entry", sideWord(in, "LIMIT"), e)};
  return {};
}

ClearedLimit clearOfPrice(double limit, const Input& in) {
  const wire::SymbolSpec& spec = in.Spec;
  const double p = in.Price;
  // The default answer is the given limit, unmoved and without a note.
  ClearedLimit out{std::nullopt, false, limit};
  if (!(spec.StopsLevel > 0 && spec.Point > 0 && p > 0)) return out;
  const bool buy = isBuy(in);
  // The gap is positive only when the limit lies on the trader's side of the price (below for a
  // buy, above for a sell); a limit on the other side is left alone.
  const double gap = buy ? p - limit : limit - p;
  // The thousandth of a point lets a limit exactly StopsLevel points away count as clear. Example:
  // ask 1.1, StopsLevel 10, Point 0.00001: 1.09998 is 2 points away and is moved, while 1.0999 is
  // 10 points away and stays.
  if (gap >= 0 && gap < static_cast<double>(spec.StopsLevel) * spec.Point - spec.Point / 1000) {
    // The new limit is measured from the price, not from the old limit: 1.1 − 11 × 0.00001 =
    // 1.09989.
    out.Price = ClearLimit(spec, buy, p, spec.StopsLevel);
    out.Moved = true;
    out.Note = MakeReason("reason.limit_moved", limit, out.Price, spec.StopsLevel);
  }
  return out;
}

double ClearLimit(const wire::SymbolSpec& spec, bool buy, double price, std::int64_t steps) {
  // In double: a level of INT64_MAX points is as far as it says, never a wrapped count.
  const double distance = (static_cast<double>(steps) + 1) * spec.Point;
  return roundToDigits(spec.Digits, buy ? price - distance : price + distance);
}

// ---------------------------------------------------------------------------------------
// Mistyped prices

int decimals(double x) {
  std::array<char, 400> buf;
  // When the conversion fails, the view is empty, no point is found, and the count is 0.
  const std::string_view s = shortest(x, buf);
  const size_t point = s.find('.');
  return point == std::string_view::npos ? 0 : static_cast<int>(s.size() - point - 1);
}

double roundTo(int n, double x) {
  // A negative n counts as 0, so roundTo(−2, 1234.5) rounds to the whole number 1235; std::round
  // sends halves away from zero.
  const double scale = pow10(std::max(n, 0));
  return std::round(x * scale) / scale;
}

bool ReadCheck::Passes(double c) const {
  // Example: Center 1.085 and Share 0.03 accept candidates within ±0.03255 of the price, still
  // inside Above and Below.
  return std::abs(c - Center) <= Share * Center && c > Above && c < Below;
}

NearReading readNear(int digits, ReadMethod method, bool entry, const ReadCheck& check,
                     double value, double reference) {
  // A failure hands back the method it was given, so a caller that ignores the result keeps its
  // binding.
  const NearReading failed{0, method, false};
  // Once the method restores digits, no shift is tried.
  if (method.kind != ReadMethod::Restore) {
    int found = 0;
    double candidate = 0;
    int foundExp = 0;
    // Each power from 10^−6 to 10^6 except 10^0 is tried; a Shift method limits the search to its
    // own exponent.
    for (int e = -6; e <= 6; ++e) {
      if (e == 0) continue;
      if (method.kind == ReadMethod::Shift && e != method.exp) continue;
      // A division by the power of ten keeps 10800 × 10^-4 from reading 1.0800000000000001
      // before the rounding below; both forms round to the same candidate.
      const double shifted = e < 0 ? value / pow10(-e) : value * pow10(e);
      // Shifting by 10^e moves the decimals by −e. For 10800 and e = −4, rounding to 0 − (−4) = 4
      // decimals gives 1.08.
      const double c = roundTo(decimals(value) - e, shifted);
      if (check.Passes(c)) {
        ++found;
        candidate = c;
        foundExp = e;
      }
    }
    // Exactly one passing shift is required; two passing shifts make the reading ambiguous, and
    // ambiguous readings fail.
    if (found == 1) return {candidate, ReadMethod{ReadMethod::Shift, foundExp}, true};
    // A bound shift whose power failed does not fall back to restoring digits.
    if (found > 1 || method.kind == ReadMethod::Shift) return failed;
  }
  const double unit = pow10(digits);
  // Restoring needs a positive value with fewer digits than the unit, and a reference above the
  // unit.
  if (value <= 0 || value >= unit || reference <= unit) return failed;
  // Example: digits 2 gives a unit of 100; (2345 − 52) / 100 = 22.93, which rounds to 23, so the
  // value becomes 2352.
  const double k = std::round((reference - value) / unit);
  const double c = roundTo(decimals(value), k * unit + value);
  if (!(k > 0) || !check.Passes(c)) return failed;
  // Example: an entry of 90 against 2345 restores to 2390, which is 45 away; that passes a 3 %
  // check but not the 100/3 limit, so the reading fails.
  if (entry && !(std::abs(c - reference) <= unit / 3)) return failed;
  return {c, ReadMethod{ReadMethod::Restore, 0}, true};
}

bool holdsTogether(const signal::Signal& s) {
  const bool buy = s.Side.IsBuy();
  bool hasEntry = false;
  double low = 0;
  double high = 0;
  // A band gives a low and a high edge; a single Entry is both edges.
  if (hasBand(s)) {
    low = std::min(*s.EntryLow, *s.EntryHigh);
    high = std::max(*s.EntryLow, *s.EntryHigh);
    hasEntry = true;
  } else if (s.Entry.has_value()) {
    low = high = *s.Entry;
    hasEntry = true;
  }
  if (s.SL.has_value()) {
    const double sl = *s.SL;
    // The stop must lie strictly beyond the entry (below the low edge for a buy, above the high
    // edge for a sell). The negated comparisons also fail on NaN.
    if (hasEntry && (buy ? !(sl < low) : !(sl > high))) return false;
    for (double tp : s.TPs)
      if (buy ? !(sl < tp) : !(sl > tp)) return false;
  }
  if (hasEntry) {
    // Every target must lie strictly beyond the entry on the profit side, so a target equal to an
    // edge fails.
    for (double tp : s.TPs)
      if (buy ? !(tp > high) : !(tp < low)) return false;
  }
  return true;
}

namespace {

// The digit count of a price: 0 below 1, else the digits of its whole part.
int digitCount(double x) {
  if (x < 1) return 0;
  int n = 1;
  // Example: 2345.6 has 4 digits and 52 has 2.
  for (double whole = std::floor(x); whole >= 10; whole = std::floor(whole / 10)) ++n;
  return n;
}

// Adds "old → new" to the notes unless it is there already.
void addNote(std::vector<std::string>& notes, double from, double to) {
  std::array<char, 400> buf;
  // The first text is copied into `note` before the same buffer is reused for the second one.
  std::string note(shortest(from, buf));
  note += " \u2192 ";
  note += shortest(to, buf);
  // The same reading twice, such as two equal targets, gives one note.
  if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
}

}  // namespace

TypoReading ReadTypos(signal::Signal s, double price) {
  const double p = price;
  // Without a price above 0 and a valid side, the signal comes back untouched.
  if (!(p > 0) || !s.Side.Valid()) return {std::move(s), {}};
  const bool buy = s.Side.IsBuy();
  // The bounds are exclusive: with a price of 2, the values 1 and 4 are not far off. A value of 0
  // or below never is.
  const auto farOff = [&](double v) { return v > 0 && (v < p / 2 || v > 2 * p); };
  const auto optFar = [&](const std::optional<double>& v) { return v.has_value() && farOff(*v); };

  bool any = optFar(s.Entry) || optFar(s.EntryLow) || optFar(s.EntryHigh) || optFar(s.SL);
  for (double tp : s.TPs) any = any || farOff(tp);
  if (!any) return {std::move(s), {}};

  // The digits the short prices are missing: the most digits among them.
  int digits = 0;
  // Only far values below the price count. With a price of 2345.6 and far values 52 and 30, digits
  // is 2, so readNear works with a unit of 100.
  const auto countShort = [&](double v) {
    if (farOff(v) && v < p) digits = std::max(digits, digitCount(v));
  };
  for (const std::optional<double>* v : {&s.Entry, &s.EntryLow, &s.EntryHigh, &s.SL})
    if (v->has_value()) countShort(**v);
  for (double tp : s.TPs) countShort(tp);
  for (const signal::DroppedTP& d : s.DroppedTPs) countShort(d.Price);

  // The fields a reading changes, kept to put back when it fails as a whole.
  const std::optional<double> entry0 = s.Entry;
  const std::optional<double> low0 = s.EntryLow;
  const std::optional<double> high0 = s.EntryHigh;
  const std::optional<double> sl0 = s.SL;
  const signal::List<double> tps0 = s.TPs;
  const std::vector<signal::DroppedTP> dropped0 = s.DroppedTPs;
  // The lambda restores every field this function may change and returns the signal with no
  // reason.
  const auto unchanged = [&]() {
    s.Entry = entry0;
    s.EntryLow = low0;
    s.EntryHigh = high0;
    s.SL = sl0;
    s.TPs = tps0;
    s.DroppedTPs = dropped0;
    return TypoReading{std::move(s), {}};
  };

  std::vector<std::string> notes;
  // The method starts as None and is updated only by the entry readings, so a stop or target read
  // without a far entry chooses its own method.
  ReadMethod method;

  // Entry prices, within 3 % of the price; a shift found here binds the rest.
  const ReadCheck nearPrice{p, 0.03};
  for (std::optional<double>* v : {&s.Entry, &s.EntryLow, &s.EntryHigh}) {
    if (!optFar(*v)) continue;
    const NearReading r = readNear(digits, method, true, nearPrice, **v, p);
    // If one entry field fails to read, every field is restored, including edges already read.
    if (!r.Ok) return unchanged();
    addNote(notes, **v, r.Value);
    **v = r.Value;
    method = r.Method;
  }

  // Without an entry or band, the stop and targets are checked against the price itself.
  double low = p;
  double high = p;
  if (hasBand(s)) {
    low = std::min(*s.EntryLow, *s.EntryHigh);
    high = std::max(*s.EntryLow, *s.EntryHigh);
  } else if (s.Entry.has_value()) {
    low = high = *s.Entry;
  }
  const double mid = (low + high) / 2;

  // The stop must lie within 10 % of the entry's middle and beyond the entry edge on its side,
  // measured from that edge. For a sell at 2345, a stop of 52 reads as 2352, which is above 2345.
  if (optFar(s.SL)) {
    ReadCheck check{mid, 0.1};
    if (buy) {
      check.Below = low;
    } else {
      check.Above = high;
    }
    const NearReading r = readNear(digits, method, false, check, *s.SL, buy ? low : high);
    if (!r.Ok) return unchanged();
    addNote(notes, *s.SL, r.Value);
    s.SL = r.Value;
  }

  // Targets must lie beyond the entry on the profit side, within 10 % of the middle.
  ReadCheck tpCheck{mid, 0.1};
  if (buy) {
    tpCheck.Above = high;
  } else {
    tpCheck.Below = low;
  }
  const double tpReference = buy ? high : low;
  for (double& tp : s.TPs) {
    if (!farOff(tp)) continue;
    const NearReading r = readNear(digits, method, false, tpCheck, tp, tpReference);
    if (!r.Ok) return unchanged();
    addNote(notes, tp, r.Value);
    tp = r.Value;
  }

  // Unlike a stop or a target, a set-aside target that fails to read does not fail the whole
  // reading; it stays set aside, as do those that were not far off.
  std::vector<signal::DroppedTP> setAside;
  for (const signal::DroppedTP& d : dropped0) {
    if (farOff(d.Price)) {
      const NearReading r = readNear(digits, method, false, tpCheck, d.Price, tpReference);
      if (r.Ok) {
        addNote(notes, d.Price, r.Value);
        s.TPs.push_back(r.Value);
        continue;
      }
    }
    setAside.push_back(d);
  }
  s.DroppedTPs = std::move(setAside);

  // All targets are sorted ascending, then reversed for a sell, so the nearest target comes first
  // for either side, including targets that were not read.
  std::sort(s.TPs.begin(), s.TPs.end());
  if (!buy) std::reverse(s.TPs.begin(), s.TPs.end());

  // The final order check catches readings that pass one by one but together put a stop or target
  // on the wrong side.
  if (!holdsTogether(s)) return unchanged();

  std::string joined;
  for (const std::string& note : notes) {
    if (!joined.empty()) joined += ", ";
    joined += note;
  }
  return TypoReading{std::move(s), {MakeReason("reason.read_as", joined)}};
}

}  // namespace kvn::risk
