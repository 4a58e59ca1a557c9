/*
 * Works out a stop-loss price: the message's own stop, a default at a distance from the entry, or
 * the user's fixed-pip override. The default path runs resolveSL, then defaultSLFrom, then
 * defaultStop. defaultStop picks the distance from configured points or from the symbol's kind.
 * overrideSL stands apart and reports failures as a refusal Reason instead of a zero price.
 */
#include "risk/stops.h"

#include <algorithm>
#include <cmath>

#include "risk/runner.h"
#include "wire/pip.h"

namespace kvn::risk {

SLChoice resolveSL(const Input& in) {
  const double sl = in.Signal.SL.value_or(0);
  if (sl > 0) return {false, sl};
  // Returning here means no default is computed even when defaults are configured; NoStop mirrors
  // Anyway.
  if (in.Risk.require_stop_loss) return {in.Anyway, 0};
  const double entry = in.Signal.Entry.value_or(0);
  const double stop = defaultSLFrom(entry > 0 ? entry : in.Price, in);
  // A default of 0, from no distance or no base, becomes a trade without a stop.
  return {stop == 0, stop};
}

double defaultSLFrom(double base, const Input& in) {
  const double distance = defaultStop(base, in);
  if (!(distance > 0) || !(base > 0)) return 0;
  return in.Signal.Side.IsBuy() ? base - distance : base + distance;
}

double defaultStop(double base, const Input& in) {
  const config::Risk& risk = in.Risk;
  if (risk.default_sl_points > 0)
    return static_cast<double>(risk.default_sl_points) * in.Spec.Point;
  const std::string_view kind = wire::Kind(in.Spec.Symbol);
  const config::DefaultStops& d = risk.default_stops;
  // Crypto takes a percentage of the base price: 2 % of 50000 is 1000.
  if (kind == "crypto") return base * d.crypto / 100;
  const double pip = wire::PipValue(in.Spec);
  if (kind == "metals") return d.metals * pip;
  if (kind == "indices") return d.indices * pip;
  return d.forex * pip;
}

OwnStop overrideSL(std::string_view type, double price, const Input& in) {
  OwnStop out;
  const double pips = in.Risk.stop_override_pips;
  if (!(pips > 0)) {
    out.Refusal = MakeReason("reason.sl_override_unset");
    return out;
  }
  const double pip = wire::PipValue(in.Spec);
  if (type == kMarket || !(price > 0)) price = in.Price;
  if (!(pip > 0) || !(price > 0)) {
    out.Refusal = MakeReason("reason.sl_override_no_price");
    return out;
  }
  const double distance = pips * pip;
  // The override must lie beyond both the broker's stops level and the current spread. A 2-pip
  // distance of 0.0002 against a spread of 0.0003 is refused.
  const double floor = std::max(static_cast<double>(in.Spec.StopsLevel) * in.Spec.Point, in.Spread);
  if (floor > 0 && floor >= distance) {
    out.Refusal = MakeReason("reason.sl_override_too_close", pips, distance, in.Spec.Symbol, floor);
    return out;
  }
  // Any side that is not a sell gets a stop below the price.
  double stop = in.Signal.Side.IsSell() ? price + distance : price - distance;
  if (in.Spec.Digits > 0) stop = roundToDigits(in.Spec.Digits, stop);
  out.Stop = stop;
  const double given = in.Signal.SL.value_or(0);
  out.Note = given > 0 ? MakeReason("reason.sl_override", pips, stop, given)
                       : MakeReason("reason.sl_override_none", pips, stop);
  return out;
}

}  // namespace kvn::risk
