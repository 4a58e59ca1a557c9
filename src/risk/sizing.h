// Position sizing: the volume arithmetic of the risk engine.
//
// `size` turns a signal that passed its guards into lots from the listener's sizing
// settings, the stop distance and the symbol's tick value, caps them and floors them to the
// broker's volume step; `capLots` and `splitLots` are the two volume primitives of the
// order-leg builder (legs.h); `FloorToStep` floors a volume to the volume step.
//
// Callers: Evaluate and the leg builder inside this module; the executor calls FloorToStep
// when it closes part of a position. Pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "risk/records.h"

namespace kvn::risk {

// `volume` floored to a whole number of `step`s: floor(volume / step + 0.000000001) steps,
// with the noise below the eighth decimal rounded away. A step of 0 or less returns the
// volume unchanged. FloorToStep(0.129, 0.01) = 0.12; FloorToStep(0.3, 0.1) = 0.3.
double FloorToStep(double volume, double step);

// Lots and the reasons that explain them.
struct Sized {
  std::vector<Reason> Reasons;
  double Lots = 0;
};

// The whole signal's volume (for "fixed_lots" with "per_tp": one take-profit leg's volume)
// for an entry at `entry` with the stop at `stop`; noStop says the trade goes without a
// stop-loss, which sizes it at fixed lots. Lots 0 means no trade: then the reasons say why
// ("reason.no_tick_value" or "reason.sl_zero" alone, or "reason.below_min_lot" last).
Sized size(bool noStop, double entry, double stop, const Input& in);

// The total of fixed per-take-profit lots of `legs` legs held as one position, capped at
// max_lots_per_order and the broker's largest lot and floored to the step; no minimum-lot
// check. The reasons carry the total before any cap.
Sized capLots(int legs, double total, const Input& in);

// `total` shared over legs by `weights` (each share floored to `step` when above 0, the last
// leg taking the rest), in the order of the weights; none when a share falls below `minLot`.
std::optional<std::vector<double>> splitLots(std::span<const double> weights, double total,
                                             double step, double minLot);

}  // namespace kvn::risk
