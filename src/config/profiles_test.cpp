/*
 * Checks the profile operations on small configurations built by three helpers: named gives a
 * profile with default settings, twoProfiles a hoisted pair whose settings differ, and portless a
 * list of port-less profiles behind one listen address. Each test runs one group of operations and
 * compares whole values, so a field an operation touches by mistake shows up as a mismatch. The
 * bridge-port tests pass their own probe, or replace the module's probe and put it back. Their
 * results therefore do not depend on which ports are free on the machine, except for the one port
 * a real listener holds.
 */
#include "config/profiles.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/local_socket.h"
#include "platform/net.h"

namespace kvn::config {
namespace {

// Settings start at defaultSettings(), so profiles made here compare equal in their settings until
// a test changes them; every other field keeps Profile's defaults.
Profile named(std::string key, std::string name = "P") {
  Profile p;
  p.key = std::move(key);
  p.name = std::move(name);
  p.settings = defaultSettings();
  return p;
}

// A configuration of two profiles whose settings tell them apart.
Config twoProfiles() {
  // Default() brings its own profile, which is replaced below. The two profiles differ in lots,
  // symbol map, trading switch and listeners, so a copy taken from the wrong one fails the
  // comparisons. hoistActive is needed because app.profile is empty: it makes main active and
  // copies its settings to the top level, which would otherwise keep Default()'s values.
  Config c = Default();
  Profile a = named("main", "Main");
  a.settings.risk.fixed_lots = 0.1;
  a.settings.symbols.map = {{"GOLD", "XAUUSD.a"}};
  Profile b = named("second", "Second");
  b.settings.risk.fixed_lots = 0.2;
  b.settings.trading_enabled = false;
  Source l;
  l.id = "listener-000000000001";
  b.settings.sources = {l};
  c.profiles = {a, b};
  hoistActive(c);
  return c;
}

TEST(Profiles, NewProfileKeys) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string key;
  };
  // Traced: "Gold Scalper #1" lower-cases to "gold", the space becomes "-", then "scalper", the
  // run " #" becomes one "-", then "1". Each taken key moves the result to the next suffix,
  // starting at 2. "Золото" has no ASCII letter or digit, so its slug is empty and the key falls
  // back to profile-2, then profile-3. In "  --A--b  " the runs at both ends vanish and the inner
  // "--" becomes one "-".
  const Case cases[] = {
      {"Gold Scalper #1", {}, "gold-scalper-1"},
      {"Gold Scalper #1", {"gold-scalper-1"}, "gold-scalper-1-2"},
      {"Gold Scalper #1", {"gold-scalper-1", "gold-scalper-1-2"}, "gold-scalper-1-3"},
      {"Золото", {}, "profile-2"},  // letters outside ASCII only
      {"Золото", {"profile-2"}, "profile-3"},
      {"#!?", {}, "profile-2"},
      {"  --A--b  ", {}, "a-b"},
  };
  for (const Case& c : cases) {
    std::vector<Profile> avoid;
    // Only the keys of avoid matter here; each key is wrapped in a profile because NewProfile
    // takes profiles.
    for (const std::string& k : c.taken) avoid.push_back(named(k));
    Profile p = NewProfile(c.name, avoid);
    EXPECT_EQ(p.key, c.key) << c.name;
    EXPECT_EQ(p.name, c.name) << "the name is kept exactly";
    // NewProfile sets only name, key and settings, so mt5_path stays empty and bridge_port stays
    // 0.
    EXPECT_EQ(p.settings, defaultSettings());
    EXPECT_TRUE(p.mt5_path.empty());
    EXPECT_EQ(p.bridge_port, 0);
  }
}

