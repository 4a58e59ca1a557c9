// Placing a skipped signal anyway, and the last look before a waiting limit becomes a
// market order.
//
// Owns the three fixed sets of reason keys of placing anyway (the user's own limits, the
// lots and margin limits, the full-signal refusals) and the entry-kind refusals;
// `Liftable` tells whether a skip is of a kind the user may override, `AnywayPlans` under
// which plans the engine would then open it, `Escalate` whether a waiting limit may go to
// market now.
//
// Callers: the executor (Escalate, AnywayPlans), the pipeline and the window (Liftable);
// Evaluate reads the sets. Pure functions over constant tables; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "risk/records.h"

namespace kvn::risk {

// The user's own limits: signals per day, open at once, open positions and per symbol (the
// profile's and the listener's), and the stop-loss requirement.
bool IsOwnLimit(std::string_view key);
// The lots and margin limits that placing anyway sets aside while the account can carry the
// margin: "reason.margin", "reason.total_lots", "reason.symbol_lots" and the listener's own.
bool IsLotsLimit(std::string_view key);
// "reason.partial_refused" and "reason.tp_typo_full".
bool IsFullSignalRefusal(std::string_view key);
// Refusals of the way the signal enters: "reason.tp_passed_all", "reason.better_skipped",
// "reason.tp_passed_full", "reason.tp_passed_skip" and every "reason.deviation_…" key.
bool IsEntryKindRefusal(std::string_view key);

// Whether a skipped decision's reasons may be placed anyway: the first reason is one of the
// sets above, an entry-kind refusal or "reason.anyway_moved"; or the size came out below the
// broker's smallest lot (last reason "reason.zero_lots" with a "reason.below_min_lot"
// before it). False for an empty list.
bool Liftable(std::span<const Reason> reasons);

// The plans under which the skipped signal would open when placed anyway, in order: one
// empty plan (as the signal and settings say), or for an entry-kind refusal those of
// "market" and "limit" that open. Empty when the decision is not a skip, is not liftable,
// or nothing opens. `in` is the input the skip was evaluated from; it is copied.
std::vector<Plan> AnywayPlans(const Input& in, const Decision& skipped);

// Whether a waiting limit of `lots` lots may be turned into a market order now; the refusal,
// first wins: the listener only watches ("reason.source_watch"), the entry guards without the
// daily signal counts, the spread, the volume and margin checks for one leg of `lots`.
std::optional<Reason> Escalate(double lots, const Input& in);

}  // namespace kvn::risk
