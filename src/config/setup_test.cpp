/*
 * Checks the guided set-up against tables of cases. GuideInput::Value is run for every input type:
 * accepted values are compared as exact JSON text and rejected ones by their exact error text, and
 * the fall-back to Default is covered. A small listener guide is read through ReadSchema to drive
 * GuideQuestion::Shown, GuideQuestion::Option and OwnPaths.
 */
#include "config/setup.h"

#include <gtest/gtest.h>

#include "config/overrides.h"
#include "config/schema.h"

namespace kvn::config {
namespace {

// Every input built here has the id "lots", so each error text begins with "lots: "; Path is set
// but Value never reads it, and Default stays empty unless a test sets it.
GuideInput input(std::string type, std::optional<double> min = std::nullopt,
                 std::optional<double> max = std::nullopt, std::vector<std::string> options = {}) {
  GuideInput in;
  in.ID = "lots";
  in.Path = "risk.fixed_lots";
  in.Type = std::move(type);
  in.Min = min;
  in.Max = max;
  in.Options = std::move(options);
  return in;
}

TEST(GuideInputValue, AcceptedValues) {
  struct Case {
    GuideInput in;
    const char* typed;
    const char* want;
  };
  // Each case pairs what the user typed, as JSON text, with the exact JSON text Value must return;
  // "5" for a "num" comes back as "5.0" because it is dumped as a double, while "3.0" for an "int"
  // comes back as "3".
  const Case cases[] = {
      {input("int"), "3.0", "3"},
      {input("int", 1, 10), "10", "10"},
      {input("int"), "-4", "-4"},
      {input("num", 0.01, 5), "0.25", "0.25"},
      {input("num", 0.01, 5), "5", "5.0"},
      {input("hours"), R"("08:00-17:30")", R"("08:00-17:30")"},
      {input("hours"), R"("23:59-00:00")", R"("23:59-00:00")"},
      {input("select", {}, {}, {"split", "first"}), R"("first")", R"("first")"},
      {input("select", {}, {}, {"", "split"}), "7", R"("")"},  // a number counts as ""
      {input("shares"), R"("  50,30,20 ")", R"("50,30,20")"},
      {input("shares"), R"("")", R"("")"},
      {input("shares"), "12", R"("")"},  // a number counts as the empty text
      {input("symbols"), R"([" xauusd", "", 5, "Eurusd ", null])", R"(["XAUUSD","EURUSD"])"},
      {input("symbols"), "[]", "[]"},
      {input("symbols"), "[\"\u00A0xauusd\u3000\", \"\u2009\"]", R"(["XAUUSD"])"},
  };
  for (const Case& c : cases) {
    auto v = c.in.Value(c.typed);
    // ASSERT stops before *v is read from a failed result; the message carries the error text to
    // tell which case broke.
    ASSERT_TRUE(v.ok()) << c.in.Type << " " << c.typed << ": " << v.error().Text();
    EXPECT_EQ(*v, c.want) << c.in.Type << " " << c.typed;
  }
}

TEST(GuideInputValue, WrongAnswersGiveTheirTexts) {
  struct Case {
    GuideInput in;
    const char* typed;
    const char* text;
  };
  // Bounds are checked before the whole-number test, so 10.5 against a Max of 10 reads "not an
  // allowed number"; "1e300" passes an unbounded input's bounds but lies beyond the 64-bit range;
  // an empty typed text with an empty Default ends as null, printed <nil>.
  const Case cases[] = {
      {input("int"), "3.5", "lots: 3.5 is not a whole number"},
      {input("int", {}, 10), "12", "lots: 12 is not an allowed number"},
      {input("int", 1), "0", "lots: 0 is not an allowed number"},
      {input("int", {}, 10), "10.5", "lots: 10.5 is not an allowed number"},
      {input("int"), R"("3")", "lots: 3 is not an allowed number"},
      {input("int"), "true", "lots: true is not an allowed number"},
      {input("int"), "1e300", "lots: 1e+300 is not an allowed number"},
      {input("num", 0.01, 5), "1000000", "lots: 1e+06 is not an allowed number"},
      {input("num", 0.01, 5), "0.001", "lots: 0.001 is not an allowed number"},
      {input("num"), R"(["1"])", "lots: [1] is not an allowed number"},
      {input("num"), "", "lots: <nil> is not an allowed number"},
      {input("hours"), R"("8:00-17:30")", R"(lots: "8:00-17:30" is not a from-to time range)"},
      {input("hours"), R"("24:00-01:00")", R"(lots: "24:00-01:00" is not a from-to time range)"},
      {input("hours"), R"("08:60-09:00")", R"(lots: "08:60-09:00" is not a from-to time range)"},
      {input("hours"), R"(" 08:00-17:30")", R"(lots: " 08:00-17:30" is not a from-to time range)"},
      {input("hours"), "800", R"(lots: "" is not a from-to time range)"},
      {input("select", {}, {}, {"split", "first"}), R"("last")",
       R"(lots: "last" is not one of [split first])"},
      {input("select", {}, {}, {"split", "first"}), "3", R"(lots: "" is not one of [split first])"},
      {input("shares"), R"("50,x")", R"(lots: "x" is not a positive number)"},
      {input("shares"), R"("1,1,1,1,1,1,1,1,1,1,1")", "lots: at most 10 shares"},
      {input("symbols"), R"("XAUUSD")", "lots: a list of symbols is expected"},
      {input("symbols"), "", "lots: a list of symbols is expected"},
      {input("percent"), "1", R"(lots: unknown input type "percent")"},
  };
  for (const Case& c : cases) {
    auto v = c.in.Value(c.typed);
    ASSERT_FALSE(v.ok()) << c.in.Type << " " << c.typed << " gave " << *v;
    EXPECT_EQ(v.error().Text(), c.text);
  }
  // The shares reader's error stays recognisable through the input's prefix.
  auto many = input("shares").Value(R"("1,1,1,1,1,1,1,1,1,1,1")");
  ASSERT_FALSE(many.ok());
  EXPECT_TRUE(Is(many.error(), ErrTooManyShares));
}

TEST(GuideInputValue, MissingValueTakesTheDefault) {
  GuideInput in = input("int", 1, 10);
  in.Default = "4";
  // No typed value, an empty text and JSON null all stand for nothing typed and take Default.
  for (std::optional<std::string_view> typed :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{"null"}}) {
    auto v = in.Value(typed);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, "4");
  }
  in.Default = "40";  // the default is checked like a typed value
  auto v = in.Value(std::nullopt);
  ASSERT_FALSE(v.ok());
  // 40 exceeds Max 10, so the bounds message comes back, naming the default's value.
  EXPECT_EQ(v.error().Text(), "lots: 40 is not an allowed number");
}

