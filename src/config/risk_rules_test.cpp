/*
 * Tests riskProblems and TradingHoursValid. Every case starts from the code defaults' risk
 * settings, which must break no rule, edits one or a few settings, and compares the whole returned
 * vector with the expected Problems. A changed Path, Kind, Other, Args or Text, or an extra or
 * missing problem, therefore fails the test. The tests pin four things: each rule's exact Problem,
 * the edge values and conditions that leave a rule unchecked, the order in which the rules are
 * walked, and the HH:MM-HH:MM shape on its own.
 */
#include "config/risk_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kvn::config {
namespace {

// Every other test depends on this base passing. If the defaults ever broke a rule, each case
// expecting exactly one problem would also see that extra problem.
Risk validRisk() {
  return codeDefaults().risk;
}

TEST(RiskRules, DefaultsHold) {
  EXPECT_EQ(riskProblems(validRisk()), std::vector<Problem>{});
}

// One setting broken at a time yields exactly that rule's problem.
TEST(RiskRules, EachRuleOnItsOwn) {
  // `edit` changes a fresh copy of the defaults. `want` is the only Problem expected, with Where
  // and Profile left empty because riskProblems leaves those to its callers.
  struct Case {
    const char* name;
    std::function<void(Risk&)> edit;
    Problem want;
  };
  // Numeric bounds go into Args as doubles, such as {1.0, 60.0} for the signal age. The tp_shares
  // detail goes in as a std::string. Rules that name no bound have empty Args.
  const Case cases[] = {
      {"signal age above 60",
       [](Risk& r) { r.max_signal_age_minutes = 61; },
       {.Path = "risk.max_signal_age_minutes",
        .Kind = "range",
        .Args = {1.0, 60.0},
        .Text = "risk.max_signal_age_minutes must be between 1 and 60"}},
      {"signal age 0",
       [](Risk& r) { r.max_signal_age_minutes = 0; },
       {.Path = "risk.max_signal_age_minutes",
        .Kind = "range",
        .Args = {1.0, 60.0},
        .Text = "risk.max_signal_age_minutes must be between 1 and 60"}},
      {"empty sizing mode",
       [](Risk& r) { r.sizing_mode = ""; },
       {.Path = "risk.sizing_mode", .Kind = "invalid", .Text = "risk.sizing_mode \"\" invalid"}},
      {"risk percent above 100",
       [](Risk& r) {
         // The risk-percent rule only runs under this sizing mode. 100.5 is just past the closed
         // end of (0, 100], and the text repeats the value it got.
         r.sizing_mode = "risk_percent";
         r.risk_percent = 100.5;
       },
       {.Path = "risk.risk_percent",
        .Kind = "above_zero_to",
        .Args = {100.0},
        .Text = "risk.risk_percent must be in (0, 100], got 100.5"}},
      {"risk percent 0",
       [](Risk& r) {
         // 0 is the open end of (0, 100]; compare the passing 100 in ValuesThatPass.
         r.sizing_mode = "risk_percent";
         r.risk_percent = 0;
       },
       {.Path = "risk.risk_percent",
        .Kind = "above_zero_to",
        .Args = {100.0},
        .Text = "risk.risk_percent must be in (0, 100], got 0"}},
      {"fixed lots 0 (risk percent 0 is not looked at)",
       [](Risk& r) {
         // risk_percent is also set to 0 to show that the fixed_lots mode never checks it. The
         // only problem is the fixed-lots one.
         r.sizing_mode = "fixed_lots";
         r.fixed_lots = 0;
         r.risk_percent = 0;
       },
       {.Path = "risk.fixed_lots", .Kind = "positive", .Text = "risk.fixed_lots must be > 0"}},
      {"fixed cash 0",
       [](Risk& r) {
         // Under fixed_cash only fixed_cash is checked, and it must be strictly above 0.
         r.sizing_mode = "fixed_cash";
         r.fixed_cash = 0;
       },
       {.Path = "risk.fixed_cash", .Kind = "positive", .Text = "risk.fixed_cash must be > 0"}},
      {"max lots per order 0",
       [](Risk& r) { r.max_lots_per_order = 0; },
       {.Path = "risk.max_lots_per_order",
        .Kind = "positive",
        .Text = "risk.max_lots_per_order must be > 0"}},
      {"max open positions 0",
       [](Risk& r) { r.max_open_positions = 0; },
       {.Path = "risk.max_open_positions",
        .Kind = "positive",
        .Text = "risk.max_open_positions must be > 0"}},
      {"max per symbol 0",
       [](Risk& r) { r.max_positions_per_symbol = 0; },
       {.Path = "risk.max_positions_per_symbol",
        .Kind = "positive",
        .Text = "risk.max_positions_per_symbol must be > 0"}},
      {"negative daily trades",
       [](Risk& r) { r.max_daily_trades = -1; },
       {.Path = "risk.max_daily_trades",
        .Kind = "not_negative",
        .Text = "risk daily caps cannot be negative"}},
      {"negative daily loss",
       [](Risk& r) { r.max_daily_loss = -1; },
       {.Path = "risk.max_daily_loss",
        .Kind = "not_negative",
        .Text = "risk daily caps cannot be negative"}},
      {"daily loss unit",
       [](Risk& r) { r.max_daily_loss_unit = "pct"; },
       {.Path = "risk.max_daily_loss_unit",
        .Kind = "invalid",
        .Text = "risk.max_daily_loss_unit \"pct\" invalid (money or percent)"}},
      {"daily loss counting",
       [](Risk& r) { r.max_daily_loss_counts = "all"; },
       {.Path = "risk.max_daily_loss_counts",
        .Kind = "invalid",
        .Text = "risk.max_daily_loss_counts \"all\" invalid (net or losses)"}},
      {"daily loss 150 percent",
       [](Risk& r) {
         // The percent unit switches on the at-most-100 cap. The same 150 in money passes (see
         // ValuesThatPass).
         r.max_daily_loss_unit = "percent";
         r.max_daily_loss = 150;
       },
       {.Path = "risk.max_daily_loss",
        .Kind = "at_most_percent",
        .Args = {100.0},
        .Text = "risk.max_daily_loss must be at most 100 when it is a percent"}},
      {"negative profit target",
       [](Risk& r) { r.daily_profit_target = -1; },
       {.Path = "risk.daily_profit_target",
        .Kind = "not_negative",
        .Text = "risk daily caps cannot be negative"}},
      {"profit target unit",
       [](Risk& r) { r.daily_profit_target_unit = "lots"; },
       {.Path = "risk.daily_profit_target_unit",
        .Kind = "invalid",
        .Text = "risk.daily_profit_target_unit \"lots\" invalid (money or percent)"}},
      {"profit target 150 percent",
       [](Risk& r) {
         // The profit target has its own unit and the same cap of 100 when that unit is percent.
         r.daily_profit_target_unit = "percent";
         r.daily_profit_target = 150;
       },
       {.Path = "risk.daily_profit_target",
        .Kind = "at_most_percent",
        .Args = {100.0},
        .Text = "risk.daily_profit_target must be at most 100 when it is a percent"}},
      {"runner unit",
       [](Risk& r) { r.runner.unit = "points"; },
       {.Path = "risk.runner.unit",
        .Kind = "invalid",
        .Text = "risk.runner.unit \"points\" invalid (r|pips)"}},
      {"runner start 0",
       [](Risk& r) { r.runner.start = 0; },
       {.Path = "risk.runner.start",
        .Kind = "positive",
        .Text = "risk.runner.start and risk.runner.trail must be > 0"}},
      {"runner trail 0",
       [](Risk& r) { r.runner.trail = 0; },
       {.Path = "risk.runner.trail",
        .Kind = "positive",
        .Text = "risk.runner.start and risk.runner.trail must be > 0"}},
      {"runner trail equal to start",
       [](Risk& r) {
         // Equal values fail because the rule is strictly smaller. Other names the setting that
         // trail is compared with.
         r.runner.start = 20;
         r.runner.trail = 20;
       },
       {.Path = "risk.runner.trail",
        .Kind = "smaller_than",
        .Other = "risk.runner.start",
        .Text = "risk.runner.trail must be smaller than risk.runner.start, or the first move would "
                "give the trade back"}},
      {"weekend minutes 0 with protect off",
       [](Risk& r) {
         // Protect is off here, which leaves unit, start and trail unchecked. The weekend minutes
         // are still checked, so they depend on the weekend exit instead (see ValuesThatPass).
         // This only fails if the defaults keep weekend_exit on.
         r.runner.protect = false;
         r.runner.weekend_minutes = 0;
       },
       {.Path = "risk.runner.weekend_minutes",
        .Kind = "range",
        .Args = {1.0, 720.0},
        .Text = "risk.runner.weekend_minutes must be in [1, 720]"}},
      {"negative runner hours",
       [](Risk& r) { r.runner.max_hours = -1; },
       {.Path = "risk.runner.max_hours",
        .Kind = "not_negative",
        .Text = "risk.runner.max_hours cannot be negative"}},
      {"margin use 0",
       [](Risk& r) { r.max_margin_utilization_percent = 0; },
       {.Path = "risk.max_margin_utilization_percent",
        .Kind = "above_zero_to",
        .Args = {100.0},
        .Text = "risk.max_margin_utilization_percent must be in (0, 100]"}},
      {"negative default stop points",
       [](Risk& r) { r.default_sl_points = -1; },
       {.Path = "risk.default_sl_points",
        .Kind = "not_negative",
        .Text = "risk.default_sl_points cannot be negative"}},
      {"negative forex stop",
       [](Risk& r) { r.default_stops.forex = -1; },
       {.Path = "risk.default_stops.forex",
        .Kind = "not_negative",
        .Text = "risk.default_stops.forex cannot be negative"}},
      {"negative metals stop",
       [](Risk& r) { r.default_stops.metals = -0.5; },
       {.Path = "risk.default_stops.metals",
        .Kind = "not_negative",
        .Text = "risk.default_stops.metals cannot be negative"}},
      {"negative indices stop",
       [](Risk& r) { r.default_stops.indices = -1; },
       {.Path = "risk.default_stops.indices",
        .Kind = "not_negative",
        .Text = "risk.default_stops.indices cannot be negative"}},
      {"negative crypto stop (only the sign rule)",
       [](Risk& r) { r.default_stops.crypto = -5; },
       {.Path = "risk.default_stops.crypto",
        .Kind = "not_negative",
        .Text = "risk.default_stops.crypto cannot be negative"}},
      {"crypto stop 60 percent",
       [](Risk& r) { r.default_stops.crypto = 60; },
       {.Path = "risk.default_stops.crypto",
        .Kind = "at_most_percent",
        .Args = {50.0},
        .Text = "risk.default_stops.crypto is a percent of the price, at most 50"}},
      {"stop override without pips",
       [](Risk& r) {
         // The pips are needed only while the switch is on. Other names that switch.
         r.stop_override = true;
         r.stop_override_pips = 0;
       },
       {.Path = "risk.stop_override_pips",
        .Kind = "needed_on",
        .Other = "risk.stop_override",
        .Text = "risk.stop_override_pips must be > 0 when stop_override = true"}},
      {"trading hours to 24:00",
       [](Risk& r) { r.trading_hours = "08:00-24:00"; },
       {.Path = "risk.trading_hours",
        .Kind = "hours",
        .Text = "risk.trading_hours \"08:00-24:00\" invalid (HH:MM-HH:MM)"}},
      {"no trading day",
       [](Risk& r) { r.trading_days.clear(); },
       {.Path = "risk.trading_days",
        .Kind = "no_days",
        .Text = "risk.trading_days cannot be empty"}},
      {"capitalised day",
       [](Risk& r) {
         // "mon" is accepted and "Tue" is not, so day names are compared case-sensitively. Only
         // the bad entry appears, one problem per bad entry.
         r.trading_days = {"mon", "Tue"};
       },
       {.Path = "risk.trading_days",
        .Kind = "invalid",
        .Text = "risk.trading_days entry \"Tue\" invalid"}},
      {"empty multi_tp",
       [](Risk& r) { r.multi_tp = ""; },
       {.Path = "risk.multi_tp", .Kind = "invalid", .Text = "risk.multi_tp \"\" invalid"}},
      {"fixed lots for",
       [](Risk& r) { r.fixed_lots_for = "each"; },
       {.Path = "risk.fixed_lots_for",
        .Kind = "invalid",
        .Text = "risk.fixed_lots_for \"each\" invalid (per_tp|per_signal)"}},
      {"eleven shares",
       [](Risk& r) { r.tp_shares = "1,1,1,1,1,1,1,1,1,1,1"; },
       {.Path = "risk.tp_shares",
        .Kind = "detail",
        .Args = {std::string("at most 10 shares")},
        .Text = "risk.tp_shares: at most 10 shares"}},
      {"a share that is not a number",
       [](Risk& r) { r.tp_shares = "50, abc"; },
       {.Path = "risk.tp_shares",
        .Kind = "detail",
        .Args = {std::string("\"abc\" is not a positive number")},
        .Text = "risk.tp_shares: \"abc\" is not a positive number"}},
  };
  // Each case gets its own copy of the defaults, so edits never carry over between cases. The case
  // name is printed when a comparison fails.
  for (const auto& c : cases) {
    Risk r = validRisk();
    c.edit(r);
    EXPECT_EQ(riskProblems(r), std::vector<Problem>{c.want}) << c.name;
  }
}

// Settings that a rule's condition leaves unchecked, and values on the edge of a range.
TEST(RiskRules, ValuesThatPass) {
  // These cases expect no problems at all. They cover the closed ends of ranges and settings whose
  // rule is switched off by another setting.
  struct Case {
    const char* name;
    std::function<void(Risk&)> edit;
  };
  const Case cases[] = {
      {"risk percent 100",
       [](Risk& r) {
         // 100 is the closed end of (0, 100].
         r.sizing_mode = "risk_percent";
         r.risk_percent = 100;
       }},
      {"signal age 60", [](Risk& r) { r.max_signal_age_minutes = 60; }},
      {"daily loss 150 in money",
       [](Risk& r) {
         // The percent cap only applies when the unit is exactly "percent".
         r.max_daily_loss_unit = "money";
         r.max_daily_loss = 150;
       }},
      {"daily loss 150, no unit",
       [](Risk& r) {
         // An empty unit is neither reported as invalid nor capped at 100.
         r.max_daily_loss_unit = "";
         r.max_daily_loss = 150;
       }},
      {"runner left alone while protect is off",
       [](Risk& r) {
         // With protect off, unit, start and trail go unchecked, even though "points" and 0 fail
         // when protect is on.
         r.runner.protect = false;
         r.runner.unit = "points";
         r.runner.start = 0;
         r.runner.trail = 0;
       }},
      {"runner trail below start",
       [](Risk& r) {
         // 10 is below 20, so the trail rule holds.
         r.runner.start = 20;
         r.runner.trail = 10;
       }},
      {"weekend minutes 720", [](Risk& r) { r.runner.weekend_minutes = 720; }},
      {"weekend minutes unchecked without weekend exit",
       [](Risk& r) {
         // Without the weekend exit, 0 weekend minutes is not looked at. With it on, 0 fails (see
         // EachRuleOnItsOwn).
         r.runner.weekend_exit = false;
         r.runner.weekend_minutes = 0;
       }},
      {"hours over midnight", [](Risk& r) { r.trading_hours = "22:00-06:00"; }},
      {"ten shares", [](Risk& r) { r.tp_shares = "1,1,1,1,1,1,1,1,1,1"; }},
      {"crypto stop 50", [](Risk& r) { r.default_stops.crypto = 50; }},
  };
  // Same loop as above, expecting an empty vector.
  for (const auto& c : cases) {
    Risk r = validRisk();
    c.edit(r);
    EXPECT_EQ(riskProblems(r), std::vector<Problem>{}) << c.name;
  }
}

// Settings are edited out of table order, and the result still follows the table. The signal age
// comes first even though it is set last.
TEST(RiskRules, SeveralProblemsInTableOrder) {
  Risk r = validRisk();
  r.runner.unit = "points";
  r.runner.start = 0;
  r.runner.trail = 0;
  // Only "Mon" and "Fri" are reported, each on its own, in list order. "tue" is valid.
  r.trading_days = {"Mon", "tue", "Fri"};
  r.max_signal_age_minutes = 0;
  std::vector<std::string> texts;
  // Only texts are compared here. Start and trail at 0 yield two problems with the same text, one
  // per path.
  for (const auto& p : riskProblems(r)) texts.push_back(p.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "risk.max_signal_age_minutes must be between 1 and 60",
                       "risk.runner.unit \"points\" invalid (r|pips)",
                       "risk.runner.start and risk.runner.trail must be > 0",
                       "risk.runner.start and risk.runner.trail must be > 0",
                       "risk.trading_days entry \"Mon\" invalid",
                       "risk.trading_days entry \"Fri\" invalid",
                   }));
}

