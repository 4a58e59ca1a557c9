// Putting a one-position plan's take-profits in place: levels held by the expert, or resting
// exit orders on a netting account.
#include "executor/executor.h"
#include "executor/internal.h"

namespace kvn::executor {

// Routes a one-position plan's take-profit exits to one of two paths, chosen only by the first
// exit's type: level exits go to the terminal as a single set of levels stored per position, and
// any other exits become opposite-side limit orders placed one by one. Both paths fill a Targets
// with a Placement and a LadderLeg per exit, and stop at the first terminal failure with `err`
// set. The levels path records a role-to-key map in `levels_`. The orders path records each
// ticket's exit, group and source in `exits_`, `legSignal_` and `legSource_`, and reports each
// placement to `hook`.
Executor::Targets Executor::placeTargetsLocked(const Context& ctx, const std::string& group,
                                               const std::string& source, const std::string& symbol,
                                               const std::string& side, std::uint64_t position,
                                               const std::vector<risk::Order>& exits,
                                               const PlacedHook& hook) {
  if (!exits.empty() && exits.front().Type == risk::kLevel) {
    return setLevelsLocked(ctx, position, exits);
  }
  return placeExitsLocked(ctx, group, source, symbol, side, position, exits, hook);
}

Executor::Targets Executor::setLevelsLocked(const Context& ctx, std::uint64_t position,
                                            const std::vector<risk::Order>& exits) {
  Targets t;
  std::vector<bridge::Level> levels;
  // Every exit is sent as a level, whatever its own type; only its role, price and lots are passed
  // on.
  for (const auto& e : exits) levels.push_back(bridge::Level{e.Role, e.TP, e.Lots});
  // All levels go in one call. If it fails, nothing is added to `levels_` and the returned Targets
  // has no placements.
  if (auto st = term_.SetLevels(internal::Limited(ctx, clock_).ctx, position, levels); !st.ok()) {
    t.err = Errorf("take-profit levels for position %d: %w", position, st.error());
    return t;
  }
  // Role to level key. If two exits share a role, the later index's key wins.
  std::map<std::string, std::uint64_t> roles;
  for (size_t i = 0; i < exits.size(); ++i) {
    const auto& e = exits[i];
    // Levels have no ticket, so each leg is identified by a key built from the position and the
    // exit's index.
    std::uint64_t key = internal::levelKey(position, i);
    roles[e.Role] = key;
    // Ticket 0 marks a placement that is a level held for the position rather than an order.
    t.placed.push_back(
        Placement{0, std::string(risk::kLevel), e.Lots, e.TP, 0, e.TP, e.Role, position});
    t.legs.push_back(LadderLeg{key, e.TP, 0, false, true});
  }
  // Replaces any earlier role map held for this position.
  levels_[position] = std::move(roles);
  return t;
}

Executor::Targets Executor::placeExitsLocked(const Context& ctx, const std::string& group,
                                             const std::string& source, const std::string& symbol,
                                             const std::string& side, std::uint64_t position,
                                             const std::vector<risk::Order>& exits,
                                             const PlacedHook& hook) {
  Targets t;
  for (const auto& e : exits) {
    bridge::OrderRequest req;
    req.Symbol = symbol;
    // An exit closes the position, so it trades the opposite side. Any side other than "sell" gets
    // a "sell" exit.
    req.Side = side == "sell" ? "buy" : "sell";
    req.Type = std::string(risk::kLimit);
    req.Lots = e.Lots;
    req.Entry = e.TP;
    // Example: group "g1" with role "tp1" gives the comment "kvn:g1:tp1".
    req.Comment = "kvn:" + group + ":" + e.Role;
    auto r = term_.OpenOrder(internal::Limited(ctx, clock_).ctx, req);
    if (!r.ok()) {
      t.err = Errorf("exit %s %s %.2f lots at %v: %w", e.Role, symbol, e.Lots, e.TP, r.error());
      // Exits placed before the failing one stay open and recorded, and are returned in `placed`
      // alongside `err`.
      return t;
    }
    Placement p{r->Ticket, "exit", e.Lots, e.TP, 0, e.TP, e.Role, position};
    // Called after each successful order, with the total number of exits planned, not the number
    // placed so far.
    if (hook) hook(p, static_cast<int>(exits.size()));
    t.placed.push_back(p);
    t.legs.push_back(LadderLeg{r->Ticket, e.TP, 0, false, true});
    // Tickets are the key of these maps, so a later exit lookup needs only the ticket the terminal
    // reports.
    exits_[r->Ticket] = ExitOrder{group, source, symbol, position, e.TP, e.Lots};
    legSignal_[r->Ticket] = group;
    legSource_[r->Ticket] = source;
  }
  return t;
}

}  // namespace kvn::executor
