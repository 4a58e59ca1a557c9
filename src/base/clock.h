// Clock: every "now", wait, timer and retry of the program goes through a Clock.
//
// Production code takes a `const Clock&` (the system clock); tests hand in a ManualClock
// and advance it, so timing behaviour (5-second retries, hourly limits) is tested exactly
// and no test sleeps for real seconds.
//
// Waits wake on: the condition becoming true (the caller notifies the condition variable),
// the wait's own time limit on this clock, the context's cancellation or deadline, and,
// for a manual clock, every Advance/Set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace kvn {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// The longest span a count from outside (a setting, a file, a peer) stands for: a hundred
// years, well inside what nanoseconds hold (about 292 years) even added to any time of
// this century.
inline constexpr std::chrono::hours kMaxSpan{24 * 36525};

// `count` units (std::chrono::minutes, hours, seconds…) as a Duration, held within
// ±kMaxSpan, so that no count makes the conversion or later time arithmetic overflow.
template <class Unit>
constexpr Duration SpanOf(std::int64_t count) {
  constexpr std::int64_t limit = std::chrono::duration_cast<Unit>(kMaxSpan).count();
  if (count > limit) count = limit;
  if (count < -limit) count = -limit;
  return Unit(count);
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // A monotonic reading for measuring how long something took: never goes back when the
  // wall clock is set back. Only differences of two readings mean anything.
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;

  // Waits, with `lk` held on entry and on return, until `ready()` is true (checked under
  // `lk`), `until` passes on this clock, or `ctx` is done.
  // Returns true when ready, false when `until` passed first, and the context's error
  // (ErrCanceled, ErrDeadlineExceeded) when it was done first.
  Result<bool> Wait(const Context& ctx, std::unique_lock<std::mutex>& lk,
                    std::condition_variable_any& cv, std::optional<TimePoint> until,
                    const std::function<bool()>& ready) const;

  // Sleeps until `t` (OK) or until ctx is done (its error).
  Status SleepUntil(const Context& ctx, TimePoint t) const;
  Status SleepFor(const Context& ctx, Duration d) const { return SleepUntil(ctx, Now() + d); }

 protected:
  // Blocks on cv for at most a short real slice and at most until `until` on this clock.
  virtual void WaitSlice(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                         std::optional<TimePoint> until) const = 0;
};

// The wall clock.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  static const SystemClock& Instance();

 protected:
  void WaitSlice(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                 std::optional<TimePoint> until) const override;
};

// A clock that moves only when told. Advance and Set wake every waiter so that each can
// see whether its time has come.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start);
  ManualClock();  // starts at 2026-01-05 09:00:00 UTC, a Monday

  TimePoint Now() const override;
  // Moves with Advance and with Set forward; a Set backward leaves it where it is.
  std::chrono::steady_clock::time_point Monotonic() const override;
  void Advance(Duration d);
  void Set(TimePoint t);

  // The number of waits in progress on this clock.
  int Waiters() const;
  // Blocks (in real time, briefly polling) until at least n waits are in progress; returns
  // false when that did not happen within `real_limit`. Lets a test advance the clock only
  // once a task has begun to wait.
  bool AwaitWaiters(int n, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 protected:
  void WaitSlice(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                 std::optional<TimePoint> until) const override;

 private:
  void WakeAll() const;
  mutable std::mutex mu_;  // guards now_ and waiting_
  TimePoint now_;
  std::chrono::steady_clock::time_point mono_{};
  mutable std::vector<std::condition_variable_any*> waiting_;
};

// UTC text with nine decimals, as the journal writes times: "2026-01-05T09:00:00.000000000Z".
std::string FormatUTC9(TimePoint t);
// RFC 3339 in UTC with the fraction cut after its last non-zero digit.
std::string FormatRFC3339(TimePoint t);

}  // namespace kvn
