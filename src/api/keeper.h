// kvn::api::Keeper, the account-status keeper: holds what the vendor's service last said
// about the signed-in account and keeps it fresh.
//
// Owns: the last account-status answer and when it came, the signed-out and banned marks,
// the update offer served while signed out, the JSON text of the status list sent with the
// last good check, the ring merger and the one-entry wake queue. It clears the client's
// token and the token file when the session expired or the account is banned.
//
// Callers: the program entry (CheckNow at start, Run and RunReclaim as background tasks,
// StartSignedOut), the sign-in flows (reclaim), the live link (Rung), the window (CheckNow,
// Forget, Current) and about twenty readers of Current.
//
// Concurrency: every operation may be called from any thread. `mu_` guards the answer and
// the marks; it is never held across a request, a file operation or a hook. Hooks run
// outside it on the task that ran the check. The hooks and the two tunables are set by the
// creator before any loop runs and not changed afterwards.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/status.h"
#include "base/clock.h"
#include "base/context.h"
#include "platform/fs.h"

namespace kvn::api {

// Neither the device key nor the service knows this computer.
inline const Error ErrUnknownComputer = Error::Fixed("this computer is not known to any account");

class Keeper {
 public:
  // `client` is the process's base client; the token file lives in `data_dir`.
  Keeper(std::shared_ptr<Client> client, const Clock& clock, platform::FileSystem& fs,
         std::filesystem::path data_dir);

  // Hooks, each optional.
  std::function<void(const License&)> OnLicense;
  std::function<void(const VersionInfo&)> OnServed;
  std::function<void()> OnSignedOut;
  std::function<std::vector<ProfileStatus>()> Report;
  std::function<bool()> LiveUp;
  // The signed-out asking period (1 minute when zero or less) and the retry delays before
  // the first answer (5, 10, 20 and 30 seconds when empty).
  Duration ReclaimEvery{0};
  std::vector<Duration> FirstRetry;

  // One status check now. ErrSessionExpired at once (nothing sent) while signed out;
  // otherwise the request's error or none. A 404 while the client speaks for a website
  // profile drops the profile and asks once more.
  Status CheckNow(const Context& ctx);

  // The polling loop: a check on each tick of `period` when one is due, and the first-retry
  // schedule while no answer has come; failures go to `on_error` (every tick failure, and
  // the 1st, 21st, 41st … first-retry failure). Returns when ctx ends.
  void Run(const Context& ctx, Duration period, const std::function<void(const Error&)>& on_error);

  struct Reclaimed {
    License license;
    bool signed_in = false;
    std::optional<bool> asked;
    std::optional<VersionInfo> update;
  };
  // Asks the service whether this computer was signed back in from the website. On
  // success with a token the client holds the new token (the file is not written here).
  // ErrUnknownComputer without a device key or for a 404.
  Result<Reclaimed> reclaim(const Context& ctx);
  // reclaim without the asked flag and the update offer.
  Result<std::pair<License, bool>> Reclaim(const Context& ctx);

  // The signed-out loop: once a minute (or when woken) while signed out, not banned and
  // without a token, asks whether the computer was signed back in; when it was, saves the
  // token, checks and calls `back`. Returns when ctx ends or the service does not know
  // this computer.
  void RunReclaim(const Context& ctx, const std::function<void(const Context&)>& back);

  // A check asked for from outside the loops; rings during a ringing check merge into one
  // more check.
  void Rung(const Context& ctx);
  // Lets the signed-out loop ask at once (never blocks; folds into a pending wake).
  void Wake();

  void StartSignedOut();
  // Forgets the answer, its time and the reported text.
  void Forget();
  // The signed-out mark is set and the client holds no token.
  bool SignedOut() const;
  std::pair<bool, std::string> Banned() const;
  std::optional<License> Current() const;
  std::optional<VersionInfo> Served() const;

 private:
  bool due();
  bool awaitingFirst() const;

  std::shared_ptr<Client> client_;
  const Clock& clock_;
  platform::FileSystem& fs_;
  std::filesystem::path data_dir_;

  mutable std::mutex mu_;  // guards every member below up to wake_mu_
  std::optional<License> lic_;
  TimePoint fetched_at_{};
  bool logged_out_ = false;
  bool banned_ = false;
  std::string ban_reason_;
  std::optional<VersionInfo> served_;
  std::string reported_;
  bool ringing_ = false;
  bool rung_again_ = false;

  std::mutex wake_mu_;  // guards woken_
  std::condition_variable_any wake_cv_;
  bool woken_ = false;
};

}  // namespace kvn::api
