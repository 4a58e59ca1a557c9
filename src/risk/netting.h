// The netting plan: the order legs of one signal folded into one position, with the other
// legs turned into exit orders that close their share at their take-profit. Used on a
// netting account (exits "limit": pending orders of the other side) and for partial exits
// on one position (exits "level": levels the expert closes a share at).
//
// Caller: Evaluate, once the legs passed the volume checks and there are two or more. Pure;
// safe from any thread.
#pragma once

#include <span>
#include <vector>

#include "risk/records.h"

namespace kvn::risk {

struct NettingPlan {
  std::vector<Order> Position;  // exactly one order
  std::vector<Order> Exits;
};

// The position is a copy of the last leg whose Lots are the sum of all legs' lots floored to
// `volumeStep` (the plain sum when the step is 0 or less); every other leg, in leg order,
// becomes an exit of `exitType` with the leg's lots and role, Entry and TP at the leg's
// take-profit and nothing else set. `legs` must not be empty.
NettingPlan nettingPlan(std::span<const Order> legs, const OrderType& exitType, double volumeStep);

}  // namespace kvn::risk
