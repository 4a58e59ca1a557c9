// Heads-ups: a bare entry posted before its full signal. A placement without take-profits
// whose orders all enter at one price is kept for the listener's waiting time; the full
// signal that follows on the same listener, symbol, side and entry completes it instead of
// opening a second trade: its levels go on the open trade, or it takes the place of the
// heads-up's waiting limit. Everything here runs under `mu_`, inside one placement.
#include <algorithm>
#include <cmath>

#include "config/routing.h"
#include "executor/executor.h"
#include "executor/internal.h"
#include "wire/pip.h"

namespace kvn::executor {

namespace {
constexpr double kSame = 1e-9;
}  // namespace

std::optional<Executor::HeadsUp> Executor::headsUpOf(
    const std::vector<Placement>& placed, const std::string& group, const std::string& symbol,
    const std::string& side, const risk::Decision& d, const config::Source& src,
    std::optional<double> entry, TimePoint now) {
  if (placed.empty() || placed.size() != d.Orders.size() || !d.Exits.empty()) return std::nullopt;
  std::optional<double> first;
  for (const auto& o : d.Orders) {
    double price = 0;
    if (o.Type == risk::kMarket && o.CapSlippage && entry) {
      price = *entry;
    } else if (o.Type == risk::kLimit && !o.Wait) {
      price = o.Asked > 0 ? o.Asked : o.Entry;
    } else {
      return std::nullopt;
    }
    if (o.TP > 0 || !(price > 0)) return std::nullopt;
    if (!first) first = price;
    if (price != *first) return std::nullopt;
  }
  HeadsUp h;
  h.group = group;
  h.source = src.id;
  h.symbol = symbol;
  h.side = side;
  h.entry = *first;
  for (const auto& p : placed) h.tickets.push_back(p.Ticket);
  h.until = now + SpanOf<std::chrono::minutes>(config::RestMinutes(src));
  return h;
}

void Executor::keepHeadsUpLocked(TimePoint now, HeadsUp h) {
  std::erase_if(headsUps_, [now](const HeadsUp& x) { return x.until <= now; });
  headsUps_.push_back(std::move(h));
}

std::optional<Executor::HeadsUp> Executor::headsUpForLocked(const wire::SymbolSpec& details,
                                                            const signal::Signal& s,
                                                            const config::Source& src,
                                                            TimePoint now) {
  if (s.TPs.empty() && s.TPPips.empty()) return std::nullopt;
  double pip = wire::PipValue(details);
  double tol = pip + kSame;
  auto fits = [&](double entry) {
    if (s.EntryLow && s.EntryHigh) {
      double lo = std::min(*s.EntryLow, *s.EntryHigh) - tol;
      double hi = std::max(*s.EntryLow, *s.EntryHigh) + tol;
      return entry >= lo && entry <= hi;
    }
    return s.Entry.has_value() && std::fabs(*s.Entry - entry) <= tol;
  };
  for (auto it = headsUps_.rbegin(); it != headsUps_.rend(); ++it) {
    if (it->source != src.id || it->symbol != details.Symbol || it->side != s.Side.Text() ||
        !(now < it->until) || !fits(it->entry)) {
      continue;
    }
    HeadsUp h = std::move(*it);
    headsUps_.erase(std::next(it).base());
    return h;
  }
  return std::nullopt;
}

Result<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>>
Executor::waitingAndFilled(const Context& ctx, const HeadsUp& h) {
  KVN_ASSIGN_OR_RETURN(auto positions, term_.Positions(internal::Limited(ctx, clock_).ctx));
  std::vector<std::uint64_t> waiting, filled;
  for (auto t : h.tickets) {
    if (std::any_of(positions.begin(), positions.end(),
                    [t](const wire::Position& p) { return p.Ticket == t; })) {
      filled.push_back(t);
    } else if (limits_.count(t)) {
      waiting.push_back(t);
    }
  }
  return std::pair{std::move(waiting), std::move(filled)};
}

risk::Decision Executor::completeFilledLocked(const Context& ctx,
                                              const std::vector<std::uint64_t>& filled,
                                              const HeadsUp& h, const signal::Signal& s,
                                              const config::Risk& settings,
                                              const wire::SymbolSpec& details) {
  const bool buy = s.Side.IsBuy();
  FollowupTarget target{h.group, buy, filled, {}};
  risk::Decision d;
  d.Action = std::string(risk::kSkip);
  d.Reasons.push_back(risk::MakeReason("reason.headsup_filled", h.entry));
  std::vector<double> tps(s.TPs.begin(), s.TPs.end());
  if (tps.empty()) {
    double pip = wire::PipValue(details);
    for (double pips : s.TPPips) tps.push_back(buy ? h.entry + pips * pip : h.entry - pips * pip);
  }
  // "sl" and "tp" take no executor lock, so they run here with `mu_` held.
  auto apply = [&](FollowupAction a, const char* done) {
    FollowupResult r = ApplyFollowup(ctx, target, a);
    if (r.Applied > 0) {
      d.Reasons.push_back(risk::MakeReason(done, a.Price));
    } else {
      d.Reasons.insert(d.Reasons.end(), r.Reasons.begin(), r.Reasons.end());
    }
  };
  if (!tps.empty()) {
    FollowupAction a;
    a.Kind = "tp";
    a.Price = settings.multi_tp == "last" ? tps.back() : tps.front();
    apply(a, "reason.headsup_tp_set");
  }
  if (s.SL && *s.SL > 0) {
    FollowupAction a;
    a.Kind = "sl";
    a.Price = *s.SL;
    a.Widen = true;  // the heads-up's own stop was provisional
    apply(a, "reason.headsup_sl_set");
  }
  return d;
}

std::vector<Executor::HeadsUp> Executor::HeadsUps() {
  std::lock_guard g(mu_);
  return headsUps_;
}

}  // namespace kvn::executor
