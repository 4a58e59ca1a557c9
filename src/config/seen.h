// The three marker files of the settings page in the data folder, all owner-only (0600)
// and written in place:
//
//   "schema.seen.json"     {"fields": shape}: the shape of the settings page the user last
//                          acknowledged (SaveSeen / SeenSettings);
//   "settings.synced"      the UTC time of writing, RFC 3339 with whole seconds and "Z",
//                          and a line break: this data folder has once taken its settings
//                          from the account (MarkSynced / Synced);
//   "settings.moved.seen"  one JSON whole number: the last announcement of moved defaults
//                          the user has seen (SaveMovedSeen / MovedSeen).
//
// Callers: the loader (SeenSettings, to heal retired choices), the window's local API (the
// settings news: SaveMovedSeen, then SaveSeen with CurrentShape; the changelog: MovedSeen),
// the settings pull (MarkSynced, SaveMovedSeen) and the profile supervisor (Synced).
//
// Every call takes the file layer and the data folder as its caller resolved it (a path,
// or the resolver's error). A missing or damaged file reads as absent; write failures are
// returned. No call keeps state; the files are written by single calls without
// coordination, so a write racing a read at worst makes the read see the file as absent.
// None of these files is ever removed here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "config/schema.h"
#include "platform/fs.h"

namespace kvn::config {

inline constexpr const char* kSeenFile = "schema.seen.json";
inline constexpr const char* kSyncedFile = "settings.synced";
inline constexpr const char* kMovedSeenFile = "settings.moved.seen";

using DataDir = Result<std::filesystem::path>;

// The shape in "schema.seen.json"; nullopt when the folder is unresolved or the file is
// missing, unreadable, not valid JSON or holds no field.
std::optional<Shape> SeenSettings(platform::FileSystem& fsys, const DataDir& dir);

// Writes {"fields": shape} to "schema.seen.json". Errors: the data folder's, or the
// write's.
Status SaveSeen(platform::FileSystem& fsys, const DataDir& dir, const Shape& shape);

// True when "settings.synced" exists, and also when the data folder cannot be resolved.
bool Synced(platform::FileSystem& fsys, const DataDir& dir);

// Writes "settings.synced" with the clock's time. Errors: the data folder's, or the
// write's.
Status MarkSynced(platform::FileSystem& fsys, const DataDir& dir,
                  const Clock& clock = SystemClock::Instance());

// The number in "settings.moved.seen"; nullopt when the folder is unresolved or the file
// is missing or does not hold a whole number.
std::optional<std::int64_t> MovedSeen(platform::FileSystem& fsys, const DataDir& dir);

// Writes `n` to "settings.moved.seen". Errors: the data folder's, or the write's.
Status SaveMovedSeen(platform::FileSystem& fsys, const DataDir& dir, std::int64_t n);

// The load step "heal retired choices": healRetiredChoices(cfg, SeenSettings(fsys, dir)).
// Never fails; changes `cfg` in place (see schema.h).
void healRetiredChoices(Config& cfg, platform::FileSystem& fsys, const DataDir& dir);

}  // namespace kvn::config
