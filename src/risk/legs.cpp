/*
 * Lays a sized signal out as orders and checks the volume and margin of the result. legBudget
 * counts how many legs the open-position limits still allow. buildOrders turns the take-profits
 * into orders within that budget, adding a runner leg with take-profit 0 under split or partial,
 * and divides the lots by tp_shares. volumeRefusal and marginFull then judge the total lots. Legs
 * that cannot be placed come back as dropped legs with a reason instead of refusing the signal,
 * and legPosition keeps roles and shares tied to the message's target numbers.
 */
#include "risk/legs.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "config/overrides.h"
#include "config/routing.h"
#include "risk/sizing.h"

namespace kvn::risk {
namespace {

// Slack for the lot-cap comparisons, so a floating sum such as 0.9 + 0.1 that lands a hair above
// 1.0 still counts as at the cap.
constexpr double kTolerance = 0.000000001;

template <class M>
typename M::mapped_type valueIn(const M& map, const std::string& key) {
  // A missing key reads as the value-initialised mapped type, so a symbol with no open legs or
  // lots counts as 0.
  auto it = map.find(key);
  return it == map.end() ? typename M::mapped_type{} : it->second;
}

bool splits(const config::Risk& risk) {
  return risk.multi_tp == "split" || risk.multi_tp == "partial";
}

// The legs go into one position: a netting account, or partial exits the expert takes.
bool heldAsOne(const Input& in) {
  return in.Netting || (in.Risk.multi_tp == "partial" && in.Levels);
}

// The leg's position among the message's take-profits, from 0.
size_t legPosition(size_t leg, const Input& in) {
  // Without KeptTPs the leg index is the target index. Legs past the kept targets (the runner)
  // shift by the number of dropped targets. For example, KeptTPs {1,2} with one dropped target put
  // leg 0 at 1 (tp2) and the runner, leg 2, at 3.
  if (in.KeptTPs.empty()) return leg;
  if (leg < in.KeptTPs.size()) return static_cast<size_t>(in.KeptTPs[leg]);
  return leg + in.Dropped.size();
}

Order orderFor(const OrderType& type, double entry, double stop, double lots, double tp,
               std::string role) {
  Order o;
  o.Type = type;
  o.Lots = lots;
  o.Entry = entry;
  o.SL = stop;
  o.TP = tp;
  o.Role = std::move(role);
  return o;
}

}  // namespace

std::string legRole(size_t leg, double tp, const Input& in) {
  // A take-profit of 0 marks the runner leg, whatever its index.
  if (tp == 0) return "runner";
  return "tp" + std::to_string(legPosition(leg, in) + 1);
}

LegBudget legBudget(const Input& in) {
  const config::Risk& risk = in.Risk;
  LegBudget out;
  // One leg per take-profit, plus the runner only when legs are split: three targets and a runner
  // give 4, or 3 under first.
  std::int64_t budget = static_cast<std::int64_t>(in.Signal.TPs.size());
  if (in.Signal.Runner && splits(risk)) ++budget;
  // A signal without take-profits still opens one runner leg.
  budget = std::max<std::int64_t>(budget, 1);
  if (risk.max_legs_per_signal > 0 && risk.max_legs_per_signal < budget) {
    budget = risk.max_legs_per_signal;
    out.Why = MakeReason("reason.leg_cap_signal", risk.max_legs_per_signal);
  }
  // Open-leg limits apply only when the legs become separate positions and the order is not placed
  // anyway. The per-signal cap above holds in every case.
  if (!heldAsOne(in) && !in.Anyway) {
    const std::string& symbol = in.Spec.Symbol;
    auto lower = [&](std::int64_t remainder, auto&& why) {
      // The comparison is strict, so a remainder equal to the budget keeps the earlier reason. A
      // full limit gives a remainder of zero or less, which leaves a budget below 1.
      if (remainder < budget) {
        budget = remainder;
        out.Why = why();
      }
    };
    lower(risk.max_open_positions - in.Open.Legs,
          [&] { return MakeReason("reason.leg_cap_open", risk.max_open_positions); });
    lower(risk.max_positions_per_symbol - valueIn(in.Open.LegsBySymbol, symbol), [&] {
      return MakeReason("reason.leg_cap_symbol", symbol, risk.max_positions_per_symbol);
    });
    const config::Caps caps = in.Listener.Caps();
    // Listener caps of 0 or less mean the listener has no limit of its own.
    if (caps.OpenPositions > 0) {
      lower(caps.OpenPositions - in.Open.SourceLegs, [&] {
        return MakeReason("reason.leg_cap_source_open", config::Label(in.Listener),
                          caps.OpenPositions);
      });
    }
    if (caps.PositionsPerSymbol > 0) {
      lower(caps.PositionsPerSymbol - valueIn(in.Open.SourceLegsBySymbol, symbol), [&] {
        return MakeReason("reason.leg_cap_source_symbol", config::Label(in.Listener), symbol,
                          caps.PositionsPerSymbol);
      });
    }
  }
  // The 64-bit remainders can fall far below zero, so the budget is clamped into int range before
  // narrowing.
  out.Legs = static_cast<int>(std::clamp<std::int64_t>(budget, std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max()));
  return out;
}

BuiltLegs buildOrders(const OrderType& type, int budget, const Reason& budgetWhy, double entry,
                      double stop, double lots, const Input& in) {
  const config::Risk& risk = in.Risk;
  const wire::SymbolSpec& spec = in.Spec;
  BuiltLegs out;

  std::vector<double> legs(in.Signal.TPs.begin(), in.Signal.TPs.end());
  // The runner leg is appended only when there are targets. With none, the single runner order
  // below takes its place.
  if (in.Signal.Runner && splits(risk) && !legs.empty()) legs.push_back(0);

  auto one = [&](size_t leg) {
    out.Orders.push_back(orderFor(type, entry, stop, lots, legs[leg], legRole(leg, legs[leg], in)));
  };
  if (legs.empty()) {
    // No targets: one order with all the lots and no take-profit.
    out.Orders.push_back(orderFor(type, entry, stop, lots, 0, "runner"));
    out.Reasons.push_back(MakeReason("reason.runner"));
    return out;
  }
  // A single leg, or first, puts the whole volume on leg 0 and ignores the budget.
  if (legs.size() == 1 || risk.multi_tp == "first") {
    one(0);
    return out;
  }
  if (risk.multi_tp == "last") {
    one(legs.size() - 1);
    return out;
  }

  size_t n = legs.size();
  // A budget below 1 caps nothing here.
  if (budget >= 1 && static_cast<size_t>(budget) < n) {
    out.Reasons.push_back(MakeReason("reason.legs_capped", budget));
    for (size_t j = static_cast<size_t>(budget); j < n; ++j)
      out.Dropped.push_back(DroppedLeg{legRole(j, legs[j], in), legs[j], budgetWhy});
    n = static_cast<size_t>(budget);
  }
  if (n == 1) {
    one(0);
    return out;
  }

  std::vector<double> shares;
  // Shares that fail to parse leave the list empty, so every leg weighs alike.
  if (auto parsed = config::ParseTPShares(risk.tp_shares); parsed.ok()) shares = *std::move(parsed);

  // Fixed lots per take-profit means lots is per leg, and on separate positions each leg keeps
  // exactly that. Held as one position with a lowered total, the capped total is split evenly
  // instead: 3 × 0.02 = 0.06 capped to 0.05 gives 0.01, 0.01 and 0.03.
  if (risk.sizing_mode == "fixed_lots" && risk.fixed_lots_for != "per_signal") {
    const double total = FloorToStep(static_cast<double>(n) * lots, spec.LotStep);
    Sized capped = capLots(static_cast<int>(n), total, in);
    if (heldAsOne(in) && !capped.Reasons.empty()) {
      for (Reason& r : capped.Reasons) out.Reasons.push_back(std::move(r));
      shares.clear();
      lots = capped.Lots;
    } else {
      for (size_t j = 0; j < n; ++j) one(j);
      return out;
    }
  }

  std::vector<double> weights(n);
  for (size_t j = 0; j < n; ++j) {
    // Shares are looked up by the leg's target number, and a short list repeats its last entry.
    // With 50,30,20, a runner at position 3 weighs 20.
    weights[j] = shares.empty() ? 1.0 : shares[std::min(legPosition(j, in), shares.size() - 1)];
  }
  size_t k = n;
  // When no split fits the weights, trailing legs are dropped one at a time until one fits or a
  // single leg is left.
  std::optional<std::vector<double>> split = splitLots(weights, lots, spec.LotStep, spec.MinLot);
  while (!split && k > 1) {
    --k;
    split = splitLots(std::span<const double>(weights).first(k), lots, spec.LotStep, spec.MinLot);
  }
  for (size_t j = k; j < n; ++j) {
    out.Dropped.push_back(DroppedLeg{legRole(j, legs[j], in), legs[j],
                                     MakeReason("reason.leg_min_lot", spec.MinLot)});
  }
  // At one leg the split is not used, and leg 0 takes all the lots.
  if (k == 1) {
    one(0);
    out.Reasons.push_back(MakeReason("reason.no_split"));
    return out;
  }
  for (size_t j = 0; j < k; ++j) {
    out.Orders.push_back(
        orderFor(type, entry, stop, (*split)[j], legs[j], legRole(j, legs[j], in)));
  }
  if (k < n) {
    out.Reasons.push_back(
        MakeReason("reason.split_partial", static_cast<int>(k), static_cast<int>(n)));
  }
  return out;
}

Reason marginRefusal(double utilization, const Input& in) {
  const wire::SymbolSpec& spec = in.Spec;
  const wire::AccountState& acct = in.Account;
  if (spec.MinLot > 0) {
    const double minimum = spec.MarginPerLot * spec.MinLot;
    // Percent of equity needed by the margin in use plus one minimum lot. For example, 600000 ×
    // 0.01 = 6000, plus 5000 in use, over 10000 equity is 110.
    const double withMinimum = (acct.MarginUsed + minimum) / acct.Equity * 100;
    if (withMinimum > 100) {
      // Margin already in use gets its own wording, because the minimum lot alone might fit an
      // empty account.
      if (acct.MarginUsed > 0)
        return MakeReason("reason.margin_min_open", spec.Symbol, spec.MinLot, withMinimum);
      return MakeReason("reason.margin_min", spec.Symbol, spec.MinLot, minimum, acct.Currency,
                        minimum / acct.Equity * 100, acct.Equity);
    }
  }
  return MakeReason("reason.margin", utilization, in.Risk.max_margin_utilization_percent);
}

namespace {

// Margin in use after `total` more lots, in percent of the equity; none when the symbol
// reports no margin or the equity is unknown.
std::optional<double> utilizationAfter(double total, const Input& in) {
  // Written as !(x > 0), so zero, negative and NaN values all skip the margin check.
  if (!(in.Spec.MarginPerLot > 0) || !(in.Account.Equity > 0)) return std::nullopt;
  return (in.Spec.MarginPerLot * total + in.Account.MarginUsed) / in.Account.Equity * 100;
}

}  // namespace

std::optional<Reason> volumeRefusal(int legs, double total, const Input& in) {
  const config::Risk& risk = in.Risk;
  const std::string& symbol = in.Spec.Symbol;
  // The checks run in a fixed order and the first failure is returned, so a margin breach hides
  // any lot breach.
  if (auto u = utilizationAfter(total, in); u && *u > risk.max_margin_utilization_percent)
    return marginRefusal(*u, in);
  if (risk.max_total_lots > 0 && in.Open.Lots + total > risk.max_total_lots + kTolerance)
    return MakeReason("reason.total_lots", total, legs, in.Open.Lots, risk.max_total_lots);
  if (risk.max_lots_per_symbol > 0) {
    const double held = valueIn(in.Open.LotsBySymbol, symbol);
    if (held + total > risk.max_lots_per_symbol + kTolerance)
      return MakeReason("reason.symbol_lots", total, symbol, legs, held, risk.max_lots_per_symbol);
  }
  const config::Caps caps = in.Listener.Caps();
  if (caps.TotalLots > 0 && in.Open.SourceLots + total > caps.TotalLots + kTolerance) {
    return MakeReason("reason.source_total_lots", config::Label(in.Listener), total, legs,
                      in.Open.SourceLots, caps.TotalLots);
  }
  if (caps.LotsPerSymbol > 0) {
    const double held = valueIn(in.Open.SourceLotsBySymbol, symbol);
    if (held + total > caps.LotsPerSymbol + kTolerance) {
      return MakeReason("reason.source_symbol_lots", config::Label(in.Listener), total, symbol,
                        legs, held, caps.LotsPerSymbol);
    }
  }
  return std::nullopt;
}

std::optional<Reason> marginFull(double total, const Input& in) {
  const std::optional<double> u = utilizationAfter(total, in);
  // Only usage above 100 percent counts; exactly 100 passes.
  if (!u || !(*u > 100)) return std::nullopt;
  Reason r = marginRefusal(*u, in);
  // The generic margin wording becomes margin_full, while the minimum-lot wordings are kept.
  if (r.Key == "reason.margin") return MakeReason("reason.margin_full", *u);
  return r;
}

}  // namespace kvn::risk
