/*
 * Implements Context as a shared State holding a cancelled flag, a list of cancel callbacks, an
 * inherited deadline and the clock that judges it. WithCancel links a child to its parent by
 * registering, on the parent, a callback that cancels the child, so Cancel on any state cancels
 * every live descendant in turn. A Registration handle shares its Impl with the state's list;
 * destroying or overwriting the handle marks it inactive under the Impl's mutex. So a callback
 * never starts after that, and one already running finishes first. Deadlines are not pushed: Err
 * compares the clock's Now() with the stored deadline on each call.
 */
#include "base/context.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace kvn {

struct Context::Registration::Impl {
  // Held while fn runs, so that ending the registration waits for a running fn. Recursive:
  // fn may drop the last reference to a context whose own registration then ends here.
  std::recursive_mutex m;
  std::function<void()> fn;
  bool active = true;
};

struct Context::State {
  std::mutex mu;  // guards canceled and regs
  bool canceled = false;
  // Callbacks still waiting to run; ended ones stay here until OnCancel prunes them or Cancel
  // takes the list.
  std::vector<std::shared_ptr<Registration::Impl>> regs;
  std::shared_ptr<State> parent;
  // Ends when this state is destroyed, so a child that is gone is no longer reached when its
  // parent is cancelled.
  Registration parent_reg;
  std::optional<TimePoint> deadline;
  const Clock* clock = nullptr;

  void Cancel() {
    std::vector<std::shared_ptr<Registration::Impl>> run;
    {
      std::lock_guard g(mu);
      if (canceled) return;
      canceled = true;
      // The list is taken out under mu and run after mu is released, so a callback may register on
      // this context (and then runs at once) or cancel others without locking mu again.
      run.swap(regs);
    }
    for (auto& r : run) {
      std::lock_guard g(r->m);
      // Moving fn out releases its captures once it has run, and leaves nothing for a second pass
      // to run.
      std::function<void()> fn = std::move(r->fn);
      if (r->active && fn) fn();
      r->active = false;
    }
  }
  bool Canceled() {
    std::lock_guard g(mu);
    return canceled;
  }
};

// The registration held before is ended first, as the destructor does, and only then is o's taken
// over.
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    if (impl_) {
      std::lock_guard g(impl_->m);
      impl_->active = false;
    }
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!impl_) return;
  // Locking m waits for a callback running on another thread, so once the destructor returns, fn
  // has finished and will never start.
  std::lock_guard g(impl_->m);
  impl_->active = false;
  impl_->fn = nullptr;
}

Context Context::Background() {
  // One shared root state; Background hands out no cancel function for it.
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

bool Context::Done() const {
  return Err().has_value();
}

std::optional<Error> Context::Err() const {
  if (s_->Canceled()) return ErrCanceled;
  // Cancellation is checked first, so a context that is both cancelled and past its deadline
  // reports ErrCanceled; with no clock set, the deadline is never judged.
  if (s_->deadline && s_->clock && s_->clock->Now() >= *s_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  return s_->deadline;
}
const Clock* Context::DeadlineClock() const {
  return s_->clock;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  reg.impl_ = std::make_shared<Registration::Impl>();
  reg.impl_->fn = std::move(fn);
  {
    std::lock_guard g(s_->mu);
    if (!s_->canceled) {
      s_->regs.push_back(reg.impl_);
      // Forget registrations that have ended so the list does not grow without bound.
      if (s_->regs.size() > 64) {
        std::erase_if(s_->regs, [](const auto& r) {
          std::lock_guard g2(r->m);
          return !r->active;
        });
      }
      return reg;
    }
  }
  // Already cancelled: fn runs here on the caller's thread, and the handle that is returned is
  // already inactive.
  std::lock_guard g(reg.impl_->m);
  std::function<void()> run = std::move(reg.impl_->fn);
  reg.impl_->active = false;
  run();
  return reg;
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  s->deadline = parent.s_->deadline;
  s->clock = parent.s_->clock;
  std::weak_ptr<Context::State> weak = s;
  // The callback holds only a weak pointer, so the parent's list does not keep the child alive;
  // once the child state is gone, the callback does nothing.
  s->parent_reg = parent.OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  // This is also weak, so holding the cancel function does not keep the state alive; a repeated
  // call finds canceled set and returns.
  auto cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel();
  };
  return {Context(std::move(s)), cancel};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, const Clock& clock,
                                                       Context::TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // The deadline only gets tighter: with an inherited deadline at T+5s, a request for T+1h keeps
  // T+5s and the parent's clock.
  if (!ctx.s_->deadline || deadline < *ctx.s_->deadline) {
    ctx.s_->deadline = deadline;
    ctx.s_->clock = &clock;
  }
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, const Clock& clock,
                                                      std::chrono::nanoseconds timeout) {
  // The timeout counts from the given clock's Now(); duration_cast to system_clock's duration
  // truncates any part finer than its tick.
  return WithDeadline(
      parent, clock,
      clock.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
}

}  // namespace kvn
