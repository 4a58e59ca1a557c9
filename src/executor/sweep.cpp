// The waiting-limit sweep: the housekeeping's pass every 30 seconds that reconciles the books
// with the terminal, withdraws exits whose position is gone, tries again what could not be
// closed or cancelled, cancels the waiting orders whose time is up and turns an expired limit
// into a market order when its listener asks for it and the risk check agrees. Also the
// reconciliation started at once when the bridge dropped events.
#include <algorithm>

#include "bridge/server.h"
#include "executor/executor.h"
#include "executor/internal.h"
#include "risk/anyway.h"

namespace kvn::executor {

namespace {
// The only escalation value that turns an expired limit into a market order. Any other value just
// expires the limit.
constexpr std::string_view kMarketIfClose = "market_if_close";
}  // namespace

// Runs the full pass with expiry under mu_. The hooks are told afterwards, outside the lock,
// through tellSwept.
Executor::SweepResult Executor::SweepLimits(const Context& ctx) {
  // The sweep reconciles anyway: a mark of dropped events is settled by it.
  (void)term_.TakeEventsLost();
  Swept s;
  {
    std::lock_guard g(mu_);
    s = sweepLocked(ctx, true);
  }
  tellSwept(s);
  return std::move(s.result);
}

// The same pass without expiring limits. Its notes are logged rather than returned.
void Executor::Reconcile(const Context& ctx) {
  Swept s;
  {
    std::lock_guard g(mu_);
    s = sweepLocked(ctx, false);
  }
  tellSwept(s);
  for (const auto& n : s.result.Notes) logf(log::Level::kInfo, "reconcile", {{"note", n}});
}

void Executor::reconcileSoon() {
  // The atomic flag lets at most one reconcile task wait in the queue; any further marks are
  // absorbed by it.
  if (reconcileQueued_.exchange(true)) return;
  tasks_.Go("reconcile", [this] {
    // A mark that comes while this one runs queues the next.
    reconcileQueued_ = false;
    Reconcile(Context::Background());
  });
}

// Needs an account snapshot with a positive server time; otherwise it returns an empty result.
// Server time, not the local clock, drives rollover and expiry. Steps run in order: orders,
// positions, exits, exposed retries, then expiry.
Executor::Swept Executor::sweepLocked(const Context& ctx, bool expire) {
  Swept s;
  auto account = term_.Account();
  if (!account || account->ServerTime <= 0) return s;
  TimePoint now = serverTime(account->ServerTime);
  rolloverLocked(ctx, now);
  // Stays empty unless the live order list was read and its flag was set, so retries treat a
  // missing ticket as gone only when the list can be relied on.
  std::optional<std::set<std::uint64_t>> listed;
  if (auto live = liveOrders(ctx); !live.ok()) {
    s.result.Notes.push_back(Format("orders: %v", live.error()));
  } else if (live->second) {
    reconcileLimitsLocked(ctx, live->first, now);
    listed.emplace();
    for (const auto& o : live->first) listed->insert(o.Ticket);
  }
  // Positions are reconciled only when the OpenLegs hook exists and the retry time has come.
  if (hooks_.OpenLegs && now >= closedRetryAt_) reconcilePositionsLocked(ctx, now, s);
  s.cancels = sweepExitsLocked(ctx);
  retryExposedLocked(ctx, listed, s);
  if (expire) expireLocked(ctx, now, *account, s);
  return s;
}

void Executor::expireLocked(const Context& ctx, TimePoint now, const wire::AccountState& account,
                            Swept& s) {
  std::vector<std::uint64_t> due;
  // Due tickets are collected first, because the loop below erases from limits_.
  for (const auto& [t, l] : limits_) {
    // An order being cancelled as the other side of a straddle is left to that cancel.
    if (now - l.placedAt >= l.ttl && !otherSideFilled_.count(t)) due.push_back(t);
  }
  auto& notes = s.result.Notes;
  for (std::uint64_t ticket : due) {
    if (auto st = term_.CancelOrder(internal::Limited(ctx, clock_).ctx, ticket); !st.ok()) {
      notes.push_back(Format("cancel %d: %v", ticket, st.error()));
      continue;  // stays booked; the next sweep tries again
    }
    // Copied before erasing, since the escalation below still reads its fields.
    PendingLimit l = limits_[ticket];
    limits_.erase(ticket);
    s.result.Cancelled.push_back(ticket);
    std::string group;
    if (auto it = legSignal_.find(ticket); it != legSignal_.end()) group = it->second;
    // Every way out after the cancel reports the order expired; its leg and exit plan go.
    auto expired = [&] {
      ladderLegGoneLocked(ticket);
      pendingExits_.erase(ticket);
      s.cancels.push_back(CancelNote{group, ticket, "expired"});
    };
    if (l.escalation != kMarketIfClose) {
      expired();
      continue;
    }
    if (!trading_) {
      notes.push_back(Format("ticket %d expired: trading is paused — not escalated", ticket));
      expired();
      continue;
    }
    auto tick = term_.Tick(internal::Limited(ctx, clock_).ctx, l.symbol);
    if (!tick.ok()) {
      notes.push_back(Format("escalate %d: tick: %v", ticket, tick.error()));
      expired();
      continue;
    }
    // A sell escalates at the bid and a buy at the ask.
    double price = l.side == "sell" ? tick->Bid : tick->Ask;
    auto [why, err] = escalationRefusalLocked(ctx, l, group, now, price, account, *tick);
    // An error is only noted, while a refusal is also recorded in Refused. Either way the order is
    // reported expired.
    if (err) {
      notes.push_back(Format("escalate %d: %v", ticket, *err));
      expired();
      continue;
    }
    if (why) {
      notes.push_back(Format("ticket %d expired: %s — not escalated", ticket, why->String()));
      s.result.Refused.push_back(Refusal{group, ticket, *why});
      expired();
      continue;
    }
    bridge::OrderRequest req;
    req.Symbol = l.symbol;
    req.Side = l.side;
    req.Type = std::string(risk::kMarket);
    req.Lots = l.lots;
    req.SL = l.sl;
    req.TP = l.tp;
    auto src = sources_.find(l.sourceID);  // known: the risk check refuses an unknown one
    if (src != sources_.end()) req.SlippagePoints = src->second.Rules(risk_).max_slippage_points;
    // The order comment ties the market order to its group with an ":esc" suffix.
    req.Comment = "kvn:" + group + ":esc";
    auto res = term_.OpenOrder(internal::Limited(ctx, clock_).ctx, req);
    if (!res.ok()) {
      notes.push_back(Format("escalate %d: order: %v", ticket, res.error()));
      expired();
      continue;
    }
    std::uint64_t t = res->Ticket;
    // The terminal may give the market order a new ticket. The old ticket's entries are dropped,
    // and its message moves to the new ticket unless that ticket is 0.
    if (t != ticket) {
      legSignal_.erase(ticket);
      legSource_.erase(ticket);
      if (auto m = legMessage_.find(ticket); m != legMessage_.end()) {
        // The order's message stays its message, so the same message's legs stay apart from
        // the opposite rule.
        if (t != 0) legMessage_[t] = m->second;
        legMessage_.erase(m);
      }
    }
    legSignal_[t] = group;
    legSource_[t] = l.sourceID;
    // Ladder bookkeeping is moved only to a real, different ticket.
    if (t != 0 && t != ticket) rekeyLegLocked(ticket, t);
    // `waited` is the limit's ttl, so tellSwept also reports OnEscalated whenever that ttl is
    // positive.
    s.fills.push_back(FillNote{group, ticket, t, res->Price, l.ttl});
    s.result.Escalated.push_back(
        Placement{t, std::string(risk::kMarket), l.lots, res->Price, 0, l.tp, "", 0});
    // An exit plan kept for the limit is placed now for the market order's ticket.
    if (auto pe = pendingExits_.find(ticket); pe != pendingExits_.end()) {
      ExitPlan plan = std::move(pe->second);
      pendingExits_.erase(pe);
      Targets placed = restPlanLocked(ctx, plan, t);
      if (placed.err) notes.push_back(Format("escalate %d: %v", ticket, *placed.err));
      if (!placed.placed.empty()) s.exits.push_back(ExitsNote{group, placed.placed});
    }
  }
}

// The price-deviation check runs first with the current price. Then an unknown source is refused,
// and spec or position errors come back wrapped as errors rather than refusals.
std::pair<std::optional<risk::Reason>, std::optional<Error>> Executor::escalationRefusalLocked(
    const Context& ctx, const PendingLimit& l, const std::string& group, TimePoint now,
    double price, const wire::AccountState& account, const wire::Tick& tick) {
  if (auto r = l.dev.Exceeded(price)) return {r, std::nullopt};
  auto srcIt = sources_.find(l.sourceID);
  if (srcIt == sources_.end()) {
    return {risk::MakeReason("reason.unknown_source", l.sourceID), std::nullopt};
  }
  const config::Source& src = srcIt->second;
  auto sp = spec(ctx, l.symbol);
  if (!sp.ok()) return {std::nullopt, Wrap(sp.error(), "spec")};
  auto open = openStateAt(ctx, group, l.sourceID, {}, TimePoint{});
  if (!open.ok()) return {std::nullopt, Wrap(open.error(), "positions")};
  // Both the global and the per-source last entry are cleared when the last entry came from this
  // same group, so the group's own earlier leg does not count against it.
  TimePoint last = lastEntry_, lastBy{};
  if (auto it = lastEntryBy_.find(l.sourceID); it != lastEntryBy_.end()) lastBy = it->second;
  if (lastEntrySignal_ == group) last = lastBy = TimePoint{};
  // Records a new equity high and a first start-of-day equity in prop_ as a side effect of the
  // check.
  if (account.Equity > prop_.HighWaterEquity) prop_.HighWaterEquity = account.Equity;
  if (prop_.StartOfDayEquity == 0) prop_.StartOfDayEquity = account.Equity;
  risk::Input in;
  in.Listener = src;
  in.Risk = src.Rules(risk_);
  in.Account = account;
  in.Spec = *sp;
  in.Price = price;
  in.Spread = tick.Ask - tick.Bid;
  in.Open = open->figures;
  in.Daily = dailyFor(src);
  in.SourceLastEntry = lastBy;
  in.Prop = prop_;
  in.ServerTime = now;
  TimePoint local = clock_.Now();
  // Without a local offset function, local time is taken with a zero offset.
  in.Now = risk::ZonedTime{local, localOffset_ ? localOffset_(local) : std::chrono::seconds(0)};
  in.LastEntry = last;
  in.Concurrent = open->others;
  in.Netting = term_.Netting();
  in.Levels = term_.Levels();
  return {risk::Escalate(l.lots, in), std::nullopt};
}

bool Executor::exposeLocked(std::uint64_t ticket, const std::string& group, std::string_view what) {
  // Returns true only for a newly listed ticket; an existing entry is kept unchanged.
  return exposed_.emplace(ticket, Unsettled{group, what}).second;
}

void Executor::retryExposedLocked(const Context& ctx,
                                  const std::optional<std::set<std::uint64_t>>& listed, Swept& s) {
  if (exposed_.empty()) return;
  // Positions are read at most once per sweep, and only after a close fails. A failed read means
  // no ticket counts as gone.
  std::optional<std::set<std::uint64_t>> open;  // read once, when a close fails
  for (auto it = exposed_.begin(); it != exposed_.end();) {
    // Copied out because the entry may be erased below.
    auto [ticket, u] = *it;
    Status st = OkStatus();
    bool gone = false;
    if (u.what == kExposedOtherSide) {
      // A straddle's other side counts as gone when a reliable order list lacks it.
      if (listed && !listed->count(ticket)) {
        gone = true;
      } else {
        // Set before the request: its CANCELED event reports the order as "oco".
        otherSideFilled_[ticket] = true;
        st = term_.CancelOrder(internal::Limited(ctx, clock_).ctx, ticket);
        // The mark is removed on failure, so a later event is not taken for the straddle cancel.
        if (!st.ok()) otherSideFilled_.erase(ticket);
      }
    } else {
      st = term_.ClosePosition(internal::Limited(ctx, clock_).ctx, ticket);
      if (!st.ok()) {
        if (!open) {
          if (auto p = term_.Positions(internal::Limited(ctx, clock_).ctx); p.ok()) {
            open.emplace();
            for (const auto& x : *p) open->insert(x.Ticket);
          }
        }
        gone = open && !open->count(ticket);
      }
    }
    // Entries that closed, cancelled or vanished leave exposed_. The others stay for the next
    // sweep and add a note.
    if (st.ok() || gone) {
      logf(log::Level::kInfo,
           st.ok() ? "what could not be closed or cancelled before is now gone"
                   : "what could not be closed or cancelled before is gone from the terminal",
           {{"ticket", ticket}, {"what", u.what}, {"signal", u.group}});
      it = exposed_.erase(it);
      continue;
    }
    s.result.Notes.push_back(
        Format(u.what == kExposedNaked ? "close %d: %v" : "cancel %d: %v", ticket, st.error()));
    ++it;
  }
}

// Called without mu_ held. It tells fills, placed exits, failed exits, cancels and then closes, in
// that order. Ladder moves and exit withdrawals run as separate tasks, since they take the lock
// again.
void Executor::tellSwept(Swept& s) {
  for (const auto& f : s.fills) {
    // Only fills that waited (escalations) are reported as escalated; every fill still gets
    // OnFill.
    if (f.waited > Duration{0} && hooks_.OnEscalated) {
      hooks_.OnEscalated(f.signal, f.order, f.price,
                         std::chrono::duration_cast<std::chrono::minutes>(f.waited));
    }
    if (hooks_.OnFill) hooks_.OnFill(f.signal, f.order, f.position, f.price);
  }
  for (const auto& e : s.exits) {
    if (hooks_.OnExits) hooks_.OnExits(e.signal, e.placed);
  }
  for (const auto& e : s.exitsFailed) {
    if (hooks_.OnExitsFailed) hooks_.OnExitsFailed(e.signal, e.symbol, e.side, e.err);
  }
  for (const auto& c : s.cancels) {
    if (hooks_.OnCancel) hooks_.OnCancel(c.signal, c.order, c.reason);
  }
  for (auto& c : s.closes) {
    if (hooks_.OnClose) {
      hooks_.OnClose(c.signal, c.position, c.symbol, c.profit, c.price, c.reason, c.at);
    }
    if (!c.moves.empty()) {
      tasks_.Go("ladder-moves", [this, m = std::move(c.moves)] { applyLadderMoves(m); });
    }
    if (!c.exits.empty()) {
      tasks_.Go("withdraw-exits", [this, e = std::move(c.exits)] { withdrawExits(e); });
    }
  }
}

}  // namespace kvn::executor
