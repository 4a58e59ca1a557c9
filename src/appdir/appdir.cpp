/*
 * Resolves the data and local folders from $KVN_DATA_DIR or the platform's user folders, and
 * creates them on every call. Dir and Local prefix their errors; Path builds on Dir.
 */
#include "appdir/appdir.h"

#include <cstdlib>

#include "platform/known_folders.h"

namespace kvn::appdir {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderName = "Korvane";

// $KVN_DATA_DIR, or an empty path when it is unset or empty.
fs::path dataDirFromEnv() {
  const char* v = std::getenv(kDataDirEnv);
  // An unset variable and an empty value both give an empty path, which the callers treat as
  // unset.
  return v == nullptr ? fs::path() : fs::path(v);
}

Result<fs::path> ensure(platform::FileSystem& fsys, fs::path dir) {
  // MakeDirs runs at kDirMode on every call, so a folder deleted in the meantime comes back.
  KVN_RETURN_IF_ERROR(fsys.MakeDirs(dir, platform::kDirMode));
  return dir;
}

Result<fs::path> dataDir(platform::FileSystem& fsys) {
  if (fs::path env = dataDirFromEnv(); !env.empty()) return ensure(fsys, env);
  KVN_ASSIGN_OR_RETURN(fs::path base, platform::UserConfigDir());
  return ensure(fsys, base / kFolderName);
}

Result<fs::path> localDir(platform::FileSystem& fsys) {
  // When the variable is set, the local folder nests inside the data folder.
  if (fs::path env = dataDirFromEnv(); !env.empty()) return ensure(fsys, env / "local");
  KVN_ASSIGN_OR_RETURN(fs::path base, platform::UserCacheDir());
  return ensure(fsys, base / kFolderName);
}

}  // namespace

Result<fs::path> Dir(platform::FileSystem& fsys) {
  Result<fs::path> dir = dataDir(fsys);
  if (!dir.ok()) return Wrap(dir.error(), "data dir");
  return dir;
}

Result<fs::path> Local(platform::FileSystem& fsys) {
  Result<fs::path> dir = localDir(fsys);
  if (!dir.ok()) return Wrap(dir.error(), "local dir");
  return dir;
}

Result<fs::path> Path(std::string_view name, platform::FileSystem& fsys) {
  KVN_ASSIGN_OR_RETURN(fs::path dir, Dir(fsys));
  // Dir's error, already prefixed, is passed through as is.
  return dir / name;
}

}  // namespace kvn::appdir
