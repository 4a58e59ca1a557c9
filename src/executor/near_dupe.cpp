// Near-duplicate signals: what was placed in the last dedupe_minutes, and whether a new
// signal repeats one of those placements.
#include <cmath>

#include "executor/executor.h"
#include "executor/internal.h"

namespace kvn::executor {

namespace {

// (exact, match)
std::pair<bool, bool> positionsMatch(double tol, const signal::Signal& s,
                                     const Executor::PlacedPos& p) {
  // Distances are in pips of the placement. Entry and stop must both be present or both absent,
  // and every target is compared in order. The match is exact only when the largest distance is
  // below 1e-9. Example: pip 0.1 and tolerance 3; 2000 against 2000.2 is 2 pips, a match that is
  // not exact.
  double worst = 0;
  auto near = [&](std::optional<double> a, std::optional<double> b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    double d = std::fabs(*a - *b) / p.pip;
    worst = std::max(worst, d);
    return d <= tol;
  };
  if (!near(s.Entry, p.entry) || !near(s.SL, p.sl)) return {false, false};
  // Signals with different numbers of targets never match.
  if (s.TPs.size() != p.tps.size()) return {false, false};
  for (size_t i = 0; i < p.tps.size(); ++i) {
    if (!near(s.TPs[i], p.tps[i])) return {false, false};
  }
  return {worst < 1e-9, true};
}

}  // namespace

// Records nothing when dedupe_minutes is below 1. Entries older than the window, measured from at,
// are pruned only when a new placement is recorded here.
void Executor::recordPosLocked(const std::string& group, const std::string& symbol,
                               const std::string& side, std::optional<double> entry,
                               std::optional<double> sl, double pip, const std::vector<double>& tps,
                               TimePoint at) {
  if (risk_.dedupe_minutes < 1) return;
  Duration window = std::chrono::minutes(risk_.dedupe_minutes);
  std::erase_if(recentPos_, [&](const PlacedPos& p) { return at - p.at > window; });
  recentPos_.push_back(PlacedPos{group, symbol, side, entry, sl, tps, pip, at});
}

// Returns the group of a recent placement that the signal repeats, and whether it does so exactly.
// An unknown source or an unresolved symbol means no duplicate.
std::pair<std::string, bool> Executor::NearDupe(const Context& ctx, const signal::Signal& s) {
  std::lock_guard g(mu_);
  if (risk_.dedupe_minutes < 1) return {"", false};
  auto src = sources_.find(s.SourceID);
  if (src == sources_.end()) return {"", false};
  auto [symbol, why] = resolveSymbol(ctx, s.Symbol, src->second);
  if (why) return {"", false};
  std::string name = symbol;
  if (auto sp = spec(ctx, symbol); sp.ok() && !sp->Symbol.empty()) name = sp->Symbol;
  // Prefers the server's clock and applies any day rollover first; the local clock is used only
  // when no account is known.
  TimePoint now = clock_.Now();
  if (auto a = term_.Account()) {
    now = serverTime(a->ServerTime);
    rolloverLocked(ctx, now);
  }
  double tol = static_cast<double>(risk_.dedupe_pips);
  Duration window = std::chrono::minutes(risk_.dedupe_minutes);
  signal::Signal sig = s;
  bool repaired = false;
  // Newest first, so the most recent matching placement wins. Entries past the window are skipped
  // here even if they have not been pruned yet.
  for (auto it = recentPos_.rbegin(); it != recentPos_.rend(); ++it) {
    const PlacedPos& p = *it;
    if (!(p.pip > 0) || now - p.at > window || p.symbol != name || p.side != s.Side.Text()) {
      continue;
    }
    // The typo repair reads the tick once, and only when a candidate exists. A failed tick read
    // leaves the signal unrepaired.
    if (!repaired) {
      repaired = true;
      if (auto tick = term_.Tick(internal::Limited(ctx, clock_).ctx, symbol); tick.ok()) {
        double price = s.Side.IsBuy() ? tick->Ask : tick->Bid;
        sig = risk::ReadTypos(sig, price).Signal;
      }
    }
    if (auto [exact, match] = positionsMatch(tol, sig, p); match) return {p.grp, exact};
  }
  return {"", false};
}

}  // namespace kvn::executor
