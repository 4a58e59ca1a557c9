// Loading and saving the configuration file.

#include "config/load.h"

#include <chrono>
#include <utility>

#include "appdir/appdir.h"
#include "base/context.h"
#include "base/log.h"
#include "config/migrate.h"
#include "config/profiles.h"
#include "config/toml_io.h"
#include "config/validate.h"

namespace kvn::config {

namespace {

constexpr int kRenameTries = 8;
constexpr auto kRenameBackoff = std::chrono::milliseconds(50);

std::filesystem::path tempPath(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

// Removes a temporary file of ours; a folder of that name is not ours and stays.
void removeTemp(platform::FileSystem& fsys, const std::filesystem::path& tmp) {
  Result<platform::FileInfo> info = fsys.Stat(tmp);
  if (info.ok() && !info->is_dir) (void)fsys.Remove(tmp);  // best effort
}

}  // namespace

Loaded Load(const std::filesystem::path& path, platform::FileSystem& fsys,
            const DataDir& data_dir) {
  Config cfg = Default();
  Result<std::string> text = fsys.ReadFile(path);
  if (!text.ok()) return {std::move(cfg), Errorf("reading config: %w", text.error())};

  // A profile whose file lacks at_line must reach Migrate with it empty ("close"), not
  // with the new-profile default.
  cfg.risk.prop.at_line.clear();
  for (Profile& p : cfg.profiles) p.settings.risk.prop.at_line.clear();

  if (Status st = ReadToml(*text, cfg); !st.ok()) {
    return {std::move(cfg), Errorf("parsing config: %w", st.error())};
  }

  healRetiredChoices(cfg, fsys, data_dir);
  Migrate(cfg);
  repairRunnerOverrides(cfg);
  dropLimitsAboveProfile(cfg);
  hoistActive(cfg);
  stopInvalidProfiles(cfg);
  if (Status st = Validate(cfg); !st.ok()) return {std::move(cfg), std::move(st)};
  return {HeldOn(cfg), OkStatus()};
}

Loaded Load(const std::filesystem::path& path, platform::FileSystem& fsys) {
  return Load(path, fsys, appdir::Dir(fsys));
}

std::vector<std::string> UnknownKeys(const std::filesystem::path& path,
                                     platform::FileSystem& fsys) {
  Result<std::string> text = fsys.ReadFile(path);
  if (!text.ok()) return {};
  Config cfg = Default();
  std::vector<std::string> unused;
  if (!ReadToml(*text, cfg, &unused).ok()) return {};
  return unused;
}

Status Save(const std::filesystem::path& path, const Config& cfg, platform::FileSystem& fsys,
            const Clock& clock) {
  Config stored = cfg;
  writebackActive(stored);
  KVN_RETURN_IF_ERROR(Validate(stored));
  KVN_ASSIGN_OR_RETURN(std::string text, WriteToml(stored), "encoding config");

  const std::filesystem::path tmp = tempPath(path);
  // A temporary file left by an earlier failed save would keep its own mode when
  // truncated; removing it first lets the new one be created owner-only.
  removeTemp(fsys, tmp);
  if (Status st = fsys.WriteFile(tmp, text, platform::kFileMode, /*sync=*/true); !st.ok()) {
    removeTemp(fsys, tmp);  // a partly written file must not linger
    return Errorf("writing config: %w", st.error());
  }

  // The rename can fail for a moment on Windows while another program (an editor, a
  // virus scanner) holds the file open.
  Status renamed;
  for (int n = 1; n <= kRenameTries; ++n) {
    renamed = fsys.Rename(tmp, path);
    if (renamed.ok()) break;
    (void)clock.SleepFor(Context::Background(), n * kRenameBackoff);  // never cancelled
  }
  if (!renamed.ok()) return Errorf("writing config: %w", renamed.error());

  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (Status st = fsys.SyncDir(dir); !st.ok()) {
    // The new file is in place; only its survival of a power cut is in doubt.
    log::Warn("config folder not synced", {{"path", dir.string()}, {"err", st.error().Text()}});
  }
  return OkStatus();
}

}  // namespace kvn::config
