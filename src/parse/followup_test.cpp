/*
 * Checks the Followup record: Actions flattening one level, the exact JSON text and its round
 * trip, the Then depth bound when writing and when reading, and an UnusableError found again
 * through a wrapping error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse/parser.h"

namespace kvn::parse {
namespace {

// inner carries its own Then ("deep"), so getting three actions rather than four shows that
// flattening stops at one level.
TEST(Followup, ActionsFlattenOneLevel) {
  Followup inner{.Action = "close", .Then = {Followup{.Action = "deep"}}};
  Followup f{.Action = "move_sl", .Price = 1.1, .Then = {Followup{.Action = "tp"}, inner}};
  auto a = f.Actions();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].Action, "move_sl");
  EXPECT_EQ(a[0].Price, 1.1);
  EXPECT_TRUE(a[0].Then.empty());
  EXPECT_EQ(a[1].Action, "tp");
  EXPECT_EQ(a[2], inner);  // keeps its own Then
}

TEST(Followup, JSONUsesFieldNamesAndRoundTrips) {
  Followup f{.Action = "close_part",
             .Symbol = "GOLD",
             .Fraction = 0.5,
             .PipPoints = 10,
             .Then = {Followup{.Action = "breakeven"}},
             .ParseID = 42};
  auto text = FollowupToJSON(f);
  ASSERT_TRUE(text.ok());
  // Only the outer object has "pip_points", since the nested follow-up's PipPoints is 0, and the
  // nested empty Then is written as null.
  EXPECT_EQ(*text,
            R"({"Action":"close_part","Symbol":"GOLD","Price":0,"Pips":0,"Fraction":0.5,)"
            R"("Side":"","Lots":0,"pip_points":10,"Then":[{"Action":"breakeven","Symbol":"",)"
            R"("Price":0,"Pips":0,"Fraction":0,"Side":"","Lots":0,"Then":null,"ParseID":0}],)"
            R"("ParseID":42})");
  auto back = FollowupFromJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, f);

  // A string where a number belongs fails, and the error text names the key.
  auto bad = FollowupFromJSON(R"({"Price":"x"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "followup: json: Price: want a number");
}

// A chain of `depth` follow-ups, each the Then of the one before. Built and torn down
// without recursion, so the test itself never overflows.
struct Chain {
  // at always points at the newest node, and the vector holding that node never grows again, so
  // the pointer stays valid across later push_backs.
  explicit Chain(std::size_t depth) {
    Followup* at = &root;
    for (std::size_t i = 0; i < depth; ++i) {
      at->Then.push_back(Followup{.Action = "close"});
      at = &at->Then.back();
    }
  }
  // Each level's Then is moved out before that level is destroyed, so no Followup is destroyed
  // while still holding a nested Then and destruction never goes deep.
  ~Chain() {
    std::vector<Followup> rest = std::move(root.Then);
    while (!rest.empty()) {
      std::vector<Followup> next = std::move(rest.back().Then);
      rest = std::move(next);
    }
  }
  Followup root{.Action = "move_sl"};
};

TEST(Followup, ThenIsBoundedAsNoteArgumentsAre) {
  {
    // Exactly kMaxThenDepth levels must both write and read back.
    Chain ok(kMaxThenDepth);
    auto text = FollowupToJSON(ok.root);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    auto back = FollowupFromJSON(*text);
    ASSERT_TRUE(back.ok()) << back.error().Text();
  }
  Chain deep(6000);
  auto text = FollowupToJSON(deep.root);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Text(), "followup: Then nested more than 63 levels");
  // Within the JSON depth bound but past the Then bound.
  std::string json;
  // 70 levels of Then is past the bound of 63.
  for (int i = 0; i < 70; ++i) json += R"({"Then":[)";
  json += "{}";
  for (int i = 0; i < 70; ++i) json += "]}";
  EXPECT_FALSE(FollowupFromJSON(json).ok());
  // Past the JSON depth bound: refused before it is parsed.
  std::string deeper;
  for (int i = 0; i < 6000; ++i) deeper += R"({"Then":[)";
  EXPECT_FALSE(FollowupFromJSON(deeper).ok());
}

TEST(Unusable, CarriesWhatAndItsText) {
  // Wrap puts "reading message 7: " before the Unusable text, and As still finds the UnusableError
  // inside.
  Error e = Wrap(Unusable("symbol"), "reading message %d", 7);
  const UnusableError* u = As<UnusableError>(e);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->What, "symbol");
  EXPECT_EQ(e.Text(), "reading message 7: the parser could not tell the signal's symbol");
}

}  // namespace
}  // namespace kvn::parse
