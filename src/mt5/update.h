// MetaTrader update guard, for app-owned terminals under Wine only: before a downloaded
// build takes over, the program files that run now are set aside in kvn-safe; a build that
// then stays silent is taken back, remembered in kvn-safe/held, and its download removed
// whenever it shows up again. Outside Wine and for other terminals every operation does
// nothing (InstalledBuild still answers).
//
// No lock: every operation reads its files afresh; a repeated set-aside of the same build
// copies nothing. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "mt5/terminal.h"

namespace kvn::mt5 {

namespace fs = std::filesystem;

int readBuild(const fs::path& file);
std::vector<int> readBuilds(const fs::path& file);
std::string joinBuilds(const std::vector<int>& builds);
fs::path updateDirOf(const fs::path& install_folder);
int pendingBuild(const fs::path& update_dir);
Status dropDownload(const fs::path& update_dir, int build);
// "", "held" or "copied", and an error.
std::pair<std::string, Status> guard(const fs::path& install_folder, const fs::path& update_dir,
                                     int running);
// The build put back, or an error.
Result<int> takeBack(const fs::path& install_folder, const fs::path& update_dir,
                     const fs::path& regular_folder, int failed, int regular_build);

// No journal written since terminal64.exe of the install folder changed (false when the
// file cannot be examined).
bool silentSince(const fs::path& install_folder, const fs::path& data_dir);
// The build in kvn-safe/good, 0 for none.
int goodBuild(const fs::path& install_folder);
// Records `build` in kvn-safe/good unless it is 0 or there already (failures ignored).
void markGood(const fs::path& install_folder, int build);

std::string updatable(std::string_view setting);
void GuardUpdate(std::string_view setting, log::Logger& logger);
// The running build has written no journal since it came, is not the good one, and an
// earlier build can be put back (kvn-safe, or the regular install).
bool UpdateSilent(std::string_view setting);
// UpdateSilent, but only once terminal64.exe is at least `age` old on `clock`.
bool UpdateSilentFor(std::string_view setting, Duration age,
                     const Clock& clock = SystemClock::Instance());
// Records the running build as good: it connected its expert.
void MarkGoodBuild(std::string_view setting);
int PendingUpdate(std::string_view setting);
int InstalledBuild(std::string_view setting);
// The failed build, the build put back, and an error.
std::pair<std::pair<int, int>, Status> TakeBackUpdate(std::string_view setting,
                                                      const LaunchOptions& opt = {});

}  // namespace kvn::mt5
