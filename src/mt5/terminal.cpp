/*
 * Finds, starts and stops the terminal processes of an install, and runs the whole set-up,
 * including a start-up login. Resolve turns a path setting into an executable path. terminalPIDs
 * matches processes first by image name and then by full image path, so two installs are told
 * apart. stopTerminal asks the processes to end, polls through gone, and only then forces them.
 * Provision chains stopping, carryBack, preparing the server list, configure and launch; for a
 * login that is not already saved it passes a /config: file and leaves a task that shreds the file
 * after shred_after. Waits use opt.clock and background work goes to opt.tasks, so tests can drive
 * both.
 */
#include "mt5/terminal.h"

#include <algorithm>

#include "appdir/appdir.h"
#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/logins.h"
#include "mt5/owned.h"
#include "mt5/servers.h"
#include "mt5/update.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "platform/processes.h"
#include "platform/windows_folders.h"

namespace kvn::mt5 {
namespace {

// Space-separated list for the log, e.g. {12, 40} gives "12 40".
std::string joinPIDs(const std::vector<std::uint32_t>& pids) {
  std::string s;
  for (auto p : pids) s += (s.empty() ? "" : " ") + std::to_string(p);
  return s;
}

// Waits up to `looks` looks for every process of the install to be gone.
bool gone(const fs::path& install, const LaunchOptions& opt, int looks) {
  // Sleeps before each look, so with the defaults the polite phase lasts about 20 × 500 ms = 10 s
  // and the forced phase about 5 s; the look after the loop is the only one made when looks is 0.
  for (int i = 0; i < looks; ++i) {
    (void)opt.clock->SleepFor(Context::Background(), opt.look_every);  // never cancelled
    if (terminalPIDs(install).empty()) return true;
  }
  return terminalPIDs(install).empty();
}

}  // namespace

// "off" is checked first so it is never taken as a path; any other non-empty setting is returned
// unchecked; otherwise the first folder that holds the terminal executable wins, in the order of
// ProgramFilesDirs and then of List.
std::string Resolve(std::string_view setting) {
  if (setting == "off") return {};
  if (!setting.empty()) return std::string(setting);
  auto& fsys = platform::DefaultFS();
  for (const auto& dir : platform::ProgramFilesDirs()) {
    if (dir.empty()) continue;
    auto names = fsys.List(dir);
    // A Program Files folder that cannot be listed is skipped rather than ending the search.
    if (!names.ok()) continue;
    for (const auto& name : *names) {
      const auto exe = dir / name / kTerminalExe;
      if (isFile(exe)) return exe.string();
    }
  }
  return {};
}

// E.g. "  51234 - Sim-Demo" trims to a title starting with '5', so an account is shown; a blank
// title also gives false.
bool Seen::NoAccount() const {
  const std::string_view t = Trim(Title);
  if (t.empty()) return false;
  return !(t.front() >= '0' && t.front() <= '9');
}

// A case-insensitive string match is tried first; SameFile can still match two different spellings
// of the same file.
bool sameExe(const std::string& image, const fs::path& terminal) {
  if (image.empty()) return false;
  if (EqualFold(image, terminal.string())) return true;
  return platform::SameFile(image, terminal);
}

// Filtering by image name first means ImagePath is only asked of terminal processes; a failed
// snapshot gives an empty list, which callers read as not running.
std::vector<std::uint32_t> terminalPIDs(const fs::path& terminal) {
  std::vector<std::uint32_t> out;
  if (terminal.empty()) return out;
  auto snap = platform::ProcessSnapshot();
  if (!snap.ok()) return out;
  for (const auto& p : *snap) {
    if (!EqualFold(p.image_name, kTerminalExe)) continue;
    if (sameExe(platform::ImagePath(p.pid), terminal)) out.push_back(p.pid);
  }
  return out;
}

// Counts terminal processes whose image path cannot be read; stopTerminal uses this count only to
// warn.
int unreadableTerminals() {
  auto snap = platform::ProcessSnapshot();
  if (!snap.ok()) return 0;
  return static_cast<int>(std::count_if(snap->begin(), snap->end(), [](const auto& p) {
    return EqualFold(p.image_name, kTerminalExe) && platform::ImagePath(p.pid).empty();
  }));
}

// True when any process in the snapshot is named consent.exe, compared without regard to case.
bool questionWaiting() {
  auto snap = platform::ProcessSnapshot();
  if (!snap.ok()) return false;
  return std::any_of(snap->begin(), snap->end(),
                     [](const auto& p) { return EqualFold(p.image_name, "consent.exe"); });
}

// "off" resolves to "", and terminalPIDs of an empty path is empty, so the result is false.
bool Running(std::string_view setting) {
  return !terminalPIDs(Resolve(setting)).empty();
}

// Only app-owned terminals get the flag, inserted first; an existing one in any case is kept as
// is, e.g. {"/PORTABLE"} stays unchanged.
std::vector<std::string> withPortable(bool app_owned, std::vector<std::string> args) {
  if (!app_owned) return args;
  if (std::none_of(args.begin(), args.end(),
                   [](const std::string& a) { return EqualFold(a, "/portable"); })) {
    args.insert(args.begin(), "/portable");
  }
  return args;
}

Status launch(const fs::path& install, std::vector<std::string> args, const LaunchOptions& opt) {
  // GuardUpdate and carryBack run before every start, so the terminal starts on its install
  // folder's data.
  GuardUpdate(install.string(), *opt.logger);  // a pending build finds the running one set aside
  carryBack(install, *opt.logger);
  const auto started = platform::StartDetached(
      install, withPortable(owned(install), std::move(args)), InstallFolder(install));
  if (!started.ok())
    return MakeFault(kLaunch, Errorf("mt5: launching terminal: %w", started.error()));
  const std::uint32_t pid = *started;
  // One task per start waits for the exit; the exit status is discarded.
  opt.tasks->Go("mt5 terminal wait", [pid] { (void)platform::WaitExit(pid); });  // exit unread
  return {};
}

// With no matching process this succeeds at once, even when unreadable terminal processes exist;
// those are only logged.
Status stopTerminal(const fs::path& install, std::string_view reason, const LaunchOptions& opt) {
  const auto pids = terminalPIDs(install);
  if (pids.empty()) {
    if (int n = unreadableTerminals(); n > 0) {
      opt.logger->Log(log::Level::kWarn,
                      "a MetaTrader 5 process could not be identified — running as administrator? "
                      "— the setup is written as if none were running",
                      {{"path", install.string()}, {"processes", n}});
    }
    return {};
  }
  GuardUpdate(install.string(), *opt.logger);
  opt.logger->Log(log::Level::kInfo, "closing MetaTrader 5 " + std::string(reason),
                  {{"path", install.string()}, {"pids", joinPIDs(pids)}});
  // The first pass asks each process to end without forcing it.
  for (auto pid : pids) platform::EndProcess(pid, /*forced=*/false);
  if (gone(install, opt, opt.polite_looks)) return {};
  // The PIDs are looked up again so only processes that are still there get the forced end.
  for (auto pid : terminalPIDs(install)) platform::EndProcess(pid, /*forced=*/true);
  if (gone(install, opt, opt.forced_looks)) return {};
  // Both phases passed and a process of this install is still alive.
  return MakeFault(kStillRunning, ErrStillRunning);
}

Status Open(std::string_view setting, const LaunchOptions& opt) {
  const std::string exe = Resolve(setting);
  if (exe.empty()) return MakeFault(kNotFound, ErrTerminalNotFound);
  // An already-running terminal counts as opened; no second process is started.
  if (!terminalPIDs(exe).empty()) return {};
  return launch(exe, {}, opt);
}

Status Close(std::string_view setting, std::string_view reason, const LaunchOptions& opt) {
  const std::string exe = Resolve(setting);
  // Close acts only on app-owned terminals; CloseUsed below stops any terminal the setting
  // resolves to.
  if (exe.empty() || !owned(exe) || terminalPIDs(exe).empty()) return {};
  return stopTerminal(exe, reason, opt);
}

Status CloseUsed(std::string_view setting, std::string_view reason, const LaunchOptions& opt) {
  const std::string exe = Resolve(setting);
  if (exe.empty() || terminalPIDs(exe).empty()) return {};
  return stopTerminal(exe, reason, opt);
}

Result<fs::path> loginDir() {
  // Created on each call with kDirMode; the tests expect mode 0700.
  KVN_ASSIGN_OR_RETURN(fs::path local, appdir::Local());
  const fs::path dir = local / "logins";
  KVN_RETURN_IF_ERROR(platform::DefaultFS().MakeDirs(dir, platform::kDirMode));
  return dir;
}

// Fixed order and CR LF endings; the password is written unchanged, so checkCredentials runs
// before any of this text is produced.
std::string loginText(const Credentials& c) {
  std::string s;
  for (const std::string& l :
       {std::string("[Common]"), "Login=" + c.Login, "Password=" + c.Password, "Server=" + c.Server,
        std::string("KeepPrivate=1"), std::string("NewsEnable=0"), std::string("[Experts]"),
        std::string("AllowLiveTrading=1"), std::string("AllowDllImport=0"),
        std::string("Enabled=1"), std::string("Account=0"), std::string("Profile=0")}) {
    s += l + "\r\n";
  }
  return s;
}

Result<fs::path> writeLoginFile(const Credentials& c, const LaunchOptions& opt) {
  KVN_RETURN_IF_ERROR(checkCredentials(c));
  KVN_ASSIGN_OR_RETURN(fs::path dir, loginDir());
  // The clock's nanoseconds name the file, and CreateExclusive fails instead of overwriting when
  // that name already exists.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(opt.clock->Now().time_since_epoch())
          .count();
  const fs::path p = dir / Format("kvn-mt5-%d.ini", ns);
  KVN_RETURN_IF_ERROR(platform::DefaultFS().CreateExclusive(p, loginText(c), platform::kFileMode));
  return p;
}

void shred(const fs::path& path, std::uint64_t length) {
  (void)platform::OverwriteZeros(path, length);  // the file is deleted whatever happened
  (void)platform::DefaultFS().Remove(path);      // a missing file is fine
}

// Removes every matching file in the login folder, whatever its age; a file that cannot be stat'ed
// is removed without being overwritten.
void SweepTempLogins(log::Logger& logger) {
  auto dir = loginDir();
  if (!dir.ok()) return;
  auto names = platform::DefaultFS().List(*dir);
  if (!names.ok()) return;
  for (const auto& n : *names) {
    // Other files in the folder are left alone.
    if (!n.starts_with("kvn-mt5-") || !n.ends_with(".ini")) continue;
    const fs::path p = *dir / n;
    auto st = platform::DefaultFS().Stat(p);
    shred(p, st.ok() ? st->size : 0);
    logger.Log(log::Level::kWarn, "removed a leftover MetaTrader login file",
               {{"path", p.string()}});
  }
}

Status Provision(const fs::path& install, std::optional<Credentials>* creds, const ExpertInputs& in,
                 const LaunchOptions& opt) {
  log::Logger& logger = *opt.logger;
  // The data folder is resolved before stopping, so an install without one fails before its
  // terminal is closed.
  KVN_ASSIGN_OR_RETURN(fs::path data, DataDir(install));
  KVN_RETURN_IF_ERROR(stopTerminal(install, "to apply the setup", opt));
  carryBack(install, logger);
  // Resolved again, because carryBack can bring roaming data back into the install and so change
  // where the data lives.
  KVN_ASSIGN_OR_RETURN(data, DataDir(install));
  GuardUpdate(install.string(), logger);
  if (creds->has_value()) {
    Credentials& c = **creds;
    // When terminalRoot fails the server step is skipped and the server name is left as given.
    if (auto root = terminalRoot(); root.ok()) {
      // The caller sees the name that was used, e.g. " Sim-Demo " becomes "Sim-Demo".
      c.Server = knownServer(*root, c.Server).first;
      // source tells which server list was provided ("kept", "terminal" or "site"); a failure is
      // only logged and the set-up goes on.
      auto [source, s] = serveList(*root, data, c.Server, c.Directory, *opt.clock);
      if (!s.ok()) {
        logger.Log(log::Level::kWarn,
                   "could not give MetaTrader a server list that names the server",
                   {{"server", c.Server}, {"error", s.error()}});
      } else if (source == "kept") {
        logger.Log(log::Level::kInfo,
                   "gave MetaTrader back a server list of its own that reached the server",
                   {{"server", c.Server}});
      } else if (source == "terminal") {
        logger.Log(log::Level::kInfo,
                   "took the server directory of a MetaTrader on this computer that reached the "
                   "server",
                   {{"server", c.Server}});
      } else if (source == "site") {
        logger.Log(log::Level::kInfo, "installed the site's server directory",
                   {{"server", c.Server}, {"bytes", c.Directory.size()}});
      }
    }
  }
  // On a configure failure the terminal is started again as it was, but the configure error is
  // what gets returned.
  if (Status s = configure(install, data, *creds, in, logger, *opt.clock); !s.ok()) {
    (void)launch(install, {}, opt);  // start the terminal as it was; the set-up error counts
    return s;
  }
  // A login the terminal does not already keep is passed as a start-up file; a saved one needs a
  // plain start only.
  if (creds->has_value() && !(*creds)->Saved) {
    const Credentials& c = **creds;
    auto file = writeLoginFile(c, opt);
    if (!file.ok()) return MakeFault(kSetup, Errorf("mt5: %w", file.error()));
    // Taken from the same text that was written, so the shred covers the whole file.
    const std::uint64_t length = loginText(c).size();
    if (Status s = launch(install, {"/config:" + platform::PathForProgram(install, *file)}, opt);
        !s.ok()) {
      // The start failed, so the login file is shredded at once instead of by the delayed task.
      shred(*file, length);
      return s;
    }
    // Copied out, because opt may no longer exist when the task runs.
    const fs::path path = *file;
    const Clock* clock = opt.clock;
    const Duration after = opt.shred_after;
    opt.tasks->Go("mt5 login file shred", [path, length, clock, after] {
      (void)clock->SleepFor(Context::Background(), after);  // never cancelled
      shred(path, length);
    });
    logger.Log(log::Level::kInfo, "set up MetaTrader 5 and logging in",
               {{"data_dir", data.string()}, {"server", c.Server}, {"login", c.Login}});
    return {};
  }
  if (creds->has_value()) {
    logger.Log(
        log::Level::kInfo, "set up MetaTrader 5 on a login it already keeps",
        {{"data_dir", data.string()}, {"server", (*creds)->Server}, {"login", (*creds)->Login}});
  } else {
    logger.Log(log::Level::kInfo, "set up MetaTrader 5", {{"data_dir", data.string()}});
  }
  // Without a new login to pass, a plain start.
  return launch(install, {}, opt);
}

// Provision without credentials: stop, configure and a plain start, with no login file.
Status Repair(std::string_view setting, const ExpertInputs& in, const LaunchOptions& opt) {
  const std::string exe = Resolve(setting);
  if (exe.empty()) return MakeFault(kNotFound, ErrTerminalNotFound);
  std::optional<Credentials> none;
  return Provision(exe, &none, in, opt);
}

}  // namespace kvn::mt5
