// The profile's bridge token: the secret its bridge asks of the expert and the terminal
// set-up writes into the expert's inputs. Kept in "bridge.token" in the profile's folder
// ("profiles/<key>" in the data folder, "profiles/default" for an empty key), made on
// first use. Used by the test-signal command, the terminal commands and the supervisor.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/logfile.h"
#include "base/result.h"
#include "platform/fs.h"

namespace kvn::app {

// The folder of a profile inside the data folder; "default" for an empty key.
std::filesystem::path ProfileFolder(const std::filesystem::path& data_dir, std::string_view key);

// The profile's token: read from its folder, or made (32 hex digits, 0600) when there is
// none; the folder is created owner-only first. Errors: the data folder's; "profile key %q
// cannot name a folder" for a key that would leave "profiles"; "profile folder: %w"; the
// bridge's token errors.
Result<std::string> BridgeTokenForProfile(const DataDirFn& data_dir, platform::FileSystem& fs,
                                          std::string_view key);

}  // namespace kvn::app
