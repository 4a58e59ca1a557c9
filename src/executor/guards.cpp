// The guards between signals: the funded-account floors and the daily loss and profit
// lines. Each measures the account (or a listener) against its line and, as the settings
// say, closes the app's positions on one side and deletes its pending entry orders. Only
// trades this profile owns are ever measured or touched: trades opened by hand or by
// another profile on the same account are left alone.
//
// `mu_` is held only to read and change the books; the terminal is asked outside it; each
// close-out runs under `ladder_apply_` (taken without `mu_`), and OnCancel is told of the
// deleted orders after it is released.
#include <algorithm>

#include "config/daily_lines.h"
#include "executor/executor.h"
#include "executor/internal.h"
#include "risk/prop.h"

namespace kvn::executor {

namespace {
// After a failed close-out, the same guard waits this long (measured from propFailedAt_ or
// dayFailedAt_) before trying again.
constexpr Duration kGuardPause = std::chrono::seconds(30);

// The funded-account close-out: pending entry orders deleted, losing positions closed.
config::AtDayLine propActs() {
  // Winners stays unset, so a funded-account close-out leaves profitable positions open.
  config::AtDayLine at;
  at.Pending = true;
  at.Losers = true;
  return at;
}
}  // namespace

// --- tickets ---

bool Executor::belongs(std::uint64_t ticket, const std::string& listener) {
  // ownerLocked yields the owning signal and listener, and an empty signal means the ticket is not
  // this profile's. An empty listener accepts any owner.
  std::lock_guard g(mu_);
  auto [sig, src] = ownerLocked(ticket);
  if (sig.empty()) return false;
  // Caching the journal's answer in legSignal_/legSource_ lets later lookups of the same ticket
  // skip the journal.
  if (!legSignal_.count(ticket)) {  // found in the journal: remembered
    legSignal_[ticket] = sig;
    legSource_[ticket] = src;
  }
  return listener.empty() || src == listener;
}

std::string Executor::signalOfTicket(std::uint64_t ticket) {
  std::lock_guard g(mu_);
  // Returns an empty string for a ticket with no known owner.
  return ownerLocked(ticket).first;
}

bool Executor::isExit(std::uint64_t ticket) {
  std::lock_guard g(mu_);
  return isExitLocked(ticket);
}

// --- the shared close-out ---

bool Executor::worth(const std::optional<Seen>& seen, const config::AtDayLine& at,
                     const std::string& listener) {
  // Without a snapshot there is no way to tell, so the close-out runs and reads the terminal
  // itself.
  if (!seen) return true;  // nothing known: try
  for (const auto& p : seen->Open) {
    // A position counts only if its side (loss or profit) is one the line closes and the profile
    // owns it.
    bool side = p.Profit < 0 ? at.Losers : at.Winners;
    if (side && belongs(p.Ticket, listener)) return true;
  }
  if (!at.Pending) return false;
  for (const auto& o : seen->Orders) {
    // Exit orders are skipped: only owned pending entry orders are worth deleting.
    if (!isExit(o.Ticket) && belongs(o.Ticket, listener)) return true;
  }
  return false;
}

void Executor::closeOpen(const Context& ctx, Closing& c, const config::AtDayLine& at,
                         const std::string& listener) {
  // Read outside mu_; belongs then takes mu_ briefly for each ticket.
  auto positions = term_.Positions(internal::Limited(ctx, clock_).ctx);
  if (!positions.ok()) {
    c.Err = Wrap(positions.error(), "positions");
    return;
  }
  for (const auto& p : *positions) {
    if (!belongs(p.Ticket, listener)) continue;
    bool loser = p.Profit < 0;
    // Owned positions on a side the line leaves alone are counted as Kept, not closed.
    if (loser ? !at.Losers : !at.Winners) {
      ++c.Kept;
      continue;
    }
    // Loss records only losing amounts, as a positive number, while Result keeps the signed
    // profit. A profit of -12 gives Loss 12 and Result -12.
    PropTrade tr{signalOfTicket(p.Ticket), p.Ticket, 0,           p.Symbol,
                 loser ? -p.Profit : 0,    p.Profit, std::nullopt};
    // One failed close does not stop the rest; Why keeps the text of the last failure.
    if (auto st = term_.ClosePosition(internal::Limited(ctx, clock_).ctx, p.Ticket); !st.ok()) {
      ++c.Failed;
      c.Why = st.error().Text();
      tr.Err = st.error();
    } else {
      ++c.Closed;
      c.Loss += tr.Loss;
      c.Result += tr.Result;
    }
    c.Trades.push_back(std::move(tr));
  }
  if (!at.Pending) return;
  auto live = liveOrders(ctx);
  if (!live.ok()) {
    c.Err = Wrap(live.error(), "orders");
    return;
  }
  for (const auto& o : live->first) {
    // Exit orders are left to their positions; only owned entry orders are deleted.
    if (isExit(o.Ticket) || !belongs(o.Ticket, listener)) continue;
    PropTrade tr{signalOfTicket(o.Ticket), 0, o.Ticket, o.Symbol, 0, 0, std::nullopt};
    if (auto st = term_.CancelOrder(internal::Limited(ctx, clock_).ctx, o.Ticket); !st.ok()) {
      ++c.Failed;
      c.Why = st.error().Text();
      tr.Err = st.error();
    } else {
      std::lock_guard g(mu_);
      // The order's entry in limits_ is dropped, under mu_, only when the terminal confirms the
      // delete.
      limits_.erase(o.Ticket);
      ++c.Cancelled;
    }
    c.Trades.push_back(std::move(tr));
  }
}

// Only successful deletions of orders with a known signal are reported. This runs after
// ladder_apply_ is released so the hook never runs under it.
void Executor::tellCancels(const Closing& c) {
  if (!hooks_.OnCancel) return;
  for (const auto& t : c.Trades) {
    if (t.Order != 0 && !t.Err && !t.Signal.empty()) hooks_.OnCancel(t.Signal, t.Order, "canceled");
  }
}

// --- funded-account floors ---

bool Executor::GuardsProp() {
  std::lock_guard g(mu_);
  const config::Prop& p = risk_.prop;
  // The guard runs only when the floors are enabled, set to close at the line, and at least one of
  // the two loss limits is positive.
  return p.enabled && config::ClosesAtLine(p) && (p.max_daily_loss > 0 || p.max_total_loss > 0);
}

std::optional<PropBreach> Executor::GuardProp(const Context& ctx, const std::optional<Seen>& seen) {
  auto a = term_.Account();
  // With no account reading, or equity not above zero, there is nothing to measure.
  if (!a || !(a->Equity > 0)) return std::nullopt;
  PropBreach b;
  {
    std::lock_guard g(mu_);
    const config::Prop prop = risk_.prop;
    if (!prop.enabled || !config::ClosesAtLine(prop)) {
      propFailing_ = false;
      return std::nullopt;
    }
    // The day rollover is applied before measuring, so the daily floor uses the current day's
    // start equity.
    rolloverLocked(ctx, serverTime(a->ServerTime));
    if (gatePending()) return std::nullopt;
    // HighWaterEquity only ever rises, and StartOfDayEquity is seeded from the first equity seen
    // while it is 0.
    if (a->Equity > prop_.HighWaterEquity) prop_.HighWaterEquity = a->Equity;
    if (prop_.StartOfDayEquity == 0) prop_.StartOfDayEquity = a->Equity;
    risk::Floors f = risk::PropFloors(prop_, a->Balance, prop);
    // The total floor is checked first, so when both are crossed the breach reports "total". With
    // floors of 9000 total and 9500 daily and equity 8900, Line is "total".
    if (f.Total > 0 && f.Total >= a->Equity) {
      b.Line = "total";
      b.Floor = f.Total;
    } else if (f.Daily > 0 && f.Daily >= a->Equity) {
      b.Line = "daily";
      b.Floor = f.Daily;
    } else {
      propFailing_ = false;
      return std::nullopt;
    }
    // Within the pause after a failure nothing is attempted. Retry marks an attempt that follows a
    // failed one.
    if (propFailing_ && clock_.Now() - propFailedAt_ < kGuardPause) return std::nullopt;
    b.Equity = a->Equity;
    b.Retry = propFailing_;
  }
  const config::AtDayLine at = propActs();
  // Nothing would be touched, so the failing state clears and no breach is reported.
  if (!worth(seen, at, "")) {
    std::lock_guard g(mu_);
    propFailing_ = false;
    return std::nullopt;
  }
  {
    std::lock_guard apply(ladder_apply_);
    closeOpen(ctx, b, at, "");
  }
  tellCancels(b);
  {
    std::lock_guard g(mu_);
    propFailing_ = b.failed();
    if (propFailing_) propFailedAt_ = clock_.Now();
  }
  // A breach is returned only when something was closed, deleted or failed.
  if (b.failed() || b.Closed > 0 || b.Cancelled > 0) return b;
  return std::nullopt;
}

// --- daily lines ---

std::vector<Executor::DayWatch> Executor::dayWatchesLocked() {
  // Account-wide lines come first, then each source's lines in ascending id order. A line of 0 or
  // one the settings do not watch is skipped; base is passed to each line function.
  std::vector<DayWatch> out;
  const double base = prop_.StartOfDayEquity;
  auto add = [&](const char* line, const std::string& id, const std::string& named, double limit,
                 const config::AtDayLine& at) {
    if (limit > 0 && at.Watched()) out.push_back(DayWatch{line, id, named, limit, at});
  };
  add("loss", "", "", config::DailyLossLine(risk_, base), config::AtDailyLoss(risk_));
  add("profit", "", "", config::DailyProfitLine(risk_, base), config::AtDailyProfit(risk_));
  for (const auto& [id, src] : sources_) {  // ascending ids
    // A source with no name is shown by its id.
    const std::string named = src.name.empty() ? id : src.name;
    add("loss", id, named, config::DailyLossLine(src, risk_, base),
        config::AtDailyLoss(src, risk_));
    add("profit", id, named, config::DailyProfitLine(src, risk_, base),
        config::AtDailyProfit(src.Rules(risk_)));
  }
  return out;
}

double Executor::dayLineLocked(const std::string& key, double value) {
  // The DayLine hook may substitute a kept value for this day and key; a 0 from it means use the
  // computed value.
  if (!hooks_.DayLine) return value;
  double kept = hooks_.DayLine(dayKey_, key, value);
  return kept == 0 ? value : kept;
}

void Executor::holdLineLocked(const std::string& line, const std::string& listener, double result) {
  const bool loss = line == "loss";
  // Both lines are held as positive amounts: a loss result of -150 is held as 150.
  const double v = loss ? -result : result;
  if (!listener.empty()) {
    auto& held = loss ? daily_.LossHitPerSrc : daily_.ProfitHitPerSrc;
    double& h = held[listener];
    // Held once per day for each line and listener, only while still 0, under the key
    // "loss:<listener>" or "profit:<listener>".
    if (h == 0) h = dayLineLocked(line + ":" + listener, v);
    return;
  }
  double& h = loss ? daily_.LossHit : daily_.ProfitHit;
  if (h == 0) h = dayLineLocked(line, v);
}

// True when any account-wide or per-source loss or profit line is both set and watched.
bool Executor::GuardsDay() {
  std::lock_guard g(mu_);
  if (risk_.max_daily_loss > 0 && config::AtDailyLoss(risk_).Watched()) return true;
  if (risk_.daily_profit_target > 0 && config::AtDailyProfit(risk_).Watched()) return true;
  for (const auto& [id, src] : sources_) {
    config::Caps caps = src.Caps();
    if (caps.DailyLoss > 0 && config::AtDailyLoss(src, risk_).Watched()) return true;
    if (caps.DailyProfit > 0 && config::AtDailyProfit(src.Rules(risk_)).Watched()) return true;
  }
  return false;
}

bool Executor::Guards() {
  return GuardsProp() || GuardsDay();
}

std::vector<DayBreach> Executor::GuardDay(const Context& ctx, const std::optional<Seen>& seen) {
  std::vector<DayBreach> kept;
  auto a = term_.Account();
  if (!a) return kept;
  std::vector<DayWatch> watches;
  double net = 0, loss = 0;
  TimePoint dayStart{};
  // wasFailing and waiting are read once under mu_ so the whole sweep uses one view of the failure
  // pause.
  bool wasFailing = false, waiting = false;
  {
    std::lock_guard g(mu_);
    rolloverLocked(ctx, serverTime(a->ServerTime));
    if (gatePending()) return kept;
    watches = dayWatchesLocked();
    if (watches.empty()) {
      dayFailing_ = false;
      return kept;
    }
    net = daily_.Net;
    loss = daily_.Loss;
    dayStart = dayStart_;
    wasFailing = dayFailing_;
    waiting = dayFailing_ && clock_.Now() - dayFailedAt_ < kGuardPause;
  }
  std::vector<wire::Position> open;
  // The caller's snapshot is used when given; otherwise positions are read here, and a failed read
  // ends the sweep with no breaches.
  if (seen) {
    open = seen->Open;
  } else {
    auto read = term_.Positions(internal::Limited(ctx, clock_).ctx);
    if (!read.ok()) return kept;
    open = std::move(*read);
  }
  bool ran = false, failed = false;
  for (const auto& w : watches) {
    const bool losses = w.line == "loss" && w.at.Losses;
    double r = 0;
    // The account line uses the day's recorded loss or net. A source line starts from SourceNet
    // since the day start, and from 0 when the hook or the day start is missing.
    if (w.source.empty()) {
      r = losses ? loss : net;
    } else if (hooks_.SourceNet && dayStart != TimePoint{}) {
      auto [n, l] = hooks_.SourceNet(w.source, dayStart);
      r = losses ? l : n;
    }
    // Floating lines add the open profit of positions owned by the line's listener; for a
    // losses-only loss line, only losing positions are added.
    if (w.at.Floating) {
      for (const auto& p : open) {
        if (losses && !(p.Profit < 0)) continue;
        if (belongs(p.Ticket, w.source)) r += p.Profit;
      }
    }
    // A loss line of 200 is crossed once r reaches -200 or below; a profit line is crossed once r
    // reaches its limit.
    bool crossed = w.line == "loss" ? w.limit <= -r : r >= w.limit;
    if (!crossed) continue;
    DayBreach b;
    b.Line = w.line;
    b.Listener = w.source;
    b.Named = w.named;
    b.Result = r;
    b.Limit = w.limit;
    b.Acts = w.at;
    {
      std::lock_guard g(mu_);
      // The line is held even when no close-out follows, so its hit is recorded either way.
      holdLineLocked(w.line, w.source, r);
    }
    // A breach that does not act, falls inside the pause, or would touch nothing is held but not
    // returned.
    if (!w.at.Acts() || waiting || !worth(seen, w.at, w.source)) continue;
    b.Retry = wasFailing;
    {
      std::lock_guard apply(ladder_apply_);
      closeOpen(ctx, b, w.at, w.source);
    }
    tellCancels(b);
    ran = true;
    if (b.failed()) {
      failed = true;
      kept.push_back(std::move(b));
    } else if (b.Closed > 0 || b.Cancelled > 0) {
      kept.push_back(std::move(b));
    }
  }
  // The failing state is updated when a close-out ran or no pause was in force. During a pause
  // with nothing run it is kept, so the pause still holds.
  if (ran || !waiting) {
    std::lock_guard g(mu_);
    dayFailing_ = failed;
    if (failed) dayFailedAt_ = clock_.Now();
  }
  return kept;
}

}  // namespace kvn::executor
