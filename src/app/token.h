// A profile's folder ("profiles/<key>" in the data folder, "profiles/default" for an empty
// key) and what the commands keep there: the bridge token, the secret its bridge asks of the
// expert and the terminal set-up writes into the expert's inputs ("bridge.token", made on
// first use), and the profile's signal journal. Used by the test-signal and history
// commands, the terminal commands and the supervisor.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/logfile.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/fs.h"
#include "store/store.h"

namespace kvn::app {

// The folder of a profile inside the data folder; "default" for an empty key.
std::filesystem::path ProfileFolder(const std::filesystem::path& data_dir, std::string_view key);

// The profile's folder in the data folder, its key checked first; creates nothing but the
// data folder (which `data_dir` makes). Errors: the data folder's; "profile key %q cannot
// name a folder" for a key that would leave "profiles" (such as "../x").
Result<std::filesystem::path> ProfileDir(const DataDirFn& data_dir, std::string_view key);

// Opens the profile's signal journal in ProfileDir (store::SignalStore::OpenSignals, which
// creates the folder and the database and migrates it), on `clock` and `fs`. Errors:
// ProfileDir's; the journal's.
Result<std::unique_ptr<store::SignalStore>> OpenSignals(const Context& ctx,
                                                        const DataDirFn& data_dir,
                                                        platform::FileSystem& fs,
                                                        const Clock& clock, std::string_view key);

// The profile's token: read from its folder, or made (32 hex digits, 0600) when there is
// none; the folder is created owner-only first. Errors: the data folder's; "profile key %q
// cannot name a folder" for a key that would leave "profiles"; "profile folder: %w"; the
// bridge's token errors.
Result<std::string> BridgeTokenForProfile(const DataDirFn& data_dir, platform::FileSystem& fs,
                                          std::string_view key);

}  // namespace kvn::app
