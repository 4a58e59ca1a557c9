// Runner, trail and alert plans: one pure planning step per kind of stop management of an
// open position. Each step looks at one position at one moment and says whether to close it
// now, whether to move its stop and where, and the best price seen so far.
//
// Callers: the executor's runner sweep (every 10 seconds, per open position) and the bar
// replay (src/backtest). The callers own all state (`Best`, `LastMove`) and serialise the
// steps of one position; every function here is pure and safe from any thread.
#pragma once

#include <string>

#include "base/clock.h"
#include "config/config.h"
#include "signal/signal.h"

namespace kvn::risk {

// What a step knows of one position.
struct LegState {
  bool Buy = false;
  double OpenPrice = 0;
  double InitialSL = 0;  // stop-loss at entry, 0 = none; one R is its distance from OpenPrice
  double SL = 0;         // current stop-loss, 0 = none
  double Best = 0;       // best price kept from the previous step, 0 at first
  TimePoint Opened{};    // zero (the epoch) when unknown
  TimePoint LastMove{};  // when the caller last moved the stop or closed; zero when never
};

// The market at this moment.
struct Quote {
  double Bid = 0;
  double Ask = 0;
  double Pip = 0;  // price size of one pip (for PlanAlert: the message's own pip when given)
  int Digits = 0;
  double MinStop = 0;  // broker's minimum stop distance in price units, 0 = none
};

// The answer of a step.
struct RunnerStep {
  std::string Close;  // "max_hours" or "weekend": close now; empty otherwise
  bool Move = false;  // move the stop-loss to SL
  double SL = 0;
  double Best = 0;   // best price to keep for the next step
  bool NoR = false;  // managed in R but the leg has no usable initial stop
};

// The runner leg's plan: age limit, weekend exit, then the trailing stop from `Start` units
// of gain at `Trail` units behind the best price ("r": multiples of the opening stop
// distance, otherwise pips).
RunnerStep PlanRunner(const config::Runner& settings, const Quote& q, const LegState& st,
                      TimePoint now);

// A group trailing stop `pips` behind the best price, from the first step.
RunnerStep PlanTrail(double pips, const LegState& st, const Quote& q, TimePoint now);

// The message's own stop management: break-even plus offset, and trailing from a start.
RunnerStep PlanAlert(const signal::Manage& m, const LegState& st, const Quote& q, TimePoint now);

// True when `now` is within `minutes` before Friday 17:00:00 New York time (the close itself
// excluded).
bool InWeekendExit(TimePoint now, std::int64_t minutes);

// x rounded to `digits` decimals, halves away from zero; x itself when `digits` is above 15
// (a double has no such decimals) or the rounding would not be finite.
double roundToDigits(std::int64_t digits, double x);

namespace internal {
// The shared last step of the three plans: sets Move and SL on `step` when a stop at newSL
// (rounded to the quote's digits) lies behind `price`, improves the current stop by at least
// trail / 10, keeps the broker's minimum distance and comes 15 seconds or more after the last
// move.
void follow(RunnerStep& step, const LegState& st, const Quote& q, double price, double newSL,
            double trail, TimePoint now);
}  // namespace internal

}  // namespace kvn::risk
