/*
 * Keeps waiting approval entries in a map under one mutex and mirrors each change to a Keeper as
 * JSON rows. Every change (file, Adopt, forget) runs with mu_ held and appends a RowWork to work_.
 * deliver then drains work_, releasing the lock around each keeper call so that keeper hooks may
 * re-enter the queue. The kPendingFields table drives both PendingToJSON and PendingFromJSON, with
 * custom hooks for the signal and the optional cap. Until Keep binds a keeper, save and forget
 * queue no rows.
 */
#include "approve/queue.h"

#include "base/log.h"
#include "base/numbers.h"
#include "signal/json_fields.h"

namespace kvn::approve {
namespace {

using signal::json::Field;
using signal::json::Member;
using signal::json::Value;

// The `true` on listener and opposite marks them as optional, matching the header's rule that they
// are left out when false.
const auto kCapFields = std::to_array<Field<Cap>>({
    Member<&Cap::Max>("max"),
    Member<&Cap::Listener>("listener", true),
    Member<&Cap::Opposite>("opposite", true),
});

// Clearing empty makes the signal key be written even for a default signal; a failure from
// SignalValue is returned unchanged.
Status writeSignal(const Pending& p, Value& out, bool& empty) {
  empty = false;
  KVN_ASSIGN_OR_RETURN(out, signal::json::SignalValue(p.Signal));
  return OkStatus();
}

// Errors are prefixed with "signal", which nests into texts such as "approval: signal: json: side:
// want a text".
Status readSignal(const Value& in, Pending& p, std::string_view) {
  KVN_ASSIGN_OR_RETURN(p.Signal, signal::json::SignalFromValue(in), "signal");
  return OkStatus();
}

// An absent cap reports empty so the optional at_cap key is left out; out is still set to null in
// that case.
Status writeCap(const Pending& p, Value& out, bool& empty) {
  empty = !p.AtCap;
  if (!p.AtCap) {
    out = nullptr;
    return OkStatus();
  }
  return signal::json::WriteFields(*p.AtCap, kCapFields, out);
}

// Reads into a fresh Cap and assigns AtCap only after every cap field read; a failed read leaves
// AtCap untouched and gets the prefix "at_cap".
Status readCap(const Value& in, Pending& p, std::string_view) {
  Cap c;
  KVN_RETURN_IF_ERROR(signal::json::ReadFields(in, kCapFields, c), "at_cap");
  p.AtCap = c;
  return OkStatus();
}

// The row's one description, in the order it is written.
const auto kPendingFields = std::to_array<Field<Pending>>({
    Member<&Pending::ID>("id"),
    {"signal", writeSignal, readSignal},
    Member<&Pending::Arrived>("arrived"),
    Member<&Pending::Expires>("expires"),
    Member<&Pending::DupeOf>("dupe_of", true),
    Member<&Pending::DupeExact>("dupe_exact", true),
    Member<&Pending::LateMinutes>("late_minutes", true),
    {"at_cap", writeCap, readCap, true},
});

}  // namespace

Result<std::string> PendingToJSON(const Pending& p) {
  Value v;
  // Field errors gain the prefix "approval" before any text is produced.
  KVN_RETURN_IF_ERROR(signal::json::WriteFields(p, kPendingFields, v), "approval");
  return signal::json::Dump(v);
}

Result<Pending> PendingFromJSON(std::string_view json) {
  // The text must parse as a JSON object before any field is read; the id read from it is later
  // overridden by Keep with the row's key.
  KVN_ASSIGN_OR_RETURN(Value v, signal::json::ParseObject(json), "approval");
  Pending p;
  KVN_RETURN_IF_ERROR(signal::json::ReadFields(v, kPendingFields, p), "approval");
  return p;
}

Queue::Queue(const Clock& clock) : clock_(clock) {}

Status Queue::Keep(std::shared_ptr<Keeper> keeper) {
  if (!keeper) return Errorf("approvals: no keeper");
  // The keeper is asked for its rows before mu_ is taken, because the keeper must not be called
  // with the lock held; on failure keeper_ stays unbound and nothing loads.
  KVN_ASSIGN_OR_RETURN(auto rows, keeper->Approvals());
  {
    std::lock_guard lk(mu_);
    keeper_ = std::move(keeper);
    for (const auto& [id, data] : rows) {
      auto p = PendingFromJSON(data);
      if (!p.ok()) {
        log::Warn("approval row unreadable, removed", {{"id", id}, {"err", p.error()}});
        // A removal is queued rather than done here so that the keeper is called only from
        // deliver, outside the lock.
        work_.push_back({id, std::nullopt});
        continue;
      }
      p->ID = id;
      items_[id] = std::move(*p);
      // next_id_ follows the largest row key: rows 3 and 9 make the next filing get 10.
      if (id > next_id_) next_id_ = id;
    }
  }
  deliver();
  return OkStatus();
}

// Runs with mu_ held and only queues the row; the keeper write happens in deliver. A JSON failure
// is logged and the entry stays in memory without a row.
void Queue::save(const Pending& p) {
  if (!keeper_) return;
  auto json = PendingToJSON(p);
  if (!json.ok()) {
    log::Warn("approval not saved", {{"id", p.ID}, {"err", json.error()}});
    return;
  }
  work_.push_back({p.ID, std::move(*json)});
}

void Queue::deliver() {
  std::unique_lock lk(mu_);
  // Work is taken in FIFO order, so a save queued before a removal of the same id reaches the
  // keeper first.
  if (delivering_) return;  // the running delivery carries out what was added
  delivering_ = true;
  while (!work_.empty()) {
    RowWork w = std::move(work_.front());
    work_.pop_front();
    // keeper_ is copied under the lock so the shared_ptr keeps the keeper alive during the
    // unlocked call.
    std::shared_ptr<Keeper> keeper = keeper_;
    lk.unlock();
    // Exceptions are caught so that delivering_ is cleared and later rows still go out; the failed
    // row has already been popped and is not retried.
    try {
      if (!w.json) {
        keeper->RemoveApproval(w.id);
      } else if (auto st = keeper->SaveApproval(w.id, *w.json); !st.ok()) {
        // The entry waits in memory only; it is lost at the next restart.
        log::Warn("approval not saved", {{"id", w.id}, {"err", st.error()}});
      }
    } catch (const std::exception& e) {
      log::Error("approval keeper failed", {{"id", w.id}, {"err", e.what()}});
    } catch (...) {
      log::Error("approval keeper failed", {{"id", w.id}});
    }
    // Relocking before the loop test lets rows added by keeper hooks or other threads during the
    // call be picked up by this same delivery.
    lk.lock();
  }
  delivering_ = false;
}

// Runs with mu_ held; ids come from ++next_id_, so the first filing in an empty queue gets 1.
// Returns a copy, so the map keeps its own entry.
Pending Queue::file(Pending p) {
  p.ID = ++next_id_;
  p.Arrived = clock_.Now();
  p.Expires = clock_.Now() + kWait;
  items_[p.ID] = p;
  save(p);
  return p;
}

Pending Queue::Add(const signal::Signal& s, std::string dupe_of, bool dupe_exact,
                   std::int64_t late_minutes) {
  Pending p;
  p.Signal = s;
  p.DupeOf = std::move(dupe_of);
  p.DupeExact = dupe_exact;
  p.LateMinutes = late_minutes;
  Pending filed;
  {
    std::lock_guard lk(mu_);
    // Only the filing needs mu_; deliver must run after the lock_guard has gone out of scope.
    filed = file(std::move(p));
  }
  deliver();
  return filed;
}

Pending Queue::Hold(const signal::Signal& s, const Cap& cap) {
  Pending p;
  p.Signal = s;
  p.AtCap = cap;
  Pending filed;
  {
    std::lock_guard lk(mu_);
    filed = file(std::move(p));
  }
  deliver();
  return filed;
}

bool Queue::Adopt(Pending p) {
  // The entry comes from another computer: it must name a real signal to be placed later.
  if (p.Signal.ID.empty() || !signal::CheckSideAndSymbol(p.Signal).ok()) {
    return false;
  }
  {
    std::lock_guard lk(mu_);
    // Written as !(Expires > now) so that an entry expiring exactly now is refused.
    if (!(p.Expires > clock_.Now())) return false;
    for (const auto& [id, item] : items_) {
      if (item.Signal.ID == p.Signal.ID) return false;
    }
    // The handed-over id is replaced with this queue's next one, while Arrived and Expires are
    // kept.
    p.ID = ++next_id_;
    items_[p.ID] = p;
    save(p);
  }
  deliver();
  return true;
}

bool Queue::Drop(std::string_view signal_id) {
  bool found = false;
  {
    std::lock_guard lk(mu_);
    // Only the first match in ascending queue id order is removed.
    for (const auto& [id, item] : items_) {
      if (item.Signal.ID == signal_id) {
        forget(id);
        found = true;
        break;
      }
    }
  }
  if (found) deliver();
  return found;
}

std::optional<Pending> Queue::Take(std::int64_t id) {
  std::optional<Pending> p;
  {
    std::lock_guard lk(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    // The entry is moved out before forget erases its map slot.
    p = std::move(it->second);
    forget(id);
  }
  deliver();
  return p;
}

std::vector<Pending> Queue::List() const {
  std::lock_guard lk(mu_);
  std::vector<Pending> out;
  out.reserve(items_.size());
  for (const auto& [id, item] : items_) out.push_back(item);
  return out;
}

std::vector<Pending> Queue::Expire() {
  std::vector<Pending> out;
  {
    std::lock_guard lk(mu_);
    // Ids are collected first and erased after the loop, because erasing inside the range-for
    // would invalidate its iterator.
    std::vector<std::int64_t> gone;
    for (const auto& [id, item] : items_) {
      if (item.Expires < clock_.Now()) {
        out.push_back(item);
        gone.push_back(id);
      }
    }
    for (auto id : gone) forget(id);
  }
  if (!out.empty()) deliver();
  return out;
}

void Queue::forget(std::int64_t id) {
  items_.erase(id);
  // With no keeper bound, nothing is queued, so removals made before Keep leave no work.
  if (keeper_) work_.push_back({id, std::nullopt});
}

}  // namespace kvn::approve
