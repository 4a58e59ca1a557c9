// Profile accounts: the account settings that travel with the user's website account and
// their stamp, following the signed-in account (set-aside profiles), binding a profile to
// a broker account, restoring settings to their defaults, and new listener ids.
//
// Callers: the window's local API (settings pages, restoring defaults, adding a listener,
// pulling the account's profiles, account binding), the program entry (reconciling local
// profiles with the signed-in account at start) and the healing of retired choices (a
// restored empty listener as the listener defaults).
//
// No lock is taken: callers hold the configuration lock while they change a shared
// configuration. Nothing here fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"

namespace kvn::config {

// The account settings of a configuration: app.language, bridge.link and the four remote
// switches. Equal when all six fields are equal (texts compared exactly).
struct Account {
  std::string Language;
  std::string Link;
  bool Enabled = false;
  bool Activity = false;
  bool Settings = false;
  bool Raw = false;

  friend bool operator==(const Account&, const Account&) = default;
};

Account AccountOf(const Config& cfg);

// Sets changed.remote.updated_at to the clock's time (UTC, whole seconds, "Z") when the
// account settings of `changed` differ from those of `before`; otherwise nothing.
void StampAccount(Config& changed, const Config& before,
                  const Clock& clock = SystemClock::Instance());

// What FollowAccount moved.
struct Followed {
  std::vector<Profile> SetAside;  // profiles set aside now, in list order
  std::vector<Profile> Back;      // set-aside profiles brought back, in set-aside order
};

// Keeps in the profile list only the profiles whose server_id is one of `ids` (the first
// holder of each id), sets the others aside, and brings back set-aside profiles whose id is
// on the account and not yet placed (their bridge_port cleared to 0 when a placed profile
// already has it). New list: the staying profiles, then the returning ones; new set-aside
// list: those that stayed aside, then those set aside now. app.profile is not changed.
Followed FollowAccount(Config& cfg, const std::set<std::int64_t>& ids);

// The answer of Tie.
struct TieAnswer {
  bool Send = false;   // the local binding wins: send it to the website
  bool Taken = false;  // the profile took the website's binding

  friend bool operator==(const TieAnswer&, const TieAnswer&) = default;
};

// Decides between the profile's broker account and the website's (login, server):
// account_untold set, or an empty website login while the profile has an account: Send.
// Else a non-empty website login that the profile lacks (no account, or another login):
// the account becomes {login, server} and Taken. Else neither (a server that differs
// while the login is the same is not taken over).
TieAnswer Tie(Profile& p, std::string_view login, std::string_view server);

// Takes the website's binding unconditionally: nothing for an empty login or the current
// login (false); otherwise the account becomes {login, server} (true). account_untold is
// ignored.
bool TakeTie(Profile& p, std::string_view login, std::string_view server);

// True only when the account is present, its login equals `login` exactly and its server
// equals `server` without regard to letter case.
bool Same(const std::optional<MT5Account>& a, std::string_view login, std::string_view server);

// The settings put back to the defaults (defaultSettings()), keeping the trading switch,
// the whole risk.prop block, the aliases (the defaults' aliases with these written over
// them) and the listeners, each restored as below, in order.
Shared Restored(const Shared& s);
Shared Restored(const Profile& p);

// The listener put back to the listener defaults (the held website defaults with
// risk_multiplier 1 and prefilter "default", else newListenerDefaults()), keeping id,
// name, platform, chat, chat_title, forum, topics, enabled and mode.
Source Restored(const Source& s);

// "listener-" followed by 12 lower-case hex digits of secure random bytes; drawn again
// while `taken` (when given) says the id is in use, and when the random source fails.
std::string NewSourceID(const std::function<bool(std::string_view)>& taken = {});

}  // namespace kvn::config
