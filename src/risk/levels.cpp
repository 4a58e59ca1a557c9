/*
 * Rewrites the signal in place so that an entry band, pip distances and percent distances become
 * prices, and returns a reason for each change. resolvePips settles an entry from the band, then
 * converts pips from a base (the entry, else the current price). resolvePercents converts percents
 * from that same base. Each fills only an absent stop-loss and empty take-profits, so the one
 * called first wins. dropJumps then cuts a take-profit list at a step far above the median of the
 * earlier steps.
 */
#include "risk/levels.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "wire/pip.h"

namespace kvn::risk {
namespace {

bool stopOrdersAllowed(const config::Source& l) {
  // Sources on the tradingview platform may place stop orders even when stop_orders is off.
  return l.stop_orders || l.platform == "tradingview";
}

// The pip size of the signal's distances: its own pip in points when given.
double pipSize(const Input& in) {
  // PipPoints 10 with Point 0.01 gives a pip of 0.1. If either is 0 or less, the symbol's own pip
  // value applies.
  if (in.Signal.PipPoints > 0 && in.Spec.Point > 0) return in.Signal.PipPoints * in.Spec.Point;
  return wire::PipValue(in.Spec);
}

// The entry when above 0, else the price.
double baseOf(const Input& in) {
  const double entry = in.Signal.Entry.value_or(0);
  // An absent or zero entry falls back to the current price. When both are 0, no distance
  // converts.
  return entry > 0 ? entry : in.Price;
}

// Nearest first: ascending for a buy, descending for a sell.
void sortNearestFirst(std::vector<double>& tps, bool sell) {
  // A sell's targets lie below the base, so the highest one is nearest.
  if (sell) {
    std::sort(tps.begin(), tps.end(), std::greater<>());
  } else {
    std::sort(tps.begin(), tps.end());
  }
}

// Take-profits at each distance above 0 from the base; `toPrice` turns one distance into a
// price. Returns how many were made (TPs set only when at least one).
template <class F>
int targetsFrom(Input& in, const std::vector<double>& distances, F toPrice) {
  std::vector<double> tps;
  tps.reserve(distances.size());
  // Distances of 0 or less are skipped, so {60, 0, 30} makes two targets.
  for (double v : distances)
    if (v > 0) tps.push_back(toPrice(v));
  // With nothing usable, existing take-profits stay untouched and no reason is given.
  if (tps.empty()) return 0;
  sortNearestFirst(tps, in.Signal.Side.IsSell());
  in.Signal.TPs = signal::List<double>(std::move(tps));
  return static_cast<int>(in.Signal.TPs.size());
}

}  // namespace

std::vector<Reason> resolvePips(Input& in) {
  std::vector<Reason> reasons;
  signal::Signal& s = in.Signal;
  const bool buy = s.Side.IsBuy();

  // An explicit Entry wins over the band, and both edges are required.
  if (!s.Entry.has_value() && s.EntryLow.has_value() && s.EntryHigh.has_value()) {
    // Edges may arrive in either order, so they are put in order first.
    const double low = std::min(*s.EntryLow, *s.EntryHigh);
    const double high = std::max(*s.EntryLow, *s.EntryHigh);
    double entry = 0;
    std::string_view key;
    // A stop-worded signal takes precedence over limit mode: a buy enters at the low edge, a sell
    // at the high edge.
    if (stopOrdersAllowed(in.Listener) && s.Stop) {
      entry = buy ? low : high;
      key = "reason.band_stop";
    } else if (in.Listener.entry_mode == "limit") {
      const std::string& zone = in.Listener.limit_zone;
      if (zone == "worst") {
        entry = buy ? high : low;
      } else if (zone == "middle") {
        entry = (low + high) / 2;
      } else {
        // Any other zone, including an empty one, takes the better edge: low for a buy, high for a
        // sell.
        entry = buy ? low : high;
      }
      key = "reason.band_limit";
    } else {
      // Market or any other mode takes the middle, so 1.1000–1.1010 gives 1.1005.
      entry = (low + high) / 2;
      key = "reason.band_mid";
    }
    s.Entry = entry;
    reasons.push_back(MakeReason(key, low, high, entry));
  }

  const double pip = pipSize(in);
  // The negated comparison also stops on NaN, and any band reason already found is still returned.
  if (!(pip > 0)) return reasons;
  const double base = baseOf(in);
  if (!(base > 0)) return reasons;
  // The sign is +1 for a buy and -1 for a sell, so the stop-loss goes against the trade's
  // direction and the take-profits go with it.
  const double dir = s.Side.IsSell() ? -1 : 1;

  if (!s.SL.has_value() && s.SLPips.value_or(0) > 0) {
    // A sell at 1.2000 with 30 pips of 0.0001 gives 1.2000 + 0.0030 = 1.2030.
    s.SL = base - dir * *s.SLPips * pip;
    reasons.push_back(MakeReason("reason.sl_pips", *s.SLPips, *s.SL));
  }
  if (s.TPs.empty() && !s.TPPips.empty()) {
    const int made = targetsFrom(in, s.TPPips, [&](double v) { return base + v * dir * pip; });
    if (made > 0) reasons.push_back(MakeReason("reason.tp_pips", made, base));
  }
  return reasons;
}

std::vector<Reason> resolvePercents(Input& in) {
  std::vector<Reason> reasons;
  signal::Signal& s = in.Signal;
  const double base = baseOf(in);
  if (!(base > 0)) return reasons;
  const double dir = s.Side.IsSell() ? -1 : 1;

  if (!s.SL.has_value() && s.SLPercent.value_or(0) > 0) {
    // A sell at base 100 with 1.5 percent gives (1 + 0.015) × 100 = 101.5.
    s.SL = (1 - dir * *s.SLPercent / 100) * base;
    reasons.push_back(MakeReason("reason.sl_percent", *s.SLPercent, *s.SL));
  }
  if (s.TPs.empty() && !s.TPPercents.empty()) {
    const int made =
        targetsFrom(in, s.TPPercents, [&](double v) { return (1 + v * dir / 100) * base; });
    if (made > 0) reasons.push_back(MakeReason("reason.tp_percent", made, base));
  }
  return reasons;
}

double median(std::span<const double> values) {
  if (values.empty()) return 0;
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  // {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

void dropJumps(Input& in) {
  const double factor = in.Risk.tp_max_jump;
  signal::Signal& s = in.Signal;
  // The cut is off when the factor is 0 or less, and a list of two take-profits is never cut.
  if (!(factor > 0) || s.TPs.size() < 3) return;
  double r = s.Entry.value_or(0);
  // The first step is measured from the entry, else from the band's middle, else from the current
  // price.
  if (!(r > 0)) {
    r = s.EntryLow.has_value() && s.EntryHigh.has_value() ? (*s.EntryLow + *s.EntryHigh) / 2
                                                          : in.Price;
  }
  if (!(r > 0)) return;

  std::vector<double> steps;
  steps.reserve(s.TPs.size());
  steps.push_back(std::abs(s.TPs[0] - r));
  for (size_t i = 1; i < s.TPs.size(); ++i) {
    const double step = std::abs(s.TPs[i] - s.TPs[i - 1]);
    // The median covers only the earlier steps, and at least two are needed, so TP3 is the
    // earliest cut. With entry 1.1000 and TPs 1.1010, 1.1020, 1.1030, 1.1500, the steps are 0.001
    // three times and then 0.047, which is 47 times the median.
    const double med = median(steps);
    if (steps.size() >= 2 && med > 0 && step > factor * med) {
      const int number = static_cast<int>(i) + 1;
      in.Dropped.push_back(
          DroppedLeg{"tp" + std::to_string(number), s.TPs[i],
                     MakeReason("reason.tp_jump", number, s.TPs[i], step / med, factor)});
      // Every later take-profit is dropped too, each citing the number of the cut one.
      for (size_t k = i + 1; k < s.TPs.size(); ++k) {
        const int later = static_cast<int>(k) + 1;
        in.Dropped.push_back(
            DroppedLeg{"tp" + std::to_string(later), s.TPs[k],
                       MakeReason("reason.tp_jump_after", later, s.TPs[k], number)});
      }
      s.TPs.resize(i);
      return;
    }
    steps.push_back(step);
  }
}

}  // namespace kvn::risk
