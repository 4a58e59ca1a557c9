// What is open: the app's own positions, orders and waiting entries counted for the risk
// engine, the opposite legs of a listener and their closing, the positions closed on a
// message's instruction, and the terminal's pending orders as the window shows them.
#include <algorithm>
#include <cmath>

#include "bridge/server.h"
#include "executor/executor.h"
#include "executor/internal.h"

namespace kvn::executor {

// Gets a ticket's owner as a pair of signal group and source. The executor's own leg maps are
// checked first; if the signal is booked without a source, the source comes back empty. Otherwise
// the SignalOf hook answers when it is set, else both strings are empty. Callers treat an empty
// group as a ticket that is not the app's.
std::pair<std::string, std::string> Executor::ownerLocked(std::uint64_t ticket) {
  if (auto it = legSignal_.find(ticket); it != legSignal_.end()) {
    auto src = legSource_.find(ticket);
    return {it->second, src == legSource_.end() ? "" : src->second};
  }
  if (hooks_.SignalOf) return hooks_.SignalOf(ticket);
  return {"", ""};
}

// Keeps only the latest entry time per source. An empty source is never recorded, and an earlier
// time never replaces a later one.
void Executor::noteEntryLocked(const std::string& source, TimePoint at) {
  if (source.empty()) return;
  auto& v = lastEntryBy_[source];
  if (at > v) v = at;
}

// A ticket counts as an exit if exits_ holds it or the ExitOf hook knows it. Exits adopted from
// the journal are therefore kept out of counts and opposites as well.
bool Executor::isExitLocked(std::uint64_t ticket) {
  if (exits_.count(ticket)) return true;
  return hooks_.ExitOf && hooks_.ExitOf(ticket).has_value();
}

// A bridge too old to list orders is not treated as a failure. It yields an empty list with the
// flag false, so callers count no orders and Resting shows nothing. Any other read error is passed
// on unchanged.
Result<std::pair<std::vector<wire::Order>, bool>> Executor::liveOrders(
    Result<std::vector<wire::Order>> read) {
  if (read.ok()) return std::pair{std::move(*read), true};
  if (Is(read.error(), bridge::ErrExpertTooOld)) {
    return std::pair{std::vector<wire::Order>{}, false};
  }
  return read.error();
}

Result<std::pair<std::vector<wire::Order>, bool>> Executor::liveOrders(const Context& ctx) {
  return liveOrders(term_.Orders(internal::Limited(ctx, clock_).ctx));
}

// With a glancer, the tick, positions and orders come from one Look call. Without one, the tick
// and then shownNow are read as separate calls. Each read runs under its own Limited bound.
std::pair<Result<wire::Tick>, Executor::Shown> Executor::glance(const Context& ctx,
                                                               const std::string& symbol) {
  auto limited = internal::Limited(ctx, clock_);
  if (glancer_ != nullptr) {
    bridge::Glance g = glancer_->Look(limited.ctx, symbol);
    return {std::move(g.Tick), Shown{std::move(g.Positions), liveOrders(std::move(g.Orders))}};
  }
  auto tick = term_.Tick(limited.ctx, symbol);
  return {std::move(tick), shownNow(ctx)};
}

// Orders are read only when positions succeeded. openStateAt and oppositeLocked check positions
// first, so in that case the default orders value is never looked at.
Executor::Shown Executor::shownNow(const Context& ctx) {
  Shown shown;
  shown.positions = term_.Positions(internal::Limited(ctx, clock_).ctx);
  if (shown.positions.ok()) shown.orders = liveOrders(ctx);
  return shown;
}

Result<Executor::OpenState> Executor::openStateAt(const Context& ctx, const std::string& group,
                                                  const std::string& source,
                                                  const std::set<std::uint64_t>& leave,
                                                  TimePoint moment) {
  return openStateAt(shownNow(ctx), group, source, leave, moment);
}

// Counts the app's open legs for the risk input. Each ticket is counted at most once, tickets in
// leave are skipped, and tickets without an owner group are ignored. others holds the distinct
// groups other than group; for example, legs of groups A, A and B with group A give others 1.
Result<Executor::OpenState> Executor::openStateAt(const Shown& shown, const std::string& group,
                                                  const std::string& source,
                                                  const std::set<std::uint64_t>& leave,
                                                  TimePoint moment) {
  if (!shown.positions.ok()) return shown.positions.error();
  const auto& positions = *shown.positions;
  OpenState st;
  std::vector<wire::Position> counted;
  for (auto& p : positions) {
    // A zero moment means no cut-off. A position with no Opened time is always counted; one opened
    // after moment goes to later instead of the figures.
    if (moment != TimePoint{} && p.Opened != TimePoint{} && p.Opened > moment) {
      st.later.push_back(p);
    } else {
      counted.push_back(p);
    }
  }
  if (!shown.orders.ok()) return shown.orders.error();
  const auto& live = *shown.orders;
  auto& f = st.figures;
  std::set<std::uint64_t> seen;
  std::set<std::string> others, srcOthers;
  auto count = [&](std::uint64_t ticket, const std::string& symbol, double lots) {
    if (leave.count(ticket) || !seen.insert(ticket).second) return;
    auto [sig, src] = ownerLocked(ticket);
    if (sig.empty()) return;
    f.Legs++;
    f.LegsBySymbol[symbol]++;
    f.Lots += lots;
    f.LotsBySymbol[symbol] += lots;
    if (sig != group) others.insert(sig);
    if (!source.empty() && src == source) {
      f.SourceLegs++;
      f.SourceLegsBySymbol[symbol]++;
      f.SourceLots += lots;
      f.SourceLotsBySymbol[symbol] += lots;
      if (sig != group) srcOthers.insert(sig);
    }
  };
  for (const auto& p : counted) count(p.Ticket, p.Symbol, p.Lots);
  for (const auto& o : live.first) {
    // Exits are not entries and are never counted. Orders with Time 0 have no known time and pass
    // the moment check.
    if (isExitLocked(o.Ticket)) continue;
    if (moment != TimePoint{} && o.Time > 0 && serverTime(o.Time) > moment) continue;
    count(o.Ticket, o.Symbol, o.Lots);
  }
  // Waiting entries from limits_ are added last. A limit already seen among the live orders is
  // dropped by seen, so it is not counted twice.
  for (const auto& [t, l] : limits_) count(t, l.symbol, l.lots);
  // srcOthers only fills when source is non-empty, so SourceConcurrent is 0 without a source.
  f.SourceConcurrent = static_cast<int>(srcOthers.size());
  st.others = static_cast<int>(others.size());
  return st;
}

// Lists the source's legs on the symbol that lie on the other side. An empty source yields
// nothing. Positions and orders opened after a non-zero moment are left out, and so are legs of
// the same message. Booked limits the terminal did not list are added to orders, matched by their
// own side, symbol and sourceID.
Result<Executor::Opposites> Executor::oppositeLocked(const Shown& shown, const std::string& source,
                                                     const std::string& symbol,
                                                     const std::string& side,
                                                     const std::string& msg_key, TimePoint moment) {
  Opposites out;
  if (source.empty()) return out;
  // A leg belongs to the same message if legMessage_ maps it to msg_key, or if its waiting limit
  // carries msg_key as its straddle key. With an empty key nothing matches, so no leg is spared.
  auto sameMessage = [&](std::uint64_t t) {
    if (msg_key.empty()) return false;
    if (auto it = legMessage_.find(t); it != legMessage_.end() && it->second == msg_key)
      return true;
    auto l = limits_.find(t);
    return l != limits_.end() && l->second.straddle == msg_key;
  };
  if (!shown.positions.ok()) return shown.positions.error();
  const auto& positions = *shown.positions;
  for (const auto& p : positions) {
    if (p.Symbol != symbol || p.Side == side) continue;
    if (moment != TimePoint{} && p.Opened != TimePoint{} && p.Opened > moment) continue;
    if (sameMessage(p.Ticket) || ownerLocked(p.Ticket).second != source) continue;
    out.positions.push_back(p.Ticket);
  }
  const auto& live = shown.orders;
  if (!live.ok()) return live.error();
  std::set<std::uint64_t> listed;
  for (const auto& o : live->first) {
    listed.insert(o.Ticket);
    if (o.Symbol != symbol || o.Side == side || isExitLocked(o.Ticket)) continue;
    if (moment != TimePoint{} && o.Time > 0 && serverTime(o.Time) > moment) continue;
    if (sameMessage(o.Ticket) || ownerLocked(o.Ticket).second != source) continue;
    out.orders.push_back(o.Ticket);
  }
  for (const auto& [t, l] : limits_) {
    if (listed.count(t) || l.symbol != symbol || l.side == side || l.sourceID != source) continue;
    if (!msg_key.empty()) {
      auto m = legMessage_.find(t);
      if (l.straddle == msg_key || (m != legMessage_.end() && m->second == msg_key)) continue;
    }
    out.orders.push_back(t);
  }
  return out;
}

// Cancels every order first and stops at the first failed cancel. It then closes the positions. A
// failed close is passed over when a fresh position read no longer lists the ticket. If that read
// itself fails, the close error is returned.
Status Executor::closeOppositeLocked(const Context& ctx, const Opposites& o) {
  for (auto t : o.orders) {
    if (auto st = term_.CancelOrder(internal::Limited(ctx, clock_).ctx, t); !st.ok()) {
      return Errorf("cancel order %d: %w", t, st.error());
    }
  }
  for (auto t : o.positions) {
    auto st = term_.ClosePosition(internal::Limited(ctx, clock_).ctx, t);
    if (st.ok()) continue;
    auto now = term_.Positions(internal::Limited(ctx, clock_).ctx);
    if (now.ok() && std::none_of(now->begin(), now->end(),
                                 [t](const wire::Position& p) { return p.Ticket == t; })) {
      continue;  // it closed meanwhile
    }
    return Errorf("close position %d: %w", t, st.error());
  }
  return OkStatus();
}

// Records, for each position ticket, the tv flag and label of the instruction that closes it. A
// repeated ticket is overwritten. ClosedByInstruction hands each record out once and erases it, so
// a second ask for the same ticket returns nullopt.
void Executor::Instructed(const std::vector<std::uint64_t>& positions, bool tv,
                          const std::string& label) {
  std::lock_guard g(instructed_mu_);
  for (auto t : positions) instructed_[t] = Instruction{tv, label};
}

std::optional<Instruction> Executor::ClosedByInstruction(std::uint64_t position) {
  std::lock_guard g(instructed_mu_);
  auto it = instructed_.find(position);
  if (it == instructed_.end()) return std::nullopt;
  Instruction i = it->second;
  instructed_.erase(it);
  return i;
}

// When the bridge cannot list orders, the result is an empty list rather than an error.
Result<std::vector<RestingOrder>> Executor::Resting(const Context& ctx) {
  KVN_ASSIGN_OR_RETURN(auto live, liveOrders(ctx));
  if (!live.second) return std::vector<RestingOrder>{};
  return RestingOf(live.first);
}

// Time left is measured on the server clock when the account is known, else on the local clock.
// The account is read before mu_ is taken. Exits are flagged and get no expiry. A limit with a
// positive ttl shows at least 1 second: placed 10:00:00 with ttl 300 s and now 10:06:00 gives -60,
// shown as 1. Any other order shows 0.
std::vector<RestingOrder> Executor::RestingOf(const std::vector<wire::Order>& orders) {
  auto a = term_.Account();
  TimePoint now = a ? serverTime(a->ServerTime) : clock_.Now();
  std::lock_guard g(mu_);
  std::vector<RestingOrder> out;
  for (const auto& o : orders) {
    RestingOrder r{o, false, 0};
    if (exits_.count(o.Ticket)) {
      r.Exit = true;
    } else if (auto it = limits_.find(o.Ticket);
               it != limits_.end() && it->second.ttl > Duration{0}) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.placedAt +
                                                                   it->second.ttl - now);
      r.ExpiresIn = std::max<std::int64_t>(left.count(), 1);
    }
    out.push_back(r);
  }
  return out;
}

// Only a waiting entry booked in limits_ and not marked as an exit can be cancelled; anything else
// gives ErrNotResting. The lock is released before the terminal call.
Status Executor::CancelResting(const Context& ctx, std::uint64_t ticket) {
  {
    std::lock_guard g(mu_);
    if (exits_.count(ticket) || !limits_.count(ticket)) return ErrNotResting;
  }
  return term_.CancelOrder(internal::Limited(ctx, clock_).ctx, ticket);
}

}  // namespace kvn::executor
