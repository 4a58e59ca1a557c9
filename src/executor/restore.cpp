// Restoring the books at start: the journal's held signals give back their alert management,
// the exit plans of waiting entries, the levels held by the expert and the ladder groups.
// Ownership of tickets is not restored here: the executor asks the journal through SignalOf
// and ExitOf, and the reconciliation adopts what the terminal still holds.
#include "executor/executor.h"
#include "executor/internal.h"

namespace kvn::executor {

void Executor::Restore(const std::vector<Held>& held) {
  std::lock_guard g(mu_);
  for (const auto& h : held) {
    if (h.Manage) alertManage_[h.Signal] = *h.Manage;
    // The group's trailing stop, for the runner sweep: every filled leg still open.
    if (h.GroupTrail > 0) {
      for (const auto& l : h.Legs) {
        if (l.Position != 0 && l.Filled && !l.Closed)
          groupTrail_[l.Position] = GroupTrail{h.Signal, h.GroupTrail, 0};
      }
    }
    restoreLocked(h);
  }
}

void Executor::restoreLocked(const Held& h) {
  if (h.Legs.empty()) return;
  const HeldLeg& first = h.Legs.front();
  size_t waiting = 0;
  if (h.Legs.size() == 1 && (first.Type == risk::kLimit || first.Type == risk::kStop) &&
      !first.Filled && !first.Closed && !h.Waiting.empty()) {
    pendingExits_[first.Ticket] =
        ExitPlan{h.Signal, h.Source, h.Symbol, h.Buy ? "buy" : "sell", h.Waiting};
    waiting = h.Waiting.size();
  }
  std::vector<double> taken;
  bool runner = false;
  for (const auto& l : h.Legs) {
    taken.push_back(l.TP);
    if (l.TP == 0 && l.Type != "exit" && l.Type != risk::kLevel) runner = true;
  }
  for (const auto& w : h.Waiting) taken.push_back(w.TP);
  std::vector<double> untaken = UntakenRungs(h.Buy, h.TPs, taken, runner);
  if (h.TrailMode == "off") return;
  if (h.Legs.size() + waiting < 2 && untaken.empty()) return;
  if (h.TrailMode == "tp_minus_pips" && !(h.Pip > 0)) return;
  LadderGroup g;
  g.buy = h.Buy;
  g.entry = first.Entry != 0 ? first.Entry : first.Fill != 0 ? first.Fill : h.Entry;
  g.pipSize = h.Pip;
  g.trailMode = h.TrailMode;
  g.trailPips = h.TrailPips;
  g.cushion = h.TrailCushion;
  g.fromTP = h.TrailFrom;
  g.touch = untaken;
  g.reached = 0;
  g.ladder = untaken;
  for (const auto& l : h.Legs) {
    if (l.TP != 0) g.ladder.push_back(l.TP);
  }
  std::map<std::uint64_t, std::map<std::string, std::uint64_t>> levels;
  size_t levelsSeen = 0;
  for (const auto& l : h.Legs) {
    std::uint64_t key = 0;
    bool exit = false;
    if (l.Type == risk::kLevel) {
      key = internal::levelKey(l.Position, levelsSeen++);
      exit = true;
      if (!l.Closed) levels[l.Position][l.Role] = key;
    } else if (l.Type == "exit") {
      key = l.Ticket;
      exit = true;
    } else {
      key = l.Position != 0 ? l.Position : l.Ticket;
    }
    if (!l.Closed) g.legs[key] = LadderLeg{key, l.TP, l.SL, false, exit};
  }
  for (auto& [position, roles] : levels) levels_[position] = std::move(roles);
  if (g.legs.empty()) return;
  SortRungs(g.buy, g.ladder);
  if (auto old = groups_.find(h.Signal); old != groups_.end()) {
    for (const auto& [key, l] : old->second.legs) posGroup_.erase(key);
  }
  for (const auto& [key, l] : g.legs) posGroup_[key] = h.Signal;
  groups_[h.Signal] = std::move(g);
}

std::vector<risk::Order> Executor::WaitingExitsOf(std::uint64_t entry) {
  std::lock_guard g(mu_);
  auto it = pendingExits_.find(entry);
  if (it == pendingExits_.end()) return {};
  return it->second.exits;
}

std::map<std::string, std::uint64_t> Executor::LevelsOf(std::uint64_t position) {
  std::lock_guard g(mu_);
  auto it = levels_.find(position);
  if (it == levels_.end()) return {};
  return it->second;
}

}  // namespace kvn::executor
