// Ladder groups and the stop ratchet: the legs of one signal, the stop rule, the rungs that
// no leg carries, and the stop moves sent to the terminal with the handling of a refusal.
#include <algorithm>
#include <cmath>

#include "bridge/server.h"
#include "executor/executor.h"
#include "executor/internal.h"

namespace kvn::executor {

namespace {
// Two prices count as the same rung when they differ by strictly less than this; 2010 and
// 2010.0000001 (apart by 1e-7) are one rung.
constexpr double kSameRung = 1e-6;
// Each stop move gets its own five-second deadline, and the refusal handling that follows it runs
// under that same deadline.
constexpr Duration kMoveLimit = std::chrono::seconds(5);
// Only a bridge::TradeError with this code gets the fallback in ladderRefused; any other refusal
// is reported unchanged.
constexpr std::int64_t kInvalidStops = 10016;

bool sameRung(double a, double b) {
  return std::fabs(a - b) < kSameRung;
}

// Toward the loss side: down for a buy, up for a sell.
double minus(bool buy, double price, double d) {
  return buy ? price - d : price + d;
}

// A current stop of 0 means no stop, so any stop is tighter than it. An equal stop is not tighter,
// so a leg already at the new stop gets no move.
bool tighter(bool buy, double s, double current) {
  return current == 0 || (buy ? s > current : s < current);
}

// Digits are clamped to 0..15 to keep the scale factor finite; 1.09888 at 4 digits becomes 1.0989.
double roundDigits(double v, std::int64_t digits) {
  double f = std::pow(10.0, static_cast<double>(std::clamp<std::int64_t>(digits, 0, 15)));
  return std::round(v * f) / f;
}
}  // namespace

// Builds the error for a move whose new stop the price had already passed, with wording that
// depends on whether the market close worked.
Error NewLadderCrossed(LadderCrossed c) {
  std::string text = c.Closed ? "the price " + wire::PlainNumber(c.Price) +
                                    " was already past the new stop: closed at market"
                              : "the price " + wire::PlainNumber(c.Price) +
                                    " was already past the new stop, and closing failed: " +
                                    (c.Err ? c.Err->Text() : std::string());
  // The close error is copied out before c is moved into the typed error, so it stays available as
  // the inner cause.
  std::optional<Error> inner = c.Err;
  return Error::Typed(std::move(text), std::move(c), inner);
}

// With Moved set, the text names the stop that was actually sent; otherwise it says the stop was
// left as it was.
Error NewLadderTooClose(LadderTooClose c) {
  std::string text =
      c.Moved ? "the broker keeps stops further from the price: moved as close as it allows, " +
                    wire::PlainNumber(c.SL)
              : "the broker keeps stops further from the price: the stop stays where it was";
  return Error::Typed(std::move(text), c);
}

// Orders rungs nearest the entry first: ascending for a buy, descending for a sell.
void SortRungs(bool buy, std::vector<double>& rungs) {
  if (buy) {
    std::sort(rungs.begin(), rungs.end());
  } else {
    std::sort(rungs.begin(), rungs.end(), std::greater<>());
  }
}

// Keeps the positive take-profits that no leg carries, within kSameRung. Unless runner is set, it
// keeps only those nearer than the furthest taken one. With a buy, tps 2010..2050 and taken {2020,
// 2040}, the furthest is 2040, so it returns {2010, 2030} and drops 2050.
std::vector<double> UntakenRungs(bool buy, const std::vector<double>& tps,
                                 const std::vector<double>& taken, bool runner) {
  // Furthest taken target on the profit side. A taken value of 0 is a leg with no target and is
  // skipped, so taken {0} leaves no furthest and nothing is kept without a runner.
  std::optional<double> furthest;
  for (double t : taken) {
    if (t == 0) continue;
    if (!furthest || (buy ? t > *furthest : t < *furthest)) furthest = t;
  }
  std::vector<double> out;
  for (double tp : tps) {
    // Written as !(tp > 0) so zero, negative and NaN targets are all dropped.
    if (!(tp > 0)) continue;
    auto near = [tp](double x) { return sameRung(x, tp); };
    if (std::any_of(taken.begin(), taken.end(), near)) continue;
    // When two targets fall within kSameRung of each other, the first one seen is kept.
    if (std::any_of(out.begin(), out.end(), near)) continue;
    bool nearer = furthest && (buy ? tp < *furthest : tp > *furthest);
    if (runner || nearer) out.push_back(tp);
  }
  SortRungs(buy, out);
  return out;
}

// Returns the stop to use after a rung is reached, plus whether one applies. The rung is found on
// the ladder by tolerance, and k is its 1-based position. No stop applies when from_tp is later
// than k, or when the mode is unknown, "off" or empty.
std::pair<double, bool> NextLadderSL(std::string_view mode, bool buy, double entry, double rung,
                                     const std::vector<double>& ladder, double pip,
                                     std::int64_t trail_pips, std::int64_t cushion,
                                     std::int64_t from_tp) {
  auto it =
      std::find_if(ladder.begin(), ladder.end(), [rung](double r) { return sameRung(r, rung); });
  // A rung that is not on the ladder, such as 850 on {900, 800, 700}, moves nothing.
  if (it == ladder.end()) return {0, false};
  auto i = static_cast<std::int64_t>(it - ladder.begin());
  std::int64_t k = i + 1;
  if (from_tp > k) return {0, false};
  double cush = static_cast<double>(cushion) * pip;
  if (mode == "behind_tp") {
    // For a sell from 1000 on {900, 800, 700}, rung 1 gives the entry 1000 and rung 2 gives 900,
    // each moved by the cushion toward the loss side.
    double prev = k == 1 ? entry : ladder[static_cast<size_t>(i - 1)];
    return {minus(buy, prev, cush), true};
  }
  if (mode == "breakeven") return {minus(buy, entry, cush), true};
  if (mode == "trail_step") {
    // Steps k times the first rung's signed distance from the entry, which works for either side
    // without minus() and ignores the cushion. For the sell above, rung 2 gives 1000 + 2 × (−100)
    // = 800.
    return {entry + static_cast<double>(k) * (ladder[0] - entry), true};
  }
  if (mode == "tp_minus_pips") {
    // Trails the reached rung by trail_pips; for a sell, 900 with 20 pips of 1 gives 920.
    return {minus(buy, rung, static_cast<double>(trail_pips) * pip), true};
  }
  return {0, false};
}

// Changes groups_ and posGroup_ without taking mu_ itself.
void Executor::recordLadderLocked(const std::string& group, bool buy,
                                  const std::vector<LadderLeg>& legs, size_t waiting_exits,
                                  std::int64_t trail_pips, double entry, double pip,
                                  const std::vector<double>& untaken, const std::string& mode,
                                  std::int64_t cushion, std::int64_t from_tp) {
  // Mode "off" creates no group, so no close or price sweep ever ratchets these legs.
  if (mode == "off") return;
  // With at most one leg or waiting exit and no untaken rung, there is no other leg whose stop
  // could move.
  if (legs.size() + waiting_exits <= 1 && untaken.empty()) return;
  LadderGroup g;
  g.buy = buy;
  g.entry = entry;
  g.pipSize = pip;
  for (const auto& l : legs) {
    // Legs with no take-profit add no rung.
    if (l.tp != 0) g.ladder.push_back(l.tp);
  }
  // Rungs nearest to the entry first, also when every take-profit has a leg: placing appends
  // the exits after the entry leg, whose take-profit is the last one, and a ladder in leg
  // order would make the first rung reached move the stop to the furthest target.
  g.ladder.insert(g.ladder.end(), untaken.begin(), untaken.end());
  SortRungs(buy, g.ladder);
  g.trailMode = mode;
  g.trailPips = trail_pips;
  g.cushion = cushion;
  g.fromTP = from_tp;
  // touch holds the rungs that only the price can trigger, because no leg closes there. reached
  // indexes into this list.
  g.touch = untaken;
  g.reached = 0;
  // When the group is replaced, the old legs are unmapped first, so positions missing from the new
  // set are no longer tracked.
  if (auto old = groups_.find(group); old != groups_.end()) {
    for (const auto& [key, l] : old->second.legs) posGroup_.erase(key);
  }
  for (const auto& l : legs) {
    g.legs[l.position] = l;
    posGroup_[l.position] = group;
  }
  groups_[group] = std::move(g);
}

// Adds legs that fill after the group was recorded; an unknown group is ignored.
void Executor::addLadderLegsLocked(const std::string& group, const std::vector<LadderLeg>& legs) {
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  LadderGroup& g = it->second;
  for (const auto& l : legs) {
    g.legs[l.position] = l;
    posGroup_[l.position] = group;
    auto t =
        std::find_if(g.touch.begin(), g.touch.end(), [&](double r) { return sameRung(r, l.tp); });
    // A rung that was only watched by price now has a leg, so its close will trigger the ratchet
    // instead. The rung is already on the ladder and is not added a second time.
    if (t != g.touch.end()) {
      g.touch.erase(t);
    } else if (l.tp != 0) {
      g.ladder.push_back(l.tp);
    }
  }
  SortRungs(g.buy, g.ladder);
}

// Sets the new stop on every open, non-exit leg it would tighten. The in-memory stop changes
// before the terminal is asked, and ladderMoveCurrent later compares the move against it. Each
// move keeps the leg's take-profit.
std::vector<LadderMove> Executor::ratchetLocked(const std::string& group, LadderGroup& g,
                                                double sl) {
  std::vector<LadderMove> moves;
  // A zero, negative or NaN stop moves nothing.
  if (!(sl > 0)) return moves;
  for (auto& [key, l] : g.legs) {
    if (l.closed || l.exit || !tighter(g.buy, sl, l.sl)) continue;
    l.sl = sl;
    moves.push_back(LadderMove{group, key, sl, l.tp});
  }
  return moves;
}

// Called when a position closes. It unmaps the position and marks its leg closed. It ratchets only
// if the leg had a take-profit, the close happened there and the mode is not "off".
std::vector<LadderMove> Executor::onLadderCloseLocked(std::uint64_t key, bool at_tp) {
  auto pg = posGroup_.find(key);
  if (pg == posGroup_.end()) {
    logf(log::Level::kDebug, "ladder: closed position not tracked in any group",
         {{"position", key}, {"tracked", posGroup_.size()}, {"groups", groups_.size()}});
    return {};
  }
  std::string group = pg->second;
  posGroup_.erase(pg);
  auto git = groups_.find(group);
  if (git == groups_.end()) return {};
  LadderGroup& g = git->second;
  std::vector<LadderMove> moves;
  auto leg = g.legs.find(key);
  if (leg != g.legs.end()) leg->second.closed = true;
  if (leg == g.legs.end() || leg->second.tp == 0 || !at_tp || g.trailMode == "off") {
    logf(log::Level::kInfo, "ladder: close did not ratchet",
         {{"position", key},
          {"legTP", leg == g.legs.end() ? -1.0 : leg->second.tp},
          {"hitTP", at_tp},
          {"mode", g.trailMode}});
  } else {
    auto [sl, ok] = NextLadderSL(g.trailMode, g.buy, g.entry, leg->second.tp, g.ladder, g.pipSize,
                                 g.trailPips, g.cushion, g.fromTP);
    logf(log::Level::kInfo, "ladder: TP rung hit",
         {{"closed", key},
          {"tp", leg->second.tp},
          {"mode", g.trailMode},
          {"entry", g.entry},
          {"newSL", sl},
          {"computed", ok}});
    if (ok) moves = ratchetLocked(group, g, sl);
  }
  // The group is dropped once every remaining leg is closed, even if watched rungs are still
  // unreached.
  if (std::all_of(g.legs.begin(), g.legs.end(), [](const auto& e) { return e.second.closed; })) {
    groups_.erase(git);
  }
  return moves;
}

// Removes a leg outright instead of marking it closed. A group with no legs left passes all_of and
// is erased.
void Executor::ladderLegGoneLocked(std::uint64_t key) {
  auto pg = posGroup_.find(key);
  if (pg == posGroup_.end()) return;
  std::string group = pg->second;
  posGroup_.erase(pg);
  auto git = groups_.find(group);
  if (git == groups_.end()) return;
  git->second.legs.erase(key);
  if (std::all_of(git->second.legs.begin(), git->second.legs.end(),
                  [](const auto& e) { return e.second.closed; })) {
    groups_.erase(git);
  }
}

// Walks the watched rungs in order from reached, using the price a close would fill at: the bid
// for a buy, the ask for a sell. It stops at the first profit-side rung the price has not passed.
// Example: buy opened at 2000.5 with touch {2010} and bid 2010.5; the rung is passed, reached
// becomes 1 and the stop is computed for 2010.
std::vector<LadderMove> Executor::rungsReachedLocked(const std::string& group, LadderGroup& g,
                                                     double open, double bid, double ask) {
  std::vector<LadderMove> moves;
  double price = g.buy ? bid : ask;
  if (!(price > 0) || !(open > 0)) return moves;
  // A group recorded without an entry takes the position's open price.
  if (!(g.entry > 0)) g.entry = open;
  while (g.reached < g.touch.size()) {
    double r = g.touch[g.reached];
    bool profitSide = g.buy ? r > open : r < open;
    if (profitSide && (g.buy ? price < r : price > r)) break;
    // reached advances before the stop is computed, so each rung is handled only once, even when
    // no move results.
    ++g.reached;
    // Rungs on the loss side of the open price count as reached but move nothing.
    if (!profitSide) continue;
    auto [sl, ok] = NextLadderSL(g.trailMode, g.buy, g.entry, r, g.ladder, g.pipSize, g.trailPips,
                                 g.cushion, g.fromTP);
    logf(log::Level::kInfo, "ladder: a target with no leg reached",
         {{"group", group},
          {"tp", r},
          {"price", price},
          {"mode", g.trailMode},
          {"entry", g.entry},
          {"newSL", sl},
          {"computed", ok}});
    if (ok) {
      auto m = ratchetLocked(group, g, sl);
      moves.insert(moves.end(), m.begin(), m.end());
    }
  }
  return moves;
}

// Makes no terminal call unless some group still has unreached watched rungs.
void Executor::SweepRungs(const Context& ctx) {
  {
    std::lock_guard g(mu_);
    if (std::none_of(groups_.begin(), groups_.end(),
                     [](const auto& e) { return e.second.reached < e.second.touch.size(); })) {
      return;
    }
  }
  // Positions and ticks are read without holding mu_. A failed read of positions skips the whole
  // sweep.
  auto positions = term_.Positions(ctx);
  if (!positions.ok()) return;
  std::map<std::string, wire::Tick> ticks;
  std::vector<LadderMove> moves;
  for (const auto& p : *positions) {
    {
      std::lock_guard g(mu_);
      auto pg = posGroup_.find(p.Ticket);
      if (pg == posGroup_.end()) continue;
      auto git = groups_.find(pg->second);
      if (git == groups_.end() || git->second.reached >= git->second.touch.size()) continue;
    }
    auto t = ticks.find(p.Symbol);
    // Each symbol's tick is fetched at most once per sweep. A failed tick skips only that
    // position.
    if (t == ticks.end()) {
      auto tick = term_.Tick(ctx, p.Symbol);
      if (!tick.ok()) continue;
      t = ticks.emplace(p.Symbol, *tick).first;
    }
    // The mapping is looked up again because it may have changed while mu_ was released. Since
    // reached is shared, a second leg of the same group continues from where the first left off.
    std::lock_guard g(mu_);
    auto pg = posGroup_.find(p.Ticket);
    if (pg == posGroup_.end()) continue;
    std::string group = pg->second;
    auto git = groups_.find(group);
    if (git == groups_.end()) continue;
    auto m = rungsReachedLocked(group, git->second, p.OpenPrice, t->second.Bid, t->second.Ask);
    moves.insert(moves.end(), m.begin(), m.end());
  }
  // Moves are applied after mu_ is released, because ladderMoveCurrent locks mu_ again for each
  // move.
  if (!moves.empty()) applyLadderMoves(moves);
}

// A move for a group or leg that is no longer tracked still counts as current. A move goes stale
// when its leg has closed or when a later ratchet has set a different stop.
bool Executor::ladderMoveCurrent(const LadderMove& m) {
  std::lock_guard g(mu_);
  auto git = groups_.find(m.group);
  if (git == groups_.end()) return true;
  auto leg = git->second.legs.find(m.position);
  if (leg == git->second.legs.end()) return true;
  return !leg->second.closed && leg->second.sl == m.sl;
}

void Executor::applyLadderMoves(const std::vector<LadderMove>& moves) {
  // ladder_apply_ makes concurrent batches reach the terminal one at a time.
  std::lock_guard apply(ladder_apply_);
  for (const auto& m : moves) {
    if (!ladderMoveCurrent(m)) {
      logf(log::Level::kDebug, "ladder: move superseded", {{"position", m.position}, {"sl", m.sl}});
      continue;
    }
    // Each call runs under a fresh background context with its own deadline, not under the
    // caller's context.
    internal::Limited call(Context::Background(), clock_, kMoveLimit);
    std::optional<Error> result;
    if (auto st = term_.ModifyPosition(call.ctx, m.position, m.sl, m.tp); !st.ok()) {
      result = ladderRefused(call.ctx, m, st.error());
    }
    // The hook receives no error only when the first modify succeeded. A refusal that was handled
    // by moving to the nearest allowed stop still arrives as a LadderTooClose error.
    if (hooks_.OnLadderMove) hooks_.OnLadderMove(m.group, m.position, m.sl, result);
    if (result) {
      logf(log::Level::kWarn, "SL ladder move failed",
           {{"position", m.position}, {"sl", m.sl}, {"error", *result}});
    } else {
      logf(log::Level::kInfo, "SL laddered", {{"position", m.position}, {"sl", m.sl}});
    }
  }
}

// If positions or the tick cannot be read, or the position is gone, the original refusal is
// returned. If the new stop is still on the loss side of the price, it is only too close, so
// nearestStop is tried. If the price has already passed it, the position is closed at market.
// Example: buy with bid 1.1000; a stop of 1.0995 goes to nearestStop, a stop of 1.1005 closes.
std::optional<Error> Executor::ladderRefused(const Context& ctx, const LadderMove& m,
                                             const Error& err) {
  const auto* te = As<bridge::TradeError>(err);
  if (te == nullptr || te->Code != kInvalidStops) return err;
  auto positions = term_.Positions(ctx);
  if (!positions.ok()) return err;
  auto p = std::find_if(positions->begin(), positions->end(),
                        [&](const wire::Position& x) { return x.Ticket == m.position; });
  if (p == positions->end()) return err;
  auto tick = term_.Tick(ctx, p->Symbol);
  if (!tick.ok()) return err;
  bool buy = p->Side == "buy";
  double price = buy ? tick->Bid : tick->Ask;
  if (buy ? m.sl < price : m.sl > price) return nearestStop(ctx, *p, m.tp, price);
  if (auto st = term_.ClosePosition(ctx, m.position); !st.ok()) {
    return NewLadderCrossed(LadderCrossed{price, false, st.error()});
  }
  return NewLadderCrossed(LadderCrossed{price, true, std::nullopt});
}

// Places the stop one point beyond the broker's minimum distance: with StopsLevel 10 and Point
// 0.0001, room is 0.0011, so a bid of 1.1000 gives 1.0989. It sends this only if the stop is
// positive and tighter than the current one. A missing spec, a zero level or point, or a failed
// modify reports Moved false.
Error Executor::nearestStop(const Context& ctx, const wire::Position& p, double tp, double price) {
  auto sp = SpecOf(ctx, p.Symbol);
  if (!sp.ok() || sp->StopsLevel <= 0 || sp->Point <= 0) return NewLadderTooClose({false, 0});
  bool buy = p.Side == "buy";
  double room = static_cast<double>(sp->StopsLevel + 1) * sp->Point;
  double sl = buy ? price - room : price + room;
  if (sp->Digits > 0) sl = roundDigits(sl, sp->Digits);
  if (sl > 0 && tighter(buy, sl, p.SL)) {
    if (term_.ModifyPosition(ctx, p.Ticket, sl, tp).ok()) return NewLadderTooClose({true, sl});
  }
  return NewLadderTooClose({false, 0});
}

}  // namespace kvn::executor
