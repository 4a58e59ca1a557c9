// The user's known folders: where per-user configuration, cache and data live, and the
// temporary folder. On Linux these are the XDG base folders.
//
// Each call reads the environment again; none creates a folder. A variable holding a
// relative path is ignored, as the XDG rules say, and the home-based default is used.
// Safe from any thread as long as nothing changes the environment meanwhile.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace kvn::platform {

// Neither the XDG variable nor $HOME gives a folder. The error returned wraps this one and
// names the variables: "neither $XDG_CONFIG_HOME nor $HOME is defined".
inline const Error ErrNoHome = Error::Fixed("$HOME is not defined");

// The per-user configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::filesystem::path> UserConfigDir();

// The per-user cache folder, for data that stays on this machine: $XDG_CACHE_HOME, else
// $HOME/.cache.
Result<std::filesystem::path> UserCacheDir();

// The per-user data folder, where programs of the user are kept: $XDG_DATA_HOME, else
// $HOME/.local/share.
Result<std::filesystem::path> UserDataDir();

// The temporary folder: $TMPDIR when set, else /tmp. Never fails.
std::filesystem::path TempDir();

}  // namespace kvn::platform
