// Symbol resolution, the symbol lists, aliases, search words and the off-list filter.
#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/test_peers.h"

namespace kvn::executor {
namespace {

using testpeer::ExecutorOver;

// One resolution case holds the profile's and the listener's lists and modes, the broker's symbols
// and the signal word. It expects either a broker symbol in want or, with want null, a refusal key
// and its text arguments.
struct Resolve {
  const char* name;
  std::map<std::string, std::string> map;  // the profile's symbol map
  std::vector<std::string> whitelist;
  std::string mode;
  std::vector<std::string> listenerList;
  std::string listenerMode;
  std::string usual;
  std::vector<std::string> broker;  // symbols the broker lists
  const char* word;
  const char* want;               // the broker symbol when it resolves
  const char* reason;             // the refusal's key otherwise
  std::vector<std::string> args;  // the refusal's text arguments
};

class SymbolResolution : public ::testing::TestWithParam<Resolve> {};

// Builds a fake terminal listing the case's broker symbols, with one listener and the profile's
// lists, then handles a buy for the case's word. It checks either the resolved symbol or the first
// refusal. LedgerSymbol must agree in both cases, returning the word unchanged on a refusal.
TEST_P(SymbolResolution, AsTheListsAndTablesSay) {
  const Resolve& c = GetParam();
  ManualClock clock;
  fake::FakeTerminal term(clock);
  term.PushAccount();
  // Every broker name is added with the same 2000 / 2000.5 quote.
  for (const auto& b : c.broker) term.AddSymbol(testpeer::Gold(b), 2000, 2000.5);
  config::Source src = testpeer::Listener();
  src.symbols = c.listenerList;
  src.symbols_mode = c.listenerMode;
  src.usual_symbol = c.usual;
  config::Config cfg = testpeer::Settings({src});
  cfg.symbols.map = c.map;
  cfg.symbols.whitelist = c.whitelist;
  cfg.symbols.mode = c.mode;
  Build b;
  b.Term = &term;
  b.Clock = &clock;
  b.Config = cfg;
  Executor ex(std::move(b));
  auto h = ex.Handle(Context::Background(), testpeer::Call("buy", c.word, {}, 1990, {2010}));
  if (c.want != nullptr) {
    ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
    EXPECT_EQ(h.Outcome.Symbol, c.want) << risk::Join(nullptr, h.Outcome.Decision.Reasons);
    EXPECT_EQ(ex.LedgerSymbol(Context::Background(), c.word, "listener-1"), c.want);
    return;
  }
  ASSERT_EQ(h.Outcome.Decision.Action, "skip");
  const risk::Reason& r = h.Outcome.Decision.Reasons.at(0);
  EXPECT_EQ(r.Key, c.reason);
  ASSERT_EQ(r.Args.size(), c.args.size());
  for (size_t i = 0; i < c.args.size(); ++i) {
    // std::get throws when an argument is not a string, so a non-string argument fails the test.
    EXPECT_EQ(std::get<std::string>(r.Args[i]), c.args[i]);
  }
  EXPECT_FALSE(h.Outcome.Symbol.size());
  EXPECT_EQ(ex.LedgerSymbol(Context::Background(), c.word, "listener-1"), c.word);
}

// The mapped target is lower-case, which lets the cases show when that spelling is kept and when
// it is upper-cased.
const std::map<std::string, std::string> kGoldMap = {{"GOLD", "xauusd.m"}};

// In one case GOLD maps to xauusd.m but the broker lists only XAUUSD.M, so the spec lookup fails
// with unknown symbol and the name is upper-cased. In another, the word XAUUSDM equals the usual
// symbol XAUUSDm but for case and takes its spelling. It is upper-cased back because the broker
// lists only XAUUSDM.
INSTANTIATE_TEST_SUITE_P(
    Cases, SymbolResolution,
    ::testing::Values(
        Resolve{
            "gold is XAUUSD", {}, {}, "", {}, "", "", {"XAUUSD"}, "gold", "XAUUSD", nullptr, {}},
        Resolve{"a slash is no alias and no symbol",
                {},
                {},
                "",
                {},
                "",
                "",
                {"XAUUSD"},
                "xau/usd",
                nullptr,
                "reason.symbol_unrecognised",
                {"xau/usd"}},
        Resolve{"a mapped suffix",
                kGoldMap,
                {},
                "",
                {},
                "",
                "",
                {"xauusd.m"},
                "GOLD",
                "xauusd.m",
                nullptr,
                {}},
        Resolve{"an alias of the mapped word",
                kGoldMap,
                {},
                "",
                {},
                "",
                "",
                {"xauusd.m"},
                "XAU",
                "xauusd.m",
                nullptr,
                {}},
        Resolve{"a mapped name the broker lacks is upper-cased",
                kGoldMap,
                {},
                "",
                {},
                "",
                "",
                {"XAUUSD.M"},
                "GOLD",
                "XAUUSD.M",
                nullptr,
                {}},
        Resolve{"two letters are no symbol",
                {},
                {},
                "",
                {},
                "",
                "",
                {},
                "EU",
                nullptr,
                "reason.symbol_unrecognised",
                {"EU"}},
        Resolve{"sixteen letters are no symbol",
                {},
                {},
                "",
                {},
                "",
                "",
                {},
                "ABCDEFGHIJKLMNOP",
                nullptr,
                "reason.symbol_unrecognised",
                {"ABCDEFGHIJKLMNOP"}},
        Resolve{"a suffixed pair resolves to itself",
                {},
                {},
                "",
                {},
                "",
                "",
                {"EURUSD.PRO"},
                "EURUSD.PRO",
                "EURUSD.PRO",
                nullptr,
                {}},
        Resolve{"an allow list entry with a suffix",
                {},
                {"XAUUSD.m"},
                "",
                {},
                "",
                "",
                {"XAUUSD"},
                "GOLD",
                "XAUUSD",
                nullptr,
                {}},
        Resolve{"an allow list naming the word",
                {},
                {"GOLD"},
                "",
                {},
                "",
                "",
                {"XAUUSD"},
                "XAUUSD",
                "XAUUSD",
                nullptr,
                {}},
        Resolve{"off the allow list",
                {},
                {"EURUSD", "GBPUSD"},
                "",
                {},
                "",
                "",
                {"XAUUSD"},
                "gold",
                nullptr,
                "reason.symbol_not_whitelisted",
                {"XAUUSD", "EURUSD, GBPUSD"}},
        Resolve{"on the ban list",
                {},
                {"GOLD"},
                "ban",
                {},
                "",
                "",
                {"XAUUSD"},
                "gold",
                nullptr,
                "reason.symbol_banned",
                {"XAUUSD"}},
        Resolve{"not on the ban list",
                {},
                {"EURUSD"},
                "ban",
                {},
                "",
                "",
                {"XAUUSD"},
                "gold",
                "XAUUSD",
                nullptr,
                {}},
        Resolve{"an empty ban list passes",
                {},
                {},
                "ban",
                {},
                "",
                "",
                {"XAUUSD"},
                "gold",
                "XAUUSD",
                nullptr,
                {}},
        Resolve{"off the listener's list",
                {},
                {},
                "",
                {"EURUSD"},
                "",
                "",
                {"XAUUSD"},
                "gold",
                nullptr,
                "reason.symbol_not_in_listener",
                {"XAUUSD", "EURUSD"}},
        Resolve{"on the listener's ban list",
                {},
                {},
                "",
                {"XAU"},
                "ban",
                "",
                {"XAUUSD"},
                "gold",
                nullptr,
                "reason.symbol_banned_in_listener",
                {"XAUUSD"}},
        Resolve{"the usual symbol as the broker spells it",
                {},
                {},
                "",
                {},
                "",
                "XAUUSDm",
                {"XAUUSDm"},
                "XAUUSDM",
                "XAUUSDm",
                nullptr,
                {}},
        Resolve{"the usual symbol the broker does not know",
                {},
                {},
                "",
                {},
                "",
                "XAUUSDm",
                {"XAUUSDM"},
                "XAUUSDM",
                "XAUUSDM",
                nullptr,
                {}}),
    [](const ::testing::TestParamInfo<Resolve>& i) {
      // Test names may hold only letters, digits and underscores, so every other character of the
      // case name becomes '_'.
      std::string n = i.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

class SymbolTables : public ::testing::Test {
 protected:
  ManualClock clock;
  std::unique_ptr<testpeer::Peer> peer = testpeer::MakeFake(clock);
  std::unique_ptr<ExecutorOver> ex;

  // Each call replaces the executor with a new one over the same fake peer and clock.
  void build(config::Config cfg) {
    ex = std::make_unique<ExecutorOver>(*peer, clock, std::move(cfg));
  }
};

// After SetAliases the built-in table is not consulted at all, so words only it knew fall back to
// their symbol shape.
TEST_F(SymbolTables, VendorAliasesReplaceTheBuiltInTableWhole) {
  peer->AddSymbol(testpeer::Gold(), 2000, 2000.5);
  peer->AddSymbol(testpeer::Gold("XAGUSD"), 25, 25.1);
  build(testpeer::Settings());
  Executor& e = **ex;
  e.SetAliases({});  // an empty table keeps the one in force
  EXPECT_EQ(e.LedgerSymbol(Context::Background(), "silver", "listener-1"), "XAGUSD");
  e.SetAliases({{"yellow metal", "xauusd"}});
  // "YELLOW-METAL" and the key "yellow metal" both canonicalise to YELLOWMETAL, and the value was
  // upper-trimmed to XAUUSD.
  EXPECT_EQ(e.LedgerSymbol(Context::Background(), "YELLOW-METAL", "listener-1"), "XAUUSD");
  // SILVER is no longer an alias; as a word of symbol shape the broker does not list it.
  EXPECT_EQ(e.LedgerSymbol(Context::Background(), "silver", "listener-1"), "SILVER");
}

TEST_F(SymbolTables, WordsForTheWindowsSearch) {
  build(testpeer::Settings());
  EXPECT_EQ((*ex)->WordsFor("GOLD"),
            (std::vector<std::string>{"XAUUSD", "GOLD", "XAU", "AUR", "GOLDSPOT"}));
  // US30 shows the order: the base US30, then the word (a repeat), then the search words DJ30,
  // WS30, DOW, WALL STREET and DJI. DOWJONES follows as the only new alias key, and the stem US is
  // too short.
  EXPECT_EQ((*ex)->WordsFor("US30"), (std::vector<std::string>{"US30", "DJ30", "WS30", "DOW",
                                                               "WALL STREET", "DJI", "DOWJONES"}));
  EXPECT_EQ((*ex)->WordsFor("NAS100"),
            (std::vector<std::string>{"NAS100", "USTEC", "US100", "NDX", "NASDAQ", "TECH 100",
                                      "TECH100", "NAS"}));
}

TEST_F(SymbolTables, TakesRoutesByTheListenersOwnListOnly) {
  config::Config cfg = testpeer::Settings();
  cfg.symbols.whitelist = {"EURUSD"};  // the profile's list is not consulted here
  build(cfg);
  config::Source gold = testpeer::Listener();
  gold.symbols = {"XAUUSD"};
  EXPECT_TRUE((*ex)->Takes(Context::Background(), "gold", gold));
  EXPECT_FALSE((*ex)->Takes(Context::Background(), "EURUSD", gold));
  // A listener with no list of its own takes every symbol.
  EXPECT_TRUE((*ex)->Takes(Context::Background(), "EURUSD", testpeer::Listener()));
}

// An off-list case: the message text, the profile's allow list, the listener ids, and the names
// and flag OffList must return.
struct OffCase {
  const char* text;
  std::vector<std::string> whitelist;
  std::vector<std::string> ids;
  std::vector<std::string> names;
  bool off;
};

// In the second case GOLD names XAUUSD, which the profile allows and listener-1 takes, so the text
// is kept though EURUSD is refused. In the first, the other words and numbers name nothing,
// leaving only the refused EURUSD.
TEST_F(SymbolTables, OffListSkipsOnlyWhenEveryNamedSymbolIsRefused) {
  const OffCase cases[] = {
      {"EURUSD buy now 1.0850 sl 1.0800", {"XAUUSD"}, {"listener-1"}, {"EURUSD"}, true},
      {"EURUSD and GOLD buy now", {"XAUUSD"}, {"listener-1"}, {}, false},
      {"EURUSD buy now", {"DAX"}, {"listener-1"}, {}, false},  // DAX does not read
      {"EURUSD buy now", {}, {"listener-1"}, {}, false},       // no list at all
      {"nothing named here", {"XAUUSD"}, {"listener-1"}, {}, false},
      {"GOLD buy", {"XAUUSD"}, {}, {"XAUUSD"}, true},  // no listener takes it
  };
  for (const OffCase& c : cases) {
    SCOPED_TRACE(c.text);
    config::Config cfg = testpeer::Settings();
    cfg.symbols.whitelist = c.whitelist;
    build(cfg);
    auto [names, off] = (*ex)->OffList(c.text, c.ids);
    EXPECT_EQ(off, c.off);
    EXPECT_EQ(names, c.names);
  }
}

// canonWord keeps '&' and '.'. pairOf drops a broker suffix and upper-cases, and US30 is no
// currency pair.
TEST(SymbolWords, CanonicalFormsAndPairs) {
  EXPECT_EQ(canonWord(" xau/usd "), "XAUUSD");
  EXPECT_EQ(canonWord("us 500"), "US500");
  EXPECT_EQ(canonWord("s&p.500"), "S&P.500");
  EXPECT_EQ(pairOf("eurusd.pro"), "EURUSD");
  EXPECT_EQ(pairOf("US30"), "");
}

TEST_F(SymbolTables, NamedInReadsPairsAndTellsChartTalkFromTheIndex) {
  build(testpeer::Settings());
  config::Source gold = testpeer::Listener();
  gold.symbols = {"EURUSD"};
  config::Config cfg = testpeer::Settings({gold});
  cfg.symbols.whitelist = {"EURUSD"};
  build(cfg);
  // OffList returns names only together with true, so the lists allow only EURUSD while the texts
  // name other symbols, letting their names come back.
  auto names = [&](const char* text) { return (*ex)->OffList(text, {"listener-1"}).first; };
  // The slash is a word character, so XAU/USD stays one word and reads as XAUUSD.
  EXPECT_EQ(names("BUY XAU/USD NOW 2390, SL 2385 TP 2410"), std::vector<std::string>{"XAUUSD"});
  // H4 is a timeframe word, so DOW here is chart talk and nothing is named.
  EXPECT_EQ(names("DOW H4 analysis"), std::vector<std::string>{});
  EXPECT_EQ(names("DOW 38500 buy"), std::vector<std::string>{"US30"});
}

}  // namespace
}  // namespace kvn::executor
