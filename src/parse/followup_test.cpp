#include <gtest/gtest.h>

#include "parse/parser.h"

namespace kvn::parse {
namespace {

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
  EXPECT_EQ(*text,
            R"({"Action":"close_part","Symbol":"GOLD","Price":0,"Pips":0,"Fraction":0.5,)"
            R"("Side":"","Lots":0,"pip_points":10,"Then":[{"Action":"breakeven","Symbol":"",)"
            R"("Price":0,"Pips":0,"Fraction":0,"Side":"","Lots":0,"Then":null,"ParseID":0}],)"
            R"("ParseID":42})");
  auto back = FollowupFromJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, f);

  auto bad = FollowupFromJSON(R"({"Price":"x"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "followup: json: Price: want a number");
}

TEST(Unusable, CarriesWhatAndItsText) {
  Error e = Wrap(Unusable("symbol"), "reading message %d", 7);
  const UnusableError* u = As<UnusableError>(e);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->What, "symbol");
  EXPECT_EQ(e.Text(), "reading message 7: the parser could not tell the signal's symbol");
}

}  // namespace
}  // namespace kvn::parse
