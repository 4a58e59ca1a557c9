// Stop-loss resolution: the stop the message gave (already a price after resolvePips and
// resolvePercents), a default stop when it gave none, or the user's own stop (the stop
// override) in place of whatever the message said.
//
// Callers: Evaluate (resolveSL at its stop-loss step unless stop_override is on,
// defaultSLFrom again from the chosen entry, overrideSL after entry resolution) and sizing.
// Pure functions of the input; no state, no lock, any thread.
#pragma once

#include <optional>
#include <string_view>

#include "risk/records.h"

namespace kvn::risk {

// The stop-loss as it travels through Evaluate: a price (0 = none) and whether the trade
// goes without a stop (only resolveSL sets NoStop).
struct SLChoice {
  bool NoStop = false;
  double Price = 0;
  friend bool operator==(const SLChoice&, const SLChoice&) = default;
};

// The message's SL when above 0. Else, with require_stop_loss on: {Input.Anyway, 0} (the
// caller refuses with "reason.no_sl" unless placing anyway; no default is made). Else the
// default from the Entry (else Input.Price): {stop == 0, stop}.
SLChoice resolveSL(const Input& in);

// The default stop for an entry at `base`: base − defaultStop for a buy, + for any other
// side; 0 when the distance or the base is not above 0.
double defaultSLFrom(double base, const Input& in);

// The default stop distance in price units: default_sl_points × Point when those points are
// above 0; else by the symbol's kind: crypto base × crypto / 100, metals, indices or forex
// pips × wire::PipValue.
double defaultStop(double base, const Input& in);

// What overrideSL gives: the note and the stop, or the refusal.
struct OwnStop {
  Reason Note;                    // "reason.sl_override" or "reason.sl_override_none"
  std::optional<Reason> Refusal;  // set instead of Note and Stop
  double Stop = 0;
};

// The user's own stop at stop_override_pips from the entry: from Input.Price for a market
// entry or a price not above 0, else from `price`; below it for a buy, above it for a
// "sell"; rounded to the symbol's digits when above 0. Refusals: "reason.sl_override_unset"
// (pips not above 0), "reason.sl_override_no_price" (no pip size or price),
// "reason.sl_override_too_close" (pips, distance, symbol, floor) when the larger of the
// stops level and the spread is at or beyond the distance.
OwnStop overrideSL(std::string_view type, double price, const Input& in);

}  // namespace kvn::risk
