// Follow-ups: later instructions about the trades a signal opened (move the stop or the
// target, stop to the entry, trail, close, close part, cancel the waiting orders), carried
// out through the terminal with every refusal turned into a reason of the result.
#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "bridge/server.h"
#include "executor/executor.h"
#include "executor/internal.h"
#include "risk/sizing.h"
#include "wire/pip.h"

namespace kvn::executor {

namespace {

// Prices and lot sizes are compared within this tolerance rather than exactly, so that floating
// sums and lot steps that should match are treated as matching.
constexpr double kSame = 1e-9;

// A price rounded to the symbol's digits, halves away from zero; by the point when the
// symbol has no digits.
double roundPrice(const wire::SymbolSpec& sp, double x) {
  // With digits, f is 10 to the digits, capped at 15. For example, Digits 2 turns 1990.456 into
  // 199045.6, which rounds to 199046, giving 1990.46.
  if (sp.Digits > 0) {
    double f = std::pow(10.0, static_cast<double>(std::min<std::int64_t>(sp.Digits, 15)));
    return std::round(x * f) / f;
  }
  // Without digits, the price snaps to the point grid. For example, 1.23456 with Point 0.0001
  // gives 12345.6, which rounds to 12346, giving 1.2346. With neither digits nor point, the price
  // is returned unchanged.
  if (sp.Point > 0) return std::round(x / sp.Point) * sp.Point;
  return x;
}

// Returns the first position with the ticket, or null. The pointer points into the caller's
// vector, so it is valid only while that vector lives unchanged.
const wire::Position* findPosition(const std::vector<wire::Position>& ps, std::uint64_t ticket) {
  auto it = std::find_if(ps.begin(), ps.end(),
                         [ticket](const wire::Position& p) { return p.Ticket == ticket; });
  return it == ps.end() ? nullptr : &*it;
}

}  // namespace

// At one percent or more the share is rounded to a whole number, so 33.4 gives "33". Below one it
// keeps two significant digits, so 0.456 gives "0.46".
std::string shareText(double percent) {
  if (percent >= 1) return Format("%d", static_cast<std::int64_t>(std::round(percent)));
  return Format("%.2g", percent);
}

// Dispatches on the action's kind. Every refusal becomes a note on the returned result instead of
// an error, and an unrecognised kind is noted together with its text.
FollowupResult Executor::ApplyFollowup(const Context& ctx, const FollowupTarget& t,
                                       const FollowupAction& a) {
  FollowupResult r;
  const std::string& k = a.Kind;
  if (k == "sl" || k == "tp" || k == "breakeven") {
    modifyForFollowup(ctx, t, a, r);
  } else if (k == "trail") {
    trailForFollowup(t, a, r);
  } else if (k == "close") {
    closeForFollowup(ctx, t, r);
  } else if (k == "cancel") {
    cancelForFollowup(ctx, t, r);
  } else if (k == "close_partial") {
    closePartForFollowup(ctx, a.Fraction, a.Lots, t, r);
  } else {
    r.note("followup.unknown", k);
  }
  return r;
}

void Executor::closeForFollowup(const Context& ctx, const FollowupTarget& t, FollowupResult& r) {
  size_t gone = 0;
  for (auto ticket : t.Positions) {
    // When a close fails, the positions are read again. A ticket that is no longer open is counted
    // as already gone rather than reported as a failure.
    auto st = term_.ClosePosition(internal::Limited(ctx, clock_).ctx, ticket);
    if (st.ok()) {
      r.reached(ticket);
      continue;
    }
    auto open = term_.Positions(internal::Limited(ctx, clock_).ctx);
    if (open.ok() && findPosition(*open, ticket) == nullptr) {
      ++gone;  // it closed meanwhile
      continue;
    }
    r.note("followup.position_error", ticket, st.error().Text());
  }
  for (auto ticket : t.Orders) {
    if (auto st = term_.CancelOrder(internal::Limited(ctx, clock_).ctx, ticket); st.ok()) {
      r.reached(ticket);
    } else {
      r.note("followup.order_error", ticket, st.error().Text());
    }
  }
  // The note needs every position to have vanished on its own and no orders to be present. For
  // example, with positions {1,2} both found closed and no orders, gone is 2, which equals 2. It
  // also fires when both lists are empty.
  if (gone == t.Positions.size() && t.Orders.empty()) r.note("followup.nothing_to_close");
}

// Only waiting orders are touched; the positions in the target are ignored.
void Executor::cancelForFollowup(const Context& ctx, const FollowupTarget& t, FollowupResult& r) {
  if (t.Orders.empty()) {
    r.note("followup.nothing_pending");
    return;
  }
  for (auto ticket : t.Orders) {
    if (auto st = term_.CancelOrder(internal::Limited(ctx, clock_).ctx, ticket); st.ok()) {
      r.reached(ticket);
    } else {
      r.note("followup.order_error", ticket, st.error().Text());
    }
  }
}

// No terminal call is made. Each position gets a trail record under mu_, replacing any earlier
// one. The negated test also refuses a NaN pip count.
void Executor::trailForFollowup(const FollowupTarget& t, const FollowupAction& a,
                                FollowupResult& r) {
  if (!(a.Pips > 0)) {
    r.note("followup.no_pips");
    return;
  }
  if (t.Positions.empty()) {
    r.note("followup.nothing_to_change");
    return;
  }
  std::lock_guard g(mu_);
  for (auto ticket : t.Positions) {
    groupTrail_[ticket] = GroupTrail{t.SignalID, a.Pips, 0};
    r.reached(ticket);
  }
}

// Computes the closest stop and target the terminal would accept. For example, with Point 0.01,
// Bid 2000.00, Ask 2000.50, StopsLevel 30 and FreezeLevel 0, the spread is 50 points and d is 51
// points, or 0.51. A buy then gets a stop of 1999.49 and a target of 2000.51. If the spec or tick
// can't be read, ok stays false and callers skip these checks.
Executor::Nearest Executor::nearestLevels(const Context& ctx, const std::string& symbol, bool buy) {
  Nearest n;
  auto sp = term_.Spec(internal::Limited(ctx, clock_).ctx, symbol);
  if (!sp.ok() || !(sp->Point > 0)) return n;
  auto tick = term_.Tick(internal::Limited(ctx, clock_).ctx, symbol);
  if (!tick.ok() || !(tick->Bid > 0) || !(tick->Ask > 0)) return n;
  // The small subtraction keeps a spread of exactly 50 points, which floating error may give as
  // 50.0000001, from being rounded up to 51.
  double spread = std::ceil((tick->Ask - tick->Bid) / sp->Point - 1e-9);
  double most =
      std::max({static_cast<double>(sp->StopsLevel), static_cast<double>(sp->FreezeLevel), spread});
  double d = (std::min(most, 1e9) + 1) * sp->Point;
  n.ok = true;
  // A buy closes at the bid and a sell at the ask, so the reference is the price the position
  // would exit at.
  n.ref = buy ? tick->Bid : tick->Ask;
  n.stop = roundPrice(*sp, buy ? n.ref - d : n.ref + d);
  n.target = roundPrice(*sp, buy ? n.ref + d : n.ref - d);
  return n;
}

// Lets a refused modification still count when the terminal already shows exactly the requested
// stop and target. If the positions can't be read, the answer is false.
bool Executor::holds(const Context& ctx, std::uint64_t ticket, double sl, double tp) {
  auto open = term_.Positions(internal::Limited(ctx, clock_).ctx);
  if (!open.ok()) return false;
  const wire::Position* p = findPosition(*open, ticket);
  return p != nullptr && std::fabs(p->SL - sl) < kSame && std::fabs(p->TP - tp) < kSame;
}

// For example, a buy stop 20 pips from an entry of 2000, with Point 0.01 and pip_points 10, gives
// a pip of 0.1, an offset of 2 and a price of 1998. Every failure returns 0, which callers treat
// as no entry.
double Executor::fromEntry(const Context& ctx, bool buy, const std::string& kind, double pips,
                           double pip_points, const wire::Position& p) {
  if (!(p.OpenPrice > 0) || !(pips > 0)) return 0;
  auto sp = term_.Spec(internal::Limited(ctx, clock_).ctx, p.Symbol);
  if (!sp.ok()) return 0;
  double pip = wire::PipValue(*sp);
  if (pip_points > 0 && sp->Point > 0) pip = sp->Point * pip_points;
  if (!(pip > 0)) return 0;
  double offset = pip * pips;
  // A buy's stop and a sell's target fall below the entry; a buy's target and a sell's stop fall
  // above it.
  bool below = (kind == "sl") == buy;  // a buy's stop and a sell's target lie below
  double x = below ? p.OpenPrice - offset : p.OpenPrice + offset;
  return sp->Digits > 0 ? roundPrice(*sp, x) : x;
}

void Executor::modifyForFollowup(const Context& ctx, const FollowupTarget& t,
                                 const FollowupAction& a, FollowupResult& r) {
  if (t.Positions.empty()) {
    r.note("followup.nothing_to_change");
    return;
  }
  auto open = term_.Positions(internal::Limited(ctx, clock_).ctx);
  if (!open.ok()) {
    r.note("followup.positions_unread", open.error().Text());
    return;
  }
  const std::string& kind = a.Kind;
  const bool buy = t.Buy;
  // Distance mode applies only to sl and tp given from the entry in pips with no explicit price.
  // Breakeven needs neither a price nor a distance.
  const bool distance =
      a.FromEntry && !(a.Price > 0) && a.Pips > 0 && (kind == "sl" || kind == "tp");
  if (kind != "breakeven" && !(a.Price > 0) && !distance) {
    r.note("followup.no_price");
    return;
  }
  // The positions are read once, and each ticket is handled on its own, so a refusal for one does
  // not stop the rest.
  for (auto ticket : t.Positions) {
    const wire::Position* p = findPosition(*open, ticket);
    if (p == nullptr) {
      r.note("followup.gone", ticket);
      continue;
    }
    double w = a.Price;
    if (kind == "breakeven") {
      w = p->OpenPrice;
      if (!(w > 0)) {
        r.note("followup.no_entry");
        continue;
      }
    } else if (distance) {
      w = fromEntry(ctx, buy, kind, a.Pips, a.PipPoints, *p);
      if (!(w > 0)) {
        r.note("followup.no_entry");
        continue;
      }
    }
    Nearest lim = nearestLevels(ctx, p->Symbol, buy);
    double sl = p->SL;
    double tp = p->TP;
    if (kind == "tp") {
      // With the levels above, a buy target of 2000.30 lies below 2000.51 and is refused.
      if (lim.ok && (buy ? w < lim.target : w > lim.target)) {
        r.note("followup.target_too_close", w, lim.target);
        continue;
      }
      tp = w;
    } else {
      double s = w;
      if (lim.ok) {
        if (buy ? w >= lim.ref : w <= lim.ref) {
          r.note("followup.stop_past_price", w, lim.ref);
          continue;
        }
        // A stop inside the nearest distance is moved to lim.stop when that still tightens the
        // current stop or there is no stop. For example, a buy at Bid 2000 asking for 1999.80 gets
        // 1999.49 if its current stop is 1995, but is refused if its stop is 1999.60. Breakeven is
        // never moved this way.
        if (buy ? w > lim.stop : w < lim.stop) {
          if (kind == "breakeven") {
            r.note("followup.breakeven_too_close", w, lim.stop);
            continue;
          }
          if (p->SL <= 0 || (buy ? lim.stop > p->SL : lim.stop < p->SL)) {
            r.note("followup.stop_nearest", w, lim.stop);
            s = lim.stop;
          } else {
            r.note("followup.stop_too_close", w, lim.stop);
            continue;
          }
        }
      }
      if (p->SL > 0 && std::fabs(p->SL - s) < kSame) {
        r.note("followup.already", s);
        continue;
      }
      // Unless widening is allowed, an existing stop may only tighten: upward for a buy, downward
      // for a sell.
      if (!a.Widen && p->SL > 0 && !(buy ? s > p->SL : s < p->SL)) {
        r.note("followup.widen", s, ticket);
        continue;
      }
      sl = s;
    }
    // Both levels are sent, with the side not being changed kept at its current value.
    auto st = term_.ModifyPosition(internal::Limited(ctx, clock_).ctx, ticket, sl, tp);
    if (!st.ok() && !holds(ctx, ticket, sl, tp)) {
      r.note("followup.position_error", ticket, st.error().Text());
      continue;
    }
    r.reached(ticket);  // accepted, or refused in words while the change stands (a lost reply)
  }
}

// A lot amount takes precedence over the fraction, and the fraction must lie strictly between 0
// and 1. The lot step and smallest lot of the first open position's symbol are used for all
// positions.
void Executor::closePartForFollowup(const Context& ctx, double fraction, double lots,
                                    const FollowupTarget& t, FollowupResult& r) {
  if (!(lots > 0) && !(fraction > 0 && fraction < 1)) {
    r.note("followup.partial_no_share");
    return;
  }
  if (t.Positions.empty()) {
    r.note("followup.nothing_to_close");
    return;
  }
  auto open = term_.Positions(internal::Limited(ctx, clock_).ctx);
  if (!open.ok()) {
    r.note("followup.positions_unread", open.error().Text());
    return;
  }
  std::vector<wire::Position> kept;
  double total = 0;
  for (const auto& p : *open) {
    if (std::find(t.Positions.begin(), t.Positions.end(), p.Ticket) == t.Positions.end()) continue;
    kept.push_back(p);
    total += p.Lots;
  }
  if (kept.empty()) {
    r.note("followup.nothing_to_close");
    return;
  }
  auto sp = term_.Spec(internal::Limited(ctx, clock_).ctx, kept.front().Symbol);
  if (!sp.ok()) {
    r.note("followup.spec_unread", kept.front().Symbol, sp.error().Text());
    return;
  }
  const double step = sp->LotStep;
  const double aim = lots > 0 ? risk::FloorToStep(std::min(lots, total), step)
                              : risk::FloorToStep(total * fraction, step);
  const bool buy = t.Buy;
  // Nearest target first; positions without a target last.
  std::stable_sort(kept.begin(), kept.end(),
                   [buy](const wire::Position& x, const wire::Position& y) {
                     // Positions with a target come before those without. Among those with a
                     // target, a buy's sort ascending and a sell's descending, so the nearest
                     // target is closed first.
                     if ((x.TP > 0) != (y.TP > 0)) return x.TP > 0;
                     if (!(x.TP > 0)) return false;
                     return buy ? x.TP < y.TP : x.TP > y.TP;
                   });
  double left = aim;
  double closed = 0;
  bool failed = false;
  size_t i = 0;
  // For example, with a buy aim of 0.15 and positions of 0.10 (target 2010) and 0.20 (target 2020)
  // on a 0.01 step, the first is closed whole and left becomes 0.05. The second then gets a
  // partial close of 0.05. Any failed close ends all further closing.
  for (; i < kept.size() && kept[i].Lots <= left + kSame; ++i) {
    const wire::Position& p = kept[i];
    if (auto st = term_.ClosePosition(internal::Limited(ctx, clock_).ctx, p.Ticket); !st.ok()) {
      r.note("followup.position_error", p.Ticket, st.error().Text());
      failed = true;
      break;
    }
    r.reached(p.Ticket);
    left = risk::FloorToStep(left - p.Lots, step);
    closed += p.Lots;
  }
  if (!failed && i < kept.size()) {
    const wire::Position& p = kept[i];
    // The partial size is capped so that at least the smallest lot stays open on the position.
    double part = risk::FloorToStep(std::min(left, p.Lots - sp->MinLot), step);
    // A part of nothing is never sent, even where the broker's smallest lot is 0.
    if (part > 0 && part >= sp->MinLot - kSame) {
      auto st = term_.ClosePartial(internal::Limited(ctx, clock_).ctx, p.Ticket, part);
      if (!st.ok() && Is(st.error(), bridge::ErrExpertTooOld)) {
        r.note("followup.partial_needs_bridge", left, aim);
      } else if (!st.ok()) {
        r.note("followup.position_error", p.Ticket, st.error().Text());
      } else {
        r.reached(p.Ticket);
        // The partly closed position then gives up exit orders beyond the volume it still holds.
        withdrawTakenExits(ctx, r, p.Ticket, buy, part, p.Lots - part);
        closed += part;
      }
    }
  }
  if (closed > 0) {
    // The summary is inserted first so it leads the other notes. The too-small note appears only
    // when nothing closed and nothing else was noted.
    r.Reasons.insert(r.Reasons.begin(), risk::MakeReason("followup.partial_closed", closed, total));
  } else if (r.Reasons.empty()) {
    r.note("followup.partial_too_small", shareText(100 * fraction), total, sp->MinLot);
  }
}

void Executor::withdrawTakenExits(const Context& ctx, FollowupResult& r, std::uint64_t position,
                                  bool buy, double closed, double left) {
  auto live = liveOrders(ctx);
  struct Taken {
    std::uint64_t ticket = 0;
    double price = 0, lots = 0;
  };
  std::vector<Taken> taken;
  double v = 0;
  {
    std::lock_guard g(mu_);
    if (live.ok() && live->second) {
      // Exits the journal knows but the books lost (after a restart) are booked again first.
      for (const auto& o : live->first) {
        // Orders already booked are skipped, as is every order when there is no journal hook.
        // ownerLocked is called with mu_ held.
        if (exits_.count(o.Ticket) || !hooks_.ExitOf) continue;
        auto known = hooks_.ExitOf(o.Ticket);
        if (!known) continue;
        std::string source = ownerLocked(o.Ticket).second;
        exits_[o.Ticket] =
            ExitOrder{known->first, source, o.Symbol, known->second, o.Price, o.Lots};
        legSignal_[o.Ticket] = known->first;
        legSource_[o.Ticket] = source;
      }
    }
    for (const auto& [ticket, e] : exits_) {
      if (e.position != position) continue;
      taken.push_back(Taken{ticket, e.tp, e.lots});
      v += e.lots;
    }
  }
  std::stable_sort(taken.begin(), taken.end(), [buy](const Taken& x, const Taken& y) {
    if ((x.price > 0) != (y.price > 0)) return x.price > 0;
    if (!(x.price > 0)) return false;
    return buy ? x.price < y.price : x.price > y.price;
  });
  for (const auto& e : taken) {
    // Cancelling stops at the first exit that is larger than what remains closed while the
    // remaining exit volume already fits. For example, with 0.05 closed, 0.15 left and two 0.10
    // exits, the first is cancelled and the second kept. A failed cancel still reduces both sums.
    if (e.lots > closed + kSame && v <= left + kSame) break;
    if (auto st = term_.CancelOrder(internal::Limited(ctx, clock_).ctx, e.ticket); !st.ok()) {
      r.note("followup.order_error", e.ticket, st.error().Text());
    }
    v -= e.lots;
    closed -= e.lots;
  }
}

// Returns a copy taken under mu_, or nothing if no trail was recorded for the position.
std::optional<Executor::GroupTrail> Executor::GroupTrailOf(std::uint64_t position) {
  std::lock_guard g(mu_);
  auto it = groupTrail_.find(position);
  if (it == groupTrail_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kvn::executor
