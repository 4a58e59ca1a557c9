// Installing MetaTrader 5: the ordinary system-wide install (the mt5-install command) and
// the app's own base install in <local>/metatrader, from which each profile's own terminal
// is copied. Both fetch the installer, run it unattended and wait, with fixed limits, until
// a usable terminal is there. Under Wine the base is never installed: the machine image
// carries MetaTrader.
//
// The installer is a program from an outside party that is started with the user's
// permission: it is taken only when it arrived whole (the answer's length, no broken body)
// and is a whole Windows program, and, when the setting publishes them, of the published
// size and SHA-256 digest. Anything else is deleted and never started; the installer that
// was started is deleted when the install ends, whatever its outcome.
//
// Both installs run on the caller's task and block it for minutes; all their waits go
// through InstallOptions::clock. Install leaves one task (in InstallOptions::tasks) that
// waits for the installer and releases it; the installer is ended by its id only while
// that task has not seen it end, so the id is still its own. Nothing is shared; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "api/transport.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/task.h"

namespace kvn::mt5 {

namespace fs = std::filesystem;

// Where the installer comes from (a setting); size and digest are checked when set.
struct InstallerSource {
  std::string url = "https://download.mql5.com/cdn/web/metaquotes.software.corp/mt5/mt5setup.exe";
  std::uint64_t size = 0;  // 0: not published
  std::string sha256;      // lower-case hex; "": not published
};

// The largest installer taken (the real one is a few megabytes).
inline constexpr std::size_t kMaxInstallerBytes = 256u << 20;

// Downloads the installer into "kvn-mt5setup-<random>.exe" in the temporary folder
// (owner-only, 0700) and returns its path. Failures are download Faults: "mt5: downloading
// installer: <cause>", "mt5: installer download returned <status line>", and, wrapping
// ErrInstallerUnverified, a download that broke off or does not match.
Result<fs::path> downloadSetup(const Context& ctx, api::Transport& transport,
                               const InstallerSource& source, log::Logger& logger);

// How an install reaches the network and waits; tests hand in a manual clock and a
// loopback source.
struct InstallOptions {
  const Clock* clock = &SystemClock::Instance();
  TaskGroup* tasks = &ProcessTasks();
  api::Transport* transport = nullptr;  // nullptr: one of the install's own, on `clock`
  InstallerSource source;
};

// Installs MetaTrader 5 system-wide, all within 20 minutes: downloads the installer, runs
// it with "/auto" and waits for it (ended when the context ends), then looks every 3
// seconds for a terminal in a Program Files folder (Resolve("")): up to 300 seconds after a
// clean exit, 90 after a failed one. Errors: the download's; an installer Fault "mt5:
// installer failed: <cause>"; an installer_slow Fault (ErrInstallerSlowRepair); the
// context's own error (ErrCanceled, ErrDeadlineExceeded) when it ends the waiting.
Status Install(const Context& ctx, log::Logger& logger, const InstallOptions& opt = {});

// The base folder: "metatrader" in the local folder.
fs::path BaseDir(const fs::path& local);
// The base install's terminal64.exe, counted only when the base folder also holds Config;
// under Wine the machine image's terminal (Resolve("")). "" when there is none.
fs::path Base(const fs::path& local);

// Installs the app's own base and returns its terminal64.exe: the existing base at once,
// without any network. Under Wine a no_install Fault (ErrImageHasNoTerminal). Otherwise,
// within 20 minutes: an installer Fault (ErrQuestionWaiting) while a permission prompt is
// open, before anything is downloaded; the download (5 minutes at most); the local folder
// made (a copy Fault); the installer started elevated with "/auto /path:\"<base folder>\""
// (an installer Fault "mt5: the installer was not started: <cause>", also for a folder whose
// text holds a double quote, which the quotes could not hold); then a look every 3
// seconds for up to 480 seconds, and 5 seconds more once the base is there; an
// installer_slow Fault (ErrInstallerSlow) after that. The context's end gives its error.
Result<fs::path> InstallBase(const Context& ctx, const fs::path& local, log::Logger& logger,
                             const InstallOptions& opt = {});

}  // namespace kvn::mt5
