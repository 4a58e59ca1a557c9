/*
 * Debounces pushes of account settings to the remote. MarkConfig marks the settings dirty, only
 * when settings sync is on, and nudges Run; Run starts a debounce timer at the first nudge, and
 * when it fires flush pushes through the callback given to WithAccount, within kPushLimit.
 * HoldConfig holds pushes back; ReleaseConfig and Retry nudge again when changes are pending. mu_
 * guards the settings state and wake_mu_ the nudge flag, and flush runs with wake_mu_ released. A
 * failed push marks the settings dirty again and is retried after the next nudge.
 */
#include "remote/syncer.h"

#include "base/log.h"

namespace kvn::remote {

Syncer::Syncer(const Clock& clock, std::chrono::nanoseconds debounce, Error signed_out)
    : clock_(clock), debounce_(debounce), signed_out_(std::move(signed_out)) {}

void Syncer::SetRemote(const config::Remote& r) {
  std::lock_guard g(mu_);
  remote_ = r;
}

void Syncer::HoldConfig() {
  std::lock_guard g(mu_);
  hold_ = true;
}

void Syncer::ReleaseConfig() {
  bool was_pending;
  {
    std::lock_guard g(mu_);
    was_pending = hold_ && dirty_;
    hold_ = false;
  }
  // The nudge happens after mu_ is released, so the two locks are never held together here.
  if (was_pending) nudge();
}

void Syncer::MarkConfig() {
  {
    std::lock_guard g(mu_);
    if (!remote_ || !remote_->SettingsOn()) return;
    dirty_ = true;
  }
  nudge();
}

void Syncer::WithAccount(Push push) {
  std::lock_guard g(mu_);
  push_ = std::move(push);
}

void Syncer::Retry() {
  bool due;
  {
    std::lock_guard g(mu_);
    due = dirty_ && !hold_;
  }
  if (due) nudge();
}

void Syncer::nudge() {
  {
    std::lock_guard g(wake_mu_);
    woken_ = true;  // a nudge while one is pending is the same nudge
  }
  wake_cv_.notify_all();
}

void Syncer::Run(const Context& ctx) {
  std::optional<TimePoint> timer;
  std::unique_lock lk(wake_mu_);
  while (true) {
    // true means a nudge arrived, false that the timer fired, and an error that ctx ended.
    auto r = clock_.Wait(ctx, lk, wake_cv_, timer, [this] { return woken_; });
    if (!r.ok()) return;  // the context ended
    if (*r) {
      woken_ = false;
      ++taken_;
      // Later nudges do not move the timer, so with a 2 s debounce, nudges at 0 s and 1.5 s push
      // once, at 2 s.
      if (!timer)
        timer = clock_.Now() +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(debounce_);
      continue;
    }
    // The timer fired.
    timer.reset();
    // wake_mu_ is released during the push so that nudges never wait for it.
    lk.unlock();
    (void)flush(ctx);  // a failure stays pending until the next nudge
    lk.lock();
  }
}

bool Syncer::flush(const Context& ctx) {
  Push push;
  {
    std::lock_guard g(mu_);
    // Nothing dirty, a hold or no push callback yet: nothing is sent and nothing fails.
    if (!dirty_ || hold_ || !push_) return true;
    // The flag is cleared before pushing, so a MarkConfig during the push sets it again and is not
    // lost.
    dirty_ = false;
    push = push_;
  }
  auto [pctx, cancel] = WithTimeout(ctx, clock_, kPushLimit);
  Status s = push(pctx);
  // A push that returns success after its limit passed is treated as timed out.
  if (s.ok() && pctx.Done()) s = *pctx.Err();  // a push that outlived its limit failed
  cancel();
  if (s.ok()) return true;
  if (Is(s.error(), signed_out_)) {
    log::Info("remote: account settings not sent, nobody is signed in");
  } else {
    log::Warn("remote: account settings push failed", {{"error", s.error()}});
  }
  std::lock_guard g(mu_);
  // The failed settings stay pending; only the next nudge restarts the timer.
  dirty_ = true;
  return false;
}

}  // namespace kvn::remote
