// The records of the account endpoints: the account's website profiles, the account-wide
// settings, the terms of service, the version and change log, and the website's settings
// bundle with the refusal of a settings change.
//
// The website's settings map, its profile records and the change records travel here as
// their JSON texts (`ServerSettings::profiles`, `SettingsMap`, the changes handed to
// `SaveSettings`): the configuration code reads and writes those records, so this header
// needs neither a JSON library nor the configuration's types.
//
// The operations are methods of Client (api/client.h); every one keeps no state and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kvn::api {

// One of the account's website profiles.
struct ProfileInfo {
  std::int64_t id = 0;
  std::string name;
  std::string avatar;
  std::int64_t position = 0;  // the profile's place in the account's list
  std::string mt5_login;
  std::string mt5_server;
};

// The answer of ProfilesOf: the profiles in the account's order and the account's id.
struct AccountProfiles {
  std::vector<ProfileInfo> profiles;
  std::int64_t account_id = 0;
};

// The four remote switches as the website keeps them.
struct RemoteSwitches {
  bool enabled = false;
  bool activity = false;  // the configuration's sync_activity
  bool settings = false;  // sync_settings
  bool raw = false;       // sync_raw_messages
};

// The account-wide settings kept by the website.
struct AccountSettings {
  std::string language;  // the application's language
  std::string bridge;    // the bridge link mode (the bridge section's `link`)
  RemoteSwitches remote;
  std::string updated_at;  // the remote switches' time stamp
};

// The answer of PutAccountSettings: the settings as the website now holds them, and
// whether it applied the ones sent (when not, the caller adopts `settings`).
struct SavedAccountSettings {
  AccountSettings settings;
  bool applied = false;
};

struct TermsDoc {
  std::string version;
  std::string url;
  std::string html;
};

// An update offer. The account-status answer and the self-updater use the same record.
struct VersionInfo {
  std::string latest;
  std::string minimum;
  std::string download_url;
  std::string binary_url;
  std::string signature;
};

struct Release {
  std::string version;
  std::string published_at;
  std::string notes;
};

// A reference to one of the website's settings documents.
struct SettingsRef {
  std::int64_t version = 0;
  std::int64_t moved = 0;
  std::int64_t news = 0;  // left out of the JSON form when zero
  std::string language;
  std::string hash;
  std::string url;

  // The settings-news mark the settings code records as seen: the larger of news and
  // moved.
  std::int64_t NewsMap() const { return news > moved ? news : moved; }
};

// The account-level part of the settings bundle. Values are JSON texts.
struct ServerAccount {
  std::map<std::string, std::string> application;  // setting key -> JSON value text
  bool application_set = false;
  std::map<std::string, std::string> account;  // setting key -> JSON value text
};

// The website's settings bundle.
struct ServerSettings {
  SettingsRef map;
  SettingsRef texts;
  SettingsRef page;
  // The website's profile records (the configuration's ServerProfile), each as the exact
  // JSON text received, in the website's order.
  std::vector<std::string> profiles;
  ServerAccount account;
};

// What SettingsMoved gives: what moved and what was added in the settings page, each as
// the exact JSON text received ("" when the answer lacks it).
struct SettingsChanges {
  std::string moved;
  std::string added;
};

// The website refused a settings change (its answer 422). The error's text is `Message`;
// read the fields with As<SettingRefused>(err). When `Confirm` is set the caller may ask
// the user and send again with the confirmation.
struct SettingRefused {
  std::string Message;
  std::string Gate;
  std::string Rule;
  std::string Confirm;
};
Error MakeSettingRefused(SettingRefused r);

}  // namespace kvn::api
