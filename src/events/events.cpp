/*
 * Implements the event bus and its helpers. A payload is wrapped once in a shared const JSON
 * value, and an event's JSON form leaves empty fields out. The bus keeps its subscribers in a list
 * that On replaces whole. Publish copies only the list's pointer under a shared lock, then calls
 * each subscriber with no lock held, catching and logging whatever escapes one. ForActivity and
 * IsStep map activity-log kinds to event types and classify those types.
 */
#include "events/events.h"

#include <array>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

namespace kvn::events {

Payload MakePayload(nlohmann::json value) {
  return std::make_shared<const nlohmann::json>(std::move(value));
}

std::string DataJSON(const Event& e) {
  if (!e.Data) return "null";
  // The replace handler turns bytes that are not valid UTF-8 into replacement characters instead
  // of throwing; -1 gives the compact form.
  return e.Data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json::object();
  j["type"] = e.Type;
  if (!e.Profile.empty()) j["profile"] = e.Profile;
  j["at"] = FormatRFC3339(e.At);
  if (!e.Subject.empty()) j["subject"] = e.Subject;
  if (e.Data) j["data"] = *e.Data;
}

Bus::Bus(const Clock* clock, log::Logger* logger) : clock_(clock), log_(logger) {}

void Bus::On(Subscriber s) {
  auto entry = std::make_shared<const Subscriber>(std::move(s));
  std::unique_lock lk(mu_);
  // Copy on write: a Publish already holding the old pointer keeps delivering to the old,
  // unchanged list, so a subscriber added now gets only later events.
  auto next = std::make_shared<List>(*subs_);
  next->push_back(std::move(entry));
  subs_ = std::move(next);
}

void Bus::Publish(Event e) const {
  // The default TimePoint stands for "not set": given times are kept and only a zero one is
  // stamped.
  if (e.At == TimePoint{}) {
    e.At = clock_ != nullptr ? clock_->Now() : SystemClock::Instance().Now();
  }
  std::shared_ptr<const List> subs;
  {
    std::shared_lock lk(mu_);
    // Only the pointer is copied under the shared lock. The lock is released before delivery, so a
    // subscriber can call On, which takes it exclusively, without deadlock.
    subs = subs_;
  }
  for (const auto& s : *subs) deliver(*s, e);
}

void Bus::deliver(const Subscriber& s, const Event& e) const {
  // Holds the thrown message so logging happens outside the catch blocks; a normal return skips
  // logging.
  std::string what;
  try {
    s(e);
    return;
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    // Also catches values that are not std::exception, so nothing thrown escapes Publish.
    what = "an exception of unknown type";
  }
  log::Logger& logger = log_ != nullptr ? *log_ : log::Default();
  logger.Log(log::Level::kError, "an event subscriber panicked",
             {{"type", e.Type}, {"panic", what}});
}

std::string ForActivity(std::string_view kind) {
  struct Row {
    std::string_view kind;
    std::string_view type;
  };
  static constexpr std::array<Row, 12> kTable{{
      {"note", "signal.note"},
      {"skipped", "signal.skipped"},
      {"verdict", "signal.decided"},
      {"placed", "order.placed"},
      {"failed", "order.failed"},
      {"filled", "order.filled"},
      {"canceled", "order.cancelled"},
      {"partial", "position.partial"},
      {"closed", "position.closed"},
      {"runner_closed", "position.closed"},
      {"laddered", "position.moved"},
      {"runner_trail", "position.moved"},
  }};
  // Exact, case-sensitive comparison in a linear scan. Several kinds may share a type, such as
  // "closed" and "runner_closed".
  for (const Row& r : kTable) {
    if (r.kind == kind) return std::string(r.type);
  }
  // An unknown kind keeps its text after the prefix, so "" becomes "activity.".
  return "activity." + std::string(kind);
}

bool IsStep(std::string_view type) {
  // "signal.changed" would otherwise match the "signal." prefix below.
  if (type == "signal.changed" || type == "signals.changed") return false;
  for (std::string_view prefix : {"signal.", "order.", "position.", "activity."}) {
    if (type.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace kvn::events
