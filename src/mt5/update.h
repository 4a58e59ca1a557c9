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

std::string updatable(std::string_view setting);
void GuardUpdate(std::string_view setting, log::Logger& logger);
int PendingUpdate(std::string_view setting);
int InstalledBuild(std::string_view setting);
// The failed build, the build put back, and an error.
std::pair<std::pair<int, int>, Status> TakeBackUpdate(std::string_view setting,
                                                      const LaunchOptions& opt = {});

}  // namespace kvn::mt5
