/*
 * Creates, moves and removes terminal copies the app owns, and brings data that MetaTrader wrote
 * to a roaming data folder back into the install. CreateTerminal copies the base's icon and listed
 * folders and writes the executable last under a .part name, renaming it only once the copy is
 * complete. RemoveTerminal and MoveTerminal check ownership through EnsureOwned first, and
 * MoveTerminal runs carryBack before choosing how to move. carryRoaming, carryFolder and moveNewer
 * form the carrying path: a recursive walk that moves each file only when it is newer than its
 * counterpart, followed by deletion of the roaming folder.
 */
#include "mt5/owned.h"

#include <algorithm>

#include "appdir/appdir.h"
#include "mt5/copy.h"
#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/journal.h"
#include "mt5/pe.h"
#include "mt5/text.h"
#include "platform/fs.h"
#include "platform/windows_folders.h"
#include "wine/wine.h"

namespace kvn::mt5 {
namespace {

platform::FileSystem& fsys() {
  return platform::DefaultFS();
}

// Names never carried from a roaming data folder when they lie directly in it.
constexpr std::string_view kNeverCarried[] = {"origin.txt", "portable.txt", "terminal64.exe",
                                              "MetaEditor64.exe", "metatester64.exe"};

// Folders deeper than this are refused: a link that loops back would never end the walk.
constexpr int kMaxDepth = 64;

// Names are compared case-insensitively, so "PORTABLE.TXT" is skipped as well.
bool neverCarried(std::string_view name) {
  return std::any_of(std::begin(kNeverCarried), std::end(kNeverCarried),
                     [&](std::string_view n) { return EqualFold(n, name); });
}

// Moves every file below roaming/rel into install/rel; the first error ends the walk.
Status carryFolder(const fs::path& roaming, const fs::path& install, const fs::path& rel,
                   int depth) {
  if (depth > kMaxDepth) {
    return Errorf("%s: folders nested too deeply", (roaming / rel).string());
  }
  // A listing or stat failure ends the walk with that error; files already moved stay moved.
  KVN_ASSIGN_OR_RETURN(auto names, fsys().List(roaming / rel));
  for (const auto& name : names) {
    const fs::path sub = rel / name;
    KVN_ASSIGN_OR_RETURN(auto st, fsys().Stat(roaming / sub));
    if (st.is_dir) {
      KVN_RETURN_IF_ERROR(carryFolder(roaming, install, sub, depth + 1));
      continue;
    }
    // Only names lying directly in the roaming folder are skipped; the same names deeper down are
    // carried.
    if (depth == 0 && neverCarried(name)) continue;
    KVN_RETURN_IF_ERROR(moveNewer(roaming / sub, install / sub));
  }
  return {};
}

// origin.txt names its install folder as Windows shows it, on a single line.
Status writeOrigin(const fs::path& data_dir, const fs::path& install_folder) {
  // Writes one UTF-16 line holding the Windows form of the path.
  return writeUTF16(data_dir / "origin.txt", {platform::WindowsPathOf(install_folder)});
}

}  // namespace

Result<std::string> TerminalName(std::int64_t profile_id, std::string_view key) {
  // An id above 0 wins whatever the key is, e.g. (42, "gold") gives "p_42".
  if (profile_id > 0) return Format("p_%d", profile_id);
  // The ASCII check rejects empty keys, keys over 64 characters, dots, slashes, backslashes and
  // spaces, e.g. "..", "a/b" or "CON ".
  const bool safe =
      !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
      });
  if (!safe)
    return Error::Wrapping(Format("mt5: the profile key %q cannot name a terminal folder", key),
                           ErrBadTerminalName);
  return std::string(key);
}

fs::path TerminalDir(const fs::path& local, std::string_view name) {
  return TerminalsDir(local) / std::string(name);
}

Status EnsureOwned(const fs::path& path) {
  // Ownership is judged against the app's local folder; a failure to find that folder is returned
  // as the error.
  KVN_ASSIGN_OR_RETURN(fs::path local, appdir::Local());
  if (Owned(local, path)) return {};
  return NotOwnedError(path.string());
}

