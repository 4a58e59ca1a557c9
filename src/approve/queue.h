// The approval queue: signals that wait for the user's decision.
//
// Owns: the waiting entries of one running profile (`Pending`, with the `Cap` that held a
// signal at a limit), their ids, their ten-minute lifetime and their JSON rows, saved one by
// one through a `Keeper` so that waiting signals survive a restart.
//
// Called by: the listening pipeline (files signals with Add and Hold, adopts entries handed
// over by another computer of the account, expires the queue), the window (lists, takes an
// entry to approve or reject it) and the profile runtime (creates the queue, binds the
// profile's signal store as its keeper).
//
// Threads: every public operation may be called from any thread. One lock (mu_) guards
// next_id_, items_, keeper_ and the keeper's work list, and is held for the whole of each
// change in memory, so two entries never get the same id. The keeper is called after the
// lock is released: each change puts its row's save or removal on the work list under the
// lock, and one caller at a time (the one that finds no delivery running) carries the list
// out in order, so a row is never saved after its entry was taken. The keeper's own hooks
// (the journal's "approval" event) therefore run outside the queue's lock and may call back
// into the queue; such a call's rows join the list and are carried out by the same delivery
// before it returns. Keep asks the keeper for its rows before taking the lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "signal/signal.h"

namespace kvn::approve {

// How long a filed signal waits.
inline constexpr Duration kWait = std::chrono::seconds(600);

// Why a signal was held at a limit. JSON {"max", "listener" (left out when false),
// "opposite" (left out when false)}.
struct Cap {
  std::int64_t Max = 0;   // the open-position limit reached; 0 when about an opposite position
  bool Listener = false;  // the limit is the listener's own, not the profile's
  bool Opposite = false;  // held because a position of the other side is open

  friend bool operator==(const Cap&, const Cap&) = default;
};

// One waiting signal. JSON keys in order: "id", "signal", "arrived", "expires", "dupe_of"
// (left out when empty), "dupe_exact" (left out when false), "late_minutes" (left out when
// 0), "at_cap" (left out when none). Times as the signal record writes them. This object is
// what the keeper stores (one row per ID) and what another computer of the account hands
// over.
struct Pending {
  std::int64_t ID = 0;           // the queue's id, from 1 upward
  signal::Signal Signal{};       // the signal as parked, including its ID
  TimePoint Arrived{};           // when it was filed
  TimePoint Expires{};           // when it stops waiting: filing time + 600 s
  std::string DupeOf{};          // id of the earlier signal this one repeats
  bool DupeExact = false;        // the repeat is exact
  std::int64_t LateMinutes = 0;  // minutes by which the message came late
  std::optional<Cap> AtCap{};    // the limit that held it (set by Hold only)

  friend bool operator==(const Pending&, const Pending&) = default;
};

// The JSON row of an entry. Writing fails only for a number that is not finite; reading
// fails for text that is no JSON object and for any field the signal record or the keys
// above refuse ("approval: json: <key>: ...").
Result<std::string> PendingToJSON(const Pending& p);
Result<Pending> PendingFromJSON(std::string_view json);

// Where the queue keeps its rows: the profile's signal store (its approvals table).
// Called by one thread at a time, never with the queue's lock held; may call back into the
// queue.
class Keeper {
 public:
  virtual ~Keeper() = default;
  // Every stored row: id to its JSON bytes.
  virtual Result<std::map<std::int64_t, std::string>> Approvals() = 0;
  // Writes (or replaces) the row of `id`.
  virtual Status SaveApproval(std::int64_t id, std::string_view json) = 0;
  // Removes the row of `id`; its own failures are not reported.
  virtual void RemoveApproval(std::int64_t id) = 0;
};

class Queue {
 public:
  // An empty queue with no keeper: filing works but nothing is saved. The clock must
  // outlive the queue.
  explicit Queue(const Clock& clock = SystemClock::Instance());

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Binds the keeper and loads its rows: each row that reads as an entry is kept under the
  // row's id (whatever its JSON says) and ids continue above the largest one; a row that
  // does not read is removed from the keeper. Entries whose time has passed are loaded too
  // (the caller expires them next). Fails with the keeper's error from Approvals; the
  // keeper is then not bound and nothing is loaded.
  Status Keep(std::shared_ptr<Keeper> keeper);

  // Files a signal with the next id, Arrived = now and Expires = now + 600 s, and saves its
  // row when a keeper is bound (a failed save is ignored: the entry still waits in memory).
  // Returns the entry as filed. Every change below has handed its rows to the keeper when
  // it returns, unless a delivery of another thread or of an outer call on this thread
  // is running, which then carries them out before it returns.
  Pending Add(const signal::Signal& s, std::string dupe_of, bool dupe_exact,
              std::int64_t late_minutes);
  // Files a signal held at a limit: AtCap = cap, the dupe and late fields empty.
  Pending Hold(const signal::Signal& s, const Cap& cap);

  // Takes over an entry handed over by another computer of the account, under the next id
  // and with its own Arrived and Expires, and saves it like a filing. Refused (false, nothing
  // stored) when its signal has no ID, no valid side ("buy"/"sell") or no symbol, when its
  // Expires is not after now, or when an entry of the same signal ID already waits.
  bool Adopt(Pending p);

  // Removes the waiting entry of the signal with this ID (and its row); false when none.
  bool Drop(std::string_view signal_id);

  // Removes and returns one entry (and its row); none when that id is not waiting. Used when
  // the user approves or rejects.
  std::optional<Pending> Take(std::int64_t id);

  // A copy of all entries, ascending by ID.
  std::vector<Pending> List() const;

  // Removes (with their rows) and returns every entry whose Expires lies strictly before
  // now; an entry expiring exactly now stays.
  std::vector<Pending> Expire();

 private:
  // One row to save (json set) or remove.
  struct RowWork {
    std::int64_t id = 0;
    std::optional<std::string> json;
  };
  Pending file(Pending p);       // with mu_ held
  void save(const Pending& p);   // with mu_ held
  void forget(std::int64_t id);  // with mu_ held
  void deliver();                // without mu_: carries out work_ unless a delivery runs

  const Clock& clock_;
  mutable std::mutex mu_;
  std::int64_t next_id_ = 0;               // guarded by mu_: the last id given
  std::map<std::int64_t, Pending> items_;  // guarded by mu_
  std::shared_ptr<Keeper> keeper_;         // guarded by mu_; null while unsaved
  std::deque<RowWork> work_;               // guarded by mu_: rows for the keeper, in order
  bool delivering_ = false;                // guarded by mu_: a delivery is running
};

}  // namespace kvn::approve