TEST(Profiles, HoistAndWriteBackKeepTopLevelEqualToActive) {
  Config c = twoProfiles();
  // app.profile is empty after twoProfiles, so position 0 is active and its settings are what
  // hoistActive copied up.
  EXPECT_EQ(SharedOf(c), c.profiles[0].settings) << "empty app.profile: the first is active";

  // SelectProfile hoists at once, so the top level switches to second's settings without another
  // call.
  SelectProfile(c, "second");
  EXPECT_EQ(activeIndex(c), 1u);
  EXPECT_EQ(SharedOf(c), c.profiles[1].settings);

  // An edit of the top-level copies reaches the stored form, not the original.
  c.risk.fixed_lots = 0.7;
  c.symbols.map["BTC"] = "BTCUSD.x";
  // Trace: lots 0.7 and the BTC mapping land in profile 1 of the copy only; profile 0 and c itself
  // keep their values.
  Config stored = Stored(c);
  EXPECT_EQ(stored.profiles[1].settings.risk.fixed_lots, 0.7);
  EXPECT_EQ(stored.profiles[1].settings, SharedOf(c));
  EXPECT_EQ(c.profiles[1].settings.risk.fixed_lots, 0.2) << "Stored works on a copy";
  EXPECT_EQ(stored.profiles[0], c.profiles[0]);

  // writebackActive changes c in place, doing to c what Stored did to its copy.
  writebackActive(c);
  EXPECT_EQ(c.profiles[1].settings, SharedOf(c));

  // A key that names no profile: the first acts, app.profile keeps its value.
  SelectProfile(c, "gone");
  EXPECT_EQ(c.app.profile, "gone");
  EXPECT_EQ(SharedOf(c), c.profiles[0].settings);
  // ProfileIndex answers 0 both for the first profile and for an unknown key, so only
  // ProfileByKey's nullopt tells the two apart.
  EXPECT_EQ(ProfileIndex(c, "gone"), 0u);
  EXPECT_EQ(ProfileIndex(c, "second"), 1u);
  EXPECT_FALSE(ProfileByKey(c, "gone").has_value());
  EXPECT_EQ(ProfileByKey(c, "second")->name, "Second");

  // Adopt changes the top level and the active profile alike.
  Shared s = defaultSettings();
  s.risk.fixed_cash = 99;
  // With "gone" selected the active position is 0, so Adopt writes s into profile 0 and leaves
  // profile 1 as it was.
  Config adopted = Adopt(c, s);
  EXPECT_EQ(SharedOf(adopted), s);
  EXPECT_EQ(adopted.profiles[0].settings, s);
  EXPECT_EQ(adopted.profiles[1], c.profiles[1]);

  // ForProfile shows another profile's settings without selecting it.
  Config shown = ForProfile(c, c.profiles[1]);
  // app.profile still selects position 0, so in shown the top level matches profile 1 while the
  // active profile is profile 0.
  EXPECT_EQ(SharedOf(shown), c.profiles[1].settings);
  EXPECT_EQ(shown.app.profile, "gone");
  EXPECT_EQ(shown.profiles, c.profiles);
}

TEST(Profiles, EmptyListDefaultProfile) {
  Config c = Default();
  // Default() holds one profile and an empty app.profile, so that profile is active and the top
  // level already equals its settings.
  ASSERT_EQ(c.profiles.size(), 1u);
  EXPECT_TRUE(c.app.profile.empty());
  EXPECT_EQ(SharedOf(c), c.profiles[0].settings);

  c.profiles.clear();
  // ActiveProfile's fallback has an empty mt5_path, while the stored default that EnsureActive
  // adds has "off"; the asserts at the end check that difference.
  Profile a = ActiveProfile(c);
  EXPECT_EQ(a.key, "default");
  EXPECT_EQ(a.name, "Default");
  EXPECT_TRUE(a.mt5_path.empty());
  EXPECT_EQ(a.settings, defaultSettings());
  EXPECT_TRUE(c.profiles.empty()) << "ActiveProfile does not change the configuration";

  Config written = c;
  // writebackActive runs EnsureActive first, so on an empty list both routes end with the same
  // single stored default.
  writebackActive(written);
  EnsureActive(c);
  for (const Config* x : {&c, &written}) {
    ASSERT_EQ(x->profiles.size(), 1u);
    EXPECT_EQ(x->profiles[0].key, "default");
    EXPECT_EQ(x->profiles[0].mt5_path, "off");
  }
}

