// App-owned terminals: a copy of the base install made for one profile below the folder
// "terminals" of the local folder, started portable. Only app-owned terminals may be
// logged out, moved or deleted; every destructive operation refuses other paths. When
// MetaTrader has moved an own terminal's data to the roaming data folder (it does so on
// some updates), carryBack brings the newer files home again before every start, set-up
// and move.
//
// Stateless; safe from any thread. Copies, moves and the carrying run on the caller's task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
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

// Stops an app-owned terminal and deletes its data folder and its install folder; under
// Wine also MetaTrader's note of it (the folder below the terminal root whose origin.txt
// names the install).
Status RemoveTerminal(const fs::path& install, const LaunchOptions& opt = {});

// Moves an app-owned install (and its data folder when that lies in the roaming root) to
// `new_folder`; the new install path. Errors: the refusal of EnsureOwned; "mt5: <folder>
// is already there"; "mt5: a data folder for <folder> is already there"; a rename's or
// origin.txt's error, after which every rename made is undone.
Result<fs::path> MoveTerminal(const fs::path& install, const fs::path& new_folder,
                              const LaunchOptions& opt = {});

// Brings an app-owned install's data back from its roaming data folder (never under Wine)
// and logs what happened.
void carryBack(const fs::path& install, log::Logger& logger);
// Moves the newer files of `roaming` into `install_folder` (never origin.txt,
// portable.txt or the program files lying directly in it) and deletes `roaming`, when its
// latest journal is later than the install's. Whether it carried, and an error ("mt5:
// carrying the data into the install: ...", "mt5: removing the emptied data folder: ...").
// Folders nested deeper than 64 levels are an error.
std::pair<bool, Status> carryRoaming(const fs::path& install_folder, const fs::path& roaming);
// Moves `source` to `target` unless the target is as new or newer (then nothing happens);
// copies when renaming fails.
Status moveNewer(const fs::path& source, const fs::path& target);

}  // namespace kvn::mt5
