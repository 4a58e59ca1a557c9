// Daily lines: the daily loss and profit lines of a profile and of a listener, and the
// funded-account amounts, turned from settings into amounts and into what happens when a
// line is reached.
//
// Callers: the risk engine (refuses a listener's signal once its counted loss or profit of
// the day reaches its line) and the executor (builds the lines it watches during the day,
// and at a funded-account floor closes the program's trades only when ClosesAtLine).
// Counting losses, profits and floating results is theirs.
//
// Pure functions over values: safe from any number of threads at once. A line amount of 0
// means there is no line. A unit other than exactly "percent" counts as money; a listener
// has no units of its own and reads its lines in the profile's units.
#pragma once

#include "config/config.h"

namespace kvn::config {

// What happens at one daily line.
struct AtDayLine {
  bool Floating = false;  // floating results of open trades count toward the line
  bool Pending = false;   // at the line, pending orders are deleted
  bool Losers = false;    // at the line, losing trades are closed
  bool Winners = false;   // at the line, winning trades are closed
  bool Losses = false;    // only the day's losses count (winners do not offset them)

  // Reaching the line does something to orders or trades beyond refusing new trades.
  bool Acts() const { return Pending || Losers || Winners; }
  // The line must be followed while trades are open.
  bool Watched() const { return Floating || Pending || Losers || Winners; }

  friend bool operator==(const AtDayLine&, const AtDayLine&) = default;
};

// The profile's daily loss (profit) line as an amount: 0 when the setting is 0 or less;
// with unit "percent" that share of `base` (0 when base is 0 or less); else the setting.
double DailyLossLine(const Risk& r, double base);
double DailyProfitLine(const Risk& r, double base);

// What happens at the profile's loss and profit lines. The profit line never sets Losses.
AtDayLine AtDailyLoss(const Risk& r);
AtDayLine AtDailyProfit(const Risk& r);

// The listener's own daily loss (profit) line, from its own cap, in the profile's unit.
// A listener without an own line has none, whatever the profile's line.
double DailyLossLine(const Source& s, const Risk& profile, double base);
double DailyProfitLine(const Source& s, const Risk& profile, double base);

// What happens at the listener's own loss line: the four switches from the risk settings
// that bind the listener (its override laid over `profile`); Losses from the override's
// max_daily_loss_counts when it sets one, else from the profile's. For a listener's own
// profit line callers take AtDailyProfit(s.Rules(profile)).
AtDayLine AtDailyLoss(const Source& s, const Risk& profile);

// A funded-account amount: with prop.unit "percent" `value` percent of `base`, else `value`
// itself. Neither is tested for 0 or less.
double Line(const Prop& p, double value, double base);

// True unless at_line is exactly "stop": a floor also closes the program's losing trades
// and deletes its pending orders.
bool ClosesAtLine(const Prop& p);

}  // namespace kvn::config