TEST(Profiles, WithProfileMarksAccountChanges) {
  MT5Account acct;
  acct.login = "5001";
  acct.server = "Broker-Live";
  struct Case {
    const char* what;
    std::optional<MT5Account> before;
    std::function<void(Profile&)> change;
    bool untold;
  };
  // Trace of the marking: the server is compared without letter case, so "broker-live" keeps the
  // flag off. A new login, an in-place edit through the optional, a removal and an addition each
  // change the account and set the flag. A change outside the account leaves it off.
  const Case cases[] = {
      {"server differs only in letter case", acct,
       [](Profile& p) {
         MT5Account a;
         a.login = "5001";
         a.server = "broker-live";
         p.account = a;
       },
       false},
      {"new login", acct,
       [](Profile& p) {
         MT5Account a;
         a.login = "6002";
         a.server = "Broker-Live";
         p.account = a;
       },
       true},
      {"login edited in place", acct, [](Profile& p) { p.account->login = "7003"; }, true},
      {"account removed", acct, [](Profile& p) { p.account.reset(); }, true},
      {"account added", std::nullopt, [](Profile& p) { p.account.emplace().login = "1"; }, true},
      {"name only", acct, [](Profile& p) { p.name = "Renamed"; }, false},
  };
  for (const Case& k : cases) {
    Config c = twoProfiles();
    c.profiles[1].account = k.before;
    auto [out, found] = WithProfile(c, "second", k.change);
    ASSERT_TRUE(found) << k.what;
    EXPECT_EQ(out.profiles[1].account_untold, k.untold) << k.what;
    // WithProfile works on a copy, so c's flag stays false even when out's is set.
    EXPECT_FALSE(c.profiles[1].account_untold) << "the original is untouched: " << k.what;
  }

  // In twoProfiles main is active because app.profile is empty. A change to second must leave the
  // top-level risk alone, and a change to main must show up there.
  Config c = twoProfiles();
  auto [inactive, found] =
      WithProfile(c, "second", [](Profile& p) { p.settings.risk.fixed_lots = 3; });
  ASSERT_TRUE(found);
  EXPECT_EQ(inactive.risk, c.risk) << "a non-active profile's change leaves the top level";
  auto [active, found2] =
      WithProfile(c, "main", [](Profile& p) { p.settings.risk.fixed_lots = 3; });
  ASSERT_TRUE(found2);
  EXPECT_EQ(active.risk.fixed_lots, 3) << "the active profile's change is hoisted";
  auto [same, missing] = WithProfile(c, "nope", [](Profile& p) { p.name = "x"; });
  EXPECT_FALSE(missing);
  // A missing key gives back an unchanged copy and false; no profile is created.
  EXPECT_EQ(same, c);
}

TEST(Profiles, ListenAddresses) {
  struct Case {
    std::string listen;
    std::int64_t port;
    std::string addr;
    std::int64_t listenPort;
  };
  const Case cases[] = {
      {"127.0.0.1:8787", 8790, "127.0.0.1:8790", 8790},
      {"127.0.0.1:8787", 0, "127.0.0.1:8787", 8787},
      {"[::1]:8787", 8790, "[::1]:8790", 8790},
      {"localhost", 8790, "localhost", 8790},
      {"localhost", 0, "localhost", 0},
      {"127.0.0.1:http", 0, "127.0.0.1:0", 0},
  };
  // Traced: a bridge_port above 0 replaces the port of bridge.listen, and an IPv6 host keeps its
  // brackets; a port of 0 keeps the configured port. "localhost" has no port to split, so the
  // address stays as it is, while ListenPort still reports the profile's 8790, or 0 when the
  // profile has none.
  for (const Case& k : cases) {
    Config c = Default();
    c.bridge.listen = k.listen;
    Profile p = named("x");
    p.bridge_port = k.port;
    EXPECT_EQ(ListenFor(c, p), k.addr) << k.listen << " " << k.port;
    EXPECT_EQ(ListenPort(c, p), k.listenPort) << k.listen << " " << k.port;
  }
  // After the C++ escapes the expected name is \\.\pipe\kvn-8790.
  EXPECT_EQ(PipeName(8790), "\\\\.\\pipe\\kvn-8790");
}

