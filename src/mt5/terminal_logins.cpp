// The saved-login operations and taking the program's traces out of a terminal.
#include <algorithm>

#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/logins.h"
#include "mt5/owned.h"
#include "mt5/servers.h"
#include "mt5/terminal.h"
#include "platform/fs.h"

namespace kvn::mt5 {
namespace {

// Shorthand for the default file system used throughout this file.
platform::FileSystem& fsys() {
  return platform::DefaultFS();
}

}  // namespace

// An unresolved setting succeeds with nothing done; EnsureOwned refuses a terminal the app did not
// create before anything is stopped.
Status LogOut(std::string_view setting, const LaunchOptions& opt) {
  const std::string exe = Resolve(setting);
  if (exe.empty()) return {};
  KVN_RETURN_IF_ERROR(EnsureOwned(exe));
  // Stops only a running terminal, so LogOut never starts one and leaves it closed.
  if (!terminalPIDs(exe).empty()) KVN_RETURN_IF_ERROR(stopTerminal(exe, "to log it out", opt));
  KVN_ASSIGN_OR_RETURN(fs::path data, DataDir(exe));
  const fs::path config = data / "config";
  // A missing common.ini reads as empty, so it is written back holding only the byte-order mark.
  if (auto ini = readUTF16(config / "common.ini"); ini.ok()) {  // a missing file reads empty
    // The config folder may be gone entirely, so it is created again before writing.
    KVN_RETURN_IF_ERROR(fsys().MakeDirs(config, kFolderMode));
    KVN_RETURN_IF_ERROR(writeUTF16(config / "common.ini", forgetLoginLines(*ini)));
  }
  // An already-missing accounts.dat is fine; any other removal error is returned.
  if (Status s = fsys().Remove(config / "accounts.dat");
      !s.ok() && !Is(s.error(), platform::ErrNotExist)) {
    return s;
  }
  opt.logger->Log(log::Level::kInfo, "mt5: terminal logged out", {{"exe", exe}});
  return {};
}

Status CarryLogin(std::string_view source_setting, const fs::path& target_install,
                  const Clock& clock) {
  const std::string source = Resolve(source_setting);
  if (source.empty()) return MakeFault(kNotFound, ErrTerminalNotFound);
  KVN_ASSIGN_OR_RETURN(fs::path from, DataDir(source));
  KVN_ASSIGN_OR_RETURN(fs::path to, DataDir(target_install));
  // A source and target that share one data folder need no copy.
  if (sameDir(from, to)) return {};
  if (Status s = layLogin(from / "config", to, clock); !s.ok()) {
    return MakeFault(kSetup,
                     Errorf("mt5: the terminal keeps no login to carry over: %w", s.error()));
  }
  return {};
}

// Returns true once a copy is due, even when making the folder or the copy then fails; false with
// the error when the data folder cannot be found.
std::pair<bool, Status> KeepLogin(const fs::path& install, const fs::path& kept) {
  auto data = DataDir(install);
  if (!data.ok()) return {false, data.error()};
  const fs::path config = *data / "config";
  // No copy when the kept login is at least as new as the terminal's.
  if (!loginNewer(config, kept)) return {false, OkStatus()};
  if (Status s = fsys().MakeDirs(kept, platform::kDirMode); !s.ok()) return {true, s};
  // A folder that was there before may be wider: a saved login is a secret.
  if (Status s = fsys().Chmod(kept, platform::kDirMode); !s.ok()) return {true, s};
  return {true, copyLogin(config, kept)};
}

Status LayLogin(const fs::path& kept, const fs::path& install, const Clock& clock) {
  KVN_ASSIGN_OR_RETURN(fs::path data, DataDir(install));
  if (Status s = layLogin(kept, data, clock); !s.ok()) {
    return MakeFault(
        kSetup, Errorf("mt5: the login kept for the profile could not be laid in: %w", s.error()));
  }
  return {};
}

// Nothing happens for an empty token or an unresolved setting, or when no chart of the terminal
// hosts this token.
void takeOut(std::string_view setting, std::string_view token, bool reopen,
             const LaunchOptions& opt) {
  log::Logger& logger = *opt.logger;
  const std::string exe = Resolve(setting);
  if (exe.empty() || token.empty()) return;
  auto data = DataDir(exe);
  if (!data.ok()) return;
  const auto tokens = hostedTokens(*data);
  // A bridge of another token, such as another profile's, leaves the terminal untouched and
  // running.
  if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) return;  // not ours
  const bool ran = !terminalPIDs(exe).empty();
  if (ran) {
    // If it cannot be stopped, nothing is removed, so files are never changed under a running
    // terminal.
    if (Status s = stopTerminal(exe, "to apply the setup", opt); !s.ok()) {
      logger.Log(log::Level::kWarn,
                 "mt5: cannot close the terminal to remove the bridge — leaving it as it is",
                 {{"error", s.error()}});
      return;
    }
  }
  // A detach failure is logged and the remaining removals still run.
  if (Status s = detachEA(*data); !s.ok()) {
    logger.Log(log::Level::kWarn, "mt5: cannot detach the bridge from the charts",
               {{"error", s.error()}});
  }
  removeHostCharts(*data);
  const fs::path experts = *data / "MQL5" / "Experts";
  (void)fsys().Remove(experts / (std::string(kExpertName) + ".ex5"));  // ignored: best effort
  (void)fsys().Remove(experts / (std::string(kExpertName) + ".mq5"));  // ignored: best effort
  removeCustomSymbol(*data);
  // Reopened only if it was running before, so a stopped terminal stays stopped.
  if (ran && reopen) {
    if (Status s = launch(exe, {}, opt); !s.ok()) {
      logger.Log(log::Level::kWarn, "mt5: cannot reopen the terminal", {{"error", s.error()}});
    }
  }
}

void RemoveTraces(std::string_view setting, std::string_view token, const LaunchOptions& opt) {
  takeOut(setting, token, /*reopen=*/true, opt);
}

void RemoveTracesAndClose(std::string_view setting, std::string_view token,
                          const LaunchOptions& opt) {
  takeOut(setting, token, /*reopen=*/false, opt);
}

}  // namespace kvn::mt5
