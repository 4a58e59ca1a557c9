/*
 * Protects a terminal install against a downloaded build that will not start. Before a run, guard
 * copies the current executables into the install's kvn-safe folder; after a failure, takeBack
 * copies an earlier build back and marks the failed one held. kvn-safe holds "build" (the build
 * set aside), "held" (refused builds, one per line) and "good" (the last build known to work). A
 * pending download's build is the numeric extension of files in the data folder's liveupdate
 * folder. Public entry points act only on an executable that updatable accepts; a build of 0 means
 * none or unknown throughout.
 */
#include "mt5/update.h"

#include <algorithm>

#include "mt5/copy.h"
#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/journal.h"
#include "mt5/pe.h"
#include "mt5/text.h"
#include "platform/fs.h"
#include "wine/wine.h"

namespace kvn::mt5 {
namespace {

// Only these files are set aside and put back; every other file of the install is left as it is.
constexpr const char* kGuarded[] = {"terminal64.exe", "MetaEditor64.exe", "metatester64.exe"};

platform::FileSystem& fsys() {
  return platform::DefaultFS();
}

// At most nine digits keeps std::stoi within int, since 999999999 is below 2^31.
bool decimal(std::string_view s) {
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

fs::path safeDir(const fs::path& install_folder) {
  return install_folder / "kvn-safe";
}

}  // namespace

// "4410\n" gives 4410; a missing or unreadable file, "44a" or an empty file gives 0.
int readBuild(const fs::path& file) {
  auto data = fsys().ReadFile(file);
  if (!data.ok()) return 0;
  const std::string_view s = Trim(*data);
  return decimal(s) ? std::stoi(std::string(s)) : 0;
}

// Fields are split on white space, and fields that are not decimal are skipped.
std::vector<int> readBuilds(const fs::path& file) {
  std::vector<int> out;
  auto data = fsys().ReadFile(file);
  if (!data.ok()) return out;
  std::string_view s = *data;
  while (!s.empty()) {
    const auto start = s.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    const auto end = s.find_first_of(" \t\r\n");
    const std::string_view field = s.substr(0, end);
    if (decimal(field)) out.push_back(std::stoi(std::string(field)));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end);
  }
  return out;
}

// One build per line with a trailing newline, which readBuilds reads back as the same list.
std::string joinBuilds(const std::vector<int>& builds) {
  std::string s;
  for (int b : builds) s += std::to_string(b) + "\n";
  return s;
}

fs::path updateDirOf(const fs::path& install_folder) {
  auto h = hashedDataDir(install_folder);
  if (!h.ok()) return {};
  // A data folder matched by origin takes precedence over the hashed one; if hashing fails the
  // result is an empty path.
  const fs::path by_origin = dataDirByOrigin(h->root, install_folder);
  return (by_origin.empty() ? h->dir : by_origin) / "liveupdate";
}

// This is the highest numeric extension among plain files: "a.4410" and "b.4420" give 4420.
// Folders are skipped, and an unlistable folder gives 0.
int pendingBuild(const fs::path& update_dir) {
  auto names = fsys().List(update_dir);
  if (!names.ok()) return 0;
  int best = 0;
  for (const auto& n : *names) {
    const auto dot = n.rfind('.');
    if (dot == std::string::npos || isDir(update_dir / n)) continue;
    const std::string ext = n.substr(dot + 1);
    if (decimal(ext)) best = std::max(best, std::stoi(ext));
  }
  return best;
}

// Removes every plain file whose name ends in "." plus the build number. A folder that cannot be
// listed, or a file that is already gone, counts as success.
Status dropDownload(const fs::path& update_dir, int build) {
  auto names = fsys().List(update_dir);
  if (!names.ok()) return {};
  const std::string suffix = "." + std::to_string(build);
  for (const auto& n : *names) {
    if (!n.ends_with(suffix) || isDir(update_dir / n)) continue;
    if (Status s = fsys().Remove(update_dir / n);
        !s.ok() && !Is(s.error(), platform::ErrNotExist)) {
      return s;
    }
  }
  return {};
}

std::pair<std::string, Status> guard(const fs::path& install_folder, const fs::path& update_dir,
                                     int running) {
  const int pending = pendingBuild(update_dir);
  // If nothing is downloaded, or the download is the build already running, there is nothing to
  // guard.
  if (pending == 0 || pending == running) return {"", OkStatus()};
  const auto held = readBuilds(safeDir(install_folder) / "held");
  if (std::find(held.begin(), held.end(), pending) != held.end()) {
    // A held build is refused by deleting its download.
    return {"held", dropDownload(update_dir, pending)};
  }
  // An unknown running build (0) is never copied. Because the record is compared first, a build
  // already set aside is not copied again: running 4410 with "build" at 4400 copies, and the next
  // pass sees 4410 and does nothing.
  if (running != 0 && running != readBuild(safeDir(install_folder) / "build")) {
    if (Status s = fsys().MakeDirs(safeDir(install_folder), kFolderMode); !s.ok()) return {"", s};
    for (const char* name : kGuarded) {
      if (!isFile(install_folder / name)) continue;
      if (Status s = copyFile(install_folder / name, safeDir(install_folder) / name); !s.ok()) {
        return {"", Errorf("mt5: setting %s aside: %w", name, s.error())};
      }
    }
    // The record is written only after every copy has succeeded.
    return {"copied", platform::WriteFileAtomic(fsys(), safeDir(install_folder) / "build",
                                                std::to_string(running), kPlainFile)};
  }
  return {"", OkStatus()};
}

Result<int> takeBack(const fs::path& install_folder, const fs::path& update_dir,
                     const fs::path& regular_folder, int failed, int regular_build) {
  const int kept = readBuild(safeDir(install_folder) / "build");
  fs::path source;
  int back = 0;
  // The set-aside copy wins unless it is missing or is the failed build itself. Next comes the
  // regular install, if its build is known and differs from the failed one.
  if (kept != 0 && kept != failed) {
    source = safeDir(install_folder);
    back = kept;
  } else if (regular_folder.empty() || regular_build == 0 || regular_build == failed) {
    return ErrNoEarlierBuild;
  } else {
    source = regular_folder;
    back = regular_build;
  }
  for (const char* name : kGuarded) {
    if (!isFile(source / name)) {
      // A guarded file missing from the source is deleted, so the install ends up with exactly the
      // source's set.
      if (Status s = fsys().Remove(install_folder / name);
          !s.ok() && !Is(s.error(), platform::ErrNotExist)) {
        return Errorf("mt5: putting back %s: %w", name, s.error());
      }
      continue;
    }
    if (Status s = copyFile(source / name, install_folder / name); !s.ok()) {
      return Errorf("mt5: putting back %s: %w", name, s.error());
    }
  }
  KVN_RETURN_IF_ERROR(fsys().MakeDirs(safeDir(install_folder), kFolderMode));
  auto held = readBuilds(safeDir(install_folder) / "held");
  // The failed build is added to "held" once only. Its download is then removed, so guard will not
  // let it be applied again.
  if (std::find(held.begin(), held.end(), failed) == held.end()) held.push_back(failed);
  KVN_RETURN_IF_ERROR(platform::WriteFileAtomic(fsys(), safeDir(install_folder) / "held",
                                                joinBuilds(held), kPlainFile));
  KVN_RETURN_IF_ERROR(dropDownload(update_dir, failed));
  return back;
}

bool silentSince(const fs::path& install_folder, const fs::path& data_dir) {
  auto st = fsys().Stat(install_folder / std::string(kTerminalExe));
  if (!st.ok()) return false;
  const TimePoint changed{
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(st->mtime_ns))};
  // True when the newest journal is older than the executable's modification time.
  return lastJournal(data_dir) < changed;
}

