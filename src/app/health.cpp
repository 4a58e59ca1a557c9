/*
 * AppHealth keeps the state of a restart under one mutex: its start, target, current step and the
 * step's start. It writes that state as one JSON line to kHealthFile in the data folder, using an
 * atomic write. Restarting opens a restart, At records and logs steps, Back clears the restart,
 * and HandedOver stops all later writes. KeepHealth rewrites the file and logs progress every
 * kHealthEvery until its context ends. Within runs a function on a detached thread and waits up to
 * a limit; DurationText formats durations rounded to seconds.
 */
#include "app/health.h"

#include <condition_variable>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands.h"
#include "base/task.h"
#include "platform/process.h"

namespace kvn::app {

// Null or zero options are replaced by the process defaults.
AppHealth::AppHealth(Options o) : o_(std::move(o)) {
  if (o_.fs == nullptr) o_.fs = &platform::DefaultFS();
  if (o_.clock == nullptr) o_.clock = &SystemClock::Instance();
  if (o_.pid == 0) o_.pid = platform::ProcessID();
  if (o_.version.empty()) o_.version = std::string(Version());
}

void AppHealth::SetLogger(log::Logger* logger) {
  std::lock_guard lk(mu_);
  logger_ = logger;
}

// The caller holds mu_.
void AppHealth::writeLocked() {
  if (handed_over_) return;
  nlohmann::ordered_json j;
  j["pid"] = o_.pid;
  j["version"] = o_.version;
  // A zero since_ means no restart is open; only Restarting sets it and only Back clears it.
  const bool restarting = since_ != TimePoint{};
  j["state"] = restarting ? "restarting" : "running";
  if (restarting) {
    if (!step_.empty()) j["step"] = step_;
    if (!target_.empty()) j["to"] = target_;
    j["since"] = FormatRFC3339(since_);
    if (step_since_ != TimePoint{}) j["step_since"] = FormatRFC3339(step_since_);
  }
  j["at"] = FormatRFC3339(o_.clock->Now());
  // Without a data-folder function, or when it fails, nothing is written.
  Result<std::filesystem::path> dir =
      o_.data_dir ? o_.data_dir() : Result<std::filesystem::path>(Error("no data folder"));
  if (!dir.ok()) return;
  // dump(-1) writes a single line, and the replace handler substitutes invalid UTF-8 instead of
  // throwing.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // Silent: the next tick tries again; a failed write or rename leaves the old file.
  (void)platform::WriteFileAtomic(*o_.fs, *dir / kHealthFile, text, platform::kFileMode,
                                  Format("health.%d", o_.pid));
}

void AppHealth::Write() {
  std::lock_guard lk(mu_);
  writeLocked();
}

// Nothing is written here; the file first shows "restarting" on the next At or Write.
void AppHealth::Restarting(std::string target) {
  std::lock_guard lk(mu_);
  since_ = o_.clock->Now();
  target_ = std::move(target);
}

void AppHealth::At(std::string step, std::vector<log::Field> extra) {
  log::Logger* logger = nullptr;
  {
    std::lock_guard lk(mu_);
    step_ = step;
    step_since_ = o_.clock->Now();
    writeLocked();
    // The logger is captured under the lock but used after unlocking, so logging never holds mu_.
    logger = logger_;
  }
  if (logger == nullptr) return;
  // The logger takes a fixed list: "step" then up to two extra attributes.
  switch (extra.size()) {
    case 0:
      logger->Log(log::Level::kInfo, "the restart reached a step", {{"step", step}});
      break;
    case 1:
      logger->Log(log::Level::kInfo, "the restart reached a step", {{"step", step}, extra[0]});
      break;
    // With more than two extras, only the first two are logged.
    default:
      logger->Log(log::Level::kInfo, "the restart reached a step",
                  {{"step", step}, extra[0], extra[1]});
      break;
  }
}

// Back writes at once, so the file returns to "running" without waiting for a tick.
void AppHealth::Back() {
  std::lock_guard lk(mu_);
  since_ = {};
  step_.clear();
  step_since_ = {};
  target_.clear();
  writeLocked();
}

void AppHealth::HandedOver() {
  std::lock_guard lk(mu_);
  handed_over_ = true;
}

void AppHealth::UnderWay() {
  std::string step, total, at_step;
  log::Logger* logger = nullptr;
  {
    std::lock_guard lk(mu_);
    // Nothing is logged unless a restart is open, the process has not handed over, and a logger is
    // set.
    if (since_ == TimePoint{} || handed_over_ || logger_ == nullptr) return;
    const TimePoint now = o_.clock->Now();
    step = step_;
    total = DurationText(now - since_);
    // Before the first step, at_step reads "0s".
    at_step = DurationText(step_since_ == TimePoint{} ? Duration{0} : now - step_since_);
    logger = logger_;
  }
  logger->Log(log::Level::kInfo, "the restart is under way",
              {{"step", step}, {"for", total}, {"at_step_for", at_step}});
}

void KeepHealth(const Context& ctx, const Clock& clock, AppHealth& h, log::Logger& logger) {
  h.SetLogger(&logger);
  // The first write comes after one interval, not at once. SleepFor fails when ctx ends, and the
  // loop stops.
  while (clock.SleepFor(ctx, kHealthEvery).ok()) {
    h.Write();
    h.UnderWay();
  }
}

bool Within(const Clock& clock, Duration limit, std::function<void()> fn) {
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
  };
  // The shared state outlives Within when it times out, because the thread holds its own
  // reference.
  auto s = std::make_shared<Shared>();
  std::thread([s, fn = std::move(fn)] {
    RunGuarded("within", fn);
    std::lock_guard lk(s->mu);
    s->done = true;
    s->cv.notify_all();
  }).detach();  // after a time-out nobody awaits its end
  std::unique_lock lk(s->mu);
  Result<bool> r =
      clock.Wait(Context::Background(), lk, s->cv, clock.Now() + limit, [&] { return s->done; });
  // True only if fn finished before the deadline. A time-out or a wait error gives false, while fn
  // may still be running.
  return r.ok() && *r;
}

std::string DurationText(Duration d) {
  // Adding 500 ms before truncating rounds half up: 1.5 s gives 2 s and 1.499 s gives 1 s.
  long long secs =
      std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  // A negative duration is rounded on its magnitude, so -1.5 s gives -2 s.
  if (d < Duration{0})
    secs = -std::chrono::duration_cast<std::chrono::seconds>(-d + std::chrono::milliseconds(500))
                .count();
  std::string sign = secs < 0 ? "-" : "";
  if (secs < 0) secs = -secs;
  // For example, 3725 s gives h=1, m=2, s=5 and the text "1h2m5s"; 65 s gives "1m5s", and 0 gives
  // "0s".
  const long long h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  if (h > 0) return Format("%s%dh%dm%ds", sign, h, m, s);
  if (m > 0) return Format("%s%dm%ds", sign, m, s);
  return Format("%s%ds", sign, s);
}

}  // namespace kvn::app
