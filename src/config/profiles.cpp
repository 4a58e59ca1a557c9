/*
 * Manages the profiles in a Config and keeps the active profile's settings in step with the
 * Config's top-level fields. The active profile is the one whose key equals app.profile, or
 * otherwise the first. hoistActive copies its settings up into the top fields, writebackActive
 * copies the top fields back down, and Stored, WithProfile and Adopt build on these. Alongside
 * this it derives each profile's bridge address and port, hands out free ports through a probe
 * guarded by a mutex, checks keys, names and ports, and derives new keys and avatar faces from
 * UTF-8 text.
 */
#include "config/profiles.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/numbers.h"

namespace kvn::config {

namespace {

// The tries run from base up to base + 500.
constexpr std::int64_t kPortsTried = 501;  // the base port and the 500 above it

// The profile that EnsureActive adds to an empty list.
Profile storedDefaultProfile() {
  Profile p;
  p.key = "default";
  p.name = "Default";
  p.mt5_path = "off";  // no terminal of its own yet
  p.settings = defaultSettings();
  return p;
}

// These four fields must match the ones SharedOf reads, or a round trip through the two would drop
// a field.
void setTop(Config& cfg, const Shared& s) {
  cfg.trading_enabled = s.trading_enabled;
  cfg.risk = s.risk;
  cfg.symbols = s.symbols;  // the alias map is copied with it
  cfg.sources = s.sources;
}

std::string joinHostPort(std::string_view host, std::int64_t port) {
  // A host containing ':' is an IPv6 literal and gets brackets: "::1" with port 5555 gives
  // "[::1]:5555".
  if (host.find(':') != std::string_view::npos) return Format("[%s]:%d", host, port);
  return Format("%s:%d", host, port);
}

// The port text of a listen address read as a decimal number; 0 when it is not one.
std::int64_t portNumber(std::string_view text) {
  auto n = ParseInt(text);
  return n.ok() ? *n : 0;
}

bool accountChanged(const std::optional<MT5Account>& before,
                    const std::optional<MT5Account>& after) {
  if (before.has_value() != after.has_value()) return true;
  if (!before) return false;
  // Logins compare exactly and servers compare case-insensitively, so "Demo" and "demo" count as
  // the same account. Two absent accounts count as unchanged.
  return before->login != after->login || !EqualFold(before->server, after->server);
}

// The module's replaceable port probe.
std::mutex probeMu;
platform::PortProbe& probeSlot() {
  // A function-local static that starts as PortFree. It is read and swapped only under probeMu.
  static platform::PortProbe probe = platform::PortFree;
  return probe;
}

// One character of UTF-8 text as a range loop over the bytes reads it: the code point and
// its length, or U+FFFD and length 1 for a byte that starts no valid sequence.
std::pair<char32_t, std::size_t> decodeChar(std::string_view s, std::size_t i) {
  constexpr char32_t kBad = 0xFFFD;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // The lo and hi bounds narrow the second byte for E0, ED, F0 and F4. This rejects overlong
  // forms, surrogates and code points above U+10FFFF, as UTF-8 requires.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kBad, 1};
  }
  // A sequence cut off by the end of the text gives U+FFFD with length 1, so the caller moves on
  // by a single byte.
  if (i + len > s.size()) return {kBad, 1};
  if (b(1) < lo || b(1) > hi) return {kBad, 1};
  for (std::size_t k = 2; k < len; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return {kBad, 1};
  }
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (b(k) & 0x3F);
  return {c, len};
}

}  // namespace

// Both an empty app.profile and an unknown key give 0. With an empty list, 0 is not a valid index,
// so callers either run EnsureActive first or check the list size.
std::size_t activeIndex(const Config& cfg) {
  if (cfg.app.profile.empty()) return 0;
  for (std::size_t i = 0; i < cfg.profiles.size(); ++i) {
    if (cfg.profiles[i].key == cfg.app.profile) return i;
  }
  return 0;
}

Profile ActiveProfile(const Config& cfg) {
  // With no profiles, a default is built on the fly and the list itself is left untouched.
  if (cfg.profiles.empty()) {
    Profile p;
    p.key = "default";
    p.name = "Default";
    p.settings = defaultSettings();
    return p;
  }
  return cfg.profiles[activeIndex(cfg)];
}

// An unknown key also gives 0, the same as the first profile. ProfileByKey is the way to tell a
// miss apart.
std::size_t ProfileIndex(const Config& cfg, std::string_view key) {
  for (std::size_t i = 0; i < cfg.profiles.size(); ++i) {
    if (cfg.profiles[i].key == key) return i;
  }
  return 0;
}

std::optional<Profile> ProfileByKey(const Config& cfg, std::string_view key) {
  for (const Profile& p : cfg.profiles) {
    if (p.key == key) return p;
  }
  return std::nullopt;
}

