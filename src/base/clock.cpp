/*
 * Implements the clock's waits and time text. Wait loops over short blocking slices, rechecking
 * the condition, the context and the time limit after each, while each subclass's WaitSlice
 * decides how long one slice blocks. SystemClock blocks on real time; ManualClock lists the
 * condition variable in waiting_ so that Advance and Set can wake it at once, and otherwise blocks
 * only briefly in real time.
 */
#include "base/clock.h"

#include <algorithm>
#include <thread>

#include "base/format.h"

namespace kvn {
namespace {
// Upper bound of one real wait. Cancellation and manual-clock moves notify waiters at
// once; the slice only bounds the rare wake-up lost between a check and the wait.
constexpr auto kSystemSlice = std::chrono::milliseconds(100);
constexpr auto kManualSlice = std::chrono::milliseconds(2);
}  // namespace

Result<bool> Clock::Wait(const Context& ctx, std::unique_lock<std::mutex>& lk,
                         std::condition_variable_any& cv, std::optional<TimePoint> until,
                         const std::function<bool()>& ready) const {
  // Cancellation notifies cv so a waiter wakes without sitting out its slice; reg is kept for the
  // whole wait.
  auto reg = ctx.OnCancel([&cv] { cv.notify_all(); });
  while (true) {
    // The condition is checked first, so a wait whose condition is met returns true even when the
    // context is already done.
    if (ready()) return true;
    if (auto err = ctx.Err()) return *err;
    if (until && Now() >= *until) return false;
    std::optional<TimePoint> limit = until;
    // The context deadline shortens the slice only when it is measured on this same clock; a
    // deadline on another clock is not used here.
    if (auto d = ctx.Deadline(); d && ctx.DeadlineClock() == this && (!limit || *d < *limit)) {
      limit = d;
    }
    WaitSlice(lk, cv, limit);
  }
}

Status Clock::SleepUntil(const Context& ctx, TimePoint t) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  KVN_ASSIGN_OR_RETURN(bool ready, Wait(ctx, lk, cv, t, [] { return false; }));
  (void)ready;  // never true: the wait ends by time or by the context
  return OkStatus();
}

const SystemClock& SystemClock::Instance() {
  // Never destroyed: the logger and tasks that outlive main read the time during exit.
  static const SystemClock* clock = new SystemClock();
  return *clock;
}

void SystemClock::WaitSlice(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                            std::optional<TimePoint> until) const {
  auto limit = std::chrono::system_clock::now() + kSystemSlice;
  if (until && *until < limit) limit = *until;
  cv.wait_until(lk, limit);
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}
ManualClock::ManualClock() : ManualClock(TimePoint(std::chrono::seconds(1767603600))) {}

TimePoint ManualClock::Now() const {
  std::lock_guard g(mu_);
  return now_;
}

std::chrono::steady_clock::time_point ManualClock::Monotonic() const {
  std::lock_guard g(mu_);
  return mono_;
}

void ManualClock::Advance(Duration d) {
  {
    std::lock_guard g(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    // Monotonic time only moves forward; a negative Advance moves now_ back alone.
    if (d > Duration::zero()) mono_ += d;
  }
  WakeAll();
}

void ManualClock::Set(TimePoint t) {
  {
    std::lock_guard g(mu_);
    if (t > now_) mono_ += t - now_;
    now_ = t;
  }
  WakeAll();
}

void ManualClock::WakeAll() const {
  std::lock_guard g(mu_);
  for (auto* cv : waiting_) cv->notify_all();
}

int ManualClock::Waiters() const {
  std::lock_guard g(mu_);
  return static_cast<int>(waiting_.size());
}

bool ManualClock::AwaitWaiters(int n, std::chrono::milliseconds real_limit) const {
  auto end = std::chrono::steady_clock::now() + real_limit;
  // Polls every 200 µs of real time, since a wait that begins notifies nobody.
  while (Waiters() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void ManualClock::WaitSlice(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                            std::optional<TimePoint> until) const {
  {
    std::lock_guard g(mu_);
    // A limit already reached returns at once; otherwise cv is listed so that WakeAll can notify
    // it during the wait.
    if (until && now_ >= *until) return;
    waiting_.push_back(&cv);
  }
  cv.wait_for(lk, kManualSlice);
  std::lock_guard g(mu_);
  // Removes one entry for this cv, the one this call added.
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &cv));
}

namespace {
std::string Civil(TimePoint t, long long* nanos_out) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long nanos = ns % 1000000000;
  // Division truncates toward zero, so a time before the epoch gets a negative remainder;
  // borrowing a second keeps nanos in 0..999999999, e.g. -1 ns becomes second -1 with 999999999
  // ns, 1969-12-31T23:59:59.999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  *nanos_out = nanos;
  auto dp = floor<days>(sys_seconds(seconds(secs)));
  year_month_day ymd{dp};
  hh_mm_ss hms{seconds(secs) - dp.time_since_epoch()};
  return Format("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}
}  // namespace

std::string FormatUTC9(TimePoint t) {
  long long nanos = 0;
  std::string s = Civil(t, &nanos);
  return s + Format(".%09d", nanos) + "Z";
}

std::string FormatRFC3339(TimePoint t) {
  long long nanos = 0;
  std::string s = Civil(t, &nanos);
  // A whole second has no fraction; otherwise trailing zeros are cut, so 500000000 ns gives ".5".
  if (nanos != 0) {
    std::string frac = Format("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + "Z";
}

}  // namespace kvn
