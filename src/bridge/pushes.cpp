// Pushed lines: account pushes and their caches, trade events, the delivery task that
// runs the event, trade and told callbacks one at a time in arrival order from one bounded
// queue, the snapshot task, and the callback setters. Locks: `mu_` for the caches and the
// event callback's copy, `queue_mu_` for the queue and the snapshot slot; no callback runs
// under either.
#include <limits>

#include "base/log.h"
#include "bridge/server.h"

namespace kvn::bridge {
namespace {

// Ignores ServerTime and At, so a push that only advances time does not count as a change and does
// not fire the account callback.
bool sameAccount(const AccountState& a, const AccountState& b) {
  AccountState x = a, y = b;
  x.ServerTime = y.ServerTime = 0;
  x.At = y.At = TimePoint{};
  return x == y;
}

}  // namespace

// --- pushes and events ---

void Server::OnLink(std::function<void()> fn) {
  // Each callback is stored through a shared pointer. A reader loads the pointer and calls the
  // function with no lock held, and its copy keeps that function alive even if a setter replaces
  // it meanwhile.
  on_link_.store(std::make_shared<const std::function<void()>>(std::move(fn)));
}
void Server::OnAccount(std::function<void(const AccountState&)> fn) {
  on_account_.store(
      std::make_shared<const std::function<void(const AccountState&)>>(std::move(fn)));
}
void Server::OnSnapshot(std::function<void(const bridge::Snapshot&)> fn) {
  on_snapshot_.store(
      std::make_shared<const std::function<void(const bridge::Snapshot&)>>(std::move(fn)));
}
void Server::OnTrade(std::function<void()> fn) {
  on_trade_.store(std::make_shared<const std::function<void()>>(std::move(fn)));
}
void Server::OnTold(std::function<void(const AccountState&)> fn) {
  on_told_.store(std::make_shared<const std::function<void(const AccountState&)>>(std::move(fn)));
}
// The event callback is kept under mu_ instead. The delivery task copies it under that lock and
// calls the copy after releasing it.
void Server::OnEvent(std::function<void(const Msg&)> fn) {
  std::lock_guard g(mu_);
  event_fn_ = std::move(fn);
}
// Returns true once after a drop, then false until events are dropped again.
bool Server::TakeEventsLost() {
  return events_lost_.exchange(false);
}

// A push that does not parse is ignored. A SNAP whose position or order rows fail to parse still
// updates the account, but carries no snapshot.
void Server::push(const std::shared_ptr<Conn>& c, const Msg& m) {
  auto st = ParseAccount(m, clock_.Now());
  if (!st.ok()) return;
  std::optional<bridge::Snapshot> snap;
  AccountMore more = ParseMore(m);
  if (m.Kind == "SNAP") {
    auto ps = PositionRows(m, "pn");
    auto os = OrderRows(m, "on");
    if (ps.ok() && os.ok()) {
      snap = bridge::Snapshot{*st, more, std::move(*ps), std::move(*os), clock_.Now()};
    }
  }
  bool accepted = false;
  bool changed = false;
  {
    std::lock_guard g(mu_);
    if (conn_ == c) {
      // The offline state follows the current connection even while it is held; its account data
      // is not taken then.
      offline_ = st->Offline;
      if (!held_) {
        accepted = true;
        // The first account ever, or one that differs in more than time, counts as changed.
        changed = !account_ || !sameAccount(*account_, *st);
        account_ = *st;
        more_ = more;
        if (snap) snap_ = *snap;
      }
    }
  }
  if (accepted && snap) {
    {
      std::lock_guard g(queue_mu_);
      snaps_ = std::move(*snap);  // replaces one still waiting: only the newest waits
    }
    queue_cv_.notify_all();
  }
  if (changed) {
    // The callback runs with no lock held, and anything it throws is caught.
    if (auto fn = on_account_.load(); fn && *fn) {
      RunGuarded("bridge account callback", [&] { (*fn)(*st); });
    }
  }
  // Only ACCOUNT pushes, not SNAP ones, queue the told callback.
  if (accepted && m.Kind == "ACCOUNT") told(*st);
}

void Server::event(const std::shared_ptr<Conn>& c, Msg m) {
  {
    std::lock_guard g(mu_);
    if (conn_ == c && held_) return;
  }
  bool dropped = false;
  {
    std::lock_guard g(queue_mu_);
    // When kEventRoom events are queued, the new event is dropped. The trade notice below is still
    // queued.
    if (events_.size() >= kEventRoom) {
      dropped = true;
    } else {
      events_.push_back(std::move(m));
      deliveries_.push_back(Delivery::kEvent);
    }
  }
  if (dropped) {
    // The warning is logged only once per run of drops, until TakeEventsLost clears the flag.
    if (!events_lost_.exchange(true)) {
      log::Warn("bridge dropped trade events: queue full; positions need reconciling",
                {{"room", kEventRoom}});
    }
  } else {
    queue_cv_.notify_all();
  }
  traded();
}

void Server::traded() {
  if (auto fn = on_trade_.load(); !fn || !*fn) return;
  {
    std::lock_guard g(queue_mu_);
    // At most one trade notice waits at a time.
    if (trade_queued_) return;  // the waiting one tells of this trade too
    trade_queued_ = true;
    deliveries_.push_back(Delivery::kTrade);
  }
  queue_cv_.notify_all();
}

void Server::told(const AccountState& st) {
  if (auto fn = on_told_.load(); !fn || !*fn) return;
  {
    std::lock_guard g(queue_mu_);
    told_state_ = st;  // the waiting entry tells the newest state
    // At most one told entry waits at a time; it carries the newest state when it is delivered.
    if (told_queued_) return;
    told_queued_ = true;
    deliveries_.push_back(Delivery::kTold);
  }
  queue_cv_.notify_all();
}

// A single task delivers entries in queue order. Event payloads are pushed together with their
// kEvent entries, so the front event belongs to the front kEvent entry. Each coalescing flag is
// cleared before its callback runs, so a trade or account push that arrives meanwhile queues a new
// entry.
void Server::deliverLoop() {
  while (true) {
    Delivery d{};
    Msg m;
    AccountState st;
    {
      std::unique_lock lk(queue_mu_);
      // The wait has no deadline, and a wait that does not succeed ends the task.
      auto r = clock_.Wait(ctx_, lk, queue_cv_, std::nullopt, [&] { return !deliveries_.empty(); });
      if (!r.ok()) return;
      d = deliveries_.front();
      deliveries_.pop_front();
      if (d == Delivery::kEvent) {
        m = std::move(events_.front());
        events_.pop_front();
      } else if (d == Delivery::kTrade) {
        trade_queued_ = false;
      } else {
        told_queued_ = false;
        st = told_state_;
      }
    }
    if (d == Delivery::kEvent) {
      std::function<void(const Msg&)> fn;
      {
        std::lock_guard g(mu_);
        fn = event_fn_;
      }
      if (fn) RunGuarded("bridge event callback", [&] { fn(m); });
    } else if (d == Delivery::kTrade) {
      if (auto fn = on_trade_.load(); fn && *fn) RunGuarded("bridge trade callback", *fn);
    } else if (auto fn = on_told_.load(); fn && *fn) {
      RunGuarded("bridge told callback", [&] { (*fn)(st); });
    }
  }
}

// Only the newest snapshot is ever handed over; any snapshots replaced while a callback ran are
// skipped.
void Server::snapLoop() {
  while (true) {
    bridge::Snapshot s;
    {
      std::unique_lock lk(queue_mu_);
      auto r = clock_.Wait(ctx_, lk, queue_cv_, std::nullopt, [&] { return snaps_.has_value(); });
      if (!r.ok()) return;
      s = std::move(*snaps_);
      snaps_.reset();
    }
    if (auto fn = on_snapshot_.load(); fn && *fn) {
      RunGuarded("bridge snapshot callback", [&] { (*fn)(s); });
    }
  }
}

std::optional<AccountState> Server::Account() {
  std::optional<AccountState> a;
  {
    std::lock_guard g(mu_);
    a = account_;
  }
  // ServerTime is advanced by the whole seconds since the push arrived. For example, ServerTime
  // 1000 received 3.7 s ago reads 1003. A ServerTime of zero is left as zero.
  if (a && a->ServerTime > 0) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - a->At);
    // A server time near the top of its range is left as sent rather than overflowed.
    if (age.count() > 0 && a->ServerTime <= std::numeric_limits<std::int64_t>::max() - age.count())
      a->ServerTime += age.count();
  }
  return a;
}

std::optional<bridge::Snapshot> Server::Snapshot() {
  std::lock_guard g(mu_);
  return snap_;
}

std::pair<bridge::Snapshot, bool> Server::SnapshotWithin(Duration within) {
  std::lock_guard g(mu_);
  if (!snap_) return {bridge::Snapshot{}, false};
  // An age exactly equal to `within` still counts as recent. With no snapshot, the result is an
  // empty snapshot and false.
  return {*snap_, clock_.Now() - snap_->At <= within};
}

AccountMore Server::More() {
  std::lock_guard g(mu_);
  return more_;
}

std::pair<bool, bool> Server::Running() {
  std::lock_guard g(mu_);
  // With no account received yet, this returns false for both.
  if (!account_) return {false, false};
  return account_->Running();
}

}  // namespace kvn::bridge
