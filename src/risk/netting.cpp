/*
 * Folds a signal's legs into one position, a copy of the last leg holding the floored lot sum, and
 * turns each earlier leg into an exit at its take-profit. An empty span gives an empty plan.
 */
#include "risk/netting.h"

#include "risk/sizing.h"

namespace kvn::risk {

NettingPlan nettingPlan(std::span<const Order> legs, const OrderType& exitType, double volumeStep) {
  NettingPlan plan;
  if (legs.empty()) return plan;
  double sum = 0;
  for (const Order& leg : legs) sum += leg.Lots;
  plan.Position.push_back(legs.back());
  // Legs of 0.05 and 0.055 sum to 0.105, which floors to 0.1 with step 0.01.
  plan.Position.front().Lots = FloorToStep(sum, volumeStep);
  plan.Exits.reserve(legs.size() - 1);
  for (const Order& leg : legs.first(legs.size() - 1)) {
    Order exit;
    exit.Type = exitType;
    exit.Lots = leg.Lots;
    exit.Entry = leg.TP;
    exit.TP = leg.TP;
    exit.Role = leg.Role;
    plan.Exits.push_back(std::move(exit));
  }
  return plan;
}

}  // namespace kvn::risk
