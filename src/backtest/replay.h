// Bar replay of a plan: what a signal's orders would have done over the price bars that
// followed its message. Serves dry runs over past messages: the listening pipeline builds a
// Plan from the executor's dry-run decision, fetches bars through the executor and the
// bridge, calls Run with the executor's ladder rule and keeps the Result with the dry-run
// row.
//
// Run is pure computation: no input or output, no locks, no state between calls; safe from
// any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "risk/runner.h"

namespace kvn::backtest {

// One price bar. Prices are bid prices; the ask is the bid plus Spread (in price units).
struct Bar {
  TimePoint Time{};
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  double Spread = 0;
};

// One order to replay. Limit and Stop both 0: a market entry. TP 0: a runner leg.
struct Leg {
  std::string Role;
  double Limit = 0;
  double Stop = 0;
  double Lots = 0;
  double SL = 0;  // 0 = none
  double TP = 0;  // 0 = none
};

// What to replay.
struct Plan {
  bool Buy = false;
  std::vector<Leg> Legs;      // in the decision's order
  std::vector<double> Rungs;  // targets without a leg of their own; reaching one moves stops
  TimePoint Posted{};         // the message time on the bars' clock; bars up to it are skipped
  Duration LimitTTL{0};       // how long a pending leg may wait; 0 = no limit
  std::string Trail;          // ladder mode, handed to the ladder rule
  int TrailPips = 0;
  int TrailCushion = 0;
  int TrailFrom = 0;
  double Pip = 0;
  double TickSize = 0;
  double TickValue = 0;
  config::Runner Runner;
  int Digits = 0;
  Duration ServerOffset{0};  // the broker server's clock minus real time
  TimePoint CancelAt{};      // zero, or when still unfilled legs are cancelled (straddle)
};

// What became of one leg. JSON keys: role, lots, filled, filled_at, fill, sl, tp, closed,
// closed_at, exit, reason, pnl.
struct LegResult {
  std::string Role;
  double Lots = 0;
  bool Filled = false;
  TimePoint FilledAt{};
  double Fill = 0;
  double SL = 0;  // at the end: moved by the ladder or the runner rule
  double TP = 0;
  bool Closed = false;  // ended before the last bar
  TimePoint ClosedAt{};
  double Exit = 0;     // exit price, or the valuation price of a leg still open
  std::string Reason;  // "sl", "tp", "oco", "expired", "open", a runner close, or ""
  double PnL = 0;      // in account money
};

// JSON keys: legs, realized, floating, bars, until.
struct Result {
  std::vector<LegResult> Legs;
  double Realized = 0;  // legs that entered and ended
  double Floating = 0;  // legs still open at the last bar
  int Bars = 0;         // bars replayed (those after Posted)
  TimePoint Until{};    // time of the last bar replayed; zero when none
};

// The ladder rule: (mode, buy, all targets sorted in the profit direction, trail pips,
// cushion pips, trail-from, first fill price, reached target, pip) → (move, new stop).
struct LadderMove {
  bool Move = false;
  double SL = 0;
};
using LadderRule = std::function<LadderMove(
    const std::string& mode, bool buy, const std::vector<double>& targets, int trailPips,
    int cushionPips, int trailFrom, double entry, double reached, double pip)>;

// Replays `plan` over `bars` (oldest first). With no ladder rule, reached targets never move
// stops. Never fails.
//
// A buy closes at the bid and a sell at the ask, so a buy's stop-loss is hit when the bar's
// Low reaches it and a sell's when High + Spread does; a bar touching both a leg's stop-loss
// and its take-profit ends the leg at the stop-loss.
Result Run(const std::vector<Bar>& bars, const LadderRule& ladder, const Plan& plan);

// The fill price of a triggered stop order: for a buy the larger of the stop and
// Open + Spread, for a sell the smaller of the stop and Open.
double stopFill(bool buy, const Bar& bar, double stop);

// The JSON form of a result, kept with the dry-run row: {"legs": [...], "realized",
// "floating", "bars", "until"}, each leg with the keys listed at LegResult. Times are
// RFC 3339 in UTC; the zero time is written "0001-01-01T00:00:00Z".
std::string ToJSON(const Result& r);
// Reads that form back. Keys not listed are ignored and null leaves a field at zero. Fails
// with "replay result: ..." for text that is not a JSON object or a value of the wrong type.
kvn::Result<Result> ParseResult(std::string_view json);

}  // namespace kvn::backtest
