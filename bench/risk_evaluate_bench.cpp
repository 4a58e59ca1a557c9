// The risk engine on every signal's road: Evaluate on a three-take-profit signal (a whole
// copy of the input included, as every caller passes one), the input copy alone, and the
// sizing path from the volume to the orders.
#include <benchmark/benchmark.h>

#include "risk/evaluate.h"
#include "risk/legs.h"
#include "risk/netting.h"
#include "risk/sizing.h"

namespace {

using namespace kvn::risk;

// A gold-room style buy of EURUSD at market with three take-profits split 50/30/20, 1 % of
// the equity at risk, margin and lot caps on, a few open legs on other symbols.
Input threeTargets() {
  Input in;
  in.Spec.Symbol = "EURUSD";
  in.Spec.Digits = 5;
  in.Spec.Point = 0.00001;
  in.Spec.TickSize = 0.00001;
  in.Spec.TickValue = 1.0;
  in.Spec.LotStep = 0.01;
  in.Spec.MinLot = 0.01;
  in.Spec.MaxLot = 100;
  in.Spec.MarginPerLot = 1100;
  in.Spec.StopsLevel = 10;
  in.Account.Currency = "USD";
  in.Account.Balance = 10000;
  in.Account.Equity = 10000;
  in.Account.MarginUsed = 400;
  in.Risk.sizing_mode = "risk_percent";
  in.Risk.risk_percent = 1;
  in.Risk.fixed_lots = 0.05;
  in.Risk.max_lots_per_order = 50;
  in.Risk.max_open_positions = 100;
  in.Risk.max_positions_per_symbol = 10;
  in.Risk.max_total_lots = 20;
  in.Risk.max_lots_per_symbol = 5;
  in.Risk.max_margin_utilization_percent = 80;
  in.Risk.max_spread_points = 30;
  in.Risk.multi_tp = "split";
  in.Risk.tp_shares = "50,30,20";
  in.Risk.opposite_signals = "beside";
  in.Risk.max_daily_loss = 500;
  in.Risk.max_daily_loss_unit = "money";
  in.Risk.daily_profit_target_unit = "money";
  in.Risk.max_daily_loss_counts = "net";
  in.Risk.trading_days = {"mon", "tue", "wed", "thu", "fri"};
  in.Listener.id = "listener-0123456789ab";
  in.Listener.name = "FX room";
  in.Listener.enabled = true;
  in.Listener.mode = "trade";
  in.Listener.entry_mode = "market";
  in.Listener.passed_tp = "skip";
  in.Listener.limit_if_better = "market";
  in.Listener.max_entry_deviation = 30;
  in.Listener.max_entry_deviation_unit = "pips";
  in.Signal.Symbol = "EURUSD";
  in.Signal.Side = kvn::signal::Side::Buy();
  in.Signal.Entry = 1.08480;
  in.Signal.SL = 1.08000;
  in.Signal.TPs = {1.09000, 1.09500, 1.10000};
  in.Price = 1.08500;
  in.Spread = 0.00012;
  in.Open.Legs = 4;
  in.Open.LegsBySymbol = {{"GBPUSD", 2}, {"XAUUSD", 2}};
  in.Open.Lots = 0.6;
  in.Open.LotsBySymbol = {{"GBPUSD", 0.2}, {"XAUUSD", 0.4}};
  // A Wednesday noon on the broker's clock.
  in.ServerTime = kvn::TimePoint{} + std::chrono::seconds(1782907200);
  in.Now = ZonedTime{in.ServerTime, std::chrono::hours(2)};
  return in;
}

void BM_EvaluateThreeTakeProfits(benchmark::State& state) {
  const Input in = threeTargets();
  const Decision check = Evaluate(in);
  if (check.Action != kOpen || check.Orders.size() != 3) {
    state.SkipWithError("the signal does not open three legs");
    return;
  }
  for (auto _ : state) {
    Decision d = Evaluate(in);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_EvaluateThreeTakeProfits);

void BM_EvaluateThreeTakeProfitsNetting(benchmark::State& state) {
  Input in = threeTargets();
  in.Netting = true;
  in.Open = {};
  const Decision check = Evaluate(in);
  if (check.Action != kOpen || check.Exits.size() != 2) {
    state.SkipWithError("the signal does not fold into one position");
    return;
  }
  for (auto _ : state) {
    Decision d = Evaluate(in);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_EvaluateThreeTakeProfitsNetting);

// What the copy of the input alone costs inside the figures above.
void BM_InputCopy(benchmark::State& state) {
  const Input in = threeTargets();
  for (auto _ : state) {
    Input copy = in;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_InputCopy);

// From the volume to the orders: size, the leg budget, the legs, the volume and margin
// checks and the netting plan.
void BM_SizingPath(benchmark::State& state) {
  Input in = threeTargets();
  const OrderType market(kMarket);
  const OrderType exitType(kLimit);
  for (auto _ : state) {
    Sized sized = size(false, in.Price, *in.Signal.SL, in);
    const LegBudget budget = legBudget(in);
    BuiltLegs legs = buildOrders(market, budget.Legs, budget.Why, 0, *in.Signal.SL, sized.Lots, in);
    double total = 0;
    for (const Order& o : legs.Orders) total += o.Lots;
    auto refusal = volumeRefusal(static_cast<int>(legs.Orders.size()), total, in);
    NettingPlan plan = nettingPlan(legs.Orders, exitType, in.Spec.LotStep);
    benchmark::DoNotOptimize(sized);
    benchmark::DoNotOptimize(legs);
    benchmark::DoNotOptimize(refusal);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_SizingPath);

}  // namespace

BENCHMARK_MAIN();