int goodBuild(const fs::path& install_folder) {
  return readBuild(safeDir(install_folder) / "good");
}

void markGood(const fs::path& install_folder, int build) {
  // Skips an unknown build and a rewrite of the build already marked good.
  if (build == 0 || build == goodBuild(install_folder)) return;
  if (!fsys().MakeDirs(safeDir(install_folder), kFolderMode).ok()) return;
  (void)platform::WriteFileAtomic(fsys(), safeDir(install_folder) / "good", std::to_string(build),
                                  kPlainFile);  // ignored: asked again on the next pass
}

std::string updatable(std::string_view setting) {
  // Empty unless Wine is detected and the resolved executable is owned.
  if (!wine::Detected()) return {};
  const std::string exe = Resolve(setting);
  return (!exe.empty() && owned(exe)) ? exe : std::string();
}

void GuardUpdate(std::string_view setting, log::Logger& logger) {
  const std::string exe = updatable(setting);
  if (exe.empty()) return;
  const fs::path folder = InstallFolder(exe);
  const fs::path dir = updateDirOf(folder);
  const int running = terminalBuild(exe);
  // An empty word with a good status means nothing was done, and nothing is logged.
  auto [word, s] = guard(folder, dir, running);
  if (!s.ok()) {
    logger.Log(
        log::Level::kWarn, "MetaTrader update: could not prepare for the downloaded build",
        {{"path", exe}, {"build", running}, {"pending", pendingBuild(dir)}, {"error", s.error()}});
  } else if (word == "held") {
    logger.Log(log::Level::kInfo,
               "MetaTrader update: a build that did not start here before was downloaded again — "
               "removed",
               {{"path", exe}, {"build", running}});
  } else if (word == "copied") {
    logger.Log(log::Level::kInfo,
               "MetaTrader update: a new build was downloaded — the files that run now are set "
               "aside first",
               {{"path", exe}, {"build", running}, {"pending", pendingBuild(dir)}});
  }
}

