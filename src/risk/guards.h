// Entry guards: whether the profile may open a new signal at all right now, before prices
// and sizes are looked at; and the guard against prices far from the market.
//
// Used by Evaluate (with the count flag) and Escalate (without it) inside this module. All
// functions are pure: they read the input and return a refusal, or none.
#pragma once

#include <optional>

#include "risk/records.h"

namespace kvn::risk {

// The guards in order, first refusal wins: listener switched off; trading window on the
// broker's clock; signals per day (count flag set, not Anyway); lowest equity; pause between
// entries; signals open at once (neither LiftConcurrent nor Anyway); daily loss line; daily
// profit line; the listener's day lines; the listener's own limits (ignored with Anyway);
// funded-account rules; opposite signals; netting; open positions and positions per symbol
// (not with Anyway).
std::optional<Reason> entryGuards(bool count, const Input& in);

// The listener's own limits (its override's caps; 0 = none): signals per day (count flag
// only), pause, signals open at once (not with LiftConcurrent), open positions, positions
// per symbol.
std::optional<Reason> ownLimits(bool count, const Input& in);

// The listener's own daily loss and profit lines. Never lifted, not even by Anyway.
std::optional<Reason> ownDayLines(const Input& in);

// The opposite-signal rule by Risk.opposite_signals: "ask" (lifted by LiftOpposite), "skip",
// "close", "reverse" refuse while Opposite > 0; any other mode trades beside.
std::optional<Reason> oppositeRule(const Input& in);

// Whether `t` (read as UTC, as the broker's clock is) lies inside the trading days and hours;
// none when inside, else "reason.outside_days" or "reason.outside_hours". Both ends of the
// hours belong to the window; a window whose start is after its end runs across midnight.
std::optional<Reason> withinTradingWindow(TimePoint t, const config::Risk& risk);

// The first of the signal's entry, band edges, stop-loss and take-profits that is more than
// twice or less than half the price; none when Price is not above 0.
std::optional<Reason> implausibleLevel(const Input& in);

}  // namespace kvn::risk