// A key that is not in the list makes activeIndex fall back to 0, so the first profile's settings
// are hoisted.
void SelectProfile(Config& cfg, std::string key) {
  cfg.app.profile = std::move(key);
  hoistActive(cfg);
}

void EnsureActive(Config& cfg) {
  if (cfg.profiles.empty()) cfg.profiles.push_back(storedDefaultProfile());
}

void hoistActive(Config& cfg) {
  EnsureActive(cfg);
  setTop(cfg, cfg.profiles[activeIndex(cfg)].settings);
}

// Must run before the Config is stored; otherwise edits made to the top fields never reach the
// active profile.
void writebackActive(Config& cfg) {
  EnsureActive(cfg);
  cfg.profiles[activeIndex(cfg)].settings = SharedOf(cfg);
}

Config Stored(const Config& cfg) {
  Config out = cfg;
  writebackActive(out);
  return out;
}

// Only the top fields change. The profile list and app.profile stay the same, so the result's
// active profile may differ from `p`.
Config ForProfile(const Config& cfg, const Profile& p) {
  Config out = cfg;
  setTop(out, p.settings);
  return out;
}

// Returns the changed copy and whether the key was found. On a miss, `change` is not called.
std::pair<Config, bool> WithProfile(const Config& cfg, std::string_view key,
                                    const std::function<void(Profile&)>& change) {
  Config out = cfg;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < out.profiles.size(); ++i) {
    if (out.profiles[i].key == key) {
      at = i;
      break;
    }
  }
  if (!at) return {std::move(out), false};
  Profile& p = out.profiles[*at];
  const std::optional<MT5Account> before = p.account;
  change(p);
  // The account is a value here, so an edit in place is seen as well as a replacement.
  if (accountChanged(before, p.account)) p.account_untold = true;
  // If the edited profile is the active one, its new settings are hoisted so that the top fields
  // match it.
  if (*at == activeIndex(out)) hoistActive(out);
  return {std::move(out), true};
}

Shared SharedOf(const Config& cfg) {
  return Shared{
      .trading_enabled = cfg.trading_enabled,
      .risk = cfg.risk,
      .symbols = cfg.symbols,
      .sources = cfg.sources,
  };
}

Config Adopt(const Config& cfg, const Shared& s) {
  Config out = cfg;
  setTop(out, s);
  // With an empty profile list, only the top fields take `s`.
  if (!out.profiles.empty()) out.profiles[activeIndex(out)].settings = s;
  return out;
}

std::string ListenFor(const Config& cfg, const Profile& p) {
  auto hp = SplitHostPort(cfg.bridge.listen);
  if (!hp) return cfg.bridge.listen;
  const std::int64_t port = p.bridge_port > 0 ? p.bridge_port : portNumber(hp->second);
  return joinHostPort(hp->first, port);
}

std::int64_t ListenPort(const Config& cfg, const Profile& p) {
  return p.bridge_port > 0 ? p.bridge_port : cfg.bridge.Port();
}

std::string PipeName(std::int64_t port) {
  // Gives a Windows named-pipe path such as \\.\pipe\kvn-5556.
  return Format("\\\\.\\pipe\\kvn-%d", port);
}

// Profiles that already have a port keep it. If none has one, the first profile without a port
// gets the base port without probing. Every later one takes the lowest port from base up that is
// neither used nor refused by the probe; for example, with base 5555 already used and 5556 free,
// the next profile gets 5556.
void assignBridgePorts(Config& cfg, const platform::PortProbe& probe) {
  const std::int64_t base = cfg.bridge.Port();
  if (!PortValid(base)) return;
  auto hp = SplitHostPort(cfg.bridge.listen);
  const std::string host = hp ? hp->first : std::string();

  std::set<std::int64_t> used;
  for (const Profile& p : cfg.profiles) {
    if (p.bridge_port > 0) used.insert(p.bridge_port);
  }
  bool first = used.empty();
  for (Profile& p : cfg.profiles) {
    if (p.bridge_port > 0) continue;
    if (first) {
      first = false;
      p.bridge_port = base;
      used.insert(base);
      continue;
    }
    // Never past the last port: tries stop at 65535 instead.
    const std::int64_t last = std::min(base + kPortsTried - 1, kMaxPort);
    std::int64_t port = base;
    for (port = base; port < last; ++port) {
      if (!used.contains(port) && probe(host, static_cast<int>(port))) break;
    }
    // When nothing qualified, the last port tried (base + 500, or 65535) is taken all the
    // same.
    p.bridge_port = port;
    used.insert(port);
  }
}

void assignBridgePorts(Config& cfg) {
  // The probe is copied under the lock and run without it, so a slow probe never holds probeMu,
  // and a concurrent SetBridgePortProbe only affects later calls.
  platform::PortProbe probe;
  {
    std::lock_guard lk(probeMu);
    probe = probeSlot();
  }
  assignBridgePorts(cfg, probe);
}

