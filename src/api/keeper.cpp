/*
 * Keeps the account-status answer fresh. CheckNow asks the service, sending a GET when the Report
 * hook gives no list and a POST when it does. Under mu_ it records the answer together with the
 * signed-out and banned marks; outside the lock it keeps or clears the token file and calls the
 * hooks. Run polls on a period and retries quickly until a first answer comes. RunReclaim asks
 * once a minute, or on Wake, whether a signed-out computer was signed back in. Rung merges rings
 * that come while a check is running into a single extra check.
 */
#include "api/keeper.h"

#include <algorithm>

#include "api/device.h"
#include "base/log.h"

namespace kvn::api {

namespace {

// kPresenceQuiet is the wait between checks while the answer reports live presence and the live
// link is up; without presence, every tick is due.
constexpr Duration kReclaimEvery = std::chrono::minutes(1);
constexpr Duration kPresenceQuiet = std::chrono::hours(1);
const std::vector<Duration> kFirstRetry = {std::chrono::seconds(5), std::chrono::seconds(10),
                                           std::chrono::seconds(20), std::chrono::seconds(30)};

// True only for an APIError carrying this HTTP status; any other kind of error gives false.
bool isStatus(const Error& e, int status) {
  const APIError* a = As<APIError>(e);
  return a != nullptr && a->Status == status;
}

}  // namespace

Keeper::Keeper(std::shared_ptr<Client> client, const Clock& clock, platform::FileSystem& fs,
               std::filesystem::path data_dir)
    : client_(std::move(client)), clock_(clock), fs_(fs), data_dir_(std::move(data_dir)) {}

Status Keeper::CheckNow(const Context& ctx) {
  // While signed out (mark set and no token) nothing is sent and the expired-session error is
  // returned at once.
  if (SignedOut()) return ErrSessionExpired;
  std::vector<ProfileStatus> list;
  if (Report) list = Report();
  // The text of the list is stored as reported_ only after a good answer, so due() compares
  // against what the service last accepted.
  std::string noted = list.empty() ? std::string() : StatusListJSON(list);
  auto ask = [&]() -> Result<License> {
    return list.empty() ? client_->LicenseNow(ctx) : client_->LicenseReport(ctx, list);
  };
  Result<License> got = ask();
  // The retry runs with profile 0, and this condition needs a profile above 0, so at most one
  // extra request is made. The second answer, good or bad, is the one used.
  if (!got.ok() && isStatus(got.error(), 404) && client_->Profile() > 0) {
    client_->SetProfile(0);
    got = ask();
  }

  // Decided under the lock; the token file is touched after it is released.
  enum class File { kNone, kClear, kKeep } file = File::kNone;
  bool was_out = false, now_out = false;
  {
    std::lock_guard lk(mu_);
    was_out = logged_out_;
    // A good answer clears the signed-out mark and asks for the token file to be kept. A "banned"
    // status keeps the answer as the current one but still clears the token.
    if (got.ok()) {
      lic_ = *got;
      reported_ = noted;
      fetched_at_ = clock_.Now();
      logged_out_ = false;
      file = File::kKeep;
      if (got->status == "banned") {
        banned_ = true;
        ban_reason_ = got->ban_reason;
        file = File::kClear;
      } else {
        banned_ = false;
        ban_reason_.clear();
      }
    } else if (Is(got.error(), ErrSessionExpired)) {
      logged_out_ = true;
      lic_.reset();
      fetched_at_ = TimePoint{};
      reported_.clear();
      file = File::kClear;
    } else if (const BanError* b = As<BanError>(got.error())) {
      banned_ = true;
      ban_reason_ = b->Reason;
      file = File::kClear;
    }
    now_out = logged_out_;
  }
  if (file == File::kKeep) {
    if (Status s = KeepToken(fs_, data_dir_, client_->Token()); !s.ok()) {
      log::Warn("session token not kept", {{"error", s.error().Text()}});
    }
  } else if (file == File::kClear) {
    client_->SetToken("");
    if (Status s = ClearToken(fs_, data_dir_); !s.ok()) {
      log::Warn("session token file not removed", {{"error", s.error().Text()}});
    }
  }
  if (got.ok() && OnLicense) OnLicense(*got);
  // OnSignedOut fires only on the change from signed in to signed out, so a second expired check
  // does not call it again.
  if (!was_out && now_out && OnSignedOut) OnSignedOut();
  if (!got.ok()) return got.error();
  return OkStatus();
}

bool Keeper::due() {
  // Without a LiveUp hook, or while the link is down, every tick checks.
  if (!LiveUp || !LiveUp()) return true;
  if (Report) {
    std::vector<ProfileStatus> list = Report();
    if (!list.empty()) {
      std::string text = StatusListJSON(list);
      std::lock_guard lk(mu_);
      // A status list that differs from the one last reported makes the check due even during the
      // quiet hour.
      if (text != reported_) return true;
    }
  }
  std::lock_guard lk(mu_);
  // With live presence, a check 50 minutes after the last answer is skipped, and one at 60 minutes
  // or more goes ahead.
  if (lic_ && lic_->live_presence) return clock_.Now() - fetched_at_ >= kPresenceQuiet;
  return true;
}

// True while no answer has arrived (or it was forgotten), neither mark is set, and the client
// holds a token. Only then does Run keep a retry timer.
bool Keeper::awaitingFirst() const {
  {
    std::lock_guard lk(mu_);
    if (fetched_at_ != TimePoint{} || logged_out_ || banned_) return false;
  }
  return !client_->Token().empty();
}

void Keeper::Run(const Context& ctx, Duration period,
                 const std::function<void(const Error&)>& on_error) {
  if (period <= Duration(0)) period = std::chrono::minutes(10);
  const std::vector<Duration>& retry = FirstRetry.empty() ? kFirstRetry : FirstRetry;
  TimePoint next_tick = clock_.Now() + period;
  std::size_t n = 0;
  auto report = [&](const Status& s) {
    if (!s.ok() && on_error) on_error(s.error());
  };
  while (!ctx.Done()) {
    std::optional<TimePoint> timer;
    // The index stops at the last delay: retry 0 waits 5 s, retry 1 waits 10 s, retry 2 waits 20
    // s, and retry 3 and every later one waits 30 s.
    if (awaitingFirst()) timer = clock_.Now() + retry[std::min(n, retry.size() - 1)];
    // The loop wakes for whichever comes first, the retry or the tick.
    TimePoint wake = timer ? std::min(*timer, next_tick) : next_tick;
    // The sleep fails when ctx ends, and the loop returns.
    if (!clock_.SleepUntil(ctx, wake).ok()) return;
    TimePoint now = clock_.Now();
    if (now >= next_tick) {
      // A ticker drops the ticks that a slow turn missed.
      while (next_tick <= now) next_tick += period;
      if (due() && !SignedOut()) report(CheckNow(ctx));
    } else if (timer && now >= *timer) {
      if (!SignedOut()) {
        Status s = CheckNow(ctx);
        // n counts retry checks and never resets, so failures number 1, 21, 41 … reach the hook.
        // Each tick failure is reported without this filter.
        if (n % 20 == 0) report(s);
        ++n;
      }
    }
  }
}

Result<Keeper::Reclaimed> Keeper::reclaim(const Context& ctx) {
  Result<std::string> key = StoredDeviceKey(fs_, data_dir_);
  if (!key.ok()) return key.error();
  // An empty stored key sends no request and gives ErrUnknownComputer.
  if (key->empty()) return ErrUnknownComputer;
  Result<Client::ReclaimAnswer> got = client_->ReclaimRequest(ctx, *key);
  if (!got.ok()) {
    if (isStatus(got.error(), 404)) return ErrUnknownComputer;
    return got.error();
  }
  Reclaimed out;
  // A token in the answer means the computer was signed back in: the client takes the token at
  // once, while the caller saves the file.
  if (!got->token.empty()) {
    client_->SetToken(got->token);
    out.license = std::move(got->license);
    out.signed_in = true;
    return out;
  }
  out.asked = got->asked;
  out.update = std::move(got->update);
  return out;
}

Result<std::pair<License, bool>> Keeper::Reclaim(const Context& ctx) {
  KVN_ASSIGN_OR_RETURN(Reclaimed r, reclaim(ctx));
  return std::make_pair(std::move(r.license), r.signed_in);
}

void Keeper::RunReclaim(const Context& ctx, const std::function<void(const Context&)>& back) {
  Duration every = ReclaimEvery > Duration(0) ? ReclaimEvery : kReclaimEvery;
  bool announced = false, failing = false;
  // next starts at now, so the first Wait returns at once.
  TimePoint next = clock_.Now();  // the first pass runs at once
  while (!ctx.Done()) {
    {
      std::unique_lock lk(wake_mu_);
      // Waits until next or until Wake sets woken_. Clearing woken_ folds any number of wakes into
      // this one pass.
      Result<bool> r = clock_.Wait(ctx, lk, wake_cv_, next, [this] { return woken_; });
      if (!r.ok()) return;
      woken_ = false;
    }
    // next moves only once its time has passed, so a wake before the minute leaves the minute
    // schedule where it was.
    if (clock_.Now() >= next) next = clock_.Now() + every;
    bool acts = false;
    {
      std::lock_guard lk(mu_);
      acts = logged_out_ && !banned_;
    }
    acts = acts && client_->Token().empty();
    // Resetting the flags means a later signed-out spell logs its start message and its first
    // failure again.
    if (!acts) {
      announced = false;
      failing = false;
      continue;
    }
    if (!announced)
      log::Info("signed out: asking the website once a minute whether it was signed back in");
    Result<Reclaimed> got = reclaim(ctx);
    if (!got.ok()) {
      // An unknown computer will never be reclaimed, so the loop ends for good.
      if (Is(got.error(), ErrUnknownComputer)) {
        log::Warn("this computer is unknown to the website: it stops asking to be signed back in");
        return;
      }
      if (ctx.Done()) return;
      // Only the first failure of a run of failures is logged; the recovery message marks its end.
      if (!failing) {
        log::Warn("could not ask whether it was signed back in", {{"error", got.error().Text()}});
      }
      failing = true;
      announced = true;
      continue;
    }
    if (failing) {
      log::Info("asking whether it was signed back in works again");
    } else if (!got->signed_in) {
      log::Debug("asked whether it was signed back in: not yet");
    }
    failing = false;
    if (got->signed_in) {
      // The file is saved here because reclaim only set the token in the client. CheckNow then
      // runs with a token, so it does send a request, and a good answer clears the signed-out
      // mark.
      if (Status s = SaveToken(fs_, data_dir_, client_->Token()); !s.ok()) {
        log::Warn("session token not saved", {{"error", s.error().Text()}});
      }
      (void)CheckNow(ctx);  // its failures are the polling loop's to report
      if (back) back(ctx);
      continue;
    }
    if (got->update && !got->update->latest.empty()) {
      bool changed = false;
      {
        std::lock_guard lk(mu_);
        // OnServed fires only when the latest or minimum version differs from the offer held
        // before, so repeated identical offers are told once.
        changed = !served_ || served_->latest != got->update->latest ||
                  served_->minimum != got->update->minimum;
        served_ = *got->update;
      }
      if (changed && OnServed) OnServed(*got->update);
    }
    announced = true;
  }
}

void Keeper::Rung(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    // A ring during a running check only sets rung_again_ and returns without waiting for it.
    if (ringing_) {
      rung_again_ = true;
      return;
    }
    ringing_ = true;
  }
  bool repeat = true;
  while (repeat) {
    (void)CheckNow(ctx);  // a ring's failure is left to the next tick and its error hook
    std::lock_guard lk(mu_);
    repeat = rung_again_;
    rung_again_ = false;
    // ringing_ is cleared under the same lock in which rung_again_ is read, so a ring that arrives
    // after that starts its own Rung instead of being lost.
    ringing_ = repeat;
  }
}

void Keeper::Wake() {
  {
    // woken_ is set under wake_mu_ before the notify, so RunReclaim's predicate sees it even if it
    // was not yet waiting.
    std::lock_guard lk(wake_mu_);
    woken_ = true;
  }
  wake_cv_.notify_all();
}

void Keeper::StartSignedOut() {
  std::lock_guard lk(mu_);
  logged_out_ = true;
}

void Keeper::Forget() {
  std::lock_guard lk(mu_);
  lic_.reset();
  fetched_at_ = TimePoint{};
  reported_.clear();
}

// Both conditions must hold: a sign-in that sets a token ends the signed-out state without the
// mark being cleared.
bool Keeper::SignedOut() const {
  {
    std::lock_guard lk(mu_);
    if (!logged_out_) return false;
  }
  return client_->Token().empty();
}

std::pair<bool, std::string> Keeper::Banned() const {
  std::lock_guard lk(mu_);
  return {banned_, ban_reason_};
}

std::optional<License> Keeper::Current() const {
  std::lock_guard lk(mu_);
  return lic_;
}

std::optional<VersionInfo> Keeper::Served() const {
  std::lock_guard lk(mu_);
  return served_;
}

}  // namespace kvn::api
