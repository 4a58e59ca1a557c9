/*
 * Plans how an open position's stop is managed, one price update at a time. PlanRunner closes on
 * age or before the weekend and otherwise trails in R or pips. PlanTrail trails a fixed pip
 * distance from the first call, and PlanAlert takes the tighter of a break-even stop and the
 * message's trail. Each stop a plan proposes goes through internal::follow, which alone sets Move
 * and SL after checking side, improvement, pacing and the broker's minimum distance. The Best in
 * the returned step is what the caller keeps for the next call.
 */
#include "risk/runner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "risk/new_york.h"

namespace kvn::risk {
namespace {

namespace chr = std::chrono;

bool isSet(TimePoint t) {
  return t != TimePoint{};
}

double dirOf(bool buy) {
  return buy ? 1.0 : -1.0;
}

// The price a position closes at: the bid for a buy, the ask for a sell.
double closePrice(const LegState& st, const Quote& q) {
  return st.Buy ? q.Bid : q.Ask;
}

// Whether a is a better price than b for the position's side.
bool better(bool buy, double a, double b) {
  return buy ? a > b : a < b;
}

RunnerStep startStep(const LegState& st) {
  RunnerStep step;
  step.Best = st.Best;
  return step;
}

void advanceBest(RunnerStep& step, bool buy, double price) {
  // A Best of 0 means none yet, so the first price is taken whatever the side.
  if (step.Best == 0 || better(buy, price, step.Best)) step.Best = price;
}

}  // namespace

double roundToDigits(std::int64_t digits, double x) {
  // Past 15 decimals a double has no digit left to round; a symbol's Digits of 309 would
  // otherwise scale by infinity and give NaN.
  if (digits > 15) return x;
  // With 5 digits the scale is 100000: 1.108049999 becomes 110804.9999, rounds to 110805 and gives
  // 1.10805.
  const double scale = std::pow(10.0, static_cast<double>(std::max<std::int64_t>(digits, -15)));
  const double r = std::round(x * scale) / scale;  // std::round takes halves away from zero
  // At 12 digits, 1e300 scales past the double range to infinity, so x is returned unchanged.
  return std::isfinite(r) ? r : x;
}

bool InWeekendExit(TimePoint now, std::int64_t minutes) {
  const CivilTime ny = NewYorkTime(now);
  if (ny.Weekday != 5) return false;
  // The window runs from close minus minutes up to but not including Friday's 17:00 in New York;
  // 30 minutes gives 16:30:00 through 16:59:59.
  const TimePoint close = FromNewYork(ny.Year, ny.Month, ny.Day, 17, 0, 0);
  return now >= close - SpanOf<chr::minutes>(minutes) && now < close;
}

namespace internal {

void follow(RunnerStep& step, const LegState& st, const Quote& q, double price, double newSL,
            double trail, TimePoint now) {
  const double l = roundToDigits(q.Digits, newSL);
  // The stop must lie strictly on the loss side of the close price, or it would be hit at once; a
  // NaN stop also returns here.
  if (st.Buy ? !(l < price) : !(l > price)) return;
  if (st.SL != 0) {
    // An existing stop only tightens, and by at least a tenth of the trail: with trail 0.0050, a
    // move from 1.1046 to 1.1050 is refused, while one from 1.1044 is allowed.
    if (!better(st.Buy, l, st.SL)) return;
    if (std::abs(l - st.SL) < trail / 10) return;
  } else if (!(l > 0)) {
    return;
  }
  // A zero LastMove never blocks.
  if (isSet(st.LastMove) && now - st.LastMove < chr::seconds(15)) return;
  if (q.MinStop > 0 && std::abs(price - l) < q.MinStop) return;
  step.Move = true;
  step.SL = l;
}

}  // namespace internal

RunnerStep PlanRunner(const config::Runner& settings, const Quote& q, const LegState& st,
                      TimePoint now) {
  RunnerStep step = startStep(st);
  const double price = closePrice(st, q);
  // Age is checked first, so it wins over the weekend exit; an unknown open time or a max_hours of
  // 0 skips it.
  if (settings.max_hours > 0 && isSet(st.Opened) &&
      now - st.Opened >= SpanOf<chr::hours>(settings.max_hours)) {
    step.Close = "max_hours";
    return step;
  }
  if (settings.weekend_exit && InWeekendExit(now, settings.weekend_minutes)) {
    step.Close = "weekend";
    return step;
  }
  if (!settings.protect || price <= 0) return step;

  double unit = 0;
  if (settings.unit == "r") {
    const bool losingSide = st.Buy ? st.InitialSL < st.OpenPrice : st.InitialSL > st.OpenPrice;
    if (!(st.InitialSL > 0) || !losingSide) {
      step.NoR = true;
      return step;
    }
    unit = std::abs(st.OpenPrice - st.InitialSL);
  } else {
    unit = q.Pip;
  }
  const double startDistance = settings.start * unit;
  const double trailDistance = settings.trail * unit;
  // Requiring the trail to be shorter than the start keeps a stop set here past the open price.
  if (unit <= 0 || trailDistance <= 0 || trailDistance >= startDistance) return step;

  const double dir = dirOf(st.Buy);
  if (step.Best == 0 && st.SL > 0 && better(st.Buy, st.SL, st.OpenPrice)) {
    // A stop already in profit implies the best price that put it there, so that a restart
    // (no kept best price) never proposes a looser stop.
    step.Best = st.SL + dir * trailDistance;
  }
  advanceBest(step, st.Buy, price);
  // A buy at 1.1000 with its initial stop at 1.0950 has R = 0.0050. At a bid of 1.1130 the gain is
  // 0.0130, over the 2R start, so follow gets 1.1080; at 1.1090 only Best is kept.
  const double gain = (step.Best - st.OpenPrice) * dir;
  if (gain < startDistance) return step;
  internal::follow(step, st, q, price, step.Best - dir * trailDistance, trailDistance, now);
  return step;
}

RunnerStep PlanTrail(double pips, const LegState& st, const Quote& q, TimePoint now) {
  RunnerStep step = startStep(st);
  const double price = closePrice(st, q);
  if (price <= 0) return step;
  // With no start threshold, 20 pips of 0.0001 behind a bid of 1.1010 proposes 1.0990 on the first
  // call.
  const double distance = pips * q.Pip;
  if (distance <= 0) return step;
  advanceBest(step, st.Buy, price);
  internal::follow(step, st, q, price, step.Best - dirOf(st.Buy) * distance, distance, now);
  return step;
}

RunnerStep PlanAlert(const signal::Manage& m, const LegState& st, const Quote& q, TimePoint now) {
  RunnerStep step = startStep(st);
  const double price = closePrice(st, q);
  if (price <= 0 || q.Pip <= 0 || st.OpenPrice <= 0) return step;
  advanceBest(step, st.Buy, price);
  const double dir = dirOf(st.Buy);
  const double gain = (price - st.OpenPrice) * dir / q.Pip;

  double candidate = 0;
  // Trigger 20 and offset 2 from an open of 1.1000 give 1.1002 once the bid reaches 1.1020.
  if (m.BETrigger > 0 && gain >= m.BETrigger) candidate = st.OpenPrice + m.BEOffset * dir * q.Pip;
  const double distance = m.TrailDistance * q.Pip;
  if (distance > 0 && gain >= m.TrailStart) {
    const double t = step.Best - dir * distance;
    // The tighter stop wins: a 30-pip trail behind a best of 1.1060 gives 1.1030, beating 1.1002.
    if (candidate == 0 || better(st.Buy, t, candidate)) candidate = t;
  }
  if (candidate == 0) return step;
  const double stepSize = m.TrailStep * q.Pip;
  if (stepSize > 0 && st.SL != 0 && std::abs(roundToDigits(q.Digits, candidate) - st.SL) < stepSize)
    return step;
  // With only break-even, a trail of 0 lets follow accept any tightening of the stop.
  internal::follow(step, st, q, price, candidate, distance > 0 ? distance : 0, now);
  return step;
}

}  // namespace kvn::risk
