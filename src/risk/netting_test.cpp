/*
 * Checks that nettingPlan makes one position from the last leg with the summed lots, exits only
 * for the earlier legs, and floors the lots to the step.
 */
#include "risk/netting.h"

#include <gtest/gtest.h>

namespace kvn::risk {
namespace {

// Legs carry a stop-loss and slippage settings so the tests show that exits keep none of them.
Order leg(double lots, double tp, const char* role) {
  Order o;
  o.Type = std::string(kMarket);
  o.Lots = lots;
  o.SL = 1.0950;
  o.TP = tp;
  o.Role = role;
  o.CapSlippage = true;
  o.SlippagePoints = 20;
  return o;
}

TEST(NettingPlan, OnePositionAndExitsAtTheEarlierTargets) {
  const std::vector<Order> legs = {leg(0.03, 1.1010, "tp1"), leg(0.03, 1.1020, "tp2"),
                                   leg(0.04, 1.1030, "tp3")};
  // 0.03 + 0.03 + 0.04 makes 0.1, and only tp1 and tp2 become exits.
  const NettingPlan plan = nettingPlan(legs, std::string(kLimit), 0.01);

  ASSERT_EQ(plan.Position.size(), 1u);
  Order wantPosition = legs.back();
  wantPosition.Lots = 0.1;
  EXPECT_EQ(plan.Position.front(), wantPosition);

  Order exit1;
  exit1.Type = std::string(kLimit);
  exit1.Lots = 0.03;
  exit1.Entry = 1.1010;
  exit1.TP = 1.1010;
  exit1.Role = "tp1";
  Order exit2 = exit1;
  exit2.Entry = exit2.TP = 1.1020;
  exit2.Role = "tp2";
  EXPECT_EQ(plan.Exits, (std::vector<Order>{exit1, exit2}));
}

TEST(NettingPlan, PositionLotsAreFlooredToTheStep) {
  const std::vector<Order> legs = {leg(0.05, 1.1010, "tp1"), leg(0.055, 1.1020, "tp2")};
  EXPECT_EQ(nettingPlan(legs, std::string(kLevel), 0.01).Position.front().Lots, 0.1);
  // A step of 0 leaves the sum 0.105 unrounded.
  EXPECT_DOUBLE_EQ(nettingPlan(legs, std::string(kLevel), 0).Position.front().Lots, 0.105);
  EXPECT_EQ(nettingPlan(legs, std::string(kLevel), 0.01).Exits.front().Type, kLevel);
}

}  // namespace
}  // namespace kvn::risk
