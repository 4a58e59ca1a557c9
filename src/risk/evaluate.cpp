/*
 * Turns one signal's Input into an open or skip Decision by running the risk steps one after
 * another on a local copy of the Input, which the steps change in place: Anyway is toggled and
 * restored, dropped legs pile up in Dropped, and targets may be dropped or moved. A refusal
 * returns at once through skip; otherwise each step's reasons wait in their own vector and are
 * joined only at the end, in a fixed order of parts. Also holds spreadRefusal.
 */
#include "risk/evaluate.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "config/routing.h"
#include "risk/anyway.h"
#include "risk/checks.h"
#include "risk/guards.h"
#include "risk/legs.h"
#include "risk/levels.h"
#include "risk/netting.h"
#include "risk/prices.h"
#include "risk/runner.h"
#include "risk/sizing.h"
#include "risk/stops.h"

namespace kvn::risk {
namespace {

// Spread noise below this many points does not count as a wider spread: ask minus bid
// rarely divides into a whole number of points exactly.
constexpr double kPointTolerance = 0.000000001;

// Both "split" and "partial" count as split targets, the same test checks.cpp makes.
bool splits(const config::Risk& risk) {
  return risk.multi_tp == "split" || risk.multi_tp == "partial";
}

// A stop of 0 or below counts as no stop at all.
bool hasSL(const signal::Signal& s) {
  return s.SL.has_value() && *s.SL > 0;
}

// An empty target takes the whole source vector without moving element by element; the source is
// left moved-from either way.
void append(std::vector<Reason>& to, std::vector<Reason>&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// A skip decision carries only its action and reasons; orders, exits, dropped legs and TPs stay
// empty unless the caller fills them.
Decision skip(std::vector<Reason> reasons) {
  Decision d;
  d.Action = std::string(kSkip);
  d.Reasons = std::move(reasons);
  return d;
}

Decision skip(Reason reason) {
  std::vector<Reason> reasons;
  reasons.push_back(std::move(reason));
  return skip(std::move(reasons));
}

// The legs the full signal needs: one per take-profit plus the runner when the targets are
// split, at most max_legs_per_signal; otherwise one.
int wantedLegs(const Input& in) {
  // Example: three targets and a runner want 4 legs; with max_legs_per_signal 2 they want 2; a cap
  // below 1 means no cap.
  const config::Risk& risk = in.Risk;
  if (!splits(risk) || in.Signal.TPs.empty()) return 1;
  std::int64_t wanted =
      static_cast<std::int64_t>(in.Signal.TPs.size()) + (in.Signal.Runner ? 1 : 0);
  if (risk.max_legs_per_signal >= 1 && risk.max_legs_per_signal < wanted)
    wanted = risk.max_legs_per_signal;
  return static_cast<int>(wanted);
}

// Only the prices are rounded; lots are left as sizing and leg building made them.
void roundPrices(std::vector<Order>& orders, std::int64_t digits) {
  for (Order& o : orders) {
    o.Entry = roundToDigits(digits, o.Entry);
    o.SL = roundToDigits(digits, o.SL);
    o.TP = roundToDigits(digits, o.TP);
  }
}

}  // namespace

namespace internal {

// Example: Spread 0.00021 over Point 0.00001 is 21 points, above a limit of 20, so "reason.spread"
// (21, 20) is returned.
std::optional<Reason> spreadRefusal(const Input& in) {
  const std::int64_t limit = in.Risk.max_spread_points;
  if (limit <= 0 || !(in.Spec.Point > 0)) return std::nullopt;
  const double points = in.Spread / in.Spec.Point;
  // kPointTolerance lets noise such as 20.00000000002 points pass a limit of 20; the negated test
  // also lets a NaN point count pass.
  if (!(points > static_cast<double>(limit) + kPointTolerance)) return std::nullopt;
  const double alertLimit = in.Signal.MaxSpread;
  // Example: an alert MaxSpread of 19.5 rounds up to 20, so with a limit of 20 on a TradingView
  // listener the refusal is reported as the alert's own.
  const bool fromAlert = config::IsTradingView(in.Listener) && alertLimit > 0 &&
                         std::ceil(alertLimit) == static_cast<double>(limit);
  return MakeReason(fromAlert ? "reason.spread_alert" : "reason.spread", points, limit);
}

}  // namespace internal

Decision Evaluate(Input in) {
  // risk points into the local copy in, which lives for the whole call.
  const config::Risk& risk = in.Risk;

  // 1. Entry guards.
  if (auto r = entryGuards(true, in)) return skip(std::move(*r));

  // 2. What placing anyway lifted: the first of the user's own limits the guards would have
  // refused, and a missing stop-loss.
  std::vector<Reason> lifted;
  // The guards run a second time with Anyway cleared to find what placing anyway let through;
  // Anyway is put back before any other step reads it.
  if (in.Anyway) {
    in.Anyway = false;
    std::optional<Reason> own = entryGuards(true, in);
    in.Anyway = true;
    if (own && IsOwnLimit(own->Key)) {
      lifted.push_back(std::move(*own));
      lifted.push_back(MakeReason("reason.anyway_limits"));
    }
    // A missing stop is only lifted when stops are required and no own stop replaces the
    // message's.
    if (risk.require_stop_loss && !risk.stop_override && !hasSL(in.Signal)) {
      lifted.push_back(MakeReason("reason.no_sl"));
      lifted.push_back(MakeReason("reason.anyway_no_stop"));
    }
  }

  // 3. Implausible levels.
  if (auto r = implausibleLevel(in)) return skip(std::move(*r));

  // 4. Mistyped targets.
  if (!in.Signal.DroppedTPs.empty()) {
    const signal::DroppedTP& first = in.Signal.DroppedTPs.front();
    // A full split signal refuses with the first mistyped target's number and price; otherwise
    // every mistyped target becomes a dropped leg named by its number in the message.
    if (risk.require_full_signal && splits(risk) && !in.Anyway)
      return skip(MakeReason("reason.tp_typo_full", first.N, first.Price));
    for (const signal::DroppedTP& t : in.Signal.DroppedTPs)
      in.Dropped.push_back(
          DroppedLeg{"tp" + std::to_string(t.N), t.Price, MakeReason("reason.tp_typo")});
  }

  // 5.-8. The message's wording, bands and pips, percents, take-profit jumps. CONVERSIONS
  // begins with the wording's reasons.
  std::vector<Reason> conversions = asTheMessageSays(in);
  // The wording reasons lead conversions, and this count lets an entry refusal carry only them,
  // not the pip and band reasons appended after.
  const size_t wordingCount = conversions.size();
  append(conversions, resolvePips(in));
  std::vector<Reason> percents = resolvePercents(in);
  dropJumps(in);

  // 9. Stop-loss.
  SLChoice sl;
  // With stop_override, sl stays default until step 14 sets its price from the user's own stop.
  if (!risk.stop_override) {
    sl = resolveSL(in);
    if (sl.Price == 0 && !sl.NoStop) return skip(MakeReason("reason.no_sl"));
  }

  // 10.-11. Entry.
  EntryResolution entry = resolveEntry(in);
  // Hints are computed before the refusal test so a refused entry still reports them after the
  // wording.
  std::vector<Reason> hints = orderHints(in);
  if (entry.Refusal) {
    std::vector<Reason> reasons;
    reasons.reserve(1 + wordingCount + hints.size());
    reasons.push_back(std::move(*entry.Refusal));
    for (size_t i = 0; i < wordingCount; ++i) reasons.push_back(std::move(conversions[i]));
    append(reasons, std::move(hints));
    return skip(std::move(reasons));
  }
  EntryChoice& choice = entry.Choice;

  // 12. A limit kept clear of the price.
  double asked = 0;
  if (choice.Type == kLimit) {
    ClearedLimit cleared = clearOfPrice(choice.Price, in);
    // asked keeps the user's price so every order can record it once the limit moves clear.
    if (cleared.Moved) {
      asked = choice.Price;
      choice.Price = cleared.Price;
      if (cleared.Note) choice.Reasons.push_back(std::move(*cleared.Note));
    }
  }
  // A market entry has no price of its own, so sizing and the default stop use the current
  // Input.Price.
  const double entryPrice = choice.Price > 0 ? choice.Price : in.Price;

  // 13. A default stop measured from the entry actually chosen.
  if (!risk.stop_override && !sl.NoStop && !hasSL(in.Signal)) {
    const double stop = defaultSLFrom(entryPrice, in);
    if (stop > 0) sl.Price = stop;
  }

  // 14. The user's own stop-loss.
  std::vector<Reason> ownStop;
  if (risk.stop_override) {
    OwnStop own = overrideSL(choice.Type, choice.Price, in);
    if (own.Refusal) return skip(std::move(*own.Refusal));
    sl.Price = own.Stop;
    ownStop.push_back(std::move(own.Note));
  }

  // 15. Stops and targets against the price.
  StopsCheck stops = resolveStops(in, choice.Type, sl.Price, sl.NoStop, choice.Price);
  if (stops.Refusal) return skip(std::move(*stops.Refusal));

  // 16. Spread, for a market entry.
  if (choice.Type == kMarket) {
    if (auto r = internal::spreadRefusal(in)) return skip(std::move(*r));
  }

  // 17. Size.
  Sized sized = size(sl.NoStop, entryPrice, sl.Price, in);
  // The negated test refuses NaN lots as well; the skip lists the own-stop note, the sizing
  // reasons, then "reason.zero_lots".
  if (!(sized.Lots > 0)) {
    std::vector<Reason> reasons = std::move(ownStop);
    append(reasons, std::move(sized.Reasons));
    reasons.push_back(MakeReason("reason.zero_lots"));
    return skip(std::move(reasons));
  }
  std::vector<Reason>& sizeReasons = sized.Reasons;

  // 18. Legs.
  const LegBudget budget = legBudget(in);
  BuiltLegs built =
      buildOrders(choice.Type, budget.Legs, budget.Why, choice.Price, sl.Price, sized.Lots, in);
  // Legs the builder leaves out join the mistyped and passed targets already in Dropped.
  for (DroppedLeg& d : built.Dropped) in.Dropped.push_back(std::move(d));
  std::vector<Reason>& legReasons = built.Reasons;
  std::vector<Order>& orders = built.Orders;
  if (orders.empty()) {
    Decision d = skip(std::move(sizeReasons));
    append(d.Reasons, std::move(legReasons));
    d.Dropped = std::move(in.Dropped);
    return d;
  }

  // 19. The full signal.
  if (risk.require_full_signal && !in.Anyway) {
    const int wanted = wantedLegs(in);
    if (static_cast<int>(orders.size()) < wanted) {
      Decision d =
          skip(MakeReason("reason.partial_refused", static_cast<int>(orders.size()), wanted));
      d.Dropped = std::move(in.Dropped);
      return d;
    }
  }

  // 20. Volume and margin.
  double total = 0;
  for (const Order& o : orders) total += o.Lots;
  if (std::optional<Reason> refusal = volumeRefusal(static_cast<int>(orders.size()), total, in)) {
    // Placing anyway lifts a lots limit, but margin is still checked; if margin holds, the lift is
    // noted among the sizing reasons.
    if (in.Anyway && IsLotsLimit(refusal->Key)) {
      refusal = marginFull(total, in);
      if (!refusal) sizeReasons.push_back(MakeReason("reason.anyway_limits"));
    }
    if (refusal) {
      Decision d = skip(std::move(*refusal));
      append(d.Reasons, std::move(sizeReasons));
      return d;
    }
  }

  // 21. Finishing the orders.
  if (choice.CapSlippage) {
    for (Order& o : orders) {
      o.CapSlippage = true;
      o.SlippagePoints = choice.SlippagePoints;
    }
  }
  std::vector<Order> exits;
  // Folding into one position plus exits needs at least two orders; a netting account folds with
  // limit exits, "partial" with Levels folds with level exits, and "partial" without Levels keeps
  // the separate orders and adds a note.
  if (orders.size() >= 2) {
    auto fold = [&](std::string_view exitType) {
      NettingPlan plan = nettingPlan(orders, std::string(exitType), in.Spec.LotStep);
      orders = std::move(plan.Position);
      exits = std::move(plan.Exits);
    };
    if (in.Netting) {
      fold(kLimit);
      legReasons.push_back(MakeReason("reason.netting_plan", static_cast<int>(exits.size())));
    } else if (risk.multi_tp == "partial" && in.Levels) {
      fold(kLevel);
      legReasons.push_back(
          MakeReason("reason.partial_plan", orders.front().Lots, static_cast<int>(exits.size())));
    } else if (risk.multi_tp == "partial") {
      legReasons.push_back(MakeReason("reason.partial_needs_bridge"));
    }
  }
  if (choice.Wait) {
    for (Order& o : orders) o.Wait = true;
  }
  if (asked > 0) {
    for (Order& o : orders) o.Asked = asked;
  }
  // When placing anyway at market or as a limit, the band conversions no longer apply and are
  // removed from the reasons.
  if (in.Anyway && (in.Plan == kMarket || in.Plan == kLimit)) {
    std::erase_if(conversions, [](const Reason& r) { return r.Key.starts_with("reason.band_"); });
  }

  // 22. Prices rounded to the symbol's digits.
  if (in.Spec.Digits > 0) {
    roundPrices(orders, in.Spec.Digits);
    roundPrices(exits, in.Spec.Digits);
  }

  // 23. The decision.
  Decision d;
  d.Action = std::string(kOpen);
  std::vector<Reason>& reasons = d.Reasons;
  reasons.reserve(lifted.size() + conversions.size() + percents.size() + ownStop.size() +
                  choice.Reasons.size() + hints.size() + stops.Reasons.size() + sizeReasons.size() +
                  legReasons.size());
  // The order of this list is the order of the decision's reasons.
  for (std::vector<Reason>* part : {&lifted, &conversions, &percents, &ownStop, &choice.Reasons,
                                    &hints, &stops.Reasons, &sizeReasons, &legReasons}) {
    reasons.insert(reasons.end(), std::make_move_iterator(part->begin()),
                   std::make_move_iterator(part->end()));
  }
  d.Orders = std::move(orders);
  d.Exits = std::move(exits);
  d.Dropped = std::move(in.Dropped);
  // TPs reports the targets after resolveStops dropped or moved them.
  d.TPs.assign(in.Signal.TPs.begin(), in.Signal.TPs.end());
  return d;
}

}  // namespace kvn::risk
