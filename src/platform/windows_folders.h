// The Windows folders that MetaTrader 5 keeps its files in, and the two forms of a path.
//
// MetaTrader names folders the way Windows shows them ("C:\Program Files\MetaTrader 5"):
// its data folder names are digests of that text and its origin.txt holds it. The program
// reaches the same folders through its own file system. On Windows both forms are one;
// on Linux MetaTrader runs under Wine and its C: drive is the folder drive_c of the Wine
// prefix ($WINEPREFIX, else ~/.wine), other drive letters are the links in its dosdevices
// folder, and every other folder is seen through Z:, the whole file system.
//
// Called by terminal management only. Each call reads the environment again and creates
// nothing; safe from any thread as long as nothing changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvn::platform {

// The per-user roaming application-data folder as MetaTrader sees it from the program's
// side (on Linux: drive_c/users/<user>/AppData/Roaming of the Wine prefix). Fails when no
// home folder is known (wraps ErrNoHome).
Result<std::filesystem::path> RoamingAppDataDir();

// The Program Files folders where installed programs live, first the native one, then the
// 32-bit one; folders the system does not name are left out (so the list may be empty).
std::vector<std::filesystem::path> ProgramFilesDirs();

// The text Windows programs see for a folder of the program's file system, e.g.
// "C:\Program Files\MetaTrader 5" for <prefix>/drive_c/Program Files/MetaTrader 5.
// `p` should be absolute and clean.
std::string WindowsPathOf(const std::filesystem::path& p);

// The folder of the program's file system that a Windows path names: the reverse of
// WindowsPathOf for drive-letter paths; "" for a text that is no such path.
std::filesystem::path HostPathOf(std::string_view windows_path);

}  // namespace kvn::platform