// One listener questionnaire: "style" has a default and no conditions, "exits" is asked when style
// is unasked or "calm", and "late", with no options, needs both "bold" and "follow". Only paths
// starting with "override." count for OwnPaths, so "entry_mode" and "symbols" must stay out.
const char* kGuide = R"({"guide": {"listener": [
  {"id": "style", "default": "calm", "options": [
    {"id": "calm", "set": {"override.sizing_mode": "fixed_lots", "entry_mode": "market"},
     "inputs": [{"id": "lots", "path": "override.fixed_lots", "type": "num", "default": 0.01}],
     "preselect": {"exits": "follow"}},
    {"id": "bold", "set": {"override.sizing_mode": "risk_percent", "override.runner.start": 2}}]},
  {"id": "exits", "when": [{"q": "style", "in": ["", "calm"]}], "options": [
    {"id": "follow", "inputs": [{"id": "h", "path": "override.trading_hours", "type": "hours"},
                                {"id": "s", "path": "symbols", "type": "symbols"}]}]},
  {"id": "late", "when": [{"q": "style", "in": ["bold"]}, {"q": "exits", "in": ["follow"]}]}
]}})";

TEST(Guide, ShownOptionAndOwnPaths) {
  auto s = ReadSchema(kGuide);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  const std::vector<GuideQuestion>& qs = s->Guide.Listener;
  ASSERT_EQ(qs.size(), 3u);

  struct ShownCase {
    std::size_t q;
    std::map<std::string, std::string> chosen;
    bool shown;
  };
  // Each case names a question by index, the choices so far and whether Shown must hold; a
  // question missing from chosen reads as the empty text.
  const ShownCase shown[] = {
      {0, {}, true},  // no conditions
      {1, {}, true},  // "" matches an unasked question
      {1, {{"style", "calm"}}, true},
      {1, {{"style", "bold"}}, false},
      {2, {{"style", "bold"}}, false},  // exits not asked, "" not listed
      {2, {{"style", "bold"}, {"exits", "follow"}}, true},
      {2, {{"style", "calm"}, {"exits", "follow"}}, false},
  };
  for (const ShownCase& c : shown) EXPECT_EQ(qs[c.q].Shown(c.chosen), c.shown) << qs[c.q].ID;

  // An exact id wins; an unknown or empty answer falls back to the question's default "calm".
  EXPECT_EQ(qs[0].Option("bold").ID, "bold");
  EXPECT_EQ(qs[0].Option("nothing like it").ID, "calm");  // the default option
  EXPECT_EQ(qs[0].Option("").ID, "calm");
  const GuideOption calm = qs[0].Option("calm");
  EXPECT_EQ(calm.Preselect.at("exits"), "follow");
  EXPECT_EQ(calm.Set.at("override.sizing_mode"), R"("fixed_lots")");
  ASSERT_EQ(calm.Inputs.size(), 1u);
  // Nothing typed takes the input's default, stored by the schema as raw JSON text, and the "num"
  // type writes it back as 0.01.
  auto lots = calm.Inputs[0].Value(std::nullopt);
  ASSERT_TRUE(lots.ok());
  EXPECT_EQ(*lots, "0.01");

  const GuideOption none = qs[1].Option("other");  // no default: an empty option
  EXPECT_EQ(none, GuideOption{});

  // "sizing_mode" is set by both style options yet appears once, with the prefix removed and the
  // list in byte order.
  EXPECT_EQ(OwnPaths(qs), (std::vector<std::string>{"fixed_lots", "runner.start", "sizing_mode",
                                                    "trading_hours"}));
  EXPECT_TRUE(OwnPaths({}).empty());
}

}  // namespace
}  // namespace kvn::config
