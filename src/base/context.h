// Context: cancellation and an optional deadline, passed down every call that may block.
//
// A Context is a cheap shared handle. Cancelling a context cancels every context derived
// from it; a derived context never outlives its own cancellation function's effect on its
// children. The deadline is a point on a Clock; whether it has passed is decided by that
// clock, so a manual clock in tests decides deadlines too.
//
// Thread-safe: any thread may cancel, query or wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace kvn {

class Clock;

// The error of a cancelled context and of one whose deadline passed.
inline const Error ErrCanceled = Error::Fixed("context canceled");
inline const Error ErrDeadlineExceeded = Error::Fixed("context deadline exceeded");

class Context {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // Whether the context is done: cancelled or past its deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, nullopt before.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its parents, and the clock that decides it.
  std::optional<TimePoint> Deadline() const;
  const Clock* DeadlineClock() const;

  // Registers fn to run once when the context is cancelled (at once, on this thread, when
  // it already is). Deadlines do not trigger it: waits compute deadlines themselves. The
  // registration ends when the returned handle is destroyed; fn never runs after that.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, const Clock&,
                                                                TimePoint);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A child that is cancelled with its parent or by calling the returned function (safe to
// call more than once and from any thread).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// A child that is also done once `clock` reaches `deadline`.
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, const Clock& clock,
                                                       Context::TimePoint deadline);
// WithDeadline at clock.Now() + timeout.
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, const Clock& clock,
                                                      std::chrono::nanoseconds timeout);

}  // namespace kvn
