// Terminal folders: where an install of MetaTrader 5 keeps its data.
//
// Every operation starts from an install path (the full path of its terminal64.exe) and
// works on that install's data folder: the folder holding config, MQL5, bases and logs.
// The data folder is the install folder itself for a portable install (and for every
// install when the program runs under Wine), else a folder below the terminal root
// (MetaQuotes\Terminal in the roaming application-data folder) named by the MD5 digest of
// the install folder's Windows path, or the one whose origin.txt names the install.
//
// Stateless functions: nothing is cached, every call looks at the disk afresh; safe from
// any thread. Called by every other part of terminal management, the window panes and the
// program entry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kvn::mt5 {

namespace fs = std::filesystem;

inline constexpr std::string_view kTerminalExe = "terminal64.exe";

// What is at a path: a folder, a file (anything but a folder), anything at all.
bool isDir(const fs::path& p);
bool isFile(const fs::path& p);
bool present(const fs::path& p);

// The install folder of an install path: its parent, cleaned.
fs::path InstallFolder(const fs::path& install_path);

// The data folder of an install. Fails with a not_found Fault wrapping
// ErrEmptyInstallPath when the path has no folder part, and with the platform's error
// (unwrapped) when the roaming folder cannot be determined. A data folder that does not
// exist is no error.
Result<fs::path> DataDir(const fs::path& install_path);

// The 32 upper-case hexadecimal digits naming the data folder of an install folder given
// as Windows shows it ("C:\Program Files\MetaTrader 5" gives
// D0E8209F77C8CF37AD8BF550E51FF075, whatever the letter case).
std::string HashedName(std::string_view windows_folder);

// The terminal root (MetaQuotes/Terminal in the roaming folder).
Result<fs::path> terminalRoot();

struct Hashed {
  fs::path root;  // the terminal root
  fs::path dir;   // root / HashedName(...)
};
// The terminal root and the hashed data folder of an install folder.
Result<Hashed> hashedDataDir(const fs::path& install_folder);

// The folder below `root` whose origin.txt names `install_folder` (ignoring case, trailing
// separators and surrounding white space), or "" when none does. Folders are tried in
// name order; unreadable ones are passed over.
fs::path dataDirByOrigin(const fs::path& root, const fs::path& install_folder);

// The data folder below the terminal root that belongs to an install folder: by origin.txt
// first, by hash second (when it exists); "" when there is none.
fs::path roamingOf(const fs::path& install_folder);

// The install keeps its data in its own folder: always under Wine, else exactly when the
// install folder holds a folder "logs".
bool portable(const fs::path& install_folder);

// `path` lies below the folder "terminals" of the local folder `local` (not the folder
// itself, not beside it).
bool Owned(const fs::path& local, const fs::path& path);
// Owned under the program's local folder; false when that folder cannot be had.
bool owned(const fs::path& install_path);

// The folder "terminals" of the local folder, which holds the app-owned terminals.
fs::path TerminalsDir(const fs::path& local);

}  // namespace kvn::mt5