bool UpdateSilent(std::string_view setting) {
  const std::string exe = updatable(setting);
  if (exe.empty()) return false;
  const fs::path folder = InstallFolder(exe);
  const int running = terminalBuild(exe);
  // A build already marked good, or an unknown build, is never treated as silent.
  if (running == 0 || running == goodBuild(folder)) return false;
  auto data = DataDir(exe);
  if (!data.ok() || !silentSince(folder, *data)) return false;
  // This is true only when takeBack would have an earlier build to use: a different set-aside
  // build, or a regular install with a known, different build.
  if (const int kept = readBuild(safeDir(folder) / "build"); kept != 0 && kept != running) {
    return true;
  }
  const std::string regular = Resolve("");
  if (regular.empty()) return false;
  const int regular_build = terminalBuild(regular);
  return regular_build != 0 && regular_build != running;
}

bool UpdateSilentFor(std::string_view setting, Duration age, const Clock& clock) {
  const std::string exe = updatable(setting);
  if (exe.empty()) return false;
  auto st = fsys().Stat(exe);
  if (!st.ok()) return false;
  const TimePoint changed{
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(st->mtime_ns))};
  // An executable changed less than `age` ago is not judged yet.
  if (clock.Now() - changed < age) return false;
  return UpdateSilent(setting);
}

void MarkGoodBuild(std::string_view setting) {
  const std::string exe = updatable(setting);
  if (exe.empty()) return;
  markGood(InstallFolder(exe), terminalBuild(exe));
}

int PendingUpdate(std::string_view setting) {
  const std::string exe = updatable(setting);
  if (exe.empty()) return 0;
  const fs::path folder = InstallFolder(exe);
  const int pending = pendingBuild(updateDirOf(folder));
  const auto held = readBuilds(safeDir(folder) / "held");
  // Returns 0 when there is no download, the download is the build already running, or it is held.
  if (pending == 0 || pending == terminalBuild(exe) ||
      std::find(held.begin(), held.end(), pending) != held.end()) {
    return 0;
  }
  return pending;
}

int InstalledBuild(std::string_view setting) {
  // Unlike the other entry points, this does not go through updatable, so it also answers outside
  // Wine and for installs that are not owned.
  const std::string exe = Resolve(setting);
  return exe.empty() ? 0 : terminalBuild(exe);
}

std::pair<std::pair<int, int>, Status> TakeBackUpdate(std::string_view setting,
                                                      const LaunchOptions& opt) {
  const std::string exe = updatable(setting);
  if (exe.empty()) return {{0, 0}, MakeFault(kNotFound, ErrNotGuarded)};
  const int failed = terminalBuild(exe);
  // The terminal is stopped before its files are replaced; if stopping fails, nothing is copied.
  if (Status s = stopTerminal(exe, "to put back the build it ran before its update", opt);
      !s.ok()) {
    return {{failed, 0}, s};
  }
  // The regular install is whatever Resolve("") names, and it is used only as the fallback source
  // in takeBack.
  const std::string regular = Resolve("");
  const fs::path regular_folder = regular.empty() ? fs::path() : InstallFolder(regular);
  const int regular_build = regular.empty() ? 0 : terminalBuild(regular);
  const fs::path folder = InstallFolder(exe);
  auto back = takeBack(folder, updateDirOf(folder), regular_folder, failed, regular_build);
  if (!back.ok()) return {{failed, 0}, back.error()};
  opt.logger->Log(log::Level::kWarn,
                  "MetaTrader update: the new build did not start — the earlier one is back",
                  {{"path", exe}, {"failed", failed}, {"back", *back}});
  // The pair holds the failed build and the build that was put back.
  return {{failed, *back}, OkStatus()};
}

}  // namespace kvn::mt5