// Returns the previous probe, so a test can put it back afterwards.
platform::PortProbe SetBridgePortProbe(platform::PortProbe probe) {
  std::lock_guard lk(probeMu);
  std::swap(probeSlot(), probe);
  return probe;
}

bool ProfileKeySafe(std::string_view key) {
  // The key names a folder, so path separators, ':', control characters including DEL, and keys
  // made only of dots are refused. "a.b" passes; "..." does not.
  if (key.find_first_not_of('.') == std::string_view::npos) return false;  // "", ".", ".."
  for (unsigned char c : key) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::vector<Problem> validateProfiles(const Config& cfg) {
  std::vector<Problem> out;
  std::set<std::string> keys;
  std::set<std::int64_t> ports;
  for (std::size_t i = 0; i < cfg.profiles.size(); ++i) {
    const Profile& p = cfg.profiles[i];
    // At most one key problem is reported per profile: empty first, then unsafe, then duplicate.
    // The key is inserted even when it is bad, so a later copy still counts as a duplicate.
    if (p.key.empty()) {
      out.push_back(Problem{.Text = Format("profile[%d].key must not be empty", i)});
    } else if (!ProfileKeySafe(p.key)) {
      out.push_back(
          Problem{.Path = "key",
                  .Text = Format("profile[%d].key %q cannot name a folder: it must not hold \"/\", "
                                 "\"\\\", \":\" or control characters, nor be only dots",
                                 i, p.key)});
    } else if (keys.contains(p.key)) {
      out.push_back(Problem{.Text = Format("profile[%d].key %q is used twice", i, p.key)});
    }
    keys.insert(p.key);
    if (p.name.empty()) {
      out.push_back(Problem{.Text = Format("profile[%d].name must not be empty", i)});
    }
    // Port 0 means unset and is skipped. A port out of range, including a negative one, is
    // reported and kept out of the duplicate check.
    if (p.bridge_port != 0 && !PortValid(p.bridge_port)) {
      out.push_back(Problem{.Path = "bridge_port",
                            .Text = Format("profile[%d].bridge_port %d is not a port (1 to 65535)",
                                           i, p.bridge_port)});
    } else if (p.bridge_port > 0 && !ports.insert(p.bridge_port).second) {
      out.push_back(
          Problem{.Path = "bridge_port",
                  .Text = Format("profile[%d].bridge_port %d is used twice", i, p.bridge_port)});
    }
  }
  return out;
}

// Keeps ASCII letters and digits in lower case. Any run of other characters, non-ASCII ones
// included, becomes a single '-', which is never leading or trailing. For example, "Gold  VIP #2"
// gives "gold-vip-2".
std::string slugKey(std::string_view name) {
  std::string slug;
  bool gap = false;
  for (std::size_t i = 0; i < name.size();) {
    auto [c, len] = decodeChar(name, i);
    i += len;
    // Lower-casing maps two characters outside ASCII onto ASCII letters.
    if (c == 0x212A) c = 'k';  // KELVIN SIGN
    if (c == 0x0130) c = 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !slug.empty()) slug += '-';
      gap = false;
      slug += static_cast<char>(c);
    } else {
      gap = true;
    }
  }
  return slug;
}

Profile NewProfile(std::string name, std::span<const Profile> avoid) {
  const std::string slug = slugKey(name);
  const auto taken = [&](const std::string& k) {
    for (const Profile& p : avoid) {
      if (p.key == k) return true;
    }
    return false;
  };
  std::string key = slug;
  // Suffixes start at 2. With "gold" taken, "Gold" becomes "gold-2". A name such as "ééé" has an
  // empty slug, so it gets "profile-2", or a higher number if that is taken.
  for (std::int64_t n = 2; key.empty() || taken(key); ++n) {
    key = slug.empty() ? Format("profile-%d", n) : Format("%s-%d", slug, n);
  }
  Profile p;
  p.key = std::move(key);
  p.name = std::move(name);
  p.settings = defaultSettings();
  return p;
}

// A set avatar wins. Otherwise a hue from 0 to 359 is hashed from the key as h = (h * 31 + unit) %
// 360, where a character above U+FFFF counts as its UTF-16 high surrogate. For example, "a" gives
// "h97-letter" and "ab" gives (97 * 31 + 98) % 360 = 225, so "h225-letter".
std::string Face(const Profile& p) {
  if (!p.avatar.empty()) return p.avatar;
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < p.key.size();) {
    auto [c, len] = decodeChar(p.key, i);
    i += len;
    const std::uint32_t unit = c < 0x10000 ? c : 0xD800 + ((c - 0x10000) >> 10);
    h = (h * 31 + unit) % 360;
  }
  return Format("h%d-letter", h);
}

}  // namespace kvn::config
