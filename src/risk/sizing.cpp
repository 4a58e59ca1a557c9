/*
 * Sizes a signal in lots by one of three modes, then applies the order cap, the broker's largest
 * lot, the volume step and the smallest lot in that order. A reason is added at each step that
 * changes or explains the volume. capLots reuses the two caps and FloorToStep on a position's
 * total, and splitLots floors each leg's share. Failures end in 0 lots or no value, not an
 * exception.
 */
#include "risk/sizing.h"

#include <cmath>

namespace kvn::risk {
namespace {

// Added before flooring so a quotient that falls just short of a whole number, such as 0.3 / 0.1 =
// 2.9999999999999996, still counts as 3 steps.
constexpr double kTolerance = 0.000000001;

}  // namespace

double FloorToStep(double volume, double step) {
  if (!(step > 0)) return volume;
  const double q = std::floor(volume / step + kTolerance);
  // Rounding to eight decimals makes 3 × 0.1 come back as exactly 0.3.
  return std::round(q * step * 100000000.0) / 100000000.0;
}

Sized size(bool noStop, double entry, double stop, const Input& in) {
  const config::Risk& risk = in.Risk;
  const wire::SymbolSpec& spec = in.Spec;
  Sized out;
  std::string_view mode = risk.sizing_mode;
  // Without a stop there is no distance to divide by, so risk-based modes fall back to fixed_lots.
  if (noStop && mode != "fixed_lots") {
    out.Reasons.push_back(MakeReason("reason.size_no_stop", risk.fixed_lots));
    mode = "fixed_lots";
  }

  double lots = 0;
  if (mode == "risk_percent" || mode == "fixed_cash") {
    const bool byPercent = mode == "risk_percent";
    const double cash = byPercent ? in.Account.Equity * risk.risk_percent / 100 : risk.fixed_cash;
    if (!(spec.Point > 0) || !(spec.TickSize > 0) || !(spec.TickValue > 0))
      return Sized{{MakeReason("reason.no_tick_value")}, 0};
    const double points = std::abs(entry - stop) / spec.Point;
    if (!(points > 0)) return Sized{{MakeReason("reason.sl_zero")}, 0};
    // 1 % of 10000 = 100 over 500 points at 1 per point per lot gives 100 / 500 = 0.2 lots.
    lots = cash / (spec.Point / spec.TickSize * spec.TickValue * points);
    const std::string& currency = in.Account.Currency;
    if (byPercent) {
      out.Reasons.push_back(MakeReason("reason.size_risk", risk.risk_percent, in.Account.Equity,
                                       currency, cash, currency, points, lots));
    } else {
      out.Reasons.push_back(MakeReason("reason.size_cash", cash, currency, points, lots));
    }
  } else if (mode == "fixed_lots") {
    lots = risk.fixed_lots;
  }

  if (lots > risk.max_lots_per_order) {
    out.Reasons.push_back(MakeReason("reason.clamp_order", risk.max_lots_per_order));
    lots = risk.max_lots_per_order;
  }
  if (lots > spec.MaxLot) {
    out.Reasons.push_back(MakeReason("reason.clamp_broker", spec.MaxLot));
    lots = spec.MaxLot;
  }
  const double v = FloorToStep(lots, spec.LotStep);
  // Compares the floored volume but reports the unfloored one: 0.004 floors to 0, below a MinLot
  // of 0.01.
  if (v < spec.MinLot) {
    if (in.Anyway && lots > 0 && spec.MinLot > 0) {
      out.Reasons.push_back(MakeReason("reason.anyway_min_lot", spec.MinLot, lots));
      out.Lots = spec.MinLot;
      return out;
    }
    out.Reasons.push_back(MakeReason("reason.below_min_lot", lots, spec.MinLot));
    out.Lots = 0;
    return out;
  }
  // The tolerance keeps float noise from reporting a volume the step did not change.
  if (v < lots - kTolerance)
    out.Reasons.push_back(MakeReason("reason.size_rounded", v, spec.LotStep));
  out.Lots = v;
  return out;
}

Sized capLots(int legs, double total, const Input& in) {
  Sized out;
  double lots = total;
  if (lots > in.Risk.max_lots_per_order) {
    out.Reasons.push_back(
        MakeReason("reason.clamp_position", legs, total, in.Risk.max_lots_per_order));
    lots = in.Risk.max_lots_per_order;
  }
  if (lots > in.Spec.MaxLot) {
    out.Reasons.push_back(MakeReason("reason.clamp_position_broker", legs, total, in.Spec.MaxLot));
    lots = in.Spec.MaxLot;
  }
  out.Lots = FloorToStep(lots, in.Spec.LotStep);
  return out;
}

std::optional<std::vector<double>> splitLots(std::span<const double> weights, double total,
                                             double step, double minLot) {
  double sum = 0;
  for (double w : weights) sum += w;
  double rest = total;
  std::vector<double> shares;
  shares.reserve(weights.size());
  for (size_t i = 0; i < weights.size(); ++i) {
    double share;
    // The last leg takes what the earlier floored shares left, so no rounding remainder is lost.
    if (i + 1 == weights.size()) {
      share = step > 0 ? FloorToStep(rest, step) : rest;
    } else {
      share = weights[i] * total / sum;
      if (step > 0) share = FloorToStep(share, step);
    }
    // One share below minLot rejects the whole split rather than dropping that leg.
    if (minLot > share) return std::nullopt;
    shares.push_back(share);
    rest -= share;
  }
  return shares;
}

}  // namespace kvn::risk
