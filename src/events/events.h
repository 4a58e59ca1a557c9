// The in-process event bus: what happens in the running profiles reaches the parts that
// report it (the daily progress ping, the live outbox, the window's notifier and event
// feed, the needs-you watcher).
//
// Owns: `Event` (one event, passed by value), `Bus` (the subscriber list), the mapping of
// activity-log kinds to event types (`ForActivity`) and the test for per-signal step events
// (`IsStep`).
//
// Callers: `run` makes one bus per process and sets its logger; publishers are the
// profile supervisor, the notice centre's post hook and the window core; subscribers are
// added at start-up and never removed.
//
// Delivery is synchronous, on the publisher's thread, to every subscriber in subscription
// order. No lock is held while a subscriber runs: the bus's read-write lock guards only the
// list (written by `On`, copied by `Publish`), so a subscriber may publish (delivered depth
// first) or subscribe (it then receives only later events). An exception that escapes a
// subscriber is logged as "an event subscriber panicked" and delivery goes on. Events of
// several publishers are delivered at once: subscribers must be safe to call concurrently.
//
// The event types published by the system:
//   the step types of `ForActivity`   profile; subject = signal id; data = the record's payload
//   "signal.changed"                   profile; subject = signal id; data = sync payload or none
//   "signals.changed"                  profile
//   "arrival"                          profile; subject = peer ":" message id; data = the shape
//   "approval"                         profile; subject = signal id; data = {"signal_id",
//                                      "state": "waiting" with "pending", or "ended"}
//   "notice"                           the notice's profile; data = the Notice
//   "state"                            profile; data = the status payload
//   "account.funds"                    profile; data = the AccountState
//   "needs.you"                        profile; subject = the listener; data = {"code"}
//   "telegram.signin"                  profile; data = {"step"}
//   "settings.changed"                 data = {"rev", ...}
//   "profile.changed"                  profile; data = {"key"}
//   "account.changed"                  profile; data = {"profile"}
//   "dryrun.progress"                  profile; data = the progress record
//   "app.update"                       data = {"stage", ...}
//   "app.inbox", "app.progress", "app.support"
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace kvn::events {

// An event's payload: a JSON value shared by every copy of the event (it never changes
// once made). Absent (nullptr) when the event carries nothing.
using Payload = std::shared_ptr<const nlohmann::json>;

// A payload holding `value` (call it where nlohmann/json.hpp is included).
Payload MakePayload(nlohmann::json value);

// One event. JSON form: {"type", "profile" (left out when empty), "at" (RFC 3339),
// "subject" (left out when empty), "data" (left out when absent)}.
struct Event {
  std::string Type{};     // dotted area and happening: "order.placed", "notice"
  std::string Profile{};  // the profile's key; empty for a process-wide event
  TimePoint At{};         // when it happened; Publish stamps a zero time with "now"
  std::string Subject{};  // a signal id, an arrival ("peer:msgid"), a listener
  Payload Data{};         // the payload; nullptr for none
};

// The compact JSON text of the event's payload; "null" when it has none.
std::string DataJSON(const Event& e);

void to_json(nlohmann::json& j, const Event& e);

using Subscriber = std::function<void(const Event&)>;

class Bus {
 public:
  // A bus stamping times from the system clock and logging to the process logger.
  Bus() = default;
  // A bus with its own clock and logger (both must outlive it); either may be null for
  // the default.
  Bus(const Clock* clock, log::Logger* logger);

  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Adds a subscriber at the end of the list. Safe from any thread, also from inside a
  // subscriber's call.
  void On(Subscriber s);

  // Delivers `e` to every subscriber, in subscription order, on this thread, and returns
  // after the last one returned. A zero `At` is stamped with the clock's now.
  void Publish(Event e) const;

 private:
  using List = std::vector<std::shared_ptr<const Subscriber>>;
  void deliver(const Subscriber& s, const Event& e) const;

  const Clock* clock_ = nullptr;  // null: the system clock
  log::Logger* log_ = nullptr;    // null: the process logger
  mutable std::shared_mutex mu_;  // guards subs_ (the pointer, not the list it points to)
  // Replaced whole by On (copy on write), so Publish copies only a pointer.
  std::shared_ptr<const List> subs_ = std::make_shared<const List>();
};

// The event type of an activity-log record of `kind` ("placed" -> "order.placed"; a kind
// not in the table -> "activity." followed by the kind).
std::string ForActivity(std::string_view kind);

// Whether an event type is a per-signal step: not "signal.changed" nor "signals.changed",
// and beginning with "signal.", "order.", "position." or "activity.".
bool IsStep(std::string_view type);

}  // namespace kvn::events
