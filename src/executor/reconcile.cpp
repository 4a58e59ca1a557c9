// Reconciliation with the terminal, inside the sweep's locked part: the waiting orders of a
// previous run adopted and the vanished ones forgotten, the journal's open legs compared with
// the terminal's positions and history (missed fills and missed closes booked), and the
// resting exits of netting accounts kept in step with their positions.
#include <algorithm>

#include "bridge/server.h"
#include "executor/executor.h"
#include "executor/internal.h"

namespace kvn::executor {

namespace {
constexpr Duration kVanishedAfter = std::chrono::seconds(60);
constexpr Duration kSettledAfter = std::chrono::minutes(2);
constexpr Duration kAskAgainAfter = std::chrono::minutes(10);

// The expert cannot answer history questions: the bridge knows its version is too old, or
// an expert that claims a newer version answers that it does not know the command.
bool noHistory(const Error& err) {
  return Is(err, bridge::ErrExpertTooOld) ||
         err.Text().find("unknown command") != std::string::npos;
}
}  // namespace

void Executor::reconcileLimitsLocked(const Context& ctx, const std::vector<wire::Order>& orders,
                                     TimePoint now) {
  std::set<std::uint64_t> listed;
  for (const auto& o : orders) listed.insert(o.Ticket);
  for (const auto& o : orders) {
    if (limits_.count(o.Ticket) || exits_.count(o.Ticket) || adoptExitLocked(o)) continue;
    auto [group, source] = ownerLocked(o.Ticket);
    if (group.empty()) continue;
    auto srcIt = sources_.find(source);
    if (srcIt == sources_.end()) continue;  // not this profile's
    const config::Source& src = srcIt->second;
    auto sp = term_.Spec(internal::Limited(ctx, clock_).ctx, o.Symbol);
    if (!sp.ok()) continue;  // adopted at a later sweep
    bool stop = o.Kind == "stop";
    legSignal_[o.Ticket] = group;
    legSource_[o.Ticket] = source;
    PendingLimit l;
    l.ticket = o.Ticket;
    l.sourceID = source;
    l.symbol = o.Symbol;
    l.side = o.Side;
    l.lots = o.Lots;
    l.entry = o.Price;
    l.sl = o.SL;
    l.tp = o.TP;
    l.placedAt = serverTime(o.Time);
    l.ttl = internal::restFor(src);
    l.escalation = stop ? "none" : src.limit_escalation;
    l.dev = risk::NewDeviation(*sp, o.Price, src);
    if (stop && hooks_.StraddleOf && !src.straddle_both_sides)
      l.straddle = hooks_.StraddleOf(group);
    limits_[o.Ticket] = std::move(l);
    logf(log::Level::kInfo, "adopted a resting order from a previous run",
         {{"ticket", o.Ticket}, {"kind", o.Kind}, {"symbol", o.Symbol}, {"signal", group}});
  }
  // Gone from the terminal: a fill shows up through the positions, a cancellation is simply
  // forgotten. An order placed a moment before the listing is kept.
  for (auto it = limits_.begin(); it != limits_.end();) {
    if (listed.count(it->first) || now - it->second.placedAt <= kVanishedAfter) {
      ++it;
      continue;
    }
    std::uint64_t t = it->first;
    it = limits_.erase(it);
    ladderLegGoneLocked(t);
  }
  std::vector<std::uint64_t> goneExits;
  for (const auto& [t, e] : exits_) {
    if (!listed.count(t)) goneExits.push_back(t);
  }
  for (auto t : goneExits) {
    dropExitLocked(t);
    ladderLegGoneLocked(t);
  }
}

void Executor::reconcilePositionsLocked(const Context& ctx, TimePoint now, Swept& s) {
  std::vector<OpenLeg> legs = hooks_.OpenLegs();
  if (legs.empty()) return;
  auto positions = term_.Positions(internal::Limited(ctx, clock_).ctx);
  if (!positions.ok()) {
    s.result.Notes.push_back(Format("positions: %v", positions.error()));
    return;
  }
  std::map<std::uint64_t, double> open;
  for (const auto& p : *positions) open[p.Ticket] = p.OpenPrice;
  TimePoint local = clock_.Now();
  for (const auto& leg : legs) {
    std::uint64_t t = leg.Position;
    if (t == 0) continue;
    if (auto p = open.find(t); p != open.end()) {
      if (!leg.Unfilled) continue;
      s.fills.push_back(FillNote{leg.Signal, t, t, p->second, Duration{0}});
      logf(log::Level::kInfo, "booked a fill the app missed", {{"order", t}, {"price", p->second}});
      // A waiting entry filled unseen: its record goes, and the take-profits it waited for
      // are put in place now (no FILLED event will ask for them).
      limits_.erase(t);
      if (auto pe = pendingExits_.find(t); pe != pendingExits_.end()) {
        ExitPlan plan = std::move(pe->second);
        pendingExits_.erase(pe);
        Targets placed = restPlanLocked(ctx, plan, t);
        if (!placed.placed.empty()) s.exits.push_back(ExitsNote{plan.group, placed.placed});
        if (placed.err) {
          s.exitsFailed.push_back(ExitsFailedNote{plan.group, plan.symbol, plan.side, *placed.err});
        }
      }
      continue;
    }
    if (local - leg.Since < kSettledAfter) continue;  // it may still be on its way
    if (auto ask = closedAskAt_.find(t); ask != closedAskAt_.end() && now < ask->second) continue;
    auto c = term_.Closed(internal::Limited(ctx, clock_).ctx, t);
    if (!c.ok()) {
      if (noHistory(c.error())) {
        closedRetryAt_ = now + kAskAgainAfter;
        s.result.Notes.push_back(
            "the expert predates position history — closes missed while the app was off wait "
            "for its update");
        return;
      }
      s.result.Notes.push_back(Format("closed %d: %v", t, c.error()));
      continue;
    }
    if (c->State != "closed") {
      closedAskAt_[t] = now + kAskAgainAfter;
      logf(log::Level::kDebug, "close unknown to the terminal",
           {{"position", t}, {"state", c->State}});
      continue;
    }
    closedAskAt_.erase(t);
    TimePoint at = serverTime(c->At);
    // A position's close counts into the day once, whether an event or this pass learns it
    // first; a close of an earlier day corrects the books but not today's figures.
    if (countedToday_.insert(t).second && internal::dateOf(at) == day_) {
      daily_.Net += c->Profit;
      if (c->Profit < 0) daily_.Loss += c->Profit;
    }
    legSignal_.erase(t);
    legSource_.erase(t);
    CloseNote n{leg.Signal,         t,  c->Symbol, c->Profit, c->Price, c->Reason,
                local + (at - now), {}, {}};
    n.moves = onLadderCloseLocked(t, c->Reason == "tp");
    dropLevelsLocked(t);
    for (const auto& [x, e] : exits_) {
      if (e.position == t) n.exits.push_back(x);
    }
    logf(log::Level::kInfo, "booked a close the app missed",
         {{"position", t},
          {"symbol", c->Symbol},
          {"profit", c->Profit},
          {"reason", c->Reason},
          {"closed_at", c->At}});
    s.closes.push_back(std::move(n));
  }
}

std::vector<Executor::CancelNote> Executor::sweepExitsLocked(const Context& ctx) {
  std::vector<CancelNote> notes;
  if (exits_.empty()) return notes;
  auto positions = term_.Positions(internal::Limited(ctx, clock_).ctx);
  if (!positions.ok()) return notes;
  std::set<std::uint64_t> open;
  for (const auto& p : *positions) open.insert(p.Ticket);
  std::vector<std::pair<std::uint64_t, std::string>> orphans;
  for (const auto& [t, e] : exits_) {
    if (!open.count(e.position)) orphans.emplace_back(t, e.group);
  }
  for (const auto& [t, group] : orphans) {
    if (!term_.CancelOrder(internal::Limited(ctx, clock_).ctx, t).ok()) continue;  // next sweep
    dropExitLocked(t);
    ladderLegGoneLocked(t);
    notes.push_back(CancelNote{group, t, "canceled"});
  }
  return notes;
}

bool Executor::adoptExitLocked(const wire::Order& o) {
  if (!hooks_.ExitOf) return false;
  auto known = hooks_.ExitOf(o.Ticket);
  if (!known) return false;
  std::string source = ownerLocked(o.Ticket).second;
  exits_[o.Ticket] = ExitOrder{known->first, source, o.Symbol, known->second, o.Price, o.Lots};
  legSignal_[o.Ticket] = known->first;
  legSource_[o.Ticket] = source;
  return true;
}

}  // namespace kvn::executor
