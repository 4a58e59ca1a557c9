// App-owned terminals: a copy of the base install made for one profile below the folder
// "terminals" of the local folder, started portable. Only app-owned terminals may be
// logged out, moved or deleted; every destructive operation refuses other paths.
//
// Stateless; safe from any thread. Copies run on the caller's task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mt5/terminal.h"

namespace kvn::mt5 {

namespace fs = std::filesystem;

// The folder name of a profile's own terminal: "p_<id>" for an id above 0, else the
// profile key, which must be 1 to 64 characters of letters, digits, "-" and "_" (anything
// else could leave the terminals folder or name a device): ErrBadTerminalName otherwise.
Result<std::string> TerminalName(std::int64_t profile_id, std::string_view key);
fs::path TerminalDir(const fs::path& local, std::string_view name);

// Nothing when `path` is app-owned; else NotOwnedError(path) (or the local folder's error).
Status EnsureOwned(const fs::path& path);

// Copies the base install into `target`: Terminal.ico, Bases (only when the base is not
// portable), Config, Profiles, Sounds, and last terminal64.exe through "<name>.part".
// A target whose terminal64.exe is already whole is returned as it is.
Result<fs::path> CreateTerminal(const fs::path& base_exe, const fs::path& target);

// Stops an app-owned terminal and deletes its data folder and its install folder.
Status RemoveTerminal(const fs::path& install, const LaunchOptions& opt = {});

}  // namespace kvn::mt5