// Bridge ports in list order, so a whole assignment is compared in one expectation.
std::vector<std::int64_t> portsOf(const Config& c) {
  std::vector<std::int64_t> out;
  for (const Profile& p : c.profiles) out.push_back(p.bridge_port);
  return out;
}

Config portless(const std::string& listen, int n) {
  Config c = Default();
  c.bridge.listen = listen;
  // The profile that Default() brings is removed, so the list holds only the n port-less profiles
  // p0, p1 and so on.
  c.profiles.clear();
  for (int i = 0; i < n; ++i) c.profiles.push_back(named("p" + std::to_string(i)));
  return c;
}

TEST(Profiles, AssignBridgePortsSkipsAPortHeldByARealListener) {
  // Port 0 lets the system pick the port; base is set just below it so that the second profile's
  // first probe lands on it.
  auto held = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(held.ok()) << held.error().Text();
  const int taken = (*held)->Port();
  const int base = taken - 1;
  // Checks the premise: if the real probe saw the held port as free, the expected ports below
  // would not follow.
  ASSERT_FALSE(platform::PortFree("127.0.0.1", taken));

  // The real probe for the held port; every other port counts as free so the test does
  // not depend on what else runs on this machine.
  std::vector<int> probed;
  platform::PortProbe probe = [&](std::string_view host, int port) {
    EXPECT_EQ(host, "127.0.0.1");
    probed.push_back(port);
    return port == taken ? platform::PortFree(host, port) : true;
  };
  Config c = portless("127.0.0.1:" + std::to_string(base), 3);
  // Trace: no profile holds a port, so p0 takes base unprobed. p1 skips base (used), probes taken
  // (busy), then base+2 (free). p2 skips base, probes taken again because no profile holds it,
  // skips base+2 (p1's) and takes base+3.
  assignBridgePorts(c, probe);
  EXPECT_EQ(portsOf(c), (std::vector<std::int64_t>{base, base + 2, base + 3}));
  EXPECT_EQ(probed, (std::vector<int>{taken, base + 2, taken, base + 3}))
      << "the first profile takes the base port unprobed; used ports are not probed";
}

TEST(Profiles, AssignBridgePortsRules) {
  const auto allFree = [](std::string_view, int) { return true; };

  // One profile already holds the base port: the port-less ones are all probed from 8788.
  Config c = portless("127.0.0.1:8787", 3);
  // p1 already holds 8787, so no profile takes the base port unprobed. p0 finds 8788, and p2,
  // skipping 8787 and 8788, finds 8789.
  c.profiles[1].bridge_port = 8787;
  assignBridgePorts(c, allFree);
  EXPECT_EQ(portsOf(c), (std::vector<std::int64_t>{8788, 8787, 8789}));

  // Nothing free: the last port tried, base + 500, all the same.
  Config full = portless("127.0.0.1:8787", 2);
  // p0 takes 8787 unprobed; p1 tries 8788 through 8787 + 500 = 9287, finds all busy and keeps the
  // last one.
  assignBridgePorts(full, [](std::string_view, int) { return false; });
  EXPECT_EQ(portsOf(full), (std::vector<std::int64_t>{8787, 9287}));

  // Never past 65535: the tries stop there, and the last one is taken all the same.
  Config top = portless("127.0.0.1:65534", 3);
  // p0 takes 65534; p1 can try only 65535; p2 skips 65534 and tries 65535 as its last port, so
  // both later profiles end on 65535.
  assignBridgePorts(top, [](std::string_view, int) { return false; });
  EXPECT_EQ(portsOf(top), (std::vector<std::int64_t>{65534, 65535, 65535}));

  // A base port that is no port (above 65535, near INT64_MAX): nothing is assigned.
  for (const char* listen : {"127.0.0.1:65536", "127.0.0.1:9223372036854775807"}) {
    Config wild = portless(listen, 2);
    // 65536 and INT64_MAX lie outside 1 to 65535, so every port stays 0.
    assignBridgePorts(wild, allFree);
    EXPECT_EQ(portsOf(wild), (std::vector<std::int64_t>{0, 0})) << listen;
  }

  // No numeric port in bridge.listen: nothing is assigned.
  Config bare = portless("localhost", 2);
  assignBridgePorts(bare, allFree);
  EXPECT_EQ(portsOf(bare), (std::vector<std::int64_t>{0, 0}));

  // The module's probe can be replaced.
  platform::PortProbe old =
      SetBridgePortProbe([](std::string_view, int port) { return port != 8788; });
  // The replacement rejects only 8788: p0 takes 8787 unprobed and p1 moves on to 8789.
  Config viaModule = portless("127.0.0.1:8787", 2);
  assignBridgePorts(viaModule);
  // The probe is restored before the check, so later tests get the module's probe back whatever
  // the result.
  SetBridgePortProbe(old);
  EXPECT_EQ(portsOf(viaModule), (std::vector<std::int64_t>{8787, 8789}));
}

