/*
 * Exercises the account helpers with table-driven cases: StampAccount against a manual clock,
 * FollowAccount on a mixed profile list and set-aside list, Tie, TakeTie and Same on broker
 * bindings, Restored on a settings record and its listener, and NewSourceID with and without a
 * taken-check. Each test builds its own inputs from Default(), defaultSettings() or plain structs,
 * so no state passes between tests. List results are compared through their keys, so both
 * membership and order are checked in one expectation.
 */
#include "config/accounts.h"

#include <gtest/gtest.h>

#include <regex>

namespace kvn::config {
namespace {

// Name equals key so failures print readably; a server_id of 0 is never in the id sets used below,
// so such profiles always end up aside.
Profile webProfile(std::string key, std::int64_t serverID, std::int64_t port) {
  Profile p;
  p.key = std::move(key);
  p.name = p.key;
  p.server_id = serverID;
  p.bridge_port = port;
  return p;
}

// Reducing profiles to keys lets one EXPECT_EQ check both which profiles moved and their order.
std::vector<std::string> keys(const std::vector<Profile>& ps) {
  std::vector<std::string> out;
  for (const Profile& p : ps) out.push_back(p.key);
  return out;
}

TEST(Accounts, StampOnlyWhenAccountSettingsChange) {
  // The clock carries 750 milliseconds past noon, so the expected stamp ending in ":00Z" proves
  // the fraction is dropped to whole seconds.
  ManualClock clock(std::chrono::sys_days{std::chrono::March / 1 / 2025} + std::chrono::hours(12) +
                    std::chrono::milliseconds(750));
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
    bool stamped;
  };
  // Each case changes one field; only the six Account fields may move updated_at, and the
  // risk-only case must leave the old stamp untouched.
  const Case cases[] = {
      {"risk only", [](Config& c) { c.risk.fixed_lots = 2; }, false},
      {"language", [](Config& c) { c.app.language = "ro"; }, true},
      {"bridge link", [](Config& c) { c.bridge.link = "socket"; }, true},
      {"remote master", [](Config& c) { c.remote.enabled = !c.remote.enabled; }, true},
      {"activity", [](Config& c) { c.remote.sync_activity = !c.remote.sync_activity; }, true},
      {"settings", [](Config& c) { c.remote.sync_settings = !c.remote.sync_settings; }, true},
      {"raw", [](Config& c) { c.remote.sync_raw_messages = !c.remote.sync_raw_messages; }, true},
  };
  for (const Case& k : cases) {
    Config before = Default();
    // A known older stamp, so an unchanged value shows StampAccount wrote nothing at all.
    before.remote.updated_at = "2020-01-01T00:00:00Z";
    Config changed = before;
    k.change(changed);
    StampAccount(changed, before, clock);
    EXPECT_EQ(changed.remote.updated_at,
              k.stamped ? "2025-03-01T12:00:00Z" : "2020-01-01T00:00:00Z")
        << k.what;
  }
}

TEST(Accounts, FollowAccountSetsAsideAndBringsBack) {
  Config c = Default();
  // With ids {1,2,3,4}: "one" stays and holds port 8787; "local" (0) and "gone" (9) are off the
  // account; "twin" repeats id 1 after "one", so only the first holder stays.
  c.profiles = {webProfile("one", 1, 8787), webProfile("local", 0, 8788),
                webProfile("gone", 9, 8789), webProfile("twin", 1, 8790),
                webProfile("two", 2, 8791)};
  // "back" (3) and "back2" (4) are on the account and unplaced, so they return; "dupe" (2) is
  // already placed by "two"; "unlinked" (0) is off the account.
  c.aside = {webProfile("back", 3, 8787),       // its port is taken meanwhile
             webProfile("back2", 4, 8795),      // keeps its port
             webProfile("dupe", 2, 8796),       // id of a staying profile: stays aside
             webProfile("unlinked", 0, 8797)};  // never comes back

  // Expected split: set aside now local, gone, twin; brought back back, back2.
  Followed moved = FollowAccount(c, {1, 2, 3, 4});
  EXPECT_EQ(keys(moved.SetAside), (std::vector<std::string>{"local", "gone", "twin"}));
  EXPECT_EQ(keys(moved.Back), (std::vector<std::string>{"back", "back2"}));
  // Staying profiles keep their list order and the returning ones follow in set-aside order.
  EXPECT_EQ(keys(c.profiles), (std::vector<std::string>{"one", "two", "back", "back2"}));
  // Profiles that stayed aside come first, then those set aside now, in list order.
  EXPECT_EQ(keys(c.aside), (std::vector<std::string>{"dupe", "unlinked", "local", "gone", "twin"}));
  EXPECT_EQ(c.profiles[2].bridge_port, 0) << "a returning profile's clashing port is cleared";
  EXPECT_EQ(c.profiles[3].bridge_port, 8795);
  // The copy in Followed also carries the cleared port, so callers see each profile as it was
  // placed.
  EXPECT_EQ(moved.Back[0].bridge_port, 0);

  Config none = Default();
  none.profiles = {webProfile("one", 1, 8787)};
  // An empty id set moves every profile aside and brings none back.
  Followed all = FollowAccount(none, {});
  EXPECT_TRUE(none.profiles.empty());
  EXPECT_EQ(keys(none.aside), (std::vector<std::string>{"one"}));
  EXPECT_EQ(keys(all.SetAside), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(all.Back.empty());
}

TEST(Accounts, TieAndTakeTie) {
  // The server is mixed case so Same can be checked for case-insensitive matching further down.
  MT5Account local;
  local.login = "5001";
  local.server = "Broker-Live";
  struct Case {
    const char* what;
    std::optional<MT5Account> account;
    bool untold;
    std::string login, server;
    TieAnswer answer;
    std::optional<std::string> loginAfter, serverAfter;
  };
  // Traces: same login with another server is neither sent nor taken, so the server stays; untold
  // forces Send whatever the website says; an empty website login with a local account sends; new
  // or missing local login takes the website's pair.
  const Case cases[] = {
      {"same login, other server", local, false, "5001", "Broker-Demo", {}, "5001", "Broker-Live"},
      {"untold wins", local, true, "6002", "X", {.Send = true}, "5001", "Broker-Live"},
      {"website lost the binding", local, false, "", "", {.Send = true}, "5001", "Broker-Live"},
      {"both empty", std::nullopt, false, "", "", {}, std::nullopt, std::nullopt},
      {"website's new login", local, false, "6002", "Other", {.Taken = true}, "6002", "Other"},
      {"no local account", std::nullopt, false, "6002", "Other", {.Taken = true}, "6002", "Other"},
  };
  for (const Case& k : cases) {
    Profile p;
    p.account = k.account;
    p.account_untold = k.untold;
    EXPECT_EQ(Tie(p, k.login, k.server), k.answer) << k.what;
    // Presence is asserted before dereferencing so a case expecting no account cannot reach the
    // field checks.
    ASSERT_EQ(p.account.has_value(), k.loginAfter.has_value()) << k.what;
    if (p.account) {
      EXPECT_EQ(p.account->login, *k.loginAfter) << k.what;
      EXPECT_EQ(p.account->server, *k.serverAfter) << k.what;
    }
  }

  Profile p;
  p.account = local;
  p.account_untold = true;
  // An empty login leaves the account alone even though TakeTie ignores account_untold.
  EXPECT_FALSE(TakeTie(p, "", "X"));
  // The current login with a different server returns false and keeps "Broker-Live".
  EXPECT_FALSE(TakeTie(p, "5001", "Other"));
  EXPECT_EQ(p.account->server, "Broker-Live");
  EXPECT_TRUE(TakeTie(p, "7003", "New")) << "account_untold is ignored";
  EXPECT_EQ(p.account->login, "7003");
  EXPECT_EQ(p.account->server, "New");

  // An absent account never matches, even against empty strings.
  EXPECT_FALSE(Same(std::nullopt, "", ""));
  EXPECT_TRUE(Same(local, "5001", "broker-live"));
  // Logins are compared as text: "05001" differs from "5001" despite the same number.
  EXPECT_FALSE(Same(local, "05001", "Broker-Live"));
}

TEST(Accounts, RestoredKeepsIdentityAndFundedBlock) {
  // Fields are changed on three sides: the trading switch and risk.prop must survive, plain risk
  // values and the whitelist must return to defaults, and the alias must be written over the
  // defaults' aliases.
  Shared s = defaultSettings();
  s.trading_enabled = !s.trading_enabled;
  s.risk.fixed_lots = 7;
  s.risk.max_daily_trades = 4;
  s.risk.prop.enabled = true;
  s.risk.prop.start_balance = 100000;
  s.risk.prop.news_time = "14:30";
  s.symbols.whitelist = {"XAUUSD"};
  s.symbols.map = {{"GOLD", "XAUUSD.a"}};

  // Identity fields here must be kept, while webhook, entry_mode and override must be reset.
  Source l;
  l.id = "listener-0123456789ab";
  l.name = "Gold VIP";
  l.platform = "telegram";
  l.chat = "@gold";
  l.chat_title = "Gold";
  l.forum = true;
  l.topics = {Topic{.id = 5, .title = "Calls"}};
  l.enabled = true;
  l.mode = "auto";
  l.webhook = true;
  l.entry_mode = "limit";
  l.override.emplace().fixed_lots = 0.5;
  s.sources = {l};

  Shared r = Restored(s);
  Shared d = defaultSettings();
  EXPECT_EQ(r.trading_enabled, s.trading_enabled);
  EXPECT_EQ(r.risk.prop, s.risk.prop);
  EXPECT_EQ(r.risk.fixed_lots, d.risk.fixed_lots);
  EXPECT_EQ(r.risk.max_daily_trades, d.risk.max_daily_trades);
  EXPECT_EQ(r.symbols.whitelist, d.symbols.whitelist);
  EXPECT_EQ(r.symbols.map.at("GOLD"), "XAUUSD.a");

  ASSERT_EQ(r.sources.size(), 1u);
  const Source& rl = r.sources[0];
  // Equality with newListenerDefaults holds only while no website listener defaults are held, so
  // Restored takes its fallback.
  Source want = newListenerDefaults();
  want.id = l.id;
  want.name = l.name;
  want.platform = l.platform;
  want.chat = l.chat;
  want.chat_title = l.chat_title;
  want.mode = l.mode;
  want.forum = l.forum;
  want.topics = l.topics;
  want.enabled = l.enabled;
  EXPECT_EQ(rl, want) << "webhook off, override dropped, entry mode back to market";

  Profile p;
  p.settings = s;
  // The Profile overload must equal restoring that profile's settings record.
  EXPECT_EQ(Restored(p), r);
}

TEST(Accounts, NewSourceID) {
  // Lower-case hex only; upper-case digits would not match.
  const std::regex form("listener-[0-9a-f]{12}");
  std::string first = NewSourceID();
  EXPECT_TRUE(std::regex_match(first, form)) << first;

  std::vector<std::string> asked;
  // The callback records every candidate and reports only the first as in use, so exactly one
  // redraw happens and the second draw is returned.
  std::string id = NewSourceID([&](std::string_view candidate) {
    asked.emplace_back(candidate);
    return asked.size() == 1;  // the first draw is taken
  });
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(id, asked[1]);
  EXPECT_NE(id, asked[0]);
  EXPECT_TRUE(std::regex_match(id, form)) << id;
}

}  // namespace
}  // namespace kvn::config
