// Where the program's files live: the data folder and the local folder.
//
// The data folder holds the configuration, the owner file and the set-aside accounts, the
// profiles' folders, the live outbox, the notices and the sign-in, device and update files.
// The local folder holds what must stay on this machine, chiefly the program's own
// terminals in its subfolder "terminals".
//
// Called by everything that names a file of its own: configuration, owner, the service
// client, the journal, the program entry. No call keeps state: each reads the environment
// again and makes sure that its folder exists, so the calls are safe from any thread as
// long as nothing changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace kvn::appdir {

// When set and not empty, the data folder; the local folder is then its subfolder "local".
inline constexpr const char* kDataDirEnv = "KVN_DATA_DIR";

// The data folder: $KVN_DATA_DIR, else "Korvane" in the user's configuration folder.
// Created with its parents, 0700, on every call. Failure: "data dir: <cause>".
Result<std::filesystem::path> Dir(platform::FileSystem& fsys = platform::DefaultFS());

// The local folder: $KVN_DATA_DIR/local, else "Korvane" in the user's cache folder.
// Created with its parents, 0700, on every call. Failure: "local dir: <cause>".
Result<std::filesystem::path> Local(platform::FileSystem& fsys = platform::DefaultFS());

// `name` (a file or folder name of the program's own) joined to Dir(); Dir()'s error is
// returned unchanged.
Result<std::filesystem::path> Path(std::string_view name,
                                   platform::FileSystem& fsys = platform::DefaultFS());

}  // namespace kvn::appdir