TEST(Profiles, ValidateProfiles) {
  Config c = Default();
  c.profiles = {named("main"), named("main"), named("third", ""), named("../x"),
                named("a/b"),  named(".."),   named("c:d"),       named("")};
  // Expected, traced: [1] repeats [0]'s key; [2] has an empty name and repeats [0]'s port 8787;
  // "../x" and "a/b" hold "/", ".." is only dots and "c:d" holds ":". [7] has an empty key and is
  // reported only as empty. [3]'s port 8788 is unique and passes. Within [2] the name problem
  // comes before the port problem.
  c.profiles[0].bridge_port = 8787;
  c.profiles[2].bridge_port = 8787;
  c.profiles[3].bridge_port = 8788;
  std::vector<std::string> texts;
  std::vector<std::string> paths;
  for (const Problem& p : validateProfiles(c)) {
    EXPECT_TRUE(p.Kind.empty());
    texts.push_back(p.Text);
    paths.push_back(p.Path);
  }
  const std::string unsafe =
      "cannot name a folder: it must not hold \"/\", \"\\\", \":\" or control characters, nor "
      "be only dots";
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "profile[1].key \"main\" is used twice",
                       "profile[2].name must not be empty",
                       "profile[2].bridge_port 8787 is used twice",
                       "profile[3].key \"../x\" " + unsafe,
                       "profile[4].key \"a/b\" " + unsafe,
                       "profile[5].key \"..\" " + unsafe,
                       "profile[6].key \"c:d\" " + unsafe,
                       "profile[7].key must not be empty",
                   }));
  // Only the folder and port problems carry a Path; the duplicate key, the empty name and the
  // empty key carry none.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"", "", "bridge_port", "key", "key", "key", "key", ""}));

  // Spaces, dashes and a dot among other characters are accepted; only "/", "\", ":", control
  // characters and all-dot keys are refused.
  for (std::string_view ok : {"default", "gold-scalper-1", "Main Account", "v1.2"}) {
    EXPECT_TRUE(ProfileKeySafe(ok)) << ok;
  }
  // The explicit length 3 keeps the NUL inside "a\0b", where a plain literal would end; the tab is
  // a control character.
  const std::string_view bad[] = {
      "", ".", "...", "a\\b", "/abs", std::string_view("a\0b", 3), "tab\there"};
  for (std::string_view b : bad) {
    EXPECT_FALSE(ProfileKeySafe(b)) << b;
  }
}

TEST(Profiles, Face) {
  Profile p = named("default");
  EXPECT_EQ(Face(p), "h321-letter");
  p.key = "main";
  EXPECT_EQ(Face(p), "h121-letter");
  // A set avatar is returned as it is, with no hue.
  p.avatar = "a7";
  EXPECT_EQ(Face(p), "a7");
  // Above U+FFFF only the high surrogate counts; a stray byte counts as U+FFFD.
  Profile astral = named("\xF0\x9F\x98\x80");  // U+1F600: high surrogate 0xD83D
  // For a one-unit key the hue is that unit modulo 360: 0xD83D gives 277, and 0xFFFD in the next
  // check gives 13.
  EXPECT_EQ(Face(astral), Format("h%d-letter", 0xD83D % 360));
  Profile stray = named("\xFF");
  EXPECT_EQ(Face(stray), Format("h%d-letter", 0xFFFD % 360));
}

}  // namespace
}  // namespace kvn::config
