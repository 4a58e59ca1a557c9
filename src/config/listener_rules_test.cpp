/*
 * Tests sourceProblems and capProblems. goodListener builds a listener that passes every rule, and
 * withListeners puts listeners into the code-default shared settings. check runs sourceProblems
 * against those same settings' risk, and said builds the expected text-only problem for the first
 * listener, named "Gold". Most cases change one field of the good listener and expect exactly the
 * listed problems, in order. The CapRules tests call capProblems directly on a fresh override and
 * the code-default risk.
 */
#include "config/listener_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kvn::config {
namespace {

// Sets the id, name, platform, chat and mode on top of the new-listener defaults, so that the
// untouched listener raises no problem.
Source goodListener() {
  Source s = newListenerDefaults();
  s.id = "listener-a";
  s.name = "Gold";
  s.platform = "telegram";
  s.chat = "c1";
  s.mode = "auto";
  return s;
}

Shared withListeners(std::vector<Source> sources) {
  Shared s = codeDefaults();
  s.sources = std::move(sources);
  return s;
}

// The listeners are checked against the risk of the same settings that hold them, as a profile's
// own problems would be.
std::vector<Problem> check(const Shared& s) {
  return sourceProblems(s, s.risk);
}

// A listener problem shown as its English text only.
Problem said(std::string text) {
  // Where is "Gold" and the text begins with the label "source[0] (listener-a): ". There is no
  // Path or Kind, as for the text-only rows.
  return Problem{.Where = "Gold", .Text = "source[0] (listener-a): " + std::move(text)};
}

// A tradingview listener needs no chat, because the chat row's when test applies only to telegram.
TEST(ListenerRules, ValidListenerHasNoProblem) {
  EXPECT_EQ(check(withListeners({goodListener()})), std::vector<Problem>{});
  Source tv = goodListener();
  tv.platform = "tradingview";
  tv.chat = "";
  EXPECT_EQ(check(withListeners({tv})), std::vector<Problem>{}) << "no chat needed";
}

// Each edit is meant to break exactly one rule, so each case expects just the problems of that
// rule.
TEST(ListenerRules, EachRuleOnItsOwn) {
  struct Case {
    const char* name;
    std::function<void(Source&)> edit;
    std::vector<Problem> want;
  };
  const Case cases[] = {
      {"telegram without chat",
       [](Source& s) { s.chat = ""; },
       {{.Path = "chat",
         .Kind = "required",
         .Where = "Gold",
         .Text = "source[0] (listener-a): chat is required"}}},
      {"empty platform",
       [](Source& s) { s.platform = ""; },
       {said("platform \"\" not supported (telegram, tradingview)")}},
      {"topic listed three times",
       [](Source& s) {
         // The first 5 is recorded, and the second and third are each reported as repeats.
         s.topics = {{5, "a"}, {5, "b"}, {5, "c"}};
       },
       {said("topic 5 is not a topic id, or is listed twice"),
        said("topic 5 is not a topic id, or is listed twice")}},
      {"topic 0",
       [](Source& s) {
         // Topic 0 is not a topic id, while 7 passes.
         s.topics = {{0, ""}, {7, ""}};
       },
       {said("topic 0 is not a topic id, or is listed twice")}},
      {"empty mode",
       [](Source& s) { s.mode = ""; },
       {said("mode \"\" invalid (auto|manual|watch)")}},
      {"risk multiplier 10.5",
       [](Source& s) { s.risk_multiplier = 10.5; },
       {{.Path = "risk_multiplier",
         .Kind = "above_zero_to",
         .Args = {10.0},
         .Where = "Gold",
         .Text = "source[0] (listener-a): risk_multiplier must be in (0, 10]"}}},
      {"risk multiplier 0",
       [](Source& s) { s.risk_multiplier = 0; },
       {{.Path = "risk_multiplier",
         .Kind = "above_zero_to",
         .Args = {10.0},
         .Where = "Gold",
         .Text = "source[0] (listener-a): risk_multiplier must be in (0, 10]"}}},
      {"empty entry mode", [](Source& s) { s.entry_mode = ""; }, {said("entry_mode \"\" invalid")}},
      {"analysis mode",
       [](Source& s) { s.analysis_mode = "watch"; },
       {{.Path = "analysis_mode",
         .Kind = "invalid",
         .Where = "Gold",
         .Text = "source[0] (listener-a): analysis_mode \"watch\" invalid (auto|manual)"}}},
      {"symbols mode",
       [](Source& s) { s.symbols_mode = "only"; },
       {{.Path = "symbols_mode",
         .Kind = "invalid",
         .Where = "Gold",
         .Text = "source[0] (listener-a): symbols_mode \"only\" invalid (allow|ban)"}}},
      {"deviation 5001 pips",
       [](Source& s) {
         s.max_entry_deviation_unit = "pips";
         s.max_entry_deviation = 5001;
       },
       {{.Path = "max_entry_deviation",
         .Kind = "range",
         .Args = {0.0, 5000.0},
         .Where = "Gold",
         .Text = "source[0] (listener-a): max_entry_deviation must be in [0, 5000] pips"}}},
      {"deviation 5000 percent",
       [](Source& s) {
         s.max_entry_deviation_unit = "percent";
         s.max_entry_deviation = 5000;
       },
       {{.Path = "max_entry_deviation",
         .Kind = "range",
         .Args = {0.0, 10.0},
         .Where = "Gold",
         .Text = "source[0] (listener-a): max_entry_deviation must be in [0, 10] percent"}}},
      {"no deviation unit: no range check",
       [](Source& s) {
         // With an empty unit, neither range row applies, so even 99999 draws only the unit
         // problem.
         s.max_entry_deviation_unit = "";
         s.max_entry_deviation = 99999;
       },
       {said("max_entry_deviation_unit \"\" invalid (pips|percent)")}},
      {"waiting at the entry without a waiting time",
       [](Source& s) {
         // passed_tp "wait" makes waitsAtEntry true, so the waiting time of 0 is refused.
         s.passed_tp = "wait";
         s.limit_ttl_minutes = 0;
       },
       {{.Path = "limit_ttl_minutes",
         .Kind = "positive",
         .Where = "Gold",
         .Text = "source[0] (listener-a): limit_ttl_minutes must be > 0 for limit mode, stop "
                 "orders and waiting at the entry"}}},
      {"limit escalation",
       [](Source& s) { s.limit_escalation = "later"; },
       {said("limit_escalation \"later\" invalid")}},
      {"own runner unit without own trail",
       [](Source& s) {
         // The unit "pips" is taken to differ from the profile's, and start is set but trail is
         // not.
         s.override.emplace().runner.emplace();
         s.override->runner->unit = "pips";
         s.override->runner->start = 30.0;
       },
       {said("a runner unit of its own needs its own runner start and trail")}},
      {"empty limit if better",
       [](Source& s) { s.limit_if_better = ""; },
       {said("limit_if_better \"\" invalid (market|skip)")}},
      {"passed take-profit",
       [](Source& s) { s.passed_tp = "maybe"; },
       {said("passed_tp \"maybe\" invalid (skip|ahead|wait)")}},
      {"prefilter",
       [](Source& s) { s.prefilter = "on"; },
       {said("prefilter \"on\" invalid (default|off)")}},
  };
  for (const auto& c : cases) {
    Source s = goodListener();
    c.edit(s);
    EXPECT_EQ(check(withListeners({s})), c.want) << c.name;
  }
}

// Values at the edge of each range, or left empty, must pass: 10 is inside (0, 10], 5000 pips is
// inside [0, 5000], and empty optional choices skip their rows.
TEST(ListenerRules, ValuesThatPass) {
  struct Case {
    const char* name;
    std::function<void(Source&)> edit;
  };
  const Case cases[] = {
      {"risk multiplier 10", [](Source& s) { s.risk_multiplier = 10; }},
      {"deviation 5000 pips",
       [](Source& s) {
         s.max_entry_deviation_unit = "pips";
         s.max_entry_deviation = 5000;
       }},
      {"market listener needs no waiting time",
       [](Source& s) {
         // Every input of waitsAtEntry is false, and the ten-year cap row checks only values above
         // its maximum, so a waiting time of 0 passes.
         s.entry_mode = "market";
         s.stop_orders = false;
         s.entry_from_message = false;
         s.passed_tp = "skip";
         s.limit_ttl_minutes = 0;
       }},
      {"empty optional choices",
       [](Source& s) {
         s.analysis_mode = "";
         s.symbols_mode = "";
         s.limit_escalation = "";
         s.passed_tp = "";
         s.prefilter = "";
       }},
      {"an override that sets nothing", [](Source& s) { s.override = RiskOverride{}; }},
      {"own runner unit equal to the profile's",
       [](Source& s) { s.override.emplace().runner.emplace().unit = "r"; }},
      {"own runner unit with its own start and trail",
       [](Source& s) {
         // A different unit passes once both its own start and its own trail are set.
         auto& runner = s.override.emplace().runner.emplace();
         runner.unit = "pips";
         runner.start = 30.0;
         runner.trail = 10.0;
       }},
  };
  for (const auto& c : cases) {
    Source s = goodListener();
    c.edit(s);
    EXPECT_EQ(check(withListeners({s})), std::vector<Problem>{}) << c.name;
  }
}

// Two listeners share id "listener-a". Only the second is reported, and because its name is empty
// its Where falls back to its id.
TEST(ListenerRules, IdentityAcrossListeners) {
  Source a = goodListener();
  Source b = goodListener();
  b.name = "";
  auto got = check(withListeners({a, b}));
  EXPECT_EQ(got, (std::vector<Problem>{
                     {.Where = "listener-a", .Text = "source[1] (listener-a): duplicate id"}}))
      << "only the second holder is told, under its id since it has no name";

  // Two empty ids each draw "id is required" and no duplicate. The second listener has neither a
  // name nor an id, so its Where is empty.
  a.id = "";
  b.id = "";
  got = check(withListeners({a, b}));
  EXPECT_EQ(got, (std::vector<Problem>{{.Where = "Gold", .Text = "source[0] (): id is required"},
                                       {.Where = "", .Text = "source[1] (): id is required"}}));
}

// The profile has two problems of its own. The override's risk_percent of 200 changes the
// risk_percent text, so that problem appears again with the listener's prefix, while the untouched
// signal-age text is dropped. The empty own trading_days list adds no_days.
TEST(ListenerRules, OverrideCheckedWithTheProfileRisk) {
  Shared s = codeDefaults();
  s.risk.sizing_mode = "risk_percent";
  s.risk.risk_percent = 0;            // the profile's own problem
  s.risk.max_signal_age_minutes = 0;  // another one the override does not touch
  Source l = goodListener();
  l.override.emplace().risk_percent = 200.0;
  l.override->trading_days.emplace();
  s.sources = {l};
  EXPECT_EQ(
      check(s),
      (std::vector<Problem>{
          {.Path = "risk.risk_percent",
           .Kind = "above_zero_to",
           .Args = {100.0},
           .Where = "Gold",
           .Text = "source[0] (listener-a): with its own settings, risk.risk_percent must be in "
                   "(0, 100], got 200"},
          {.Path = "risk.trading_days",
           .Kind = "no_days",
           .Where = "Gold",
           .Text = "source[0] (listener-a): with its own settings, risk.trading_days cannot be "
                   "empty"},
      }))
      << "the signal-age problem stays the profile's alone";
}

// Two problems with the same text are both kept, because texts are filtered only against the
// profile's own problems and not against each other.
TEST(ListenerRules, OwnProblemsWithTheSameTextAreAllKept) {
  Source l = goodListener();
  auto& runner = l.override.emplace().runner.emplace();
  runner.start = 0.0;
  runner.trail = 0.0;
  const std::string text =
      "source[0] (listener-a): with its own settings, risk.runner.start and risk.runner.trail "
      "must be > 0";
  EXPECT_EQ(check(withListeners({l})),
            (std::vector<Problem>{
                {.Path = "risk.runner.start", .Kind = "positive", .Where = "Gold", .Text = text},
                {.Path = "risk.runner.trail", .Kind = "positive", .Where = "Gold", .Text = text},
            }));
}

// A cap problem reaches sourceProblems' output unchanged: no Where, no label prefix, and the name
// as its only argument.
TEST(ListenerRules, CapProblemsJoinUnchanged) {
  Source l = goodListener();
  l.override.emplace().max_open_positions = 0;
  EXPECT_EQ(check(withListeners({l})),
            (std::vector<Problem>{{.Path = "risk.max_open_positions",
                                   .Kind = "own_zero",
                                   .Args = {std::string("Gold")},
                                   .Text = "listener \"Gold\": its own Max open positions must be "
                                           "above 0 \u2014 remove it to have none"}}));
}

TEST(CapRules, EachLimit) {
  struct Case {
    const char* name;
    std::function<void(RiskOverride&, Risk&)> edit;
    std::vector<Problem> want;
  };
  // Builds the expected own_over problem: Args are the name and then the own and profile values,
  // written as PlainNumber writes them.
  const auto over = [](std::string path, std::string label, std::string own, std::string mine) {
    return Problem{
        .Path = path,
        .Kind = "own_over",
        .Args = {std::string("Gold"), own, mine},
        .Text = "listener \"Gold\": its own " + label + " (" + own +
                ") is more than the profile's (" + mine +
                "). A listener's limit counts only its own trades and can never be above the "
                "profile's: lower it or remove it, or raise the profile's first"};
  };
  // Builds the expected own_zero problem, whose only argument is the name.
  const auto zero = [](std::string path, std::string label) {
    return Problem{.Path = path,
                   .Kind = "own_zero",
                   .Args = {std::string("Gold")},
                   .Text = "listener \"Gold\": its own " + label +
                           " must be above 0 \u2014 remove it to have none"};
  };
  const Case cases[] = {
      {"own open positions 0",
       [](RiskOverride& o, Risk&) { o.max_open_positions = 0; },
       {zero("risk.max_open_positions", "Max open positions")}},
      {"own open positions above the profile's",
       [](RiskOverride& o, Risk& r) {
         o.max_open_positions = 5;
         r.max_open_positions = 3;
       },
       {over("risk.max_open_positions", "Max open positions", "5", "3")}},
      {"own open positions equal to the profile's",
       [](RiskOverride& o, Risk& r) {
         // Equal values pass, because own_over needs the own value strictly above the profile's.
         o.max_open_positions = 3;
         r.max_open_positions = 3;
       },
       {}},
      {"own per symbol always compared",
       [](RiskOverride& o, Risk& r) {
         // Per-symbol is compared always, and here 50 is above 3.
         o.max_positions_per_symbol = 50;
         r.max_positions_per_symbol = 3;
       },
       {over("risk.max_positions_per_symbol", "Max per symbol", "50", "3")}},
      {"own daily trades while the profile has none",
       [](RiskOverride& o, Risk& r) {
         // The profile's limit of 0 turns the comparison off, so 50 passes.
         o.max_daily_trades = 50;
         r.max_daily_trades = 0;
       },
       {}},
      {"own daily trades above the profile's",
       [](RiskOverride& o, Risk& r) {
         o.max_daily_trades = 6;
         r.max_daily_trades = 4;
       },
       {over("risk.max_daily_trades", "Max traded signals per day", "6", "4")}},
      {"own profit target above the profile's",
       [](RiskOverride& o, Risk& r) {
         // PlainNumber writes the values as "1000000" and "10", not in exponent form.
         o.daily_profit_target = 1000000;
         r.daily_profit_target = 10;
       },
       {over("risk.daily_profit_target", "Daily profit target", "1000000", "10")}},
      {"own concurrent signals 0",
       [](RiskOverride& o, Risk&) { o.max_concurrent_signals = 0; },
       {zero("risk.max_concurrent_signals", "Max concurrent signals")}},
      {"own total lots in fractions",
       [](RiskOverride& o, Risk& r) {
         o.max_total_lots = 2.5;
         r.max_total_lots = 0.1;
       },
       {over("risk.max_total_lots", "Max total lots", "2.5", "0.1")}},
      {"own lots per symbol negative",
       [](RiskOverride& o, Risk&) { o.max_lots_per_symbol = -1; },
       {zero("risk.max_lots_per_symbol", "Max lots per symbol")}},
      {"own cooldown 0",
       [](RiskOverride& o, Risk&) { o.cooldown_seconds = 0; },
       {zero("risk.cooldown_seconds", "Cooldown (seconds)")}},
      {"own cooldown longer than the profile's",
       [](RiskOverride& o, Risk& r) {
         // The cooldown is never compared, so a longer own pause passes.
         o.cooldown_seconds = 600;
         r.cooldown_seconds = 60;
       },
       {}},
      {"own daily loss over a percent profile line",
       [](RiskOverride& o, Risk& r) {
         // The cap row runs before the own rules, so own_over comes first and own_percent second.
         o.max_daily_loss = 150;
         r.max_daily_loss = 3;
         r.max_daily_loss_unit = "percent";
       },
       {over("risk.max_daily_loss", "Max daily loss", "150", "3"),
        {.Path = "risk.max_daily_loss",
         .Kind = "own_percent",
         .Args = {std::string("Gold")},
         .Text = "listener \"Gold\": its own Max daily loss is a percent, like the profile's, so "
                 "it must be at most 100"}}},
      {"empty own loss counting",
       [](RiskOverride& o, Risk&) { o.max_daily_loss_counts = ""; },
       {{.Path = "risk.max_daily_loss_counts",
         .Kind = "invalid",
         .Args = {std::string("Gold")},
         .Text = "listener \"Gold\": its own max_daily_loss_counts \"\" invalid (net or losses)"}}},
      {"own profit target over 100 percent while the profile has none",
       [](RiskOverride& o, Risk& r) {
         // The profile's target of 0 skips the over check, but the percent unit still caps the own
         // target at 100.
         o.daily_profit_target = 101;
         r.daily_profit_target = 0;
         r.daily_profit_target_unit = "percent";
       },
       {{.Path = "risk.daily_profit_target",
         .Kind = "own_percent",
         .Args = {std::string("Gold")},
         .Text = "listener \"Gold\": its own Daily profit target is a percent, like the "
                 "profile's, so it must be at most 100"}}},
  };
  for (const auto& c : cases) {
    // A fresh override and code-default risk for each case, so no edit leaks into the next case.
    RiskOverride o;
    Risk r = codeDefaults().risk;
    c.edit(o, r);
    EXPECT_EQ(capProblems("Gold", o, r), c.want) << c.name;
  }
}

// Each value comes out in its shortest fixed form; 0.00001 is written without an exponent.
TEST(CapRules, PlainNumbers) {
  EXPECT_EQ(PlainNumber(5), "5");
  EXPECT_EQ(PlainNumber(2.5), "2.5");
  EXPECT_EQ(PlainNumber(0.1), "0.1");
  EXPECT_EQ(PlainNumber(1e6), "1000000");
  EXPECT_EQ(PlainNumber(0.00001), "0.00001");
}

}  // namespace
}  // namespace kvn::config
