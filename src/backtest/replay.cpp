/*
 * Replays a trade plan over price bars and reports each leg's fill, exit and profit. Run builds
 * one LegResult per planned leg and a list of targets (leg TPs plus rungs) sorted in profit
 * direction. For each bar after Posted it then runs entries, exits, rungs, ladder moves and runner
 * steps, in that order, on the shared Replay state. The targets a bar reaches feed the ladder
 * rule, which can tighten the stops of open legs. After the last bar, closed legs add to Realized,
 * and filled legs still open are marked at the last close into Floating.
 */
#include "backtest/replay.h"

#include <algorithm>

namespace kvn::backtest {
namespace {

bool isSet(TimePoint t) {
  // A default-constructed TimePoint means the time is not set.
  return t != TimePoint{};
}

// Profit or loss of a leg in account money.
double pnlOf(bool buy, const LegResult& leg, const Plan& plan) {
  // A tick size of zero or less yields 0 rather than dividing. For example, a buy filled at 1.1000
  // and exited at 1.1050 with tick 0.0001, tick value 10 and 0.5 lots gives 50 ticks × 10 × 0.5 =
  // 250.
  if (plan.TickSize <= 0) return 0;
  const double move = buy ? leg.Exit - leg.Fill : leg.Fill - leg.Exit;
  return plan.TickValue * move / plan.TickSize * leg.Lots;
}

// The bar's price on the side a position closes at: the bid for a buy, the ask for a sell.
double closeOf(bool buy, const Bar& bar) {
  return buy ? bar.Close : bar.Close + bar.Spread;
}

struct Replay {
  const Plan& plan;
  const LadderRule& ladder;
  Result result;
  std::vector<double> targets;
  std::vector<bool> rungReached;
  std::vector<double> best;
  // Stays 0 until a leg fills; only the first fill sets it, and it is the reference price for
  // rungs and ladder moves.
  double firstFill = 0;

  bool ended(size_t i) const { return result.Legs[i].Closed; }
  bool open(size_t i) const { return result.Legs[i].Filled && !ended(i); }

  void end(size_t i, const Bar& bar, double exit, std::string reason) {
    LegResult& leg = result.Legs[i];
    leg.Closed = true;
    leg.ClosedAt = bar.Time;
    leg.Exit = exit;
    leg.Reason = std::move(reason);
    // Legs ended unfilled, by oco or expiry, get a PnL of 0.
    leg.PnL = leg.Filled ? pnlOf(plan.Buy, leg, plan) : 0;
  }

  void fill(size_t i, const Bar& bar, double price) {
    LegResult& leg = result.Legs[i];
    leg.Filled = true;
    leg.FilledAt = bar.Time;
    leg.Fill = price;
    if (firstFill == 0) firstFill = price;
  }

  void entries(const Bar& bar) {
    const bool buy = plan.Buy;
    for (size_t i = 0; i < plan.Legs.size(); ++i) {
      if (result.Legs[i].Filled || ended(i)) continue;
      const Leg& leg = plan.Legs[i];
      // The cancel time ends unfilled legs as "oco" before any price is checked.
      if (isSet(plan.CancelAt) && bar.Time >= plan.CancelAt) {
        end(i, bar, 0, "oco");
        continue;
      }
      if (leg.Limit != 0 || leg.Stop != 0) {
        const bool stopHit =
            leg.Stop > 0 && (buy ? bar.High + bar.Spread >= leg.Stop : bar.Low <= leg.Stop);
        const bool limitHit =
            leg.Limit > 0 && (buy ? bar.Low + bar.Spread <= leg.Limit : bar.High >= leg.Limit);
        if (stopHit) {
          fill(i, bar, stopFill(buy, bar, leg.Stop));
        } else if (limitHit) {
          fill(i, bar, leg.Limit);
        } else if (plan.LimitTTL > Duration::zero() && bar.Time - plan.Posted >= plan.LimitTTL) {
          end(i, bar, 0, "expired");
        }
        continue;
      }
      // Legs with neither limit nor stop fill at the bar's open, at the ask for a buy.
      fill(i, bar, buy ? bar.Open + bar.Spread : bar.Open);
    }
  }

  // Exits; returns the targets this bar reached.
  std::vector<double> exits(const Bar& bar) {
    const bool buy = plan.Buy;
    std::vector<double> reached;
    for (size_t i = 0; i < plan.Legs.size(); ++i) {
      if (!open(i)) continue;
      const LegResult& leg = result.Legs[i];
      // A buy closes at the bid, a sell at the ask: the stop-loss test uses the same side as
      // the take-profit test, and the stop wins when a bar touches both.
      if (leg.SL != 0 && (buy ? bar.Low <= leg.SL : bar.High + bar.Spread >= leg.SL)) {
        end(i, bar, leg.SL, "sl");
      } else if (leg.TP != 0 && (buy ? bar.High >= leg.TP : bar.Low + bar.Spread <= leg.TP)) {
        // Only take-profit exits count as reached targets; stop-loss exits do not move the ladder.
        reached.push_back(leg.TP);
        end(i, bar, leg.TP, "tp");
      }
    }
    return reached;
  }

  bool anyOpen() const {
    for (size_t i = 0; i < plan.Legs.size(); ++i)
      if (open(i)) return true;
    return false;
  }

