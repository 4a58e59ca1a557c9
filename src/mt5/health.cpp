/*
 * Turns terminal observations into one current problem and decides when its fix is due. classify
 * returns the first failing check in this order: set up, running, connected, bridge version, algo
 * trading. Observe resets the state whenever the problem changes and waits threshold(): grace for
 * "down", debounce otherwise. It then starts a countdown unless the last fix lies within the
 * cool-down, and when the countdown ends it returns the problem and records the fix. Health reads
 * the same state for display without changing it.
 */
#include "mt5/health.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace kvn::mt5 {

std::string ToJSON(const Health& h) {
  return nlohmann::json{{"problem", h.Problem},
                        {"countdown", h.Countdown},
                        {"stuck", h.Stuck},
                        {"dismissed", h.Dismissed}}
      .dump();
}

std::string classify(const Observation& o) {
  if (!o.SetUp) return "";
  if (!o.Running) return "closed";
  if (!o.Connected) return o.Stale ? "stale" : "down";
  if (o.Bridge != o.Expected) return "outdated";
  // An unknown algo state, or no account, counts as healthy.
  if (!o.Account.empty() && o.AlgoKnown && !o.Algo) return "algo_off";
  return "";
}

Watch::Watch(Duration grace, Duration debounce, Duration countdown, Duration cooldown)
    : grace_(grace), debounce_(debounce), countdown_(countdown), cooldown_(cooldown) {}

std::shared_ptr<Watch> NewWatch(Duration grace, Duration debounce, Duration countdown,
                                Duration cooldown) {
  return std::make_shared<Watch>(grace, debounce, countdown, cooldown);
}

Duration Watch::threshold() const {
  return problem_ == "down" ? grace_ : debounce_;
}

void Watch::fixLocked(TimePoint now) {
  last_fix_ = now;
  problem_.clear();
  since_ = {};
  fire_at_ = {};
  dismissed_ = false;
  stuck_ = false;
}

std::string Watch::Observe(const Observation& o, TimePoint now) {
  std::lock_guard lk(mu_);
  const std::string p = classify(o);
  if (p != problem_) {
    problem_ = p;
    since_ = now;
    fire_at_ = {};
    dismissed_ = false;
    stuck_ = false;
  }
  // A dismissed problem stays silent until classify returns another one, which clears dismissed_.
  if (problem_.empty() || now - since_ < threshold() || dismissed_) return "";
  if (fire_at_ == TimePoint{}) {
    // Re-checked on every call, so the countdown starts at the first observation after the
    // cool-down.
    if (last_fix_ != TimePoint{} && now - last_fix_ < cooldown_) {
      stuck_ = true;
      return "";
    }
    stuck_ = false;
    fire_at_ = now + countdown_;
  }
  if (now >= fire_at_) {
    std::string due = problem_;
    fixLocked(now);
    return due;
  }
  return "";
}

void Watch::Fixing(TimePoint now) {
  std::lock_guard lk(mu_);
  fixLocked(now);
}

void Watch::Dismiss() {
  std::lock_guard lk(mu_);
  if (problem_.empty()) return;
  dismissed_ = true;
  fire_at_ = {};
}

Health Watch::Health(TimePoint now) {
  std::lock_guard lk(mu_);
  if (problem_.empty() || now - since_ < threshold()) return mt5::Health{};
  mt5::Health h{problem_, -1, stuck_, dismissed_};
  if (fire_at_ != TimePoint{}) {
    const double secs = std::chrono::duration<double>(fire_at_ - now).count();
    // Rounded up: 29.5 s left shows 30; a fire time already past shows 0.
    h.Countdown = secs <= 0 ? 0 : static_cast<int>(std::ceil(secs));
  }
  return h;
}

}  // namespace kvn::mt5
