// The runner sweep: runner legs (closed at their age limit or before the weekend, trailed
// in R or pips), the stop management a signal's own message asked for, and the group trails
// set by trail follow-ups, each planned by the risk engine and carried out here. The books
// of one pass (best prices, the time of the last action) live in `mu_`; the closes and
// stop moves go out under `ladder_apply_`. Every request carries kCallLimit on top of the
// loop's context, so a stalled expert never holds `ladder_apply_` for long.
#include <algorithm>

#include "executor/executor.h"
#include "executor/internal.h"
#include "risk/runner.h"
#include "wire/pip.h"

namespace kvn::executor {

namespace {
// The sweep stamps `runnerAt_` after every close attempt, whether it succeeded or failed. A later
// close planned within 60 seconds of that stamp is skipped without an event, so a refused close is
// retried no sooner than a minute later.
constexpr Duration kCloseAgain = std::chrono::seconds(60);

// True when the position has no stop yet (zero), or when `s` is higher for a buy or lower for a
// sell. Example: a buy leg with a stop of 2000.5 keeps it when the sweep offers 2000.2.
bool tighterStop(bool buy, double s, double current) {
  return current == 0 || (buy ? s > current : s < current);
}
}  // namespace

// Without a RunnerLeg hook the sweep returns at once, so group trails and alert management are
// skipped too. If the terminal cannot list positions, nothing is planned and no book is pruned.
std::vector<RunnerEvent> Executor::SweepRunners(const Context& ctx, TimePoint now) {
  std::vector<RunnerEvent> out;
  if (!hooks_.RunnerLeg) return out;
  auto positions = term_.Positions(internal::Limited(ctx, clock_).ctx);
  if (!positions.ok()) return out;
  // Tickets given any plan this pass; at the end, the per-ticket books of tickets missing from
  // this set are dropped.
  std::set<std::uint64_t> seen;
  std::map<std::string, Result<wire::SymbolSpec>> specs;  // asked once per symbol per pass
  for (const auto& p : *positions) {
    const std::uint64_t t = p.Ticket;
    std::optional<GroupTrail> trail;
    std::optional<signal::Manage> manage;
    std::string owner;
    {
      std::lock_guard g(mu_);
      if (auto it = groupTrail_.find(t); it != groupTrail_.end()) trail = it->second;
      // Owners are looked up only while some signal has alert management. A ticket with no owner
      // goes into `unplanned_` and is not asked about again until it leaves the terminal's
      // positions.
      if (!alertManage_.empty() && !unplanned_.count(t)) {
        auto [sig, src] = ownerLocked(t);
        if (sig.empty()) {
          unplanned_.insert(t);
        } else {
          // The first owner found for a ticket is kept; later passes never overwrite it.
          if (!legSignal_.count(t)) {
            legSignal_[t] = sig;
            legSource_[t] = src;
          }
          owner = sig;
          if (auto m = alertManage_.find(sig); m != alertManage_.end()) manage = m->second;
        }
      }
    }
    std::optional<executor::RunnerLeg> leg;
    // Only positions without a target are asked for a runner leg, so a position with a TP can
    // still be trailed or managed but is never a runner.
    if (p.TP == 0) leg = hooks_.RunnerLeg(t);
    if (!leg && !trail && !manage) continue;
    // The event's signal comes from the runner leg first, then the group trail, then the journal's
    // owner.
    std::string signalID = leg ? leg->Signal : (trail ? trail->signal : owner);
    seen.insert(t);

    // A failed spec is cached as well, so every position on that symbol is skipped for the rest of
    // the pass without asking again.
    auto sp = specs.find(p.Symbol);
    if (sp == specs.end())
      sp = specs.emplace(p.Symbol, term_.Spec(internal::Limited(ctx, clock_).ctx, p.Symbol)).first;
    if (!sp->second.ok()) continue;
    const wire::SymbolSpec& details = *sp->second;
    auto tick = term_.Tick(internal::Limited(ctx, clock_).ctx, p.Symbol);
    if (!tick.ok()) continue;

    risk::LegState st;
    config::Runner runner;
    {
      std::lock_guard g(mu_);
      // Starts from the global risk settings; a runner leg whose source is known uses that
      // source's rules instead.
      config::Risk settings = risk_;
      if (leg) {
        if (auto s = sources_.find(leg->Source); s != sources_.end()) {
          settings = s->second.Rules(risk_);
        }
      }
      runner = settings.runner;
      st.Buy = p.Side == "buy";
      st.OpenPrice = p.OpenPrice;
      st.InitialSL = leg ? leg->InitialSL : 0;
      st.SL = p.SL;
      if (auto b = runnerBest_.find(t); b != runnerBest_.end()) st.Best = b->second;
      st.Opened = leg ? leg->Opened : TimePoint{};
      if (auto a = runnerAt_.find(t); a != runnerAt_.end()) st.LastMove = a->second;
    }
    risk::Quote q;
    q.Bid = tick->Bid;
    q.Ask = tick->Ask;
    q.Pip = wire::PipValue(details);
    // Digits are clamped to 0..15. The minimum stop distance is the symbol's StopsLevel in points
    // times the point size.
    q.Digits = static_cast<int>(std::clamp<std::int64_t>(details.Digits, 0, 15));
    q.MinStop = static_cast<double>(details.StopsLevel) * details.Point;

    // Plans run in a fixed order: runner, then alert management, then group trail. Each later plan
    // runs only while no close is planned and replaces the whole step, so the last plan that runs
    // decides a move.
    risk::RunnerStep step;
    step.Best = st.Best;
    if (leg) {
      step = risk::PlanRunner(runner, q, st, now);
      std::lock_guard g(mu_);
      runnerBest_[t] = step.Best;
    }
    if (manage && step.Close.empty()) {
      {
        std::lock_guard g(mu_);
        auto b = manageBest_.find(t);
        st.Best = b == manageBest_.end() ? 0 : b->second;
      }
      risk::Quote qa = q;
      // The message's own pip overrides the symbol's: for example, 10 points at a point of 0.01
      // gives a pip of 0.1.
      if (manage->PipPoints > 0 && details.Point > 0) qa.Pip = manage->PipPoints * details.Point;
      step = risk::PlanAlert(*manage, st, qa, now);
      std::lock_guard g(mu_);
      manageBest_[t] = step.Best;
    }
    if (trail && step.Close.empty()) {
      st.Best = trail->best;
      step = risk::PlanTrail(trail->pips, st, q, now);
      std::lock_guard g(mu_);
      // The trail's best price lives in its `groupTrail_` entry, and it is written back only if
      // that entry still exists.
      if (auto it = groupTrail_.find(t); it != groupTrail_.end()) it->second.best = step.Best;
    }

    if (!step.Close.empty()) {
      {
        std::lock_guard g(mu_);
        auto a = runnerAt_.find(t);
        if (a != runnerAt_.end() && now - a->second < kCloseAgain) continue;
      }
      Status st2 = OkStatus();
      {
        // Only the terminal call is made under `ladder_apply_`; `mu_` is released before it, so
        // the books stay readable while the request waits.
        std::lock_guard apply(ladder_apply_);
        st2 = term_.ClosePosition(internal::Limited(ctx, clock_).ctx, t);
      }
      {
        std::lock_guard g(mu_);
        runnerAt_[t] = now;
      }
      RunnerEvent e{signalID, t, p.Symbol, 0, step.Close, false, std::nullopt};
      if (!st2.ok()) e.Err = st2.error();
      out.push_back(std::move(e));
    } else if (step.Move) {
      Status st2 = OkStatus();
      {
        std::lock_guard apply(ladder_apply_);
        st2 = term_.ModifyPosition(internal::Limited(ctx, clock_).ctx, t, step.SL, p.TP);
      }
      {
        std::lock_guard g(mu_);
        runnerAt_[t] = now;
        // The ladder leg's stop is updated only after the move succeeded, only for a positive
        // stop, and only when the new stop is tighter. The ladder's later moves are compared with
        // this stop, so they never loosen it.
        if (st2.ok() && step.SL > 0) {
          // The ladder never loosens what the sweep tightened.
          if (auto pg = posGroup_.find(t); pg != posGroup_.end()) {
            if (auto git = groups_.find(pg->second); git != groups_.end()) {
              if (auto l = git->second.legs.find(t); l != git->second.legs.end()) {
                if (tighterStop(git->second.buy, step.SL, l->second.sl)) l->second.sl = step.SL;
              }
            }
          }
        }
      }
      RunnerEvent e{signalID, t, p.Symbol, step.SL, "", false, std::nullopt};
      if (!st2.ok()) e.Err = st2.error();
      out.push_back(std::move(e));
    } else if (step.NoR) {
      std::lock_guard g(mu_);
      // No-R is reported once per ticket: the stamp suppresses repeats until the ticket drops out
      // of `seen`.
      if (!runnerAt_.count(t)) {
        runnerAt_[t] = now;
        out.push_back(RunnerEvent{signalID, t, p.Symbol, 0, "", true, std::nullopt});
      }
    }
  }

  std::set<std::uint64_t> open;
  for (const auto& p : *positions) open.insert(p.Ticket);
  std::lock_guard g(mu_);
  auto unseen = [&](const auto& e) { return !seen.count(e.first); };
  // A ticket counted in `seen` keeps its books even when its spec or tick failed this pass. A
  // ticket that got no plan, including a position that has closed, loses its books, among them any
  // restored group trail.
  std::erase_if(runnerAt_, unseen);
  std::erase_if(runnerBest_, unseen);
  std::erase_if(groupTrail_, unseen);
  std::erase_if(manageBest_, unseen);
  std::erase_if(unplanned_, [&](std::uint64_t t) { return !open.count(t); });
  if (!alertManage_.empty()) {
    std::set<std::string> live;
    for (const auto& [t, sig] : legSignal_) {
      // A signal keeps its alert management while any of its remembered legs is still an open
      // position or is in `limits_`.
      if (open.count(t) || limits_.count(t)) live.insert(sig);
    }
    std::erase_if(alertManage_, [&](const auto& e) { return !live.count(e.first); });
  }
  return out;
}

}  // namespace kvn::executor
