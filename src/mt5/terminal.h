// Terminal processes and the start-up login: which terminal64.exe a profile uses, whether
// it runs, starting it (with a short-lived login file) and stopping it with escalation;
// the operations on a terminal's saved login (log out, carry, keep, lay back) and taking
// the program's traces out of a terminal.
//
// Every public operation takes the profile's MetaTrader path setting unchanged and
// resolves it first: "" finds an installed terminal, "off" means the profile uses none,
// anything else is the path itself. Process queries are stateless: each call takes a fresh
// process snapshot. A start leaves one task (in LaunchOptions::tasks) that waits for the
// process, and a login file one task that shreds it after LaunchOptions::shred_after.
// Safe from any thread. Stops block the caller (up to about 15 seconds by default).
//
// The window walk (Look) has no counterpart here: a terminal under Wine has no window list
// the program can read on Linux.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "base/task.h"
#include "mt5/setup.h"

namespace kvn::mt5 {

namespace fs = std::filesystem;

// The terminal path of a path setting: the setting itself; for "" the first
// <Program Files>/<folder>/terminal64.exe in name order of the folders, trying the
// native Program Files folder first; "" for "off" and when nothing is installed.
std::string Resolve(std::string_view setting);

// What the window shows of a terminal's main window.
struct Seen {
  std::string Title;
  std::vector<std::string> Dialogs;
  // The caption shows no account: a non-blank title whose first character is no digit.
  bool NoAccount() const;
};

// Times and places of starting and stopping; tests shorten them.
struct LaunchOptions {
  const Clock* clock = &SystemClock::Instance();
  TaskGroup* tasks = &ProcessTasks();
  Duration shred_after = std::chrono::seconds(20);
  Duration look_every = std::chrono::milliseconds(500);
  int polite_looks = 20;  // looks after the polite stop
  int forced_looks = 10;  // looks after the forced stop
  log::Logger* logger = &log::Default();
};

std::vector<std::uint32_t> terminalPIDs(const fs::path& terminal);
bool sameExe(const std::string& image, const fs::path& terminal);
int unreadableTerminals();
bool questionWaiting();
bool Running(std::string_view setting);

// "/portable" first for an app-owned terminal unless an argument equals it (any case).
std::vector<std::string> withPortable(bool app_owned, std::vector<std::string> args);
// Starts the terminal detached in its install folder; a launch Fault on failure.
Status launch(const fs::path& install, std::vector<std::string> args,
              const LaunchOptions& opt = {});
// Stops every process of this install: politely, then forced; a still_running Fault when
// one is left.
Status stopTerminal(const fs::path& install, std::string_view reason,
                    const LaunchOptions& opt = {});

Status Open(std::string_view setting, const LaunchOptions& opt = {});
Status Close(std::string_view setting, std::string_view reason, const LaunchOptions& opt = {});
Status CloseUsed(std::string_view setting, std::string_view reason, const LaunchOptions& opt = {});

// The folder of login files: "logins" in the local folder, owner-only (0700).
Result<fs::path> loginDir();
// The twelve lines of the start-up login file, each ending CR LF.
std::string loginText(const Credentials& c);
// Writes the login file "kvn-mt5-<ns>.ini" exclusively, 0600; its path.
Result<fs::path> writeLoginFile(const Credentials& c, const LaunchOptions& opt = {});
// Overwrites the file's first `length` bytes with zeros, flushes, then deletes it.
void shred(const fs::path& path, std::uint64_t length);
// Shreds every leftover "kvn-mt5-*.ini" login file.
void SweepTempLogins(log::Logger& logger);

// The whole set-up and the start logged in: stop, configure, start. The server of
// `creds` is replaced by the form this computer knows.
Status Provision(const fs::path& install, std::optional<Credentials>* creds, const ExpertInputs& in,
                 const LaunchOptions& opt = {});
Status Repair(std::string_view setting, const ExpertInputs& in, const LaunchOptions& opt = {});

// --- the saved login (accounts.dat and servers.dat: secrets, copied owner-only, never
// read inside and never logged) ---

// Logs an app-owned terminal out: stops it ("to log it out"), drops Login= and Server= of
// [Common] in config/common.ini and deletes config/accounts.dat; it is not started again.
// No terminal: nothing. Errors: the refusal of EnsureOwned, the stop's, the data folder's,
// the write's, the deletion's.
Status LogOut(std::string_view setting, const LaunchOptions& opt = {});
// Lays the saved login of the source terminal into the target install. A not_found Fault
// without a source terminal; a setup Fault "mt5: the terminal keeps no login to carry
// over: <cause>".
Status CarryLogin(std::string_view source_setting, const fs::path& target_install,
                  const Clock& clock = SystemClock::Instance());
// Copies the terminal's saved login into `kept` (made owner-only, 0700) when it is newer
// than the kept one. Whether a copy was made, and the copy's error.
std::pair<bool, Status> KeepLogin(const fs::path& install, const fs::path& kept);
// Lays the kept login back into the terminal; a setup Fault "mt5: the login kept for the
// profile could not be laid in: <cause>".
Status LayLogin(const fs::path& kept, const fs::path& install,
                const Clock& clock = SystemClock::Instance());

// Takes the bridge of this token out of the terminal: stops it ("to apply the setup"),
// detaches the expert, removes the host charts, the expert files and the host symbol, and
// starts it again when it ran and `reopen` holds. A terminal that hosts no chart with this
// token is left untouched. Failures are logged, never returned.
void takeOut(std::string_view setting, std::string_view token, bool reopen,
             const LaunchOptions& opt = {});
void RemoveTraces(std::string_view setting, std::string_view token, const LaunchOptions& opt = {});
void RemoveTracesAndClose(std::string_view setting, std::string_view token,
                          const LaunchOptions& opt = {});

}  // namespace kvn::mt5
