// Evaluate: the risk engine's verdict on one signal.
//
// Takes one Input by value and returns one Decision: open with the orders to place, the
// exits that go with a single position, the legs left out and the reasons; or skip, whose
// first reason is the refusal. The steps run in a fixed order (entry guards, what placing
// anyway lifted, implausible levels, mistyped targets, the message's wording, bands, pips
// and percents, take-profit jumps, stop-loss, entry, limit clearance, default and own stops,
// stops and targets against the price, spread, size, legs, full signal, volume and margin,
// then the orders are finished and their prices rounded to the symbol's digits); each step
// appends its reasons, and the decision joins them in that order.
//
// Callers: the executor when it places or judges a signal (dry runs reach it through the
// executor), AnywayPlans. Never fails; holds no state and no lock; reads the maps of
// Input.Open and Input.Daily and never writes them, so any number of tasks may call it at
// once while the caller leaves those maps alone.
#pragma once

#include <optional>

#include "risk/records.h"

namespace kvn::risk {

// The decision for `in`. A caller that does not need its input again may move it in.
Decision Evaluate(Input in);

namespace internal {
// The spread refusal of a market entry: the spread in points above Risk.max_spread_points
// (when both that and Spec.Point are above 0) gives "reason.spread", or "reason.spread_alert"
// when a TradingView alert set the limit itself (its MaxSpread rounded up equals the limit).
std::optional<Reason> spreadRefusal(const Input& in);
}  // namespace internal

}  // namespace kvn::risk
