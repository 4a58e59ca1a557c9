// The own-settings file `settings.own.json`: the profiles' settings kept on this computer
// while settings sync with the website is switched off.
//
// While sync is off, value changes of a profile's settings go into its own settings
// (ApplyOwn) instead of to the website, and the own settings stand in for the website's
// overwrites when effective settings are built (Built, server_map.h). When sync is switched
// on again, each profile's own settings are handed to the website (OwnChanges) and the file
// is removed (DropOwn).
//
// The file lives in the data folder and holds one JSON object: website profile ids as
// decimal text, each holding that profile's scopes ("general", "listener_" + id), each an
// object of setting keys to values. It is written to "settings.own.json.tmp" (owner-only,
// 0600) and moved into place.
//
// Callers: the profile supervisor, which lets only one hand-over run at a time and never
// edits one profile's own settings from two tasks at once.
//
// Threads: no lock is taken; the functions are pure or touch only the own file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/changes.h"
#include "config/server_map.h"
#include "platform/fs.h"

namespace kvn::config {

inline constexpr std::string_view kOwnSettingsFile = "settings.own.json";

// Own settings of all profiles: website profile id -> scope -> key -> raw value. A profile
// without any own value has no entry.
using OwnSettings = std::map<std::int64_t, ScopedValues>;

// The own settings from `<dataDir>/settings.own.json`. nullopt when the file is missing,
// unreadable, not JSON or not of the file's shape (the caller then writes it anew from the
// website's overwrites); a file holding JSON null gives an empty set.
std::optional<OwnSettings> LoadOwn(platform::FileSystem& fsys,
                                   const std::filesystem::path& dataDir);

// Writes `own` to `<dataDir>/settings.own.json` through the ".tmp" file (0600; a leftover
// temporary file is removed first, so the mode is always set at creation). Errors as they
// come: a value that is not JSON, the removal, write or rename failure. On failure the
// previous file is left as it was.
Status SaveOwn(platform::FileSystem& fsys, const std::filesystem::path& dataDir,
               const OwnSettings& own);

// Removes the file; a file already missing is no error. Errors: other removal failures.
Status DropOwn(platform::FileSystem& fsys, const std::filesystem::path& dataDir);

// What ApplyOwn gives: the profile's new own settings and the changes that must still go to
// the website (trading switch, listener records, removals), in the order they came.
struct AppliedOwn {
  ScopedValues Own{};
  std::vector<Change> Passed{};
};

// Applies `changes` to a copy of one profile's own settings (`own` is not modified):
//  - a restore keeps only the "general" keys "symbols.map" and "risk.prop.*" (not passed on);
//  - a removal drops the listener's scope and is passed on;
//  - a value change (non-empty Scope) sets the key, or deletes it (and an emptied scope) when
//    the value is absent or, in "general", equals the map's default; not passed on;
//  - any other change is passed on.
// Error: a change's Value is not JSON (nothing else is returned).
Result<AppliedOwn> ApplyOwn(const ScopedValues& own, const ServerMap& m,
                            std::span<const Change> changes);

// The changes that hand one profile's own settings to the website: "general" first, then
// the other scopes in byte order, keys in byte order; a value that is not JSON is skipped.
std::vector<Change> OwnChanges(const ScopedValues& own);

}  // namespace kvn::config
