// Settings change lists: what a local edit of a profile's settings, or of the application
// settings, tells the website, in the website's own scopes and keys (server_map.h).
//
// When the user edits a profile, the program compares the settings before and after the
// edit (Changes) and sends the list with the website profile id through the service
// client's settings call; an application edit sends ApplicationChanges. While settings sync
// is off the value changes go to the own-settings file instead (own_settings.h, ApplyOwn).
//
// Callers: the profile supervisor (Changes for every website profile in both the old and
// the new configuration when a configuration is saved; ApplicationChanges after an edit of
// the application settings) and the service client (Change::MarshalJSON, ChangesJSON).
//
// Threads: pure functions over their arguments; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "config/server_map.h"

namespace kvn::config {

// One change for the website. Exactly one kind is meant; MarshalJSON picks the first that
// applies in the order Restore, Listener, Remove, Trading, value.
struct Change {
  std::string Scope{};  // "general", "listener_" + id; empty for the other kinds
  std::string Key{};    // a map key: dotted profile path, listener member or application key
  RawJSON Value{};      // the new value; empty (written as null) when it no longer has one
  std::optional<ServerListener> Listener{};  // a new or changed listener's identity
  std::string Remove{};                      // the id of a removed listener
  std::optional<bool> Trading{};             // the profile's new trading switch
  bool Restore = false;                      // return the profile to the map's defaults

  // The JSON object of the change: {"restore": true}, {"listener": {...}}, {"remove": id},
  // {"trading": b}, or {"scope", "key", "value"} (an application change has scope "").
  // Error: the Value text is not JSON.
  Result<std::string> MarshalJSON() const;

  bool operator==(const Change&) const = default;
};

// A list of changes as one JSON array, each element Change::MarshalJSON. Errors as
// MarshalJSON's, wrapped with the change's index ("change 2: ...").
Result<std::string> ChangesJSON(std::span<const Change> changes);

// The changes from `before` to `after` (one profile's settings), in this order: the trading
// switch; removed listeners (in the before order); profile keys of the map (byte order)
// whose after value is present and not the same; then per after listener (in order) its
// identity when new or changed, its listener-map keys (byte order) that differ from the
// before listener's value (from the map default for a new listener), and its own values of
// "risk." profile keys whose "listener" is "override" or "limit". Values are the same when
// both are empty (absent, null, {} or []) or deeply equal (numbers by value). Never fails:
// settings that cannot be rendered count as an empty tree.
std::vector<Change> Changes(const ServerMap& m, const Shared& before, const Shared& after);

// One change per application key (kApplicationKeys order) whose value differs between the
// two records, carrying the key and the value in `after`.
std::vector<Change> ApplicationChanges(const App& before, const App& after);

// The name of the marker saying the user confirmed saving settings that allow trades
// without a stop loss. Context carries no values in this program, so the window's save
// path hands the marker to the settings call beside the context, under this name.
inline constexpr std::string_view noStopKey = "no_stop_confirmed";

}  // namespace kvn::config
