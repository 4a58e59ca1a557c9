// The website's settings map, website profiles, and the effective settings built from them.
//
// The vendor's website is the authority for every profile's settings. Its settings map says
// for each setting its default, the first program version that knows it and whether a
// listener may hold its own value; each website profile carries the values the user changed
// (the overwrites), the trading switch and the listeners. This file reads those records from
// the website's JSON, turns a map and one website profile into the profile's effective
// settings (Built), keeps the map's defaults as the process-wide defaults of new profiles and
// listeners (HoldMap, into HoldDefaults of config.h), and applies the five application
// settings that travel with the account (WithApplication).
//
// Callers: the profile supervisor of the program entry fetches the map and the profiles
// through the service client and calls HoldMap and Built with its own version text and
// kvn::OlderVersion; the service client reads and writes the records' JSON.
//
// Threads: everything here works on its arguments only and may run on any thread, except
// HoldMap, which replaces the held defaults (one process-wide immutable pair swapped
// atomically by HoldDefaults; readers see the old or the new pair whole; no lock).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace kvn::config {

// A JSON value kept as its compact JSON text ("3", "\"split\"", "null"); empty for none.
using RawJSON = std::string;

// Scope -> setting key -> raw value: a website profile's overwrites and a profile's own
// settings. Scope "general" holds profile-level keys (dotted paths such as
// "risk.sizing_mode"); scope "listener_" + a listener id holds that listener's keys.
using ScopedValues = std::map<std::string, std::map<std::string, RawJSON>>;

inline constexpr std::string_view kGeneralScope = "general";
inline constexpr std::string_view kListenerScopePrefix = "listener_";

// One setting of the map.
struct MapEntry {
  RawJSON Default{};         // "default"; empty when the entry has none
  std::string MinVersion{};  // "min_version": lowest program version that may use it; empty: any
  // "listener", for profile-level keys: "no" (a listener never holds its own value),
  // "override" or "limit" (a listener may hold it as own value or own cap); other values
  // count as "override" for Built and are not compared by Changes.
  std::string Listener{};

  bool operator==(const MapEntry&) const = default;
};

// The settings map as the website sends it.
struct ServerMap {
  std::int64_t Version = 0;                       // "version": callers log it and cache by it
  std::map<std::string, MapEntry> Profile{};      // "profile": dotted paths into a profile
  std::map<std::string, MapEntry> Listener{};     // "listener": listener member names
  std::map<std::string, MapEntry> Application{};  // "application": the application keys

  bool operator==(const ServerMap&) const = default;
};

// One listener of a website profile; also a listener's identity in a change list.
struct ServerListener {
  std::string ID{};         // "id"
  std::string Platform{};   // "platform", left out of the JSON when empty
  std::string Name{};       // "name"
  std::string Chat{};       // "chat"
  std::string ChatTitle{};  // "chat_title"
  bool Forum = false;       // "forum"
  RawJSON Topics{};         // "topics": a list of {"id", "title"}, or null (also when empty)
  std::string Mode{};       // "mode"
  bool Enabled = false;     // "enabled"
  bool Webhook = false;     // "webhook", left out of the JSON when false

  bool operator==(const ServerListener&) const = default;
};

// One website profile, as the account's settings answer carries it.
struct ServerProfile {
  std::int64_t ID = 0;                      // "id": a profile's server_id
  std::string Name{};                       // "name": used in error texts
  bool TradingEnabled = false;              // "trading_enabled"
  ScopedValues Overwrites{};                // "overwrites"
  std::vector<ServerListener> Listeners{};  // "listeners", in the website's order

  bool operator==(const ServerProfile&) const = default;
};

// Reading the website's JSON. Unknown members are ignored; null reads as the empty value.
// Errors: ErrSyntax (not JSON, or not an object where one belongs) and ErrWrongType (a member
// of the wrong type, named by its path, as "listeners[1].forum: expected a boolean").
Result<ServerMap> ReadServerMap(std::string_view json);
Result<ServerProfile> ReadServerProfile(std::string_view json);
Result<ServerListener> ReadServerListener(std::string_view json);

// The JSON object of a listener (compact): "platform" left out when empty, "webhook" when
// false, "topics" null when empty. Never fails (bad topics text is written as null).
std::string WriteServerListener(const ServerListener& l);

// True when this program (`own`, its version text) is too old for an entry whose
// "min_version" is `minimum`. The program entry passes kvn::OlderVersion. A null predicate
// accepts every entry.
using VersionPredicate = std::function<bool(std::string_view own, std::string_view minimum)>;

// The effective settings of one website profile: the map's taken profile defaults, the
// profile's "general" overwrites of taken profile keys, its trading switch, and one listener
// per website listener (identity, taken listener defaults, its own overwrites: taken listener
// keys as members, taken "risk." profile keys whose "listener" is not "no" as own values in
// its override), read over the code defaults. An entry is taken when the map has it and
// `older(version, entry.MinVersion)` is false; others count as absent everywhere.
// Errors (no partial result):
//   "settings: %w"  the settings could not be rendered as JSON;
//   "settings: the website's settings for profile %q cannot be read: %w"  (the website
//                   profile's name) a default or overwrite does not read into its field;
//                   the cause is the reader's ErrWrongType / ErrNotFinite.
Result<Shared> Built(const ServerMap& m, const ServerProfile& p, std::string_view version,
                     const VersionPredicate& older);

// Derives the map's defaults (Built over a placeholder profile with one "watch" listener
// "-") and holds them through HoldDefaults: the listener record and the settings without
// listeners, as JSON, replaced in one step. A map that does not build, or does not give
// exactly one listener, leaves the held defaults as they were. Reports nothing.
void HoldMap(const ServerMap& m, std::string_view version, const VersionPredicate& older);

// The application settings that travel with the account, always handled in this order.
inline constexpr std::array<std::string_view, 5> kApplicationKeys = {
    "app.autostart", "app.start_minimized", "app.close_to_tray", "app.show_tips", "app.log_level"};

// The five application keys with the record's values as JSON ("true", "\"info\"").
std::map<std::string, RawJSON> Application(const App& app);

// `app` with the map's application defaults and then the account's application overwrites
// (key -> raw value) applied, key by key in kApplicationKeys order; a value of the wrong
// type is skipped; "app.log_level" is taken only when it is "debug", "info", "warn" or
// "error". No version test applies. Other fields are untouched.
App WithApplication(const App& app, const ServerMap& m,
                    const std::map<std::string, RawJSON>& overwrites);

}  // namespace kvn::config
