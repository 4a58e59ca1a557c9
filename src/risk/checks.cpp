#include "risk/checks.h"

#include <algorithm>
#include <string>

namespace kvn::risk {
namespace {

bool splitsLegs(const config::Risk& risk) {
  return risk.multi_tp == "split" || risk.multi_tp == "partial";
}

// The stop-side refusal: "reason.sl_passed" for a market entry whose message entry lay on
// the right side of the stop, else the plain side refusal.
Reason stopSideRefusal(const Input& in, bool market, bool buy, double stop, double x) {
  const signal::Signal& s = in.Signal;
  if (market) {
    const bool band = s.EntryLow.has_value() && s.EntryHigh.has_value();
    const double low = band ? *s.EntryLow : s.Entry.value_or(0);
    const double high = band ? *s.EntryHigh : s.Entry.value_or(0);
    const bool onceValid = low > 0 && (buy ? low > stop : high < stop);
    if (onceValid) return MakeReason("reason.sl_passed", stop, x);
  }
  return MakeReason(buy ? "reason.sl_not_below" : "reason.sl_not_above", stop, x);
}

Reason wrongSide(bool buy, double tp, double w) {
  return MakeReason(buy ? "reason.tp_not_above" : "reason.tp_not_below", tp, w);
}

}  // namespace

Reason keepAhead(Input& in, std::span<const int> passed, bool anyway, double reference) {
  signal::List<double>& tps = in.Signal.TPs;
  signal::List<double> kept;
  kept.MarkPresent();
  std::vector<int> positions;
  kept.reserve(tps.size());
  positions.reserve(tps.size());
  for (size_t i = 0; i < tps.size(); ++i) {
    const int pos = static_cast<int>(i);
    if (std::find(passed.begin(), passed.end(), pos) != passed.end()) {
      in.Dropped.push_back(DroppedLeg{
          "tp" + std::to_string(pos + 1), tps[i],
          MakeReason(anyway ? "reason.tp_passed_anyway" : "reason.tp_passed", reference)});
    } else {
      kept.push_back(tps[i]);
      positions.push_back(pos);
    }
  }
  const int remaining = static_cast<int>(kept.size());
  tps = std::move(kept);
  in.KeptTPs = std::move(positions);
  if (anyway) return MakeReason("reason.anyway_passed");
  return MakeReason("reason.tp_passed_ahead", static_cast<int>(passed.size()), reference,
                    remaining);
}

StopsCheck resolveStops(Input& in, std::string_view type, double& stop, bool noStop, double price) {
  StopsCheck out;
  const signal::Signal& s = in.Signal;
  const bool buy = s.Side.IsBuy();
  const bool market = type == kMarket;

  // 1. The price the new position would be closed at, or the order's own price.
  const double x = market ? (buy ? in.Price - in.Spread : in.Price + in.Spread) : price;
  if (!(x > 0)) return out;

  // 2. The stop on the right side.
  if (!noStop && (buy ? !(stop < x) : !(stop > x))) {
    out.Refusal = stopSideRefusal(in, market, buy, stop, x);
    return out;
  }

  // 3. Take-profits the price already passed.
  const double w = market ? in.Price : x;
  std::vector<int> passed;
  for (size_t i = 0; i < s.TPs.size(); ++i) {
    const double tp = s.TPs[i];
    if (buy ? tp <= w : tp >= w) passed.push_back(static_cast<int>(i));
  }

  // 4. Drop, keep ahead or refuse.
  if (!passed.empty()) {
    const bool anywayAtMarket = in.Anyway && in.Plan == kMarket;
    const double entry = s.Entry.value_or(0);
    bool valid = market && (in.Listener.entry_mode != kLimit || anywayAtMarket);
    if (valid && entry > 0) {
      for (int i : passed) {
        const double tp = s.TPs[static_cast<size_t>(i)];
        if (buy ? !(tp > entry) : !(tp < entry)) valid = false;
      }
    }
    const bool some = valid && passed.size() < s.TPs.size();
    const double first = s.TPs[static_cast<size_t>(passed.front())];
    const std::string& mode = in.Listener.passed_tp;
    if (some && anywayAtMarket) {
      out.Reasons.push_back(keepAhead(in, passed, true, w));
    } else if (some && mode == "ahead" && in.Risk.require_full_signal && splitsLegs(in.Risk) &&
               !in.Anyway) {
      out.Refusal = MakeReason("reason.tp_passed_full", static_cast<int>(passed.size()), w);
      return out;
    } else if (some && mode == "ahead") {
      out.Reasons.push_back(keepAhead(in, passed, false, w));
    } else if (some && mode == "wait") {
      out.Refusal = wrongSide(buy, first, w);
      return out;
    } else if (some) {
      out.Refusal = MakeReason("reason.tp_passed_skip", first, w);
      return out;
    } else if (valid) {
      out.Refusal = MakeReason("reason.tp_passed_all", s.TPs.back(), w);
      return out;
    } else {
      out.Refusal = wrongSide(buy, first, w);
      return out;
    }
  }

  // 5. The broker's minimum distance. A distance short of it by float noise (less than a
  // thousandth of a point) reaches it: such a level is where the user put it and is not
  // reported as moved.
  const double point = in.Spec.Point;
  const double m = static_cast<double>(in.Spec.StopsLevel) * point;
  if (!(m > 0)) return out;
  const double tooClose = m - point / 1000;
  const std::int64_t level = in.Spec.StopsLevel;

  // 6. The stop.
  if (!noStop) {
    const double gap = buy ? x - stop : stop - x;
    if (gap < tooClose) {
      const double moved = buy ? x - m : x + m;
      out.Reasons.push_back(MakeReason("reason.sl_nudged", stop, moved, level));
      stop = moved;
    }
  }

  // 7. The take-profits, in list order.
  for (double& tp : in.Signal.TPs) {
    const double gap = buy ? tp - x : x - tp;
    if (!(gap < tooClose)) continue;
    const double moved = buy ? x + m : x - m;
    out.Reasons.push_back(MakeReason("reason.tp_nudged", tp, moved, level));
    tp = moved;
  }
  return out;
}

}  // namespace kvn::risk
