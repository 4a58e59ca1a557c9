/*
 * Tests the daily line amounts and actions. They cover profile lines in percent or money, the Acts
 * and Watched summaries, a listener's own lines read in the profile's units, how an override
 * decides loss counting, and funded-account amounts with the at-line switch. The helpers start
 * from defaultSettings(), so they depend on no held profile text being in force.
 */
#include "config/daily_lines.h"

#include <gtest/gtest.h>

#include <functional>

namespace kvn::config {
namespace {

// The loss line and the profit target get the same value and unit, so each case checks both
// functions against one expected amount.
Risk lossLine(double value, std::string unit) {
  Risk r = defaultSettings().risk;
  r.max_daily_loss = value;
  r.max_daily_loss_unit = std::move(unit);
  r.daily_profit_target = value;
  r.daily_profit_target_unit = r.max_daily_loss_unit;
  return r;
}

// A listener whose override sets what `set` puts in.
Source withOverride(const std::function<void(RiskOverride&)>& set) {
  Source s;
  s.id = "listener-1";
  // The override starts with every field unset; the callback sets only what the case needs.
  s.override.emplace();
  set(*s.override);
  return s;
}

TEST(DailyLines, ProfileLineAmounts) {
  struct Case {
    double value;
    std::string unit;
    double base;
    double line;
  };
  // Each row is value, unit, base, expected amount. "Percent" with a capital letter shows the unit
  // match is exact, so 3 stays 3 as money.
  const Case cases[] = {
      {3, "percent", 10000, 300}, {3, "percent", 0, 0},    {3, "percent", -5, 0},
      {3, "money", 10000, 3},     {3, "money", 0, 3},      {3, "Percent", 10000, 3},
      {0, "percent", 10000, 0},   {-2, "money", 10000, 0}, {-2, "percent", 10000, 0},
  };
  for (const Case& k : cases) {
    Risk r = lossLine(k.value, k.unit);
    EXPECT_DOUBLE_EQ(DailyLossLine(r, k.base), k.line) << k.value << " " << k.unit << " " << k.base;
    EXPECT_DOUBLE_EQ(DailyProfitLine(r, k.base), k.line) << k.value << " " << k.unit;
  }
}

TEST(DailyLines, LossLineOfThreePercentWithItsAction) {
  Risk r = lossLine(3, "percent");
  r.max_daily_loss_close_losers = true;
  r.max_daily_loss_counts = "losses";
  EXPECT_DOUBLE_EQ(DailyLossLine(r, 10000), 300);
  AtDayLine at = AtDailyLoss(r);
  // Only Losers and Losses are set; Losers alone makes Acts true.
  EXPECT_EQ(at, (AtDayLine{.Losers = true, .Losses = true}));
  EXPECT_TRUE(at.Acts());
  EXPECT_TRUE(at.Watched());
  EXPECT_FALSE(AtDailyProfit(r).Losses) << "the profit line never counts losses only";
}

TEST(DailyLines, ActsAndWatched) {
  struct Case {
    AtDayLine at;
    bool acts, watched;
  };
  // Losses alone neither acts nor needs watching, while Floating needs watching without acting.
  const Case cases[] = {
      {{.Floating = true}, false, true},
      {{.Losses = true}, false, false},
      {{.Pending = true}, true, true},
      {{.Winners = true}, true, true},
      {{}, false, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.at.Acts(), k.acts);
    EXPECT_EQ(k.at.Watched(), k.watched);
  }
  Risk r = lossLine(5, "money");
  r.daily_profit_target_floating = true;
  r.daily_profit_target_delete_pending = true;
  r.daily_profit_target_close_winners = true;
  EXPECT_EQ(AtDailyProfit(r), (AtDayLine{.Floating = true, .Pending = true, .Winners = true}));
}

TEST(DailyLines, ListenerOwnLines) {
  Source own = withOverride([](RiskOverride& o) {
    o.max_daily_loss = 2;
    o.daily_profit_target = 4;
  });
  // The own cap of 2 is read in the profile's percent unit: 2 percent of 10000 is 200. The
  // profile's value of 5 is not used.
  EXPECT_DOUBLE_EQ(DailyLossLine(own, lossLine(5, "percent"), 10000), 200);
  EXPECT_DOUBLE_EQ(DailyProfitLine(own, lossLine(5, "percent"), 10000), 400);
  EXPECT_DOUBLE_EQ(DailyLossLine(own, lossLine(5, "money"), 10000), 2);

  // An override without a daily cap gives no line, though the profile has one of 5 money.
  Source none = withOverride([](RiskOverride& o) { o.fixed_lots = 1; });
  EXPECT_DOUBLE_EQ(DailyLossLine(none, lossLine(5, "money"), 10000), 0)
      << "the profile's line is not the listener's";
  // A listener with no override at all also has no line.
  Source bare;
  EXPECT_DOUBLE_EQ(DailyProfitLine(bare, lossLine(5, "money"), 10000), 0);
}

TEST(DailyLines, ListenerActionsAtItsLossLine) {
  Risk profile = lossLine(5, "money");
  profile.max_daily_loss_counts = "losses";

  Source winners = withOverride([](RiskOverride& o) { o.max_daily_loss_close_winners = true; });
  // Winners comes from the override; Losses comes from the profile's "losses", because the
  // override leaves the counting unset.
  EXPECT_EQ(AtDailyLoss(winners, profile), (AtDayLine{.Winners = true, .Losses = true}));
  EXPECT_FALSE(AtDailyLoss(profile).Winners) << "the profile's own line keeps its switch";

  Source net = withOverride([](RiskOverride& o) { o.max_daily_loss_counts = "net"; });
  EXPECT_FALSE(AtDailyLoss(net, profile).Losses);
  Source emptyCount = withOverride([](RiskOverride& o) { o.max_daily_loss_counts = ""; });
  EXPECT_FALSE(AtDailyLoss(emptyCount, profile).Losses) << "a set empty value is not losses";
  Source unset = withOverride([](RiskOverride& o) { o.fixed_lots = 1; });
  EXPECT_TRUE(AtDailyLoss(unset, profile).Losses) << "unset follows the profile";

  // The profile now counts net, to show that an override set to "losses" wins over it.
  profile.max_daily_loss_counts = "net";
  Source losses = withOverride([](RiskOverride& o) { o.max_daily_loss_counts = "losses"; });
  EXPECT_TRUE(AtDailyLoss(losses, profile).Losses);
}

TEST(DailyLines, FundedAccountLine) {
  Prop p;
  p.unit = "percent";
  EXPECT_DOUBLE_EQ(Line(p, 5, 100000), 5000);
  // A base of 0 gives 0 because the amount is a share of the base, not because of any clamp.
  EXPECT_DOUBLE_EQ(Line(p, 5, 0), 0);
  p.unit = "money";
  EXPECT_DOUBLE_EQ(Line(p, 5, 100000), 5);

  // Only exact "stop" gives false; empty text and "Stop" both close.
  for (auto [atLine, closes] :
       {std::pair<std::string, bool>{"stop", false}, {"close", true}, {"", true}, {"Stop", true}}) {
    p.at_line = atLine;
    EXPECT_EQ(ClosesAtLine(p), closes) << Quote(atLine);
  }
}

}  // namespace
}  // namespace kvn::config
