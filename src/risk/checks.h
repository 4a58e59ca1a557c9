// Stop and take-profit checks against the price: a stop on the wrong side refuses the
// signal, take-profits the price already passed are refused, dropped or kept by the
// listener's passed_tp, and a stop or target closer to the price than the broker allows is
// pushed out to that distance.
//
// Callers: Evaluate, after the stop-loss override and before the spread check and sizing.
// Pure functions of the evaluation's own Input; no state, no lock, any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "risk/records.h"

namespace kvn::risk {

// What resolveStops gives: the reasons (keepAhead's, "reason.sl_nudged", the
// "reason.tp_nudged" ones, in that order), or a refusal.
struct StopsCheck {
  std::vector<Reason> Reasons;
  std::optional<Reason> Refusal;
};

// Tests the stop and the take-profits against the reference price x: the bid for a market
// buy (Input.Price − Spread), the ask for a market sell, the order's `price` for a limit or
// stop. Nothing is tested when x is not above 0.
//  - The stop (not with noStop) must lie below x for a buy, above for a sell, else
//    "reason.sl_not_below" / "reason.sl_not_above" (stop, x), or "reason.sl_passed" for a
//    market entry whose message entry shows the stop was once valid.
//  - Take-profits at or past Input.Price (market) or x: dropped ahead by keepAhead, or
//    refused with "reason.tp_passed_full", "reason.tp_passed_skip", "reason.tp_passed_all",
//    "reason.tp_not_above" / "reason.tp_not_below", by passed_tp and whether the targets
//    were right when the message was written.
//  - Then, with StopsLevel × Point above 0, the stop (not with noStop) and each take-profit
//    nearer to x than that distance moves out to it. A distance short of it by less than a
//    thousandth of a point counts as reaching it (floating-point noise moves nothing).
// Changes `stop`, Input.Signal.TPs, Input.KeptTPs and Input.Dropped in place.
StopsCheck resolveStops(Input& in, std::string_view type, double& stop, bool noStop, double price);

// Takes the passed take-profits (0-based positions into Input.Signal.TPs, in order) out of
// the list into Input.Dropped as "tpN" (1-based) with "reason.tp_passed_anyway" (anyway) or
// "reason.tp_passed" (reference); Input.KeptTPs becomes the old positions of the ones kept.
// Returns "reason.anyway_passed" (anyway) or "reason.tp_passed_ahead" (passed, reference,
// remaining).
Reason keepAhead(Input& in, std::span<const int> passed, bool anyway, double reference);

}  // namespace kvn::risk
