// The account of the vendor's website that the local data belongs to, and the moving of
// one account's data aside and another's back when a different account signs in.
//
// The owner file "owner" in the data folder holds the account's id as decimal text, no
// line end, owner-only, written in place. An account that is not the one in use keeps its
// data under "accounts/<id>" in the data folder (its "config.toml" and the set-aside
// items) and its terminals under "accounts/<id>/terminals" in the local folder.
//
// Called by the program entry (at start, and Switch when another account signs in), the
// supervisor and the window (Of, Keep). No call keeps state. Switch moves files that the
// running profiles use: call it before any profile runs and while nothing else holds
// those files open.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace kvn::owner {

// The data folder's items that travel with an account, in the order they are moved.
inline constexpr std::array<std::string_view, 6> kSetAsideItems = {
    "profiles", "live.db", "live.db-wal", "live.db-shm", "notifications.json", "settings.synced"};

// The id in the owner file, or 0 when the file is absent, unreadable or not a signed
// 64-bit decimal number (white space around it is allowed).
std::int64_t Of(platform::FileSystem& fsys = platform::DefaultFS());

// Writes `id` to the owner file (0600, in place). Fails with appdir::Path's error or the
// write's error, each as it is.
Status Keep(std::int64_t id, platform::FileSystem& fsys = platform::DefaultFS());

struct [[nodiscard]] Switched {
  // Whether the second account had a set-aside configuration that came back.
  bool brought_back = false;
  Status status;
};

// Sets the data of account `from` aside and brings that of account `to` back, then records
// `to` as the owner:
//  1. The configuration file at `config_path`, the local folder's "terminals" and each of
//     kSetAsideItems move under "accounts/<from>"; an item that does not exist counts as
//     moved. When a move fails, the moves done are undone and the error is
//     "owner: setting <item> aside: <cause>". When "accounts/<from>" cannot be created:
//     "owner: <cause>", nothing moved.
//  2. When "accounts/<to>/config.toml" exists, the same items of `to` move back to their
//     places and the emptied "accounts/<to>" folders are removed. When a move fails, every
//     move of this switch is undone, last first, so that both accounts' data are as they
//     were, and the error is "owner: bringing <item> back: <cause>"; the owner file is not
//     changed.
//  3. Keep(to); its error is returned with the flag, the switch itself stands.
// No move ever replaces an existing file or folder: a target in the way fails that move
// with an error that Is platform::ErrExist. Errors of the data and local folders are
// returned as they are, with the flag false.
Switched Switch(const std::filesystem::path& config_path, std::int64_t from, std::int64_t to,
                platform::FileSystem& fsys = platform::DefaultFS());

}  // namespace kvn::owner
