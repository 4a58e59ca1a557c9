// Judging without trading: a dry run as of a moment (or now) and a preview with what the plan
// would put at stake. Nothing is placed, booked or started; only the funded-account marks are
// raised and the symbol-details cache filled, as placing does.
#include <cmath>

#include "executor/executor.h"
#include "executor/internal.h"
#include "risk/anyway.h"
#include "risk/evaluate.h"

namespace kvn::executor {

// Prepares the signal, rebuilds the open state as of at.At, fills a risk::Input and evaluates it.
// The input is returned too, so Preview can work out exposure from the same figures.
std::pair<Handled, risk::Input> Executor::judgeLocked(const Context& ctx, const ReplayAt& at,
                                                      const signal::Signal& sig, const Lift& lift) {
  Prepared p = prepareLocked(ctx, sig, false, &at);
  // An early answer from preparation comes back with an empty input.
  if (p.done) return {std::move(*p.done), risk::Input{}};
  TimePoint serverNow = at.At != TimePoint{} ? at.At : p.serverNow;
  // A dry run as of a past moment passes no last-entry time.
  TimePoint lastEntry = at.At != TimePoint{} ? TimePoint{} : lastEntry_;
  TimePoint localNow = at.Local != TimePoint{} ? at.Local : clock_.Now();
  auto open = openStateAt(p.shown, "", p.src.id, {}, at.At);
  if (!open.ok()) return {Handled{Outcome{}, Wrap(open.error(), "positions")}, risk::Input{}};
  wire::AccountState account = p.account;
  // Trades opened after the moment are backed out. For example, equity 10000 with a later +30
  // trade holding 200 margin gives 9970 and 200 less margin.
  for (const auto& later : open->later) {
    account.MarginUsed -= later.Margin;
    account.Equity -= later.Profit;
  }
  // Backing out can push margin below zero, so it is clamped at 0.
  if (account.MarginUsed < 0) account.MarginUsed = 0;
  risk::DailyState day = dailyFor(p.src);
  // These funded-account marks are raised even though nothing is placed.
  if (account.Equity > prop_.HighWaterEquity) prop_.HighWaterEquity = account.Equity;
  if (prop_.StartOfDayEquity == 0) prop_.StartOfDayEquity = account.Equity;
  risk::Input in;
  in.Signal = p.s;
  in.Listener = p.src;
  in.Risk = p.settings;
  in.Account = account;
  in.Spec = p.sp;
  in.Price = p.price;
  in.Spread = p.tick.Ask - p.tick.Bid;
  in.Open = open->figures;
  in.Daily = day;
  in.Prop = prop_;
  in.ServerTime = serverNow;
  in.Now =
      risk::ZonedTime{localNow, localOffset_ ? localOffset_(localNow) : std::chrono::seconds(0)};
  in.LastEntry = lastEntry;
  in.Concurrent = open->others;
  in.LiftConcurrent = lift.Concurrent;
  in.LiftOpposite = lift.Opposite;
  in.Anyway = lift.Sizing;
  in.Plan = lift.Plan;
  in.Netting = term_.Netting();
  in.Levels = term_.Levels();
  // If the opposite trades cannot be read, Opposite keeps its default.
  if (auto opp = oppositeLocked(p.shown, p.src.id, p.symbol, p.s.Side.Text(), p.msgKey, at.At);
      opp.ok()) {
    in.Opposite = static_cast<int>(opp->size());
  }
  risk::Decision d = risk::Evaluate(in);
  // A decision opening more than lift.AtMost lots (with a 1e-9 tolerance) becomes a skip. For
  // example, AtMost 0.05 against 0.06 lots skips with reason.anyway_moved.
  if (lift.AtMost > 0 && d.Action == risk::kOpen && d.Lots() > lift.AtMost + 1e-9) {
    double lots = d.Lots();
    d = risk::Decision{};
    d.Action = std::string(risk::kSkip);
    d.Reasons.push_back(risk::MakeReason("reason.anyway_moved", lots, lift.AtMost));
  }
  // Reasons from preparation go before the evaluation's own.
  d.Reasons.insert(d.Reasons.begin(), p.front.begin(), p.front.end());
  Outcome out;
  out.Settings = p.settings;
  out.Listener = p.src;
  out.Symbol = p.sp.Symbol;
  out.ReadAs = p.readAs;
  // An Anyway answer is worked out only for decisions that do not open.
  if (d.Action != risk::kOpen) out.Anyway = anywayFor(in, d, lift);
  out.Decision = std::move(d);
  return {Handled{std::move(out), OkStatus()}, std::move(in)};
}

Handled Executor::DryRun(const Context& ctx, const signal::Signal& s, const ReplayAt& at) {
  std::lock_guard g(mu_);
  Handled h = judgeLocked(ctx, at, s, Lift{}).first;
  if (h.Outcome.Listener) h.Outcome.Symbols = symbols_;
  return h;
}

std::pair<Handled, Exposure> Executor::Preview(const Context& ctx, const signal::Signal& s,
                                               const Lift& lift) {
  std::lock_guard g(mu_);
  // A preview always judges now, not a past moment.
  auto [h, in] = judgeLocked(ctx, ReplayAt{}, s, lift);
  if (h.Outcome.Listener) h.Outcome.Symbols = symbols_;
  Exposure e;
  if (!h.Err.ok() || h.Outcome.Decision.Action != risk::kOpen) return {std::move(h), e};
  e.Currency = in.Account.Currency;
  e.Equity = in.Account.Equity;
  // -1 means no margin share could be worked out (no margin per lot, or equity not above 0).
  e.MarginPct = -1;
  for (const auto& o : h.Outcome.Decision.Orders) {
    // Market orders carry no entry, so the current price is used.
    double entry = o.Entry > 0 ? o.Entry : in.Price;
    if (!(o.SL > 0)) e.NoStop = true;
    if (in.Spec.TickSize > 0 && o.SL > 0) {
      // Ticks to the stop × tick value × lots. For example, 2000 to 1990 with a 0.01 tick, tick
      // value 1 and 0.1 lots gives 1000 × 1 × 0.1 = 100.
      e.AtRisk += std::fabs(entry - o.SL) / in.Spec.TickSize * in.Spec.TickValue * o.Lots;
    }
  }
  if (in.Spec.MarginPerLot > 0 && in.Account.Equity > 0) {
    // For example, 0.1 lots × 1000 margin per lot + 500 already used = 600, over 10000 equity,
    // gives 6%.
    e.MarginPct = (h.Outcome.Decision.Lots() * in.Spec.MarginPerLot + in.Account.MarginUsed) /
                  in.Account.Equity * 100;
  }
  return {std::move(h), e};
}

}  // namespace kvn::executor
