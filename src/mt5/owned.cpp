#include "mt5/owned.h"

#include <algorithm>

#include "appdir/appdir.h"
#include "mt5/copy.h"
#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/pe.h"
#include "platform/fs.h"

namespace kvn::mt5 {

Result<std::string> TerminalName(std::int64_t profile_id, std::string_view key) {
  if (profile_id > 0) return Format("p_%d", profile_id);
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
  KVN_ASSIGN_OR_RETURN(fs::path local, appdir::Local());
  if (Owned(local, path)) return {};
  return NotOwnedError(path.string());
}

Result<fs::path> CreateTerminal(const fs::path& base_exe, const fs::path& target) {
  if (base_exe.empty()) return MakeFault(kNoInstall, ErrNoInstallToCopy);
  const fs::path result = target / base_exe.filename();
  if (whole(result)) return result;
  auto& fsys = platform::DefaultFS();
  if (Status s = fsys.MakeDirs(target, kFolderMode); !s.ok()) {
    return MakeFault(kCopy, Errorf("mt5: %w", s.error()));
  }
  const fs::path base = InstallFolder(base_exe);
  if (Status s = copyFile(base / "Terminal.ico", target / "Terminal.ico");
      !s.ok() && !Is(s.error(), platform::ErrNotExist)) {
    return MakeFault(kCopy, Errorf("mt5: copying Terminal.ico: %w", s.error()));
  }
  std::vector<std::string> folders;
  if (!portable(base)) folders.push_back("Bases");
  folders.insert(folders.end(), {"Config", "Profiles", "Sounds"});
  for (const auto& name : folders) {
    if (!isDir(base / name)) continue;
    if (Status s = copyTree(base / name, target / name); !s.ok()) {
      return MakeFault(kCopy, Errorf("mt5: copying %s: %w", name, s.error()));
    }
  }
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
  KVN_RETURN_IF_ERROR(EnsureOwned(install));
  KVN_RETURN_IF_ERROR(stopTerminal(install, "to remove the profile's terminal", opt));
  auto& fsys = platform::DefaultFS();
  if (auto data = DataDir(install); data.ok()) {
    if (Status s = fsys.RemoveAll(*data); !s.ok()) {
      opt.logger->Log(log::Level::kWarn, "mt5: terminal data dir not removed",
                      {{"path", data->string()}, {"error", s.error()}});
    }
  }
  return fsys.RemoveAll(InstallFolder(install));
}

}  // namespace kvn::mt5
