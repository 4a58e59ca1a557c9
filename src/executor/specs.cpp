// Symbol details (cached for 2 s), the priced symbol details that sizing needs, past
// prices and bars for dry runs, and a listener's current price for the webhook hand-over.
#include "executor/executor.h"
#include "executor/internal.h"

namespace kvn::executor {

namespace {
// A cached answer is served while it is younger than 2 s: asked at 0 s, it is served again at 1 s,
// and asked anew at 2 s or later, since the test below is a strict "less than".
constexpr Duration kSpecFresh = std::chrono::seconds(2);
// Up to four re-asks 600 ms apart, so a symbol whose tick value stays zero costs at most 2.4 s of
// waiting.
constexpr int kTickValueAsks = 4;
constexpr Duration kTickValueWait = std::chrono::milliseconds(600);
constexpr Duration kNoTickFor = std::chrono::minutes(5);
// Each try is followed by a 1 s wait, even the last one, so three misses take 3 s in all.
constexpr int kPastPriceTries = 3;
constexpr Duration kRetryWait = std::chrono::seconds(1);
// Bars are read 400 per page, and the next page starts 300 s after the last bar read, which is one
// bar later for bars spaced 300 s apart.
constexpr std::int64_t kBarsPage = 400;
constexpr std::int64_t kBarsStep = 300;
// Four waits allow five requests in all before an empty span is given up as empty.
constexpr int kEmptyBarsWaits = 4;
}  // namespace

// Only successful answers are stored, so a failed ask is repeated on the next call. The entry is
// stamped with the clock after the reply, not with `now`. The caller must hold mu_, since
// specMemo_ is shared.
Result<wire::SymbolSpec> Executor::spec(const Context& ctx, const std::string& symbol) {
  TimePoint now = clock_.Now();
  if (auto it = specMemo_.find(symbol); it != specMemo_.end() && now - it->second.at < kSpecFresh) {
    return it->second.spec;
  }
  auto sp = term_.Spec(internal::Limited(ctx, clock_).ctx, symbol);
  if (!sp.ok()) return sp.error();
  specMemo_[symbol] = SpecEntry{*sp, clock_.Now()};
  return sp;
}

// Returns as soon as the tick value is positive. While a noTick_ mark is unexpired, it returns the
// zero-valued details without re-asking. A re-ask that fails ends the loop and returns that error
// without setting a mark.
Result<wire::SymbolSpec> Executor::pricedSpec(const Context& ctx, const std::string& symbol) {
  auto sp = spec(ctx, symbol);
  if (!sp.ok() || sp->TickValue > 0) return sp;
  if (auto it = noTick_.find(symbol); it != noTick_.end() && clock_.Now() < it->second) return sp;
  for (int asks = 0; sp.ok() && sp->TickValue <= 0 && asks < kTickValueAsks; ++asks) {
    // The wait runs under the executor's lock: at most 2.4 s per symbol, and the noTick
    // mark below spares it for the next 5 minutes.
    if (!clock_.SleepFor(ctx, kTickValueWait).ok()) return sp;
    // Erasing the cache entry forces spec() to ask the terminal instead of returning the stored
    // zero.
    specMemo_.erase(symbol);
    sp = spec(ctx, symbol);
  }
  // The mark is set only when every re-ask answered and the value is still zero. A value found on
  // a re-ask leaves no mark.
  if (sp.ok() && sp->TickValue <= 0) noTick_[symbol] = clock_.Now() + kNoTickFor;
  return sp;
}

Result<wire::SymbolSpec> Executor::SpecOf(const Context& ctx, std::string_view symbol) {
  // spec() touches specMemo_, so the public entry takes mu_ first.
  std::lock_guard g(mu_);
  return spec(ctx, std::string(symbol));
}

std::tuple<double, double, bool> Executor::PriceAt(const Context& ctx, std::string_view symbol,
                                                   TimePoint at) {
  // Without a tick finder there is no past price, and the call answers not-ok at once.
  if (finder_ == nullptr) return {0, 0, false};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  for (int i = 0; i < kPastPriceTries; ++i) {
    auto p = finder_->TickAt(internal::Limited(ctx, clock_).ctx, symbol, ms);
    // A request error ends the tries at once. Only a missing tick or a zero bid or ask is retried.
    if (!p.ok()) return {0, 0, false};
    if (p->Found && p->Bid > 0 && p->Ask > 0) return {p->Bid, p->Ask, true};
    if (!clock_.SleepFor(ctx, kRetryWait).ok()) return {0, 0, false};
  }
  return {0, 0, false};
}

std::pair<std::vector<wire::Bar>, std::optional<Error>> Executor::History(const Context& ctx,
                                                                          std::string_view symbol,
                                                                          TimePoint from,
                                                                          TimePoint to) {
  // The cursor is kept in Unix seconds; `end` is exclusive.
  std::int64_t cursor = internal::unixSeconds(from);
  std::int64_t end = internal::unixSeconds(to);
  std::vector<wire::Bar> out;
  int waits = 0;
  while (cursor < end) {
    auto page = term_.Bars(internal::Limited(ctx, clock_).ctx, symbol, cursor, kBarsPage);
    // On an error, the bars gathered so far come back together with the error.
    if (!page.ok()) return {out, page.error()};
    if (page->empty()) {
      // An empty page after bars were read ends the reading; before any bar, it is waited on up to
      // kEmptyBarsWaits times and then ends without error.
      if (!out.empty() || waits >= kEmptyBarsWaits) break;
      ++waits;
      if (auto st = clock_.SleepFor(ctx, kRetryWait); !st.ok()) return {out, st.error()};
      continue;
    }
    for (const auto& b : *page) {
      // Bars at or after `end` are dropped, while the cursor still advances by the page's last
      // bar.
      if (b.Time < end) out.push_back(b);
    }
    std::int64_t last = page->back().Time;
    // Reading stops on a short page (fewer than 400 bars) or when the last bar is less than one
    // step past the cursor. For example, with 800 bars 300 s apart from t0, page one ends at
    // t0+399·300, so the next cursor is t0+400·300.
    if (last < cursor + kBarsStep || static_cast<std::int64_t>(page->size()) < kBarsPage) break;
    cursor = last + kBarsStep;
  }
  return {out, std::nullopt};
}

std::optional<HookPrice> Executor::PriceOf(const Context& ctx, const std::string& listener,
                                           std::string_view symbol) {
  // Holds mu_ through the whole lookup, including the terminal requests.
  std::lock_guard g(mu_);
  auto it = sources_.find(listener);
  if (it == sources_.end()) return std::nullopt;
  // The asked name is resolved under the listener's own symbol rules, so "gold" can become XAUUSD.
  // A refusal yields no price.
  auto [t, why] = resolveSymbol(ctx, symbol, it->second);
  if (why) return std::nullopt;
  auto sp = spec(ctx, t);
  if (!sp.ok() || sp->Symbol.empty()) return std::nullopt;
  auto tick = term_.Tick(internal::Limited(ctx, clock_).ctx, t);
  if (!tick.ok() || tick->Bid <= 0 || tick->Ask <= 0) return std::nullopt;
  // The answer carries the terminal's symbol name and digits, not the name that was asked.
  return HookPrice{sp->Symbol, tick->Bid, tick->Ask, sp->Digits};
}

}  // namespace kvn::executor
