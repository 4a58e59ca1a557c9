// The trading day at the trade server's date: rollover, priming the day's figures and the
// entry windows from the journal after a restart.
#include <chrono>

#include "base/format.h"
#include "executor/executor.h"
#include "executor/internal.h"
#include "wire/pip.h"

namespace kvn::executor {

// Rolls the day over when the server date of now differs from the last date seen; now is the trade
// server's time. While the ledger gate is pending nothing moves, so the day is not built from a
// journal that is still filling. On a new date the counters and the counted-close set are reset,
// then rebuilt from the held lines and the ledger.
void Executor::rolloverLocked(const Context& ctx, TimePoint now) {
  if (now <= TimePoint{} || gatePending()) return;
  std::string d = internal::dateOf(now);
  if (d == day_) return;
  // Only the first rollover after construction primes the entry windows.
  bool first = day_.empty();
  day_ = d;
  daily_ = risk::DailyState{};
  countedToday_.clear();
  dayKey_ = d;
  if (accountSince_ != TimePoint{}) dayKey_ = d + "|" + accountKey_;
  if (hooks_.DayLine) {
    daily_.LossHit = hooks_.DayLine(dayKey_, "loss", 0);
    daily_.ProfitHit = hooks_.DayLine(dayKey_, "profit", 0);
    for (const auto& [id, src] : sources_) {
      config::Caps caps = src.Caps();
      if (caps.DailyLoss <= 0 && caps.DailyProfit <= 0) continue;
      // Only sources with a daily loss or profit cap read their own held lines, and only nonzero
      // values are stored.
      if (double v = hooks_.DayLine(dayKey_, "loss:" + id, 0); v != 0) daily_.LossHitPerSrc[id] = v;
      if (double v = hooks_.DayLine(dayKey_, "profit:" + id, 0); v != 0) {
        daily_.ProfitHitPerSrc[id] = v;
      }
    }
  }
  TimePoint local = clock_.Now();
  TimePoint midnight = std::chrono::floor<std::chrono::days>(now);
  // Moves the server's midnight onto the local clock. With the server five hours ahead, server
  // 23:59:59 is local 18:59:59. The gap to midnight is -23:59:59, so the day began at local 19:00
  // the evening before.
  dayStart_ = local + (midnight - now);
  if (auto a = term_.AccountNow(internal::Limited(ctx, clock_).ctx); a && a->Equity > 0) {
    prop_.StartOfDayEquity = a->Equity;
    if (hooks_.DayOpen) prop_.StartOfDayEquity = hooks_.DayOpen(dayKey_, a->Equity);
    if (a->Equity > prop_.HighWaterEquity) prop_.HighWaterEquity = a->Equity;
  }
  if (!hooks_.Ledger) return;
  // The ledger is read from the later of the day's start and accountSince_, so nothing from before
  // the account window counts.
  TimePoint since = std::max(dayStart_, accountSince_);
  Replay r = hooks_.Ledger(since);
  // The journal's figures replace the counters; they are not added.
  daily_.Trades = r.Trades;
  for (const auto& [id, n] : r.PerSrc) daily_.TradesPerSrc[id] = n;
  daily_.Net = r.Net;
  daily_.Loss = r.Loss;
  if (r.Trades != 0 || r.Net != 0) {
    logf(log::Level::kInfo, "daily counters primed from ledger",
         {{"day", d}, {"trades", r.Trades}, {"net", r.Net}});
  }
  if (first) {
    // The lambda maps a server time onto the local clock in the same way dayStart_ was derived.
    primeWindowsLocked(ctx, now, [local, now](TimePoint t) { return local + (t - now); });
  }
}

void Executor::primeWindowsLocked(const Context& ctx, TimePoint now,
                                  const std::function<TimePoint(TimePoint)>& to_local) {
  // The window is the longest of the dedupe minutes, the global cooldown and every source's
  // cooldown, with negatives counting as zero. For example, 15 minutes, 60 s and a source's 1800 s
  // give 30 minutes.
  Duration window = std::chrono::minutes(std::max<std::int64_t>(risk_.dedupe_minutes, 0));
  auto longer = [&](std::int64_t seconds) {
    if (seconds > 0) window = std::max<Duration>(window, std::chrono::seconds(seconds));
  };
  longer(risk_.cooldown_seconds);
  for (const auto& [id, src] : sources_) longer(src.Caps().CooldownSeconds);
  // With no window there is nothing to prime, and the ledger is not asked.
  if (window <= Duration{0}) return;
  TimePoint since = to_local(now - window);
  if (accountSince_ > since) since = accountSince_;
  // Needs hooks_.Ledger to be set; rolloverLocked checks that before calling here.
  Replay r = hooks_.Ledger(since);
  std::map<std::string, double> pips;
  for (const auto& p : r.Placed) {
    // Journal times are local, so each is turned into server time by its age: an entry ten minutes
    // old locally lands ten minutes before now.
    TimePoint at = now - (clock_.Now() - p.At);
    if (at > lastEntry_) {
      lastEntry_ = at;
      lastEntrySignal_ = p.Signal;
    }
    noteEntryLocked(p.Source, at);
    auto it = pips.find(p.Symbol);
    if (it == pips.end()) {
      auto sp = term_.Spec(internal::Limited(ctx, clock_).ctx, p.Symbol);
      // The specification is looked up once per symbol; a failed lookup records a pip value of 0.
      it = pips.emplace(p.Symbol, sp.ok() ? wire::PipValue(*sp) : 0.0).first;
    }
    recordPosLocked(p.Signal, p.Symbol, p.Side, p.Entry, p.SL, it->second, p.TPs, at);
  }
}

}  // namespace kvn::executor
