// Terminal health watch: one per running profile. The window hands it an observation of
// the profile's terminal on every pass; the watch turns it into at most one current
// problem, waits until the problem has lasted long enough to be real, counts a fix down,
// and answers the problem whose fix is due. After a fix no new countdown starts within the
// cool-down ("stuck"); the user may dismiss a problem.
//
// No timer of its own: every decision is made inside a call, at the caller's time. All
// calls take the watch's lock `mu_` for their whole run and block on nothing else; safe
// from any thread (the observation pass, status requests and the dismiss request).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace kvn::mt5 {

struct Observation {
  bool SetUp = false;
  bool Running = false;
  bool Connected = false;
  bool Stale = false;    // meaningful only when not connected
  std::string Bridge;    // the expert's version as it reports it
  std::string Expected;  // the expert version the program carries
  std::string Account;
  bool Algo = false;
  bool AlgoKnown = false;
};

// What the window shows; JSON keys "problem", "countdown", "stuck", "dismissed".
struct Health {
  std::string Problem;
  int Countdown = -1;  // whole seconds until the fix, rounded up; -1 without a countdown
  bool Stuck = false;
  bool Dismissed = false;
  friend bool operator==(const Health&, const Health&) = default;
};
std::string ToJSON(const Health& h);

// The problem of an observation: "", "closed", "stale", "down", "outdated", "algo_off".
std::string classify(const Observation& o);

class Watch {
 public:
  Watch(Duration grace, Duration debounce, Duration countdown, Duration cooldown);

  // The problem whose fix is due now (the caller starts it), or "".
  std::string Observe(const Observation& o, TimePoint now);
  // A fix has begun (by the caller or while a MetaTrader job runs).
  void Fixing(TimePoint now);
  void Dismiss();
  mt5::Health Health(TimePoint now);

 private:
  Duration threshold() const;  // mu_ held
  void fixLocked(TimePoint now);

  const Duration grace_, debounce_, countdown_, cooldown_;
  std::mutex mu_;
  std::string problem_;  // guarded by mu_, as every member below
  TimePoint since_{};
  TimePoint fire_at_{};  // zero: no countdown
  bool dismissed_ = false;
  bool stuck_ = false;
  TimePoint last_fix_{};  // zero before the first fix
};

// A new watch with no problem, shared by the profile's runtime and the window (the window
// makes it with 90 s grace, 10 s debounce, 30 s countdown and 30 min cool-down).
std::shared_ptr<Watch> NewWatch(Duration grace, Duration debounce, Duration countdown,
                                Duration cooldown);

}  // namespace kvn::mt5