Result<fs::path> CreateTerminal(const fs::path& base_exe, const fs::path& target) {
  if (base_exe.empty()) return MakeFault(kNoInstall, ErrNoInstallToCopy);
  const fs::path result = target / base_exe.filename();
  // A target whose executable is whole is returned untouched, so files changed in it since the
  // copy are kept.
  if (whole(result)) return result;
  auto& fsys = platform::DefaultFS();
  if (Status s = fsys.MakeDirs(target, kFolderMode); !s.ok()) {
    return MakeFault(kCopy, Errorf("mt5: %w", s.error()));
  }
  const fs::path base = InstallFolder(base_exe);
  // A base without Terminal.ico is fine; any other copy error fails the creation.
  if (Status s = copyFile(base / "Terminal.ico", target / "Terminal.ico");
      !s.ok() && !Is(s.error(), platform::ErrNotExist)) {
    return MakeFault(kCopy, Errorf("mt5: copying Terminal.ico: %w", s.error()));
  }
  std::vector<std::string> folders;
  // Bases is copied only from a non-portable base; folders the base lacks are skipped.
  if (!portable(base)) folders.push_back("Bases");
  folders.insert(folders.end(), {"Config", "Profiles", "Sounds"});
  for (const auto& name : folders) {
    if (!isDir(base / name)) continue;
    if (Status s = copyTree(base / name, target / name); !s.ok()) {
      return MakeFault(kCopy, Errorf("mt5: copying %s: %w", name, s.error()));
    }
  }
  // The executable is copied last under a .part name, so the final name appears only once the
  // whole file is in place.
  const fs::path staged = target / (base_exe.filename().string() + ".part");
  if (Status s = copyFile(base_exe, staged); !s.ok()) {
    return MakeFault(kCopy, Errorf("mt5: copying %s: %w", base_exe.filename().string(), s.error()));
  }
  if (Status s = fsys.Rename(staged, result); !s.ok()) {
    return MakeFault(kCopy, Errorf("mt5: %w", s.error()));
  }
  return result;
}

Status RemoveTerminal(const fs::path& install, const LaunchOptions& opt) {
  // The order matters: ownership is checked before anything stops, and the terminal is stopped
  // before its files are deleted.
  KVN_RETURN_IF_ERROR(EnsureOwned(install));
  KVN_RETURN_IF_ERROR(stopTerminal(install, "to remove the profile's terminal", opt));
  auto& fsys = platform::DefaultFS();
  if (auto data = DataDir(install); data.ok()) {
    // A data folder that cannot be removed is only logged; the install folder is still removed.
    if (Status s = fsys.RemoveAll(*data); !s.ok()) {
      opt.logger->Log(log::Level::kWarn, "mt5: terminal data dir not removed",
                      {{"path", data->string()}, {"error", s.error()}});
    }
  }
  if (wine::Detected()) {
    if (auto root = terminalRoot(); root.ok()) {
      // Under Wine, the folder below the terminal root whose origin.txt names this install is
      // removed as well.
      if (const fs::path note = dataDirByOrigin(*root, InstallFolder(install)); !note.empty()) {
        if (Status s = fsys.RemoveAll(note); !s.ok()) {
          opt.logger->Log(log::Level::kWarn, "mt5: MetaTrader's note of the terminal not removed",
                          {{"path", note.string()}, {"error", s.error()}});
        }
      }
    }
  }
  return fsys.RemoveAll(InstallFolder(install));
}

Status moveNewer(const fs::path& source, const fs::path& target) {
  KVN_ASSIGN_OR_RETURN(auto from, fsys().Stat(source));
  // The target must be strictly older to be replaced, e.g. a source one minute old replaces a
  // target two hours old. A stat error other than absence is returned.
  if (auto to = fsys().Stat(target); to.ok()) {
    if (from.mtime_ns <= to->mtime_ns) return {};
  } else if (!Is(to.error(), platform::ErrNotExist)) {
    return to.error();
  }
  KVN_RETURN_IF_ERROR(fsys().MakeDirs(target.parent_path(), kFolderMode));
  // When the rename fails, the file is copied instead and the source stays until the roaming
  // folder is deleted.
  if (fsys().Rename(source, target).ok()) return {};
  return copyFile(source, target);
}