  void rungs(const Bar& bar, std::vector<double>& reached) {
    // Rungs count only after a fill and while some leg is open; each rung must lie beyond the
    // first fill in the profit direction and is reached once.
    if (firstFill == 0 || !anyOpen()) return;
    const bool buy = plan.Buy;
    for (size_t r = 0; r < plan.Rungs.size(); ++r) {
      if (rungReached[r]) continue;
      const double rung = plan.Rungs[r];
      const bool beyond = buy ? rung > firstFill : rung < firstFill;
      const bool touched = buy ? bar.High >= rung : bar.Low + bar.Spread <= rung;
      if (beyond && touched) {
        rungReached[r] = true;
        reached.push_back(rung);
      }
    }
  }

  void ladderMoves(std::vector<double>& reached) {
    if (!ladder || reached.empty()) return;
    const bool buy = plan.Buy;
    // Reached targets are applied nearest first in the profit direction, so later targets see the
    // earlier stop moves.
    std::sort(reached.begin(), reached.end(),
              [buy](double a, double b) { return buy ? a < b : a > b; });
    for (double target : reached) {
      const LadderMove m = ladder(plan.Trail, buy, targets, plan.TrailPips, plan.TrailCushion,
                                  plan.TrailFrom, firstFill, target, plan.Pip);
      if (!m.Move) continue;
      for (size_t i = 0; i < plan.Legs.size(); ++i) {
        if (!open(i)) continue;
        double& sl = result.Legs[i].SL;
        // A stop only tightens: it is set when unset and the move is positive, or when the move
        // lies further in the profit direction.
        if ((sl == 0 && m.SL > 0) || (sl != 0 && (buy ? m.SL > sl : m.SL < sl))) sl = m.SL;
      }
    }
  }

  void runners(const Bar& bar) {
    for (size_t i = 0; i < plan.Legs.size(); ++i) {
      // Only open legs without a take-profit are stepped as runners.
      if (!open(i) || plan.Legs[i].TP != 0) continue;
      LegResult& leg = result.Legs[i];
      const risk::Quote q{bar.High, bar.Low + bar.Spread, plan.Pip, plan.Digits, 0};
      risk::LegState st;
      st.Buy = plan.Buy;
      st.OpenPrice = leg.Fill;
      st.InitialSL = plan.Legs[i].SL;
      st.SL = leg.SL;
      st.Best = best[i];
      // Times are shifted back by ServerOffset before they reach the runner rule.
      st.Opened = leg.FilledAt - plan.ServerOffset;
      const risk::RunnerStep step =
          risk::PlanRunner(plan.Runner, q, st, bar.Time - plan.ServerOffset);
      // The best price is carried per leg from bar to bar.
      best[i] = step.Best;
      if (!step.Close.empty()) {
        end(i, bar, closeOf(plan.Buy, bar), step.Close);
      } else if (step.Move) {
        leg.SL = step.SL;
      }
    }
  }
};

}  // namespace

// A bar that opens beyond the stop fills at the open: a buy stop at 1.1000 with open 1.1010 and
// spread 0.0002 fills at 1.1012.
double stopFill(bool buy, const Bar& bar, double stop) {
  return buy ? std::max(stop, bar.Open + bar.Spread) : std::min(stop, bar.Open);
}

Result Run(const std::vector<Bar>& bars, const LadderRule& ladder, const Plan& plan) {
  Replay r{plan, ladder, {}, {}, {}, {}, 0};
  for (const Leg& leg : plan.Legs) {
    LegResult lr;
    lr.Role = leg.Role;
    lr.Lots = leg.Lots;
    lr.SL = leg.SL;
    lr.TP = leg.TP;
    r.result.Legs.push_back(lr);
    if (leg.TP != 0) r.targets.push_back(leg.TP);
  }
  r.targets.insert(r.targets.end(), plan.Rungs.begin(), plan.Rungs.end());
  // Targets are sorted nearest first in the profit direction before they are passed to the ladder
  // rule.
  std::sort(r.targets.begin(), r.targets.end(),
            [&plan](double a, double b) { return plan.Buy ? a < b : a > b; });
  r.rungReached.assign(plan.Rungs.size(), false);
  r.best.assign(plan.Legs.size(), 0);

  const Bar* last = nullptr;
  for (const Bar& bar : bars) {
    // Bars at or before Posted are skipped and not counted.
    if (bar.Time <= plan.Posted) continue;
    ++r.result.Bars;
    r.result.Until = bar.Time;
    last = &bar;
    r.entries(bar);
    std::vector<double> reached = r.exits(bar);
    r.rungs(bar, reached);
    r.ladderMoves(reached);
    r.runners(bar);
  }

  for (size_t i = 0; i < plan.Legs.size(); ++i) {
    LegResult& leg = r.result.Legs[i];
    if (!leg.Filled) continue;
    if (leg.Closed) {
      r.result.Realized += leg.PnL;
    } else if (last != nullptr) {
      leg.Reason = "open";
      leg.Exit = closeOf(plan.Buy, *last);
      leg.PnL = pnlOf(plan.Buy, leg, plan);
      r.result.Floating += leg.PnL;
    }
  }
  return r.result;
}

}  // namespace kvn::backtest
