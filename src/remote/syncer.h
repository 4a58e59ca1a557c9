// Settings syncer: carries local configuration changes of one profile to the website.
//
// Callers mark the configuration as changed (MarkConfig); the syncer waits a fixed
// debounce, then calls one push function. While held (before this computer has heard the
// account's own settings) changes only accumulate; a failed push stays pending and is sent
// again on the next nudge (Retry after each account status answer or live-link reconnect,
// a further change, or ReleaseConfig).
//
// The program entry builds one syncer per running profile and runs Run() on a background
// task of that profile. Every method but Run may be called from any thread: each takes mu_
// for its flag work only and nudges after unlocking. Run and the push run on the syncer's
// own task, the push without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"

namespace kvn::remote {

class Syncer {
 public:
  using Push = std::function<Status(const Context&)>;

  // `signed_out` is the service client's signed-out error: a push failing with it (or an
  // error wrapping it) is logged at info level, every other failure at warn level.
  Syncer(const Clock& clock, std::chrono::nanoseconds debounce, Error signed_out);

  void SetRemote(const config::Remote& r);
  void HoldConfig();
  void ReleaseConfig();
  void MarkConfig();
  void WithAccount(Push push);
  void Retry();

  // The loop; returns when ctx ends (pending changes are then dropped).
  void Run(const Context& ctx);

  // How many nudges the loop has taken so far (lets tests move the clock only once the
  // loop has seen a nudge).
  int NudgesTakenForTest() const { return taken_.load(); }

  // The time limit of one push.
  static constexpr std::chrono::seconds kPushLimit{20};

 private:
  bool flush(const Context& ctx);
  void nudge();

  const Clock& clock_;
  const std::chrono::nanoseconds debounce_;
  const Error signed_out_;

  std::mutex mu_;  // guards remote_, dirty_, hold_, push_
  std::optional<config::Remote> remote_;
  bool dirty_ = false;
  bool hold_ = false;
  Push push_;

  std::mutex wake_mu_;  // guards woken_: the one-place wake queue
  std::condition_variable_any wake_cv_;
  bool woken_ = false;
  std::atomic<int> taken_{0};
};

}  // namespace kvn::remote
