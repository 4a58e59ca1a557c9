// The expert's trade events (FILLED, PARTIAL, CLOSED, CANCELED): the books kept in line with
// the terminal, closes counted into the day, the follow-on work started in tasks, the telling
// hooks fired after the lock is released; and the netting exits that events start.
#include "bridge/server.h"
#include "executor/executor.h"
#include "executor/internal.h"

namespace kvn::executor {

namespace {
// Time limits for terminal calls made from background tasks: placing a filled entry's exits,
// withdrawing each exit, and closing a naked position.
constexpr Duration kExitsLimit = std::chrono::seconds(20);
constexpr Duration kWithdrawLimit = std::chrono::seconds(5);
constexpr Duration kNakedLimit = std::chrono::seconds(10);

// A missing, unparsable or negative field yields no ticket; zero passes through and each caller
// decides what it means.
std::optional<std::uint64_t> ticketOf(const wire::Msg& m, std::string_view key) {
  auto v = m.Int(key);
  if (!v.ok() || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}
// A missing or unparsable number reads as 0.
double numberOf(const wire::Msg& m, std::string_view key) {
  return m.Float(key).value_or(0.0);
}
}  // namespace

// Unknown kinds are ignored but still reach the lost-events check below.
void Executor::HandleEvent(const wire::Msg& m) {
  if (m.Kind == "FILLED") {
    filled(m);
  } else if (m.Kind == "PARTIAL") {
    partial(m);
  } else if (m.Kind == "CLOSED") {
    closed(m);
  } else if (m.Kind == "CANCELED") {
    canceled(m);
  }
  // Events were dropped on the way: the books are brought in line with the terminal now,
  // not at the next sweep.
  if (term_.TakeEventsLost()) reconcileSoon();
}

// Books a close into the day against the first ticket this profile owns, skipping zero and unowned
// tickets. Only final closes are de-duplicated through countedToday_; partial and level closes are
// added every time. For example, a CLOSED at -12.5 told twice leaves Net at -12.5. Loss grows only
// when the profit is negative. Returns whether anything was counted.
bool Executor::countCloseLocked(const std::vector<std::uint64_t>& tickets, double profit,
                                bool final_close) {
  for (auto t : tickets) {
    if (t == 0 || ownerLocked(t).first.empty()) continue;
    // A position's close counts once a day, however it is learnt (an event, a late event
    // after reconciliation booked it, a retried write).
    if (final_close && !countedToday_.insert(t).second) return false;
    daily_.Net += profit;
    if (profit < 0) daily_.Loss += profit;
    // At most one ticket is counted, even when several are owned.
    return true;
  }
  // Reached when no ticket is owned, which includes an empty list.
  logf(log::Level::kInfo,
       "a close on the account that is not this profile's: not counted in its day",
       {{"tickets", tickets.size()}, {"profit", profit}});
  return false;
}

// Forgets a ticket as an exit along with its signal and source links; erasing absent keys does
// nothing.
void Executor::dropExitLocked(std::uint64_t ticket) {
  exits_.erase(ticket);
  legSignal_.erase(ticket);
  legSource_.erase(ticket);
}

// A FILLED needs both tickets and a nonzero position. A fill of a tracked exit order leads to
// closing the position it opened. Any other fill moves the entry's books from the order ticket to
// the position ticket. Follow-on work for either case starts after the lock is released.
void Executor::filled(const wire::Msg& m) {
  auto order = ticketOf(m, "order");
  auto position = ticketOf(m, "position");
  if (!order || !position || *position == 0) return;
  std::vector<std::uint64_t> others;
  std::string group;
  std::optional<ExitPlan> plan;
  {
    std::lock_guard g(mu_);
    if (isExitLocked(*order)) {
      std::string exitOf = ownerLocked(*order).first, symbol = m.Str("symbol");
      // When the live books no longer name the exit's owner, the ExitOf hook can still supply the
      // group.
      if (exitOf.empty() && hooks_.ExitOf) {
        if (auto known = hooks_.ExitOf(*order)) exitOf = known->first;
      }
      // The symbol recorded with the exit takes precedence over the one in the message.
      if (auto e = exits_.find(*order); e != exits_.end()) symbol = e->second.symbol;
      dropExitLocked(*order);
      ladderLegGoneLocked(*order);
      std::uint64_t o = *order, p = *position;
      // The naked close calls the terminal, so it runs as a task. It takes its values by copy
      // because the books for this order were just dropped.
      tasks_.Go("close-naked", [this, exitOf, symbol, o, p] { closeNaked(exitOf, symbol, o, p); });
      // A fill of an exit tells no OnFill.
      return;
    }
    if (auto l = limits_.find(*order); l != limits_.end() && !l->second.straddle.empty()) {
      // Entering one side of a straddle yields the other side's tickets, which are then cancelled.
      others = straddleEnteredLocked(l->second.straddle, l->second.side);
    }
    limits_.erase(*order);
    // When the position ticket differs from the order ticket, the ladder leg is moved to the
    // position key so later closes, which carry the position, find it.
    if (*position != *order) rekeyLegLocked(*order, *position);
    if (double price = numberOf(m, "price"); price > 0) {
      if (auto pg = posGroup_.find(*position); pg != posGroup_.end()) {
        auto git = groups_.find(pg->second);
        // Only the first priced fill sets the group's entry price; !(entry > 0) also treats NaN as
        // unset.
        if (git != groups_.end() && !(git->second.entry > 0)) git->second.entry = price;
      }
    }
    if (auto ls = legSignal_.find(*order); ls != legSignal_.end()) {
      group = ls->second;
      if (*position != *order) {
        // The order-keyed links stay, and the position gets copies so CLOSED events can find the
        // signal.
        legSignal_[*position] = group;
        if (auto src = legSource_.find(*order); src != legSource_.end()) {
          legSource_[*position] = src->second;
        }
      }
    }
    if (auto pe = pendingExits_.find(*order); pe != pendingExits_.end()) {
      // The exit plan is taken out of pendingExits_, so it is placed at most once.
      plan = std::move(pe->second);
      pendingExits_.erase(pe);
    }
  }
  if (!others.empty())
    tasks_.Go("straddle-other-side", [this, others] { cancelOtherSide(others); });
  // group is empty when the order had no signal link.
  if (hooks_.OnFill) hooks_.OnFill(group, *order, *position, numberOf(m, "price"));
  if (plan) {
    std::uint64_t p = *position;
    tasks_.Go("pending-exits", [this, pl = std::move(*plan), p] { placePendingExits(pl, p); });
  }
}

// A PARTIAL carrying a role is a level's partial close and goes to levelClosed. Otherwise the
// order's exit bookkeeping is dropped and its ladder advances, with true passed as closed() passes
// for a "tp" close.
void Executor::partial(const wire::Msg& m) {
  auto order = ticketOf(m, "order");
  if (!order) return;
  std::uint64_t position = ticketOf(m, "position").value_or(0);
  std::string symbol = m.Str("symbol");
  double profit = numberOf(m, "profit"), price = numberOf(m, "price"), lots = numberOf(m, "lots");
  logf(log::Level::kInfo, "bridge PARTIAL",
       {{"order", *order},
        {"position", position},
        {"symbol", symbol},
        {"profit", profit},
        {"price", price},
        {"lots", lots}});
  if (std::string role = m.Str("role"); !role.empty()) {
    levelClosed(position, role, symbol, profit, price, lots);
    return;
  }
  std::string group;
  std::vector<LadderMove> moves;
  {
    std::lock_guard g(mu_);
    // Counted against the order if owned, else the position, and not de-duplicated.
    countCloseLocked({*order, position}, profit, false);
    if (auto ls = legSignal_.find(*order); ls != legSignal_.end()) group = ls->second;
    dropExitLocked(*order);
    moves = onLadderCloseLocked(*order, true);
  }
  if (hooks_.OnPartial) hooks_.OnPartial(group, *order, position, symbol, profit, price, lots);
  if (!moves.empty()) tasks_.Go("ladder-moves", [this, moves] { applyLadderMoves(moves); });
}

// Removes the role from the position's levels and advances the ladder leg keyed by that level. The
// profit is counted to the position without de-duplication.
void Executor::levelClosed(std::uint64_t position, const std::string& role,
                           const std::string& symbol, double profit, double price, double lots) {
  std::string group;
  std::vector<LadderMove> moves;
  {
    std::lock_guard g(mu_);
    countCloseLocked({position}, profit, false);
    if (auto lv = levels_.find(position); lv != levels_.end()) {
      if (auto r = lv->second.find(role); r != lv->second.end()) {
        std::uint64_t key = r->second;
        lv->second.erase(r);
        moves = onLadderCloseLocked(key, true);
      }
    }
    if (auto ls = legSignal_.find(position); ls != legSignal_.end()) group = ls->second;
  }
  if (hooks_.OnLevel) hooks_.OnLevel(group, position, role, symbol, profit, price, lots);
  if (!moves.empty()) tasks_.Go("ladder-moves", [this, moves] { applyLadderMoves(moves); });
}

// A CLOSED needs a profit and a symbol. A missing position reads as 0, which countCloseLocked
// skips, so the close is still told but not counted.
void Executor::closed(const wire::Msg& m) {
  auto profitR = m.Float("profit");
  std::string symbol = m.Str("symbol");
  if (!profitR.ok() || symbol.empty()) return;
  double profit = *profitR;
  std::uint64_t position = ticketOf(m, "position").value_or(0);
  std::string reason = m.Str("reason");
  double price = numberOf(m, "price");
  logf(log::Level::kInfo, "bridge CLOSED",
       {{"position", position},
        {"symbol", symbol},
        {"profit", profit},
        {"price", price},
        {"reason", reason}});
  std::string group;
  std::vector<LadderMove> moves;
  std::vector<std::uint64_t> withdraw;
  {
    std::lock_guard g(mu_);
    // A final close is counted at most once per ticket in a day.
    countCloseLocked({position}, profit, true);
    if (auto ls = legSignal_.find(position); ls != legSignal_.end()) group = ls->second;
    legSignal_.erase(position);
    legSource_.erase(position);
    // The ladder advances as a take-profit only when the reason is "tp".
    moves = onLadderCloseLocked(position, reason == "tp");
    dropLevelsLocked(position);
    // Exits still resting for this position are collected for withdrawal; a later fill of one
    // would open a position of its own.
    for (const auto& [t, e] : exits_) {
      if (e.position == position) withdraw.push_back(t);
    }
  }
  logf(log::Level::kDebug, "ladder: close handled",
       {{"position", position}, {"reason", reason}, {"moves", moves.size()}});
  // TimePoint{} is passed as the close time.
  if (hooks_.OnClose) hooks_.OnClose(group, position, symbol, profit, price, reason, TimePoint{});
  if (!moves.empty()) tasks_.Go("ladder-moves", [this, moves] { applyLadderMoves(moves); });
  if (!withdraw.empty()) tasks_.Go("withdraw-exits", [this, withdraw] { withdrawExits(withdraw); });
}

// Only an order known as a pending limit or an exit reaches OnCancel. The group is read before
// dropExitLocked erases the signal link. The reason becomes "oco" when the order was listed in
// otherSideFilled_.
void Executor::canceled(const wire::Msg& m) {
  auto order = ticketOf(m, "order");
  if (!order) return;
  bool known = false;
  std::string group;
  {
    std::lock_guard g(mu_);
    known = limits_.count(*order) > 0 || isExitLocked(*order);
    limits_.erase(*order);
    pendingExits_.erase(*order);
    ladderLegGoneLocked(*order);
    if (auto ls = legSignal_.find(*order); ls != legSignal_.end()) group = ls->second;
    dropExitLocked(*order);
  }
  std::string reason = "canceled";
  {
    std::lock_guard g(mu_);
    if (otherSideFilled_.erase(*order) > 0) reason = "oco";
  }
  if (known && hooks_.OnCancel) hooks_.OnCancel(group, *order, reason);
}

// Runs as a task under its own 20 s limit and holds mu_ while restPlanLocked places the targets.
// Both hooks can fire for one plan when only some targets went in.
void Executor::placePendingExits(const ExitPlan& plan, std::uint64_t position) {
  internal::Limited run(Context::Background(), clock_, kExitsLimit);
  Targets t;
  {
    std::lock_guard g(mu_);
    t = restPlanLocked(run.ctx, plan, position);
  }
  if (t.err) {
    logf(log::Level::kError, "cannot put the filled entry's take-profits in place",
         {{"signal", plan.group}, {"position", position}, {"error", *t.err}});
  }
  if (!t.placed.empty() && hooks_.OnExits) hooks_.OnExits(plan.group, t.placed);
  if (t.err && hooks_.OnExitsFailed)
    hooks_.OnExitsFailed(plan.group, plan.symbol, plan.side, *t.err);
}

// Each cancel gets its own 5 s limit, so one slow cancel does not use up the others' time;
// failures are only logged.
void Executor::withdrawExits(const std::vector<std::uint64_t>& tickets) {
  for (auto t : tickets) {
    internal::Limited call(Context::Background(), clock_, kWithdrawLimit);
    if (auto st = term_.CancelOrder(call.ctx, t); !st.ok()) {
      logf(log::Level::kWarn, "netting: cannot withdraw an exit whose position closed",
           {{"order", t}, {"error", st.error()}});
    }
  }
}

// Moves a ladder leg from the order key to the position key, both in its group and in posGroup_. A
// miss in any lookup leaves everything unchanged.
void Executor::rekeyLegLocked(std::uint64_t order, std::uint64_t position) {
  auto pg = posGroup_.find(order);
  if (pg == posGroup_.end()) return;
  auto git = groups_.find(pg->second);
  if (git == groups_.end()) return;
  auto leg = git->second.legs.find(order);
  if (leg == git->second.legs.end()) return;
  // The leg is copied before its entry is erased, because the iterator dies with it.
  LadderLeg l = leg->second;
  l.position = position;
  git->second.legs.erase(leg);
  git->second.legs[position] = l;
  posGroup_[position] = pg->second;
  posGroup_.erase(order);
}

// Marks every level's ladder key as gone, then forgets the position's levels.
void Executor::dropLevelsLocked(std::uint64_t position) {
  auto lv = levels_.find(position);
  if (lv == levels_.end()) return;
  for (const auto& [role, key] : lv->second) ladderLegGoneLocked(key);
  levels_.erase(lv);
}

// Places the plan's targets for the filled position and registers the resulting legs in the
// ladder.
Executor::Targets Executor::restPlanLocked(const Context& ctx, const ExitPlan& plan,
                                           std::uint64_t position) {
  Targets t = placeTargetsLocked(ctx, plan.group, plan.source, plan.symbol, plan.side, position,
                                 plan.exits, {});
  addLadderLegsLocked(plan.group, t.legs);
  return t;
}

// Closes a position that an exit fill opened. A "no such position" trade error ends the matter.
// Any other failure marks the position as exposed, and only the first marking tells OnExposed.
void Executor::closeNaked(const std::string& group, const std::string& symbol, std::uint64_t order,
                          std::uint64_t position) {
  logf(log::Level::kError,
       "netting: an exit filled after its position had closed — closing the position it opened",
       {{"order", order}, {"position", position}});
  internal::Limited call(Context::Background(), clock_, kNakedLimit);
  auto st = term_.ClosePosition(call.ctx, position);
  if (st.ok()) return;
  logf(log::Level::kError, "netting: cannot close the naked position",
       {{"position", position}, {"error", st.error()}});
  if (const auto* te = As<bridge::TradeError>(st.error()); te && te->Msg == "no such position") {
    return;  // it is gone already
  }
  // The position must not stay: every sweep tries again, and the first failure is told.
  bool first = false;
  {
    std::lock_guard g(mu_);
    first = exposeLocked(position, group, kExposedNaked);
  }
  if (first && hooks_.OnExposed) {
    hooks_.OnExposed(group, kExposedNaked, position, symbol, st.error());
  }
}

}  // namespace kvn::executor
