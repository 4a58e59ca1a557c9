/*
 * Tests the reason catalog from outside. Every key from ReasonKeys must render in English with
 * sample arguments of its listed kinds, and a few keys must render word for word. Word arguments
 * must be translated, and Join must put "; " between texts. RulesRefusal must tell the user's
 * rules from broker and reading problems. Each settings-table row must lead to a setting found in
 * the JSON of the code defaults or of a fully set listener. All rendering goes through Texts with
 * the built-in English catalog, so a missing English text shows up as the key returned unchanged.
 */
#include "risk/reason.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "config/config.h"
#include "config/json_io.h"
#include "config/settings_json.h"

namespace kvn::risk {
namespace {

// The built-in English catalog, which holds the engine's texts.
const i18n::T& english() {
  return i18n::English();
}

// A sample argument of each kind.
ReasonArg sample(char kind, int n) {
  // The kinds are the letters of ReasonKey::Args; any letter other than 'i' or 'f' gets a text.
  // Integers start at 2 (index 0 gives 2, index 1 gives 3), so the first integer does not pick the
  // form for a count of 1; floats get 1.25, 2.25, and so on.
  switch (kind) {
    case 'i':
      return std::int64_t{n + 2};
    case 'f':
      return 1.25 + n;
    default:
      return std::string("EURUSD");
  }
}

TEST(ReasonTexts, EveryKeyRendersInEnglishWithItsArguments) {
  for (const ReasonKey& k : ReasonKeys()) {
    Reason r{std::string(k.Key), {}};
    // One sample per letter, in order, so argument i has the kind of the i-th letter of k.Args.
    for (size_t i = 0; i < k.Args.size(); ++i) r.Args.push_back(sample(k.Args[i], int(i)));
    const std::vector<std::string> texts = Texts(&english(), std::span(&r, 1));
    ASSERT_EQ(texts.size(), 1u);
    const std::string& text = texts[0];
    // Texts falls back to the key itself when no text is found, so a text equal to the key means
    // the catalog lacks it.
    EXPECT_NE(text, r.Key) << "no English text for " << r.Key;
    // The rendering must hold no "%!" sequence, which this test takes as a sign that the arguments
    // did not fit the text.
    EXPECT_EQ(text.find("%!"), std::string::npos) << r.Key << ": " << text;

    // The form for a count of 1, when the first integer argument is 1.
    const size_t firstInt = k.Args.find('i');
    // Texts picks the plural form by the first integer argument, so setting only that one to 1
    // renders the singular text as well; keys without an integer argument skip this check.
    if (firstInt != std::string_view::npos) {
      r.Args[firstInt] = std::int64_t{1};
      const std::string one = Texts(&english(), std::span(&r, 1))[0];
      EXPECT_EQ(one.find("%!"), std::string::npos) << r.Key << ".one: " << one;
    }
  }
}

TEST(ReasonTexts, TheTextsGivenWordForWord) {
  struct Case {
    Reason r;
    const char* want;
  };
  // The expected texts pin the rendering: netting_plan with 1 and 2 picks the singular and plural
  // forms, 12.4 seconds shows as 12 in source_cooldown while 59.5 stays 59.5 in cooldown, and
  // floats show without trailing zeros (1.1, 0.004).
  const Case cases[] = {
      {MakeReason("reason.source_cooldown", "L1", 12.4, 30),
       "Only 12 seconds passed since listener L1's last entry, and its own Pause between "
       "signals (seconds) is 30."},
      {MakeReason("reason.anyway_min_lot", 0.01, 0.004),
       "Your sizing came to 0.004 lots, below the broker's smallest lot: this signal goes at "
       "0.01, as you chose."},
      {MakeReason("reason.netting_plan", 1),
       "netting account: one position, the earlier target rests as 1 partial exit"},
      {MakeReason("reason.netting_plan", 2),
       "netting account: one position, the earlier targets rest as 2 partial exits"},
      {MakeReason("reason.band_limit", 1.1, 1.101, 1.1005),
       "entry band 1.1–1.101 → limit at 1.1005"},
      {MakeReason("reason.below_min_lot", 0.004, 0.01),
       "The size came to 0.004 lots, below the broker's smallest lot (0.01). Raise the size under "
       "Position sizing."},
      {MakeReason("reason.max_open", 3, 3),
       "Open positions and pending orders: 3, and Max open positions is 3."},
      {MakeReason("reason.cooldown", 59.5, 60),
       "Only 59.5 seconds passed since the last entry, and Pause between signals (seconds) is 60."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(&english(), std::span(&c.r, 1))[0], c.want) << c.r.Key;
  }
}

TEST(ReasonTexts, WordsAreTranslatedAndJoinSeparates) {
  const std::vector<Reason> two = {MakeReason("reason.outside_days", i18n::Word{"day.sat"}),
                                   MakeReason("reason.zero_lots")};
  const std::string joined = Join(&english(), two);
  // The word argument day.sat must come out as its translation, not as its key.
  EXPECT_NE(joined.find("Saturday"), std::string::npos) << joined;
  // Join must equal the two Texts with "; " between them; an empty list gives an empty string, and
  // one reason gives its text with no separator.
  EXPECT_EQ(joined, Texts(&english(), two)[0] + "; " + Texts(&english(), two)[1]);
  EXPECT_EQ(Join(&english(), {}), "");
  EXPECT_EQ(Join(&english(), std::span(two.data(), 1)), Texts(&english(), two)[0]);
}

TEST(RulesRefusal, UserRulesAgainstBrokerAndReadingProblems) {
  // A rule key alone is true. An implausible_ key or a broker key anywhere in the list makes it
  // false, even after a rule key such as spread or max_open. An empty list and a first key outside
  // "reason." are also false.
  EXPECT_TRUE(RulesRefusal(std::vector{MakeReason("reason.max_open", 1, 1)}));
  EXPECT_FALSE(RulesRefusal(std::vector{MakeReason("reason.spread", 12.0, 10),
                                        MakeReason("reason.implausible_tp", 3.0, 50.0, 2.0)}));
  EXPECT_FALSE(RulesRefusal({}));
  EXPECT_FALSE(RulesRefusal(std::vector{MakeReason("reason.no_tick_value")}));
  EXPECT_FALSE(RulesRefusal(std::vector{Reason{"notice.other", {}}}));
  EXPECT_FALSE(RulesRefusal(
      std::vector{MakeReason("reason.max_open", 1, 1), Reason{"reason.symbol_not_at_broker", {}}}));
}

// What the settings table must hold: each reason once, each leading to a setting the user
// can find, "risk." and "symbols." keys of a profile's settings, "listener." keys of a
// listener's (as their JSON forms write them), and Setting finds the row of each reason.
TEST(Setting, EachReasonLeadsToASettingThatExists) {
  namespace sj = config::settings_json;
  // Code defaults are written to JSON and parsed back, so "risk." and "symbols." settings are
  // looked up in the same form the settings file has.
  auto profile = config::WriteJson(config::codeDefaults());
  ASSERT_TRUE(profile.ok());
  const std::optional<sj::Json> settings = sj::Parse(*profile);
  ASSERT_TRUE(settings.has_value());
  config::Source every;  // the keys left out while empty set, so that each is written
  every.forum = every.webhook = every.entry_from_message = every.follow_analysis = true;
  every.alert_size = every.calls_without_numbers = true;
  every.alert_repeat = "add";
  every.topics = {config::Topic{.id = 1}};
  every.exclude_phrases = {"x"};
  every.analysis_mode = config::SourceMode("watch");
  auto source = config::WriteJson(every);
  ASSERT_TRUE(source.ok());
  const std::optional<sj::Json> listener = sj::Parse(*source);
  ASSERT_TRUE(listener.has_value());

  std::set<std::string_view> reasons;
  ASSERT_FALSE(SettingsTable().empty());
  for (const SettingRow& row : SettingsTable()) {
    EXPECT_TRUE(row.Reason.starts_with("reason.")) << row.Reason;
    // set::insert gives false in second for a reason already seen, which catches a row listed
    // twice.
    EXPECT_TRUE(reasons.insert(row.Reason).second) << row.Reason << " twice";
    const std::string_view setting = row.Setting;
    const sj::Json* found = nullptr;
    // A "listener." setting is looked up without its 9-character prefix in the listener's JSON;
    // "risk." and "symbols." keys are looked up whole in the profile's. Any other prefix leaves
    // found null and fails the check.
    if (setting.starts_with("listener.")) {
      found = sj::Lookup(*listener, setting.substr(9));
    } else if (setting.starts_with("risk.") || setting.starts_with("symbols.")) {
      found = sj::Lookup(*settings, setting);
    }
    EXPECT_NE(found, nullptr) << row.Reason << " leads to " << setting
                              << ", which no settings hold";
    const Reason r{std::string(row.Reason), {}};
    // With one reason and no listener, Setting must return exactly this row's setting.
    EXPECT_EQ(Setting(std::span(&r, 1), nullptr).Key, setting) << row.Reason;
  }
}

TEST(Setting, OwnSettingsOfTheListener) {
  // plain has no override. ownPause's override sets only cooldown_seconds, which makes
  // risk.cooldown_seconds the listener's own; other risk settings, such as the funded-account one,
  // stay the profile's.
  config::Source plain;
  config::Source ownPause;
  ownPause.override = config::RiskOverride{};
  ownPause.override->cooldown_seconds = 30;

  struct Case {
    const char* name;
    std::vector<Reason> reasons;
    const config::Source* listener;
    SettingRef want;
  };
  // Setting takes the first reason that has a row. Own is true for source_ and leg_cap_source_
  // keys whatever the listener, for listener. settings, and for risk. settings the override sets;
  // a null listener gives false.
  const Case cases[] = {
      {"first reason without a row is passed over",
       {MakeReason("reason.zero_lots"), MakeReason("reason.margin", 120.0, 100.0)},
       &plain,
       {"risk.max_margin_utilization_percent", false}},
      {"listener's own pause",
       {MakeReason("reason.source_cooldown", "L1", 1.0, 30)},
       &plain,
       {"risk.cooldown_seconds", true}},
      {"profile's pause",
       {MakeReason("reason.cooldown", 1.0, 30)},
       &plain,
       {"risk.cooldown_seconds", false}},
      {"pause the override sets",
       {MakeReason("reason.cooldown", 1.0, 30)},
       &ownPause,
       {"risk.cooldown_seconds", true}},
      {"no listener",
       {MakeReason("reason.cooldown", 1.0, 30)},
       nullptr,
       {"risk.cooldown_seconds", false}},
      {"funded-account setting",
       {MakeReason("reason.prop_daily", 1.0, 2.0)},
       &ownPause,
       {"risk.prop.max_daily_loss", false}},
      {"listener setting",
       {MakeReason("reason.deviation_pips", 1.1, "12.0", 1.2, 10.0)},
       &plain,
       {"listener.max_entry_deviation", true}},
      {"own leg cap",
       {MakeReason("reason.leg_cap_source_open", "L1", 2)},
       &plain,
       {"risk.max_open_positions", true}},
      {"nothing", {MakeReason("reason.zero_lots")}, &plain, {"", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(Setting(c.reasons, c.listener), c.want) << c.name;
}

TEST(ReasonKeys, SortedAndUnique) {
  const auto keys = ReasonKeys();
  // is_sorted allows equal neighbours, so the adjacent_find for equal keys is needed to rule out
  // duplicates.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(),
                             [](const ReasonKey& a, const ReasonKey& b) { return a.Key < b.Key; }));
  EXPECT_TRUE(
      std::adjacent_find(keys.begin(), keys.end(), [](const ReasonKey& a, const ReasonKey& b) {
        return a.Key == b.Key;
      }) == keys.end());
}

}  // namespace
}  // namespace kvn::risk
