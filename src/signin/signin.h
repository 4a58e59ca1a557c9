// kvn::signin, the sign-in flows that need more than one request: the browser sign-in
// (a loopback page on 127.0.0.1 that receives the website's code, bound to this attempt by
// PKCE), the computer-code sign-in (a request that the user accepts in the website's
// account area, announced on a live hub line) with its asking note, and the proof of a
// computer code. The single requests (password sign-in, sign-out, two-factor calls) are
// methods of api::Client (api/client.h).
//
// Owns: the asking note `asking` in the data folder (owner-only, written in place) while a
// computer-code request waits; each browser attempt's verifier, loopback server and
// outcome, which live only as long as the attempt. Every successful sign-in leaves the
// client holding the new session token; writing the token file, polling the account
// status and starting the profiles are the callers'.
//
// Callers: the window's sign-in endpoints, the `login` command and the start-up (which
// resumes a request left waiting with PendingAsk and AwaitAnswer).
//
// Concurrency: every operation may be called from any thread. BrowserLogin serves its page
// on a few tasks of its own; the first matching loopback request claims the token exchange
// under the attempt's mutex (never held across the exchange or a write), later ones wait
// for that outcome and get its page. AwaitAnswer runs on the caller's task with one stream
// task whose hooks only ring a bell. Bells never block.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/keeper.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/task.h"
#include "config/config.h"
#include "live/hub.h"
#include "platform/fs.h"

namespace kvn::signin {

// The interop values of the sign-in flows that the service fixes.
struct Settings {
  // 29 ASCII characters ending in a colon (ErrProofLabel otherwise).
  std::string proof_label{config::kPlaceholderProofLabel};
};
// The settings of the configuration's [server] table.
Settings SettingsFrom(const config::Config& c);

// The configured proof label has the wrong shape.
inline const Error ErrProofLabel =
    Error::Fixed("server.proof_label is not 29 characters ending in a colon");

// The proof of a computer code: lower-case hex SHA-256 of the label followed by the code's
// 12 characters. The code is upper-cased per character; tab, space and "-" are dropped, I
// and L read as 1, O as 0; any other character outside Crockford's Base32 digits, text that
// is not UTF-8, or a count other than 12 gives api::ErrCodeShape.
Result<std::string> CodeProof(std::string_view label, std::string_view code);

// The loopback page for an outcome: a complete HTML document in English and Romanian; with
// a next address (HTML-escaped) the browser moves there after 2 seconds.
std::string browserPage(bool ok, std::string_view next);

// A ring signal with room for one ring: Ring never blocks, a ring while one waits is
// dropped. Safe from any thread.
class Bell {
 public:
  void Ring();
  // Takes the waiting ring, if any.
  bool Take();
  // Waits until a ring can be taken (true), or ctx ends (its error).
  Result<bool> Await(const Context& ctx, const Clock& clock);

 private:
  friend class Flows;
  // While set, rings go to `forward_` instead (AwaitAnswer's wake-up bell).
  void forwardTo(std::shared_ptr<Bell> to);

  std::mutex mu_;  // guards rung_ and forward_
  std::condition_variable_any cv_;
  bool rung_ = false;
  std::shared_ptr<Bell> forward_;
};

// A computer-code request that waits for the website's answer.
struct Asked {
  std::int64_t Minutes = 0;          // how long it waits
  std::optional<live::Ticket> Line;  // where the answer is announced, if anywhere
};

// Opens the address in the user's browser.
using Opener = std::function<Status(std::string_view url)>;

class Flows {
 public:
  // `client` is the process's base client and `keeper` its account-status keeper; the
  // asking note lives in `data_dir`. The clock, file system and keeper outlive the Flows.
  Flows(std::shared_ptr<api::Client> client, api::Keeper& keeper, const Clock& clock,
        platform::FileSystem& fs, std::filesystem::path data_dir, Settings settings = {});
  // Joins the tasks still finishing a browser attempt's loopback server.
  ~Flows();
  Flows(const Flows&) = delete;
  Flows& operator=(const Flows&) = delete;

  // The browser sign-in. Opens the loopback listener, starts the attempt, gives `open` the
  // address the browser must open and waits for the first loopback request to "/done"
  // with the attempt's id: its token exchange is the attempt's only one. Gives the
  // account status (the client then holds the token), the exchange's error
  // (api::ErrNoSignIn for an answer without a token), `open`'s error, or ctx's error when
  // it ended first. `next` (a website path, or "") is where a successful page sends the
  // browser. The listener is closed on every way out.
  Result<api::License> BrowserLogin(const Context& ctx, const Opener& open, std::string_view next);

  // Asks for a computer-code sign-in: the proof of `code` goes to the service with the
  // device fields, and the asking note is written. ErrCodeShape or ErrProofLabel for the
  // code, api::ErrUnknownComputer without a device key, the request's error otherwise.
  Result<Asked> Pair(const Context& ctx, std::string_view code);

  // The asking note: written (errors ignored), removed (errors ignored), read back. A
  // note that is missing or unreadable gives none and stays; one that does not decode or
  // whose time is up is removed. The line comes back only while its token is good.
  void markAsking(TimePoint until, const std::optional<live::Ticket>& line);
  void forgetAsking();
  std::optional<Asked> PendingAsk();

  struct Collected {
    api::License license;
    bool signed_in = false;
  };
  // One check of the waiting request through the keeper's reclaim:
  // api::ErrCodeNotAccepted (note removed) when the computer was declined, is unknown or
  // no longer asked; the account status (note removed) when it was accepted; signed_in
  // false while it waits; any other error as it came (the note stays).
  Result<Collected> collect(const Context& ctx);

  // Waits for the website's answer for at most `asked.Minutes` minutes: a check when the
  // hub accepts the subscription, whenever anything is announced on the line, and at each
  // ring of `ring` (may be null). Gives the account status once accepted (the client
  // holds the token), api::ErrCodeNotAccepted when declined or when the time is up or ctx
  // ended. A failed check is logged to `lg` (the process logger when null) and the wait
  // goes on.
  Result<api::License> AwaitAnswer(const Context& ctx, const Asked& asked, Bell* ring,
                                   log::Logger* lg);

 private:
  std::filesystem::path notePath() const;

  std::shared_ptr<api::Client> client_;
  api::Keeper& keeper_;
  const Clock& clock_;
  platform::FileSystem& fs_;
  std::filesystem::path data_dir_;
  Settings settings_;
  TaskGroup tasks_;  // the loopback servers' tasks
};

}  // namespace kvn::signin
