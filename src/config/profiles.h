// Profiles and the active profile: lookups by key, the active profile and the top-level
// copies of its settings (hoisting and writing back), changing one profile in a copy,
// making a new profile with a unique key, the face sent to the website, the bridge address
// and pipe of a profile, the automatic bridge ports and the profile-level checks.
//
// Callers: loading and saving (hoist after load, write back before save, bridge ports in
// the migration), validation, and outside this module the program entry, the profile
// supervisor and the window's local API.
//
// Operations that return a Config work on a copy and leave their argument unchanged; the
// others change the Config they are given. None of them locks: callers that share a
// configuration hold the supervisor's configuration lock while they read it, change a
// copy and put the copy in place. No operation here fails.
//
// The active position is 0 when app.profile is empty or names no profile, else the
// position of the first profile with that key. app.profile is never corrected here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/problems.h"
#include "platform/net.h"

namespace kvn::config {

// The position of the active profile (see above); 0 for an empty list.
std::size_t activeIndex(const Config& cfg);

// A copy of the active profile. With no profiles: key "default", name "Default", an empty
// mt5_path and defaultSettings(), without changing the configuration.
Profile ActiveProfile(const Config& cfg);

// The position of the first profile with exactly that key, or 0 when none has it.
std::size_t ProfileIndex(const Config& cfg, std::string_view key);

// A copy of the first profile with exactly that key; nullopt when none has it.
std::optional<Profile> ProfileByKey(const Config& cfg, std::string_view key);

// Sets app.profile to `key` (not checked) and hoists.
void SelectProfile(Config& cfg, std::string key);

// Adds the stored default profile (key "default", name "Default", mt5_path "off",
// defaultSettings()) when the list is empty; otherwise nothing.
void EnsureActive(Config& cfg);

// EnsureActive, then copy the active profile's trading switch, risk, symbols and listeners
// up to the top level.
void hoistActive(Config& cfg);

// EnsureActive, then replace the active profile's settings by the top-level values.
void writebackActive(Config& cfg);

// A copy in which the top-level values have been written back into the active profile:
// the configuration as it will be stored.
Config Stored(const Config& cfg);

// A copy whose top-level values are `p`'s settings; app.profile and the list untouched.
Config ForProfile(const Config& cfg, const Profile& p);

// A copy in which `change` has edited the first profile with that key; hoisted when that
// profile is the active one. A change of the broker account (one side absent, or another
// login, or a server differing beyond letter case) sets account_untold. (unchanged copy,
// false) when no profile has the key.
std::pair<Config, bool> WithProfile(const Config& cfg, std::string_view key,
                                    const std::function<void(Profile&)>& change);

// The top-level trading switch, risk, symbols and listeners as one settings record.
Shared SharedOf(const Config& cfg);

// A copy whose top-level values and whose active profile's settings are both `s`; with no
// profiles only the top-level values change.
Config Adopt(const Config& cfg, const Shared& s);

// The TCP address at which `p`'s bridge listens: bridge.listen with its port replaced by
// p.bridge_port when that is above 0 (an IPv6 host bracketed). bridge.listen unchanged
// when it cannot be split into host and port.
std::string ListenFor(const Config& cfg, const Profile& p);

// p.bridge_port when above 0, else the port of bridge.listen (0 when it has none).
std::int64_t ListenPort(const Config& cfg, const Profile& p);

// The name of the named pipe that the bridge opens beside its TCP listener on `port`:
// "\\.\pipe\kvn-" followed by the port in decimal.
std::string PipeName(std::int64_t port);

// The largest TCP port.
inline constexpr std::int64_t kMaxPort = 65535;
// True when `port` is a TCP port a listener can take: 1 to 65535.
constexpr bool PortValid(std::int64_t port) {
  return port >= 1 && port <= kMaxPort;
}

// Gives every profile without a bridge port one of its own. With no profile holding a
// port, the first port-less profile takes the base port without probing; every other one
// takes the first port from the base port up that no profile uses and that `probe` finds
// free on the host of bridge.listen (at most 501 tried and none above 65535; else the last
// tried all the same). Nothing is assigned when bridge.listen has no port of 1 to 65535. Ports
// already held are kept.
void assignBridgePorts(Config& cfg, const platform::PortProbe& probe);
// The same with the module's probe (platform::PortFree unless replaced).
void assignBridgePorts(Config& cfg);

// Replaces the module's port probe and returns the one it replaced. For tests; not to be
// called while another thread runs assignBridgePorts.
platform::PortProbe SetBridgePortProbe(platform::PortProbe probe);

// True when `key` can name a folder under "profiles" without leaving it: not empty, not
// made only of dots, and without "/", "\", ":" or control characters.
bool ProfileKeySafe(std::string_view key);

// The profile-level problems, in list order, each with its English Text (Kind empty):
// an empty key, a key that cannot name a folder (Path "key"), a key used by an earlier
// profile, an empty name, and a bridge_port above 0 that an earlier profile already has
// (Path "bridge_port": the second bridge could never listen).
std::vector<Problem> validateProfiles(const Config& cfg);

// The slug of a display name: lower-case ASCII letters and digits, every run of other
// characters one "-", no "-" at either end.
std::string slugKey(std::string_view name);

// A new profile named `name` (exactly as given) with a key made from it that none of
// `avoid` uses (slug, then slug-2, slug-3 …; profile-2, profile-3 … for an empty slug) and
// defaultSettings(); nothing else set. Callers pass the listed profiles, the profiles
// whose folders exist and, where it matters, the set-aside profiles.
Profile NewProfile(std::string name, std::span<const Profile> avoid);

// The avatar sent to the website: p.avatar when set, else "h<hue>-letter" with a hue from
// 0 to 359 derived from the key.
std::string Face(const Profile& p);

}  // namespace kvn::config
