/*
 * Unit tests for the override helpers and the text parsers beside them. Risk::With is checked by a
 * case table: each case fills a blank RiskOverride and edits a copy of ProfileRisk() into the
 * wanted result, so a case whose edit does nothing asserts that the profile's value survives.
 * Further tests cover Source::Rules and Source::Caps, path lookup and removal through Has and
 * Without, tidy, and foldLegacyOverrides. Two more table tests check BaseSymbol and ParseTPShares;
 * for parse errors they check both the message text and the sentinel the error carries.
 */
#include "config/overrides.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "config/config.h"

namespace kvn::config {
namespace {

// A profile risk whose every overridable key differs from what the cases set.
Risk ProfileRisk() {
  // Starts from the code defaults and then moves the text keys and all nine caps off them. The
  // caps are set to 9 so that a case where With copied a cap, or where Caps read the profile,
  // would show.
  Risk r = codeDefaults().risk;
  r.sizing_mode = "fixed_cash";
  r.tp_shares = "50,50";
  r.trading_hours = "08:00-17:00";
  r.trading_days = {"mon", "tue"};
  r.max_daily_loss_counts = "net";
  r.max_daily_trades = 9;
  r.max_open_positions = 9;
  r.cooldown_seconds = 9;
  r.max_daily_loss = 9;
  r.daily_profit_target = 9;
  r.max_total_lots = 9;
  r.max_lots_per_symbol = 9;
  r.max_positions_per_symbol = 9;
  r.max_concurrent_signals = 9;
  return r;
}

TEST(RiskWith, LaysOwnValuesOverTheProfile) {
  struct Case {
    const char* name;
    std::function<void(RiskOverride&)> set;
    std::function<void(Risk&)> expect;  // turns the profile's risk into the wanted result
  };
  const Case cases[] = {
      {"nothing set", [](RiskOverride&) {}, [](Risk&) {}},
      {"empty sizing mode keeps the profile's", [](RiskOverride& o) { o.sizing_mode = ""; },
       [](Risk&) {}},
      {"sizing mode replaces", [](RiskOverride& o) { o.sizing_mode = "risk_percent"; },
       [](Risk& r) { r.sizing_mode = "risk_percent"; }},
      {"empty text choices keep the profile's",
       [](RiskOverride& o) {
         o.fixed_lots_for = "";
         o.multi_tp = "";
         o.trail_stop_mode = "";
         o.opposite_signals = "";
         // A runner block holding only unit "" and followups holding only empty texts still change
         // nothing, because those members are laid only when not empty.
         o.runner = RunnerOverride{.unit = ""};
         o.followups = FollowupsOverride{.exits = "", .manage = ""};
       },
       [](Risk&) {}},
      {"empty tp_shares gives even shares", [](RiskOverride& o) { o.tp_shares = ""; },
       [](Risk& r) { r.tp_shares = ""; }},
      {"empty trading_hours means all day", [](RiskOverride& o) { o.trading_hours = ""; },
       [](Risk& r) { r.trading_hours = ""; }},
      {"empty trading_days gives no day",
       [](RiskOverride& o) { o.trading_days = std::vector<std::string>{}; },
       [](Risk& r) { r.trading_days.clear(); }},
      {"zero and false replace",
       [](RiskOverride& o) {
         // Zero and false are real values for lay, so they replace the profile's, unlike the empty
         // text choices above.
         o.risk_percent = 0;
         o.trail_stop_pips = 0;
         o.require_stop_loss = false;
         o.max_slippage_points = 0;
       },
       [](Risk& r) {
         r.risk_percent = 0;
         r.trail_stop_pips = 0;
         r.require_stop_loss = false;
         r.max_slippage_points = 0;
       }},
      {"runner member by member",
       [](RiskOverride& o) { o.runner = RunnerOverride{.protect = false, .start = 3.0}; },
       [](Risk& r) {
         r.runner.protect = false;
         r.runner.start = 3;
       }},
      {"followups member by member",
       [](RiskOverride& o) {
         // A partial_share of 0 replaces the profile's, showing that a numeric followups member is
         // laid whatever its value.
         o.followups = FollowupsOverride{.manage = "follow", .partial_share = 0.0};
       },
       [](Risk& r) {
         r.followups.manage = "follow";
         r.followups.partial_share = 0;
       }},
      {"daily line switches replace",
       [](RiskOverride& o) {
         o.max_daily_loss_close_losers = true;
         o.daily_profit_target_floating = true;
       },
       [](Risk& r) {
         r.max_daily_loss_close_losers = true;
         r.daily_profit_target_floating = true;
       }},
      {"caps and loss counting are never laid over",
       [](RiskOverride& o) {
         // These mirror the nine own caps plus the loss-counting text. The profile holds 9 and
         // "net" for them, so an unchanged result proves With skips them all.
         o.max_daily_trades = 1;
         o.max_daily_loss = 1;
         o.daily_profit_target = 1;
         o.max_open_positions = 2;
         o.max_positions_per_symbol = 1;
         o.max_concurrent_signals = 1;
         o.max_total_lots = 1;
         o.max_lots_per_symbol = 1;
         o.cooldown_seconds = 1;
         o.max_daily_loss_counts = "losses";
       },
       [](Risk&) {}},
  };
  const Risk profile = ProfileRisk();
  // Each case gets its own blank override and its own copy of the profile, so cases cannot leak
  // into one another; the case name labels a failing comparison.
  for (const Case& c : cases) {
    RiskOverride o;
    c.set(o);
    Risk want = profile;
    c.expect(want);
    EXPECT_EQ(profile.With(o), want) << c.name;
  }
  // The profile is const and With returns a copy, so comparing with a fresh ProfileRisk() confirms
  // that no case changed it.
  EXPECT_EQ(profile, ProfileRisk());  // the receiver is unchanged
}

TEST(RiskWith, TradingDaysAreCopied) {
  Risk profile = ProfileRisk();
  RiskOverride o;
  o.trading_days = std::vector<std::string>{"fri"};
  Risk got = profile.With(o);
  // Growing the override's list after With must not reach the result, which holds its own copy.
  o.trading_days->push_back("sat");
  EXPECT_EQ(got.trading_days, std::vector<std::string>{"fri"});
}

TEST(SourceRulesAndCaps, FollowTheOverride) {
  Source s;
  const Risk profile = ProfileRisk();
  EXPECT_EQ(s.Rules(profile), profile);
  // With no override, Rules returns the profile as it is and Caps is all default.
  EXPECT_EQ(s.Caps(), Caps{});

  RiskOverride o;
  o.max_open_positions = 2;
  s.override = o;
  // An override holding only a cap leaves Rules equal to the profile, while Caps picks the cap up.
  EXPECT_EQ(s.Rules(profile), profile);
  EXPECT_EQ(s.Caps(), Caps{.OpenPositions = 2});

  o.max_daily_trades = 3;
  o.max_positions_per_symbol = 4;
  o.max_concurrent_signals = 5;
  o.cooldown_seconds = 6;
  o.max_daily_loss = 7.5;
  o.daily_profit_target = 8.5;
  o.max_total_lots = 9.5;
  o.max_lots_per_symbol = 10.5;
  o.multi_tp = "first";
  s.override = o;
  EXPECT_EQ(s.Caps(), (Caps{.DailyTrades = 3,
                            .OpenPositions = 2,
                            .PositionsPerSymbol = 4,
                            .ConcurrentSignals = 5,
                            .CooldownSeconds = 6,
                            .DailyLoss = 7.5,
                            .DailyProfit = 8.5,
                            .TotalLots = 9.5,
                            .LotsPerSymbol = 10.5}));
  // multi_tp is an own value, so it reaches Rules, while the caps stay out of it.
  EXPECT_EQ(s.Rules(profile).multi_tp, "first");
}

TEST(OverrideHas, NamesSetKeysByPath) {
  RiskOverride o;
  // Zero and the empty text count as set: Has looks for presence, not for a non-zero value.
  o.runner = RunnerOverride{.start = 0.0};
  o.max_legs_per_signal = 0;
  o.sizing_mode = "";
  EXPECT_TRUE(o.Has("runner.start"));
  EXPECT_TRUE(o.Has("runner"));
  EXPECT_TRUE(o.Has("max_legs_per_signal"));
  EXPECT_TRUE(o.Has("sizing_mode"));  // set to the empty text is still set
  EXPECT_FALSE(o.Has("runner.trail"));
  EXPECT_FALSE(o.Has("followups.exits"));
  EXPECT_FALSE(o.Has("max_daily_loss"));
  // max_legs_per_signal is a number, so a path that goes on past it finds no object and gives
  // false.
  EXPECT_FALSE(o.Has("max_legs_per_signal.x"));
  EXPECT_FALSE(o.Has(""));
  EXPECT_FALSE(Has(std::nullopt, "max_daily_loss"));
  EXPECT_TRUE(Has(o, "runner.start"));
}

TEST(OverrideWithout, RemovesPathsAndTidies) {
  RiskOverride o;
  o.runner = RunnerOverride{.start = 2.0};
  o.max_legs_per_signal = 3;

  std::vector<std::string> start = {"runner.start"};
  // Removing the only runner member leaves an empty runner, which tidy drops, so the result equals
  // an override holding just max_legs_per_signal.
  auto less = o.Without(start);
  RiskOverride want;
  want.max_legs_per_signal = 3;
  ASSERT_TRUE(less.has_value());
  EXPECT_EQ(*less, want);  // the emptied runner goes

  std::vector<std::string> all = {"runner.start", "max_legs_per_signal"};
  // Removing every set key leaves nothing, so Without gives nullopt.
  EXPECT_FALSE(o.Without(all).has_value());

  RiskOverride loss;
  loss.max_daily_loss = 5;
  // A path through a number, a key that does not exist and a member of an absent block are all
  // ignored, so the override comes back unchanged.
  std::vector<std::string> through = {"max_daily_loss.x", "not_there", "runner.start"};
  EXPECT_EQ(loss.Without(through), loss);

  EXPECT_FALSE(Without(std::nullopt, start).has_value());
  // Without works on a copy: the receiver keeps both of its keys.
  EXPECT_EQ(o, (RiskOverride{.max_legs_per_signal = 3, .runner = RunnerOverride{.start = 2.0}}));
}

TEST(OverrideTidy, DropsEmptyValues) {
  std::optional<RiskOverride> only_empty_choice = RiskOverride{.opposite_signals = ""};
  tidy(only_empty_choice);
  // An override whose only key was an empty text choice becomes absent after tidy.
  EXPECT_FALSE(only_empty_choice.has_value());

  std::optional<RiskOverride> followups =
      RiskOverride{.risk_percent = 1.0, .followups = FollowupsOverride{.exits = ""}};
  tidy(followups);
  ASSERT_TRUE(followups.has_value());
  // followups holding only exits "" is dropped, while risk_percent keeps the override itself
  // present.
  EXPECT_FALSE(followups->followups.has_value());

  std::optional<RiskOverride> runner = RiskOverride{.runner = RunnerOverride{.unit = ""}};
  tidy(runner);
  EXPECT_FALSE(runner.has_value());

  // These three keep their empty values, because an empty value there still replaces the
  // profile's.
  std::optional<RiskOverride> kept = RiskOverride{
      .tp_shares = "", .trading_days = std::vector<std::string>{}, .trading_hours = ""};
  std::optional<RiskOverride> before = kept;
  tidy(kept);
  EXPECT_EQ(kept, before);

  std::optional<RiskOverride> counts = RiskOverride{.max_daily_loss_counts = ""};
  tidy(counts);
  EXPECT_FALSE(counts.has_value());

  std::optional<RiskOverride> none;
  tidy(none);
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(RiskOverride{}.empty());
  // Zero is still a set key, so this override is not empty.
  EXPECT_FALSE(RiskOverride{.cooldown_seconds = 0}.empty());
}

TEST(FoldLegacyOverrides, MovesOldKeysIntoTheOverride) {
  Source s;
  s.legacy.runner_protect = "on";
  s.legacy.runner_start = 2;
  // A legacy number of 0 is not carried over; only values above zero are.
  s.legacy.max_daily_trades = 0;
  s.foldLegacyOverrides();
  ASSERT_TRUE(s.override.has_value());
  EXPECT_EQ(*s.override, (RiskOverride{.runner = RunnerOverride{.protect = true, .start = 2.0}}));
  EXPECT_EQ(s.legacy, LegacyListenerKeys{});

  // None of these texts is exactly "on" or "off". Both switches stay unset, the runner block stays
  // empty, and tidy leaves no override at all.
  for (const char* text : {"On", "yes", ""}) {
    Source t;
    t.legacy.runner_protect = text;
    t.legacy.runner_weekend_exit = text;
    t.foldLegacyOverrides();
    EXPECT_FALSE(t.override.has_value()) << text;
    EXPECT_EQ(t.legacy, LegacyListenerKeys{});
  }

  Source off;
  // "off" folds as false, which is a value, so weekend_exit is set rather than dropped.
  off.legacy.runner_weekend_exit = "off";
  off.legacy.trail_stop_mode = "breakeven";
  off.legacy.trail_stop_pips = 4;
  off.legacy.max_legs_per_signal = 2;
  off.legacy.tp_shares = "2,1";
  off.legacy.runner_unit = "pips";
  off.legacy.runner_trail = 5;
  off.legacy.runner_max_hours = 12;
  off.foldLegacyOverrides();
  EXPECT_EQ(
      off.override,
      (RiskOverride{.tp_shares = "2,1",
                    .trail_stop_mode = "breakeven",
                    .trail_stop_pips = 4,
                    .max_legs_per_signal = 2,
                    .runner = RunnerOverride{
                        .unit = "pips", .trail = 5.0, .weekend_exit = false, .max_hours = 12}}));

  Source keeps;
  // The override's own multi_tp wins over the legacy one, yet the legacy key is still cleared.
  keeps.override = RiskOverride{.multi_tp = "last"};
  keeps.legacy.multi_tp = "first";
  keeps.foldLegacyOverrides();
  EXPECT_EQ(keeps.override, (RiskOverride{.multi_tp = "last"}));
  EXPECT_EQ(keeps.legacy.multi_tp, "");

  Source plain;
  plain.foldLegacyOverrides();
  // With no override and every legacy key at its default, the fold leaves the override absent.
  EXPECT_FALSE(plain.override.has_value());
}

// Rows cover the trim of Unicode spaces such as no-break, ideographic and thin spaces, and the cut
// at the first dot. They also cover the 7-to-10-character pair rule at its bounds (EURUSDMICRO has
// 11 characters and stays whole) and names whose halves are not both codes.
TEST(BaseSymbol, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  eurusd.pro ", "EURUSD"},
      {"EURUSDm", "EURUSD"},
      {"XAUUSD.x", "XAUUSD"},
      {"GOLD.x", "GOLD"},
      {"US30", "US30"},
      {".x", ".X"},
      {"EURXYZ1", "EURXYZ1"},
      {"EURUSDMICRO", "EURUSDMICRO"},
      {"", ""},
      {"   ", ""},
      {"\u00A0XAUUSD", "XAUUSD"},  // pasted with a no-break space: the same base symbol
      {"\u3000eurusd.pro\u2009", "EURUSD"},
      {"\u00A0\u202F", ""},
      {"\u200BXAUUSD", "\u200BXAUUSD"},  // zero-width space: not white space
      {"btcusd_i", "BTCUSD"},
      {"EURUSD", "EURUSD"},
      {"gbpjpy.raw.x", "GBPJPY"},
      {"XRPUSDT", "XRPUSD"},
  };
  // Each row prints its input in quotes so that leading and trailing spaces show in a failure.
  for (const Case& c : cases) EXPECT_EQ(BaseSymbol(c.in), c.want) << "\"" << c.in << "\"";
  EXPECT_TRUE(IsCurrencyCode("CNH"));
  // Codes are matched exactly, so the lower-case spelling is not a code.
  EXPECT_FALSE(IsCurrencyCode("usd"));
}

// A trailing comma, an empty piece and an overflowing exponent all fail. Each error row is checked
// twice: once by its message text and once by the sentinel it carries.
TEST(ParseTPShares, Table) {
  struct Case {
    const char* in;
    std::vector<double> want;
    const char* error;  // nullptr: no error
  };
  const Case cases[] = {
      {"   ", {}, nullptr},
      {"", {}, nullptr},
      {"50,30,20", {50, 30, 20}, nullptr},
      {" 1 , 2 ", {1, 2}, nullptr},
      {"1,2,3,4,5,6,7,8,9,10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, nullptr},
      {"1,2,3,4,5,6,7,8,9,10,11", {}, "at most 10 shares"},
      {"0.5,1e1,+2", {0.5, 10, 2}, nullptr},
      {"1,,2", {}, "\"\" is not a positive number"},
      {"1,-2", {}, "\"-2\" is not a positive number"},
      {"1,0", {}, "\"0\" is not a positive number"},
      {"1,abc", {}, "\"abc\" is not a positive number"},
      {"inf", {}, "\"inf\" is not a positive number"},
      {"1,NaN", {}, "\"NaN\" is not a positive number"},
      {"1e999", {}, "\"1e999\" is not a positive number"},
      {"1,2,", {}, "\"\" is not a positive number"},
      {"1,\"x\"", {}, "\"\\\"x\\\"\" is not a positive number"},
  };
  for (const Case& c : cases) {
    auto got = ParseTPShares(c.in);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Text(), c.error) << c.in;
      // Only the too-many message maps to ErrTooManyShares; every other error row must carry
      // ErrShareNotPositive.
      EXPECT_TRUE(Is(got.error(), std::string_view(c.error) == "at most 10 shares"
                                      ? ErrTooManyShares
                                      : ErrShareNotPositive))
          << c.in;
    }
  }
}

}  // namespace
}  // namespace kvn::config