// An unknown mode reports only itself. None of risk_percent, fixed_lots or fixed_cash is checked,
// even when all three are 0.
TEST(RiskRules, AnUnknownSizingModeChecksNoSizingValue) {
  Risk r = validRisk();
  r.sizing_mode = "lots";
  r.risk_percent = 0;
  r.fixed_lots = 0;
  r.fixed_cash = 0;
  EXPECT_EQ(riskProblems(r), (std::vector<Problem>{{.Path = "risk.sizing_mode",
                                                    .Kind = "invalid",
                                                    .Text = "risk.sizing_mode \"lots\" invalid"}}));
}

// The shape is exact. Two-digit hours and minutes, no spaces anywhere, a hyphen as separator,
// hours up to 23, minutes up to 59, and the empty string fails.
TEST(RiskRules, TradingHoursPattern) {
  const struct {
    const char* v;
    bool ok;
  } cases[] = {
      {"09:00-17:00", true},
      {"00:00-23:59", true},
      {"22:00-06:00", true},
      {"08:00-24:00", false},
      {"9:00-17:00", false},
      {"09:00 - 17:00", false},
      {" 09:00-17:00", false},
      {"09:00-17:00 ", false},
      {"09:60-17:00", false},
      {"09:00-17", false},
      {"0a:00-17:00", false},
      {"09:00_17:00", false},
      {"", false},
  };
  // The tested value is printed when a result differs.
  for (const auto& c : cases) EXPECT_EQ(TradingHoursValid(c.v), c.ok) << c.v;
}

}  // namespace
}  // namespace kvn::config
