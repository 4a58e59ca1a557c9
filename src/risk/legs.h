// Order legs: how a sized signal is laid out as orders, and the volume and margin checks of
// the result.
//
// One order per take-profit leg (or one order in all, by the listener's multi_tp), with a
// runner leg without take-profit when the signal asks for one, the lots split over the legs
// by the listener's tp_shares. Legs that cannot be placed (beyond the leg budget, or too
// small to split) come back as dropped legs.
//
// Callers: Evaluate (legBudget, buildOrders, volumeRefusal, marginFull) and Escalate
// (volumeRefusal with one leg) inside this module. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "risk/records.h"

namespace kvn::risk {

// How many legs the signal may still open under the open-position limits, and the limit
// that set the budget (an empty reason, Key "", when none did). Netting accounts, partial
// exits on one position and placing anyway leave the open legs out of it.
struct LegBudget {
  int Legs = 0;
  Reason Why;
};
LegBudget legBudget(const Input& in);

// What buildOrders laid out.
struct BuiltLegs {
  std::vector<Order> Orders;  // never empty
  std::vector<Reason> Reasons;
  std::vector<DroppedLeg> Dropped;
};

// The orders of the signal: every order has Type `type`, Entry `entry` and SL `stop`;
// `lots` from size (per take-profit leg for fixed lots "per_tp"), `budget` and `budgetWhy`
// from legBudget (the reason given to every leg dropped for the budget). Never refuses.
BuiltLegs buildOrders(const OrderType& type, int budget, const Reason& budgetWhy, double entry,
                      double stop, double lots, const Input& in);

// The leg's label: "runner" for a take-profit of 0, else "tp" and the target's number as
// the message gave it (Input.KeptTPs, when set, holds the positions before the passed
// targets were left out).
std::string legRole(size_t leg, double tp, const Input& in);

// The first of margin use, the profile's total and per-symbol lots, and the listener's own
// total and per-symbol lots that `total` lots in `legs` legs would pass; none when all hold.
std::optional<Reason> volumeRefusal(int legs, double total, const Input& in);

// The one margin check left when placing anyway: the account cannot carry the margin at all
// (above 100 % of the equity): "reason.margin_full", or the minimum-lot wording.
std::optional<Reason> marginFull(double total, const Input& in);

// A margin refusal at `utilization` percent: says so when even the smallest lot does not fit
// in the equity, else "reason.margin". Only for an equity above 0.
Reason marginRefusal(double utilization, const Input& in);

}  // namespace kvn::risk