std::pair<bool, Status> carryRoaming(const fs::path& install_folder, const fs::path& roaming) {
  // An empty roaming path, or one that is the install folder itself, carries nothing.
  if (roaming.empty() || SamePathFold(CleanPath(roaming), CleanPath(install_folder))) {
    return {false, OkStatus()};
  }
  const TimePoint there = lastJournal(roaming);
  // A roaming folder with no journal, or whose latest journal is not strictly later than the
  // install's, carries nothing.
  if (there == TimePoint{} || there <= lastJournal(install_folder)) return {false, OkStatus()};
  if (Status s = carryFolder(roaming, install_folder, {}, 0); !s.ok()) {
    // Reports carried as true even on failure, since some files may already have moved.
    return {true, Errorf("mt5: carrying the data into the install: %w", s.error())};
  }
  if (Status s = fsys().RemoveAll(roaming); !s.ok()) {
    return {true, Errorf("mt5: removing the emptied data folder: %w", s.error())};
  }
  return {true, OkStatus()};
}

void carryBack(const fs::path& install, log::Logger& logger) {
  // Only app-owned installs outside Wine are carried back.
  if (!owned(install) || wine::Detected()) return;
  const fs::path folder = InstallFolder(install);
  const fs::path roaming = roamingOf(folder);
  auto [carried, s] = carryRoaming(folder, roaming);
  if (!s.ok()) {
    logger.Log(log::Level::kWarn, "mt5: could not bring the terminal's data back into its install",
               {{"from", roaming.string()}, {"install", folder.string()}, {"error", s.error()}});
  } else if (carried) {
    logger.Log(log::Level::kInfo,
               "mt5: brought the terminal's data back into its install, where it now stays (it "
               "had moved on MetaTrader's update)",
               {{"from", roaming.string()}, {"install", folder.string()}});
  }
}

Result<fs::path> MoveTerminal(const fs::path& install, const fs::path& new_folder,
                              const LaunchOptions& opt) {
  KVN_RETURN_IF_ERROR(EnsureOwned(install));
  const fs::path to = CleanPath(new_folder);
  // An existing target is refused before anything is carried or moved.
  if (present(to)) return Errorf("mt5: %s is already there", to.string());
  // Carrying first makes DataDir below see the install folder whenever roaming data was brought
  // home.
  carryBack(install, *opt.logger);
  const fs::path from = InstallFolder(install);
  const fs::path result = to / install.filename();
  // When the data lives in the install folder, one rename moves both.
  if (auto data = DataDir(install); data.ok() && SamePathFold(*data, from)) {
    // The data moves with the install; MetaTrader's note of it learns the new place.
    fs::path note;
    // The note is looked up before the rename, while its origin.txt still names the old folder.
    if (auto root = terminalRoot(); root.ok()) note = dataDirByOrigin(*root, from);
    KVN_RETURN_IF_ERROR(fsys().MakeDirs(to.parent_path(), kFolderMode));
    KVN_RETURN_IF_ERROR(fsys().RenameNoReplace(from, to));
    // origin.txt is rewritten only when the install has one; errors are ignored.
    if (isFile(to / "origin.txt")) (void)writeOrigin(to, to);  // ignored: only a note
    if (!note.empty()) (void)writeOrigin(note, to);            // ignored: only a note
    return result;
  }
  // Otherwise the data lives in the roaming root and must move to the folder derived for the new
  // install path.
  KVN_ASSIGN_OR_RETURN(fs::path data, DataDir(install));
  KVN_ASSIGN_OR_RETURN(Hashed hashed, hashedDataDir(to));
  // An occupied data folder for the new path is refused before any rename.
  if (present(hashed.dir)) return Errorf("mt5: a data folder for %s is already there", to.string());
  KVN_RETURN_IF_ERROR(fsys().MakeDirs(to.parent_path(), kFolderMode));
  KVN_RETURN_IF_ERROR(fsys().RenameNoReplace(from, to));
  // A data folder that does not exist yet is not moved, and no origin.txt is written for it.
  const bool moved_data = present(data);
  if (moved_data) {
    if (Status s = fsys().RenameNoReplace(data, hashed.dir); !s.ok()) {
      (void)fsys().Rename(to, from);  // undone; the rename's error is the one to report
      return s.error();
    }
  }
  if (Status s = moved_data ? writeOrigin(hashed.dir, to) : OkStatus(); !s.ok()) {
    (void)fsys().Rename(hashed.dir, data);  // undone, as far as it goes
    (void)fsys().Rename(to, from);
    return s.error();
  }
  return result;
}

}  // namespace kvn::mt5
