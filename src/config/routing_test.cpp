/*
 * Tests the routing functions on listeners built by listener(), which makes an enabled Telegram
 * listener on "@gold" unless told otherwise. The tests cover ChatKey spellings, and topic overlap
 * and splitting checked in both argument orders. They also check that Clashes is the complement of
 * splitting when the chat is shared, which readers ReadersOf admits and in what order, which
 * clashes ChatClashes reports, and the small helpers.
 */
#include "config/routing.h"

#include <gtest/gtest.h>

namespace kvn::config {
namespace {

// Defaults: platform "telegram", enabled, chat "@gold", no topics and no usual symbol, so only the
// arguments vary between listeners.
Source listener(std::string id, std::vector<std::string> symbols = {}, std::string mode = "",
                std::string chat = "@gold") {
  Source s;
  s.id = std::move(id);
  s.platform = "telegram";
  s.chat = std::move(chat);
  s.enabled = true;
  s.symbols = std::move(symbols);
  s.symbols_mode = std::move(mode);
  return s;
}

// Reduces a reader list to its ids so order and membership compare in one expectation.
std::vector<std::string> ids(const std::vector<Source>& ls) {
  std::vector<std::string> out;
  for (const Source& l : ls) out.push_back(l.id);
  return out;
}

TEST(Routing, ChatKeys) {
  // Edge cases: "-100" alone gives "c" and "-" gives "g". Blank text gives "c", and pasted
  // no-break space is trimmed like a plain space.
  const std::pair<std::string, std::string> cases[] = {
      {"@Gold_Signals ", "@gold_signals"},
      {"-10055", "c55"},
      {"55", "c55"},
      {"-4567", "g4567"},
      {"-100", "c"},
      {"-", "g"},
      {"", "c"},
      {"  ", "c"},
      {"\u00A0@Gold_Signals\u3000", "@gold_signals"},  // pasted white space
      {"\u00A0-10055", "c55"},
  };
  for (const auto& [chat, key] : cases) EXPECT_EQ(ChatKey(chat), key) << Quote(chat);
}

TEST(Routing, SharedChatsAndTopics) {
  // Every topic gets the same title, since only ids are compared.
  auto withTopics = [](std::vector<std::int64_t> topics, std::string chat = "-10055") {
    Source s = listener("x", {}, "", std::move(chat));
    for (std::int64_t t : topics) s.topics.push_back(Topic{.id = t, .title = "t"});
    return s;
  };
  struct Case {
    Source a, b;
    bool shares;
  };
  // The second case matches "-10055" with "55" through their common key c55.
  const Case cases[] = {
      {withTopics({5, 7}), withTopics({7}), true},
      {withTopics({5, 7}), withTopics({5, 6}, "55"), true},
      {withTopics({5}), withTopics({6}), false},
      {withTopics({}), withTopics({6}), true},
      {withTopics({5}), withTopics({5}, "-55"), false},  // g55 is another chat
  };
  // Both argument orders are checked, so sharing must be symmetric.
  for (const Case& k : cases) {
    EXPECT_EQ(SharesChat(k.a, k.b), k.shares);
    EXPECT_EQ(SharesChat(k.b, k.a), k.shares);
  }

  Source t9 = withTopics({9});
  EXPECT_TRUE(ReadsTopic(withTopics({}), 9));
  EXPECT_TRUE(ReadsTopic(t9, 9));
  EXPECT_FALSE(ReadsTopic(withTopics({3}), 9));
}

TEST(Routing, SplitsByInstrument) {
  struct Case {
    const char* what;
    Source a, b;
    bool splits;
  };
  Source usualA = listener("a", {"EURUSD"});
  usualA.usual_symbol = "EURUSD";
  Source usualB = listener("b", {"GBPUSD"});
  // The leading space still counts as a usual symbol, since only blank text means none.
  usualB.usual_symbol = " GBPUSD";
  Source pastedBlank = listener("b", {"GBPUSD"});
  pastedBlank.usual_symbol = "\u00A0\u3000";  // only pasted white space: no usual symbol
  const Case cases[] = {
      {"disjoint allow lists", listener("a", {"EURUSD"}), listener("b", {"GBPUSD"}), true},
      {"same base symbol", listener("a", {"EURUSD.m"}), listener("b", {"eurusd"}), false},
      {"allow inside ban", listener("a", {"XAUUSD"}), listener("b", {"XAUUSD", "XAGUSD"}, "ban"),
       true},
      {"allow beyond ban", listener("a", {"XAUUSD", "US30"}), listener("b", {"XAUUSD"}, "ban"),
       false},
      {"two ban lists", listener("a", {"XAUUSD"}, "ban"), listener("b", {"EURUSD"}, "ban"), false},
      {"empty allow list", listener("a"), listener("b", {"GBPUSD"}), false},
      {"both with a usual symbol", usualA, usualB, false},
      {"one with a usual symbol", usualA, listener("b", {"GBPUSD"}), true},
      {"a usual symbol of white space is none", usualA, pastedBlank, true},
  };
  // All listeners here are on "@gold", so Clashes must be exactly the opposite of SplitsWith.
  for (const Case& k : cases) {
    EXPECT_EQ(SplitsWith(k.a, k.b), k.splits) << k.what;
    EXPECT_EQ(SplitsWith(k.b, k.a), k.splits) << k.what << " (reversed)";
    EXPECT_EQ(Clashes(k.a, k.b), !k.splits) << k.what << ": same chat, so no split is a clash";
  }
}

TEST(Routing, ReadersOfAMessage) {
  // A chat split by instrument: EURUSD and GBPUSD listeners both read it.
  Source eur = listener("eur", {"EURUSD"});
  Source gbp = listener("gbp", {"GBPUSD"});
  Source eur2 = listener("eur2", {"EURUSD.m"});
  Source off = listener("off", {"USDJPY"});
  off.enabled = false;
  Source tv = listener("tv", {"AUDUSD"});
  tv.platform = "tradingview";
  Source other = listener("other", {"NZDUSD"}, "", "@silver");
  Source topic3 = listener("topic3", {"USDCAD"});
  topic3.topics = {Topic{.id = 3, .title = "three"}};
  const std::vector<Source> all = {eur, gbp, eur2, off, tv, other, topic3};

  // For topic 9: eur2 is left out because EURUSD.m shares eur's base symbol. off is disabled, tv
  // is not Telegram, other is on another chat, and topic3 reads only topic 3.
  std::vector<Source> readers = ReadersOf(all, 9, eur);
  EXPECT_EQ(ids(readers), (std::vector<std::string>{"eur", "gbp"}));
  // A signal on EURUSD belongs to exactly one of them.
  int takers = 0;
  for (const Source& r : readers) {
    if (symbolSet(r.symbols).contains("EURUSD")) {
      ++takers;
      EXPECT_EQ(r.id, "eur");
    }
  }
  EXPECT_EQ(takers, 1);

  // For topic 3: gbp comes first, then eur splits with it. eur2 overlaps eur, and topic3 (USDCAD)
  // splits with both.
  EXPECT_EQ(ids(ReadersOf(all, 3, gbp)), (std::vector<std::string>{"gbp", "eur", "topic3"}));

  // The listener a message arrived for comes first even when it is switched off.
  EXPECT_EQ(ids(ReadersOf(all, 9, off)), (std::vector<std::string>{"off", "eur", "gbp"}));
}

TEST(Routing, ChatClashes) {
  Config c = Default();
  Source a = listener("a");
  Source b = listener("b", {"EURUSD"});
  Source cc = listener("c", {"GBPUSD"});
  Source off = listener("off");
  off.enabled = false;
  Source tv = listener("tv");
  tv.platform = "tradingview";
  Source blank = listener("blank", {}, "", "  ");
  Source elsewhere = listener("elsewhere", {}, "", "@silver");
  // off, tv and blank are skipped. a is admitted with an empty allow list, which splits with
  // nobody, so b and c are each reported against a. elsewhere is on another chat.
  c.sources = {off, tv, blank, a, b, cc, elsewhere};

  std::vector<ChatClash> clashes = ChatClashes(c);
  ASSERT_EQ(clashes.size(), 2u);
  EXPECT_EQ(clashes[0].Listener.id, "b");
  EXPECT_EQ(clashes[0].ReadBy.id, "a");
  EXPECT_EQ(clashes[1].Listener.id, "c");
  EXPECT_EQ(clashes[1].ReadBy.id, "a");

  // Without a, the EURUSD and GBPUSD listeners split the chat, and elsewhere is on its own chat.
  c.sources = {b, cc, elsewhere};
  EXPECT_TRUE(ChatClashes(c).empty()) << "a split chat has no clash";
}

TEST(Routing, ListenerHelpers) {
  Source s = listener("listener-1");
  EXPECT_EQ(Label(s), "listener-1");
  s.name = "Gold VIP";
  EXPECT_EQ(Label(s), "Gold VIP");

  // 0 and negative values both fall back to 30.
  for (auto [ttl, rest] : {std::pair<std::int64_t, std::int64_t>{45, 45}, {0, 30}, {-5, 30}}) {
    s.limit_ttl_minutes = ttl;
    EXPECT_EQ(RestMinutes(s), rest) << ttl;
  }

  // A different capitalisation of the platform or of the repeat mode is not recognised.
  s.platform = "TradingView";
  EXPECT_FALSE(IsTradingView(s)) << "the platform is compared exactly";
  s.platform = "tradingview";
  EXPECT_TRUE(IsTradingView(s));

  EXPECT_FALSE(RepeatsAlerts(s));
  s.alert_repeat = "add";
  EXPECT_TRUE(RepeatsAlerts(s));
  s.alert_repeat = "Add";
  EXPECT_FALSE(RepeatsAlerts(s));
}

}  // namespace
}  // namespace kvn::config
