#include "config/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/migrate.h"
#include "config/problems.h"
#include "config/profiles.h"
#include "config/toml_io.h"
#include "wine/wine.h"

namespace kvn::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kvn-load-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "config.toml";
    // Every port is free: the tests never depend on what this machine listens on.
    saved_probe_ = SetBridgePortProbe([](std::string_view, int) { return true; });
  }
  void TearDown() override {
    SetBridgePortProbe(saved_probe_);
    fs::remove_all(dir_);
  }

  void write(std::string_view text) {
    ASSERT_TRUE(platform::DefaultFS().WriteFile(path_, text, 0600, false).ok());
  }
  std::string read(const fs::path& p) {
    auto r = platform::DefaultFS().ReadFile(p);
    return r.ok() ? *r : "<" + r.error().Text() + ">";
  }
  fs::path tmp() const { return fs::path(path_.string() + ".tmp"); }

  wine::ScopedOverride native_{false};
  platform::PortProbe saved_probe_;
  fs::path dir_;
  fs::path path_;
};

// A configuration as Load hands it out: two profiles (the second active), accounts, a
// hold, listeners with overrides, aliases that need quoting.
Config fullConfig() {
  Config c = Default();
  c.app.log_level = "debug";
  c.app.language = "ro";
  c.app.language_chosen = true;
  c.app.autostart = false;
  c.app.profile = "second";
  c.server.parse_mode = "mock";
  c.bridge.link = "socket";
  c.remote.sync_raw_messages = false;
  c.remote.updated_at = "2026-01-05T09:00:00+02:00";

  Profile& first = c.profiles[0];
  first.mt5_path = "C:\\MT5 \"demo\"\\terminal64.exe";
  first.mt5_chosen = true;
  first.bridge_port = 8787;
  first.account = MT5Account{.login = "1001",
                             .server = "Demo-Server",
                             .broker = "Broker Ltd",
                             .since = Time(1767603600s + 250ms)};
  first.account_hold =
      AccountHold{.reason = "other account",
                  .to = MT5Account{.login = "2002", .server = "Live", .since = Time(1767603700s)},
                  .since = Time(1767603800s)};
  first.account_untold = true;
  first.settings.symbols.map = {{"EURUSD.m", "EURUSD"}, {"gold", "XAUUSD"}};
  first.settings.symbols.whitelist = {"EURUSD", "XAUUSD"};
  first.settings.symbols.mode = "allow";
  first.settings.risk.sizing_mode = "risk_percent";
  first.settings.risk.risk_percent = 1.25;
  first.settings.risk.tp_shares = "50,30,20";
  first.settings.risk.max_daily_trades = 8;

  Source l1 = newListenerDefaults();
  l1.id = "listener-0123456789ab";
  l1.name = "Gold \"VIP\"";
  l1.platform = "telegram";
  l1.chat = "-100123";
  l1.enabled = true;
  l1.mode = "auto";
  l1.forum = true;
  l1.topics = {{.id = 7, .title = "Signals"}};
  l1.exclude_phrases = {"demo"};
  l1.max_entry_deviation_unit = "pips";
  l1.override = RiskOverride{.sizing_mode = "fixed_lots",
                             .fixed_lots = 0.05,
                             .tp_shares = "",
                             .runner = RunnerOverride{.start = 3, .max_hours = 12},
                             .followups = FollowupsOverride{.exits = "follow"},
                             .trading_days = std::vector<std::string>{"mon", "fri"},
                             .max_daily_trades = 4,
                             .max_open_positions = 3};
  Source l2 = newListenerDefaults();
  l2.id = "listener-bbbbbbbbbbbb";
  l2.platform = "tradingview";
  l2.mode = "watch";
  l2.max_entry_deviation_unit = "percent";
  first.settings.sources = {l1, l2};

  Profile second;
  second.key = "second";
  second.name = "Second";
  second.server_id = 42;
  second.mt5_path = "off";
  second.mt5_none = true;
  second.bridge_port = 8790;
  second.unheard = true;
  second.settings = defaultSettings();
  second.settings.trading_enabled = false;
  second.settings.risk.prop.at_line = "close";
  second.settings.risk.prop.unit = "percent";
  second.settings.risk.max_signal_age_minutes = 15;
  c.profiles.push_back(second);

  Profile aside = second;
  aside.key = "aside";
  aside.name = "Set aside";
  aside.bridge_port = 0;
  c.aside = {aside};

  // Loading fills the empty unit of the default profile's funded-account rules.
  c.profiles[0].settings.risk.prop.unit = "money";
  hoistActive(c);
  return c;
}

TEST_F(LoadTest, SaveThenLoadRoundTripsAFullConfigurationOwnerOnly) {
  const Config want = fullConfig();
  ASSERT_TRUE(Save(path_, want).ok());

  Loaded got = Load(path_);
  ASSERT_TRUE(got.status.ok()) << got.status.error().Text();
  EXPECT_EQ(*WriteToml(got.config), *WriteToml(want));  // a readable difference
  EXPECT_EQ(got.config, want);

  auto info = platform::DefaultFS().Stat(path_);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(tmp()));
}

}  // namespace
}  // namespace kvn::config
