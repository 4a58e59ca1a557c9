/*
 * Checks stop resolution on inputs built by buyOf, with every risk setting left as constructed
 * unless a case sets it. Expected prices take a pip of 0.0001 for five-digit EURUSD, 0.1 for
 * XAUUSD and 1 for US30. Each ResolveSL case starts from a fresh buy at 1.1000 with the entry also
 * at 1.1000.
 */
#include "risk/stops.h"

#include <gtest/gtest.h>

#include <functional>

namespace kvn::risk {
namespace {

// Only the spec fields the stop code reads are filled; tick values, lot limits and spread stay
// unset.
Input buyOf(const char* symbol, int digits, double point, double price) {
  Input in;
  in.Spec.Symbol = symbol;
  in.Spec.Digits = digits;
  in.Spec.Point = point;
  in.Signal.Symbol = symbol;
  in.Signal.Side = signal::Side::Buy();
  in.Price = price;
  return in;
}

TEST(ResolveSLTest, Cases) {
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    SLChoice want;
  };
  const Case cases[] = {
      {"the message's stop", [](Input& in) { in.Signal.SL = 1.095; }, {false, 1.095}},
      {"required and missing refuses even with defaults",
       [](Input& in) {
         // With the requirement on, resolveSL returns before any default, so the forex default is
         // ignored and {Anyway, 0} comes back as {false, 0}.
         in.Risk.require_stop_loss = true;
         in.Risk.default_stops.forex = 30;
       },
       {false, 0}},
      {"required and missing, placed anyway, goes without",
       [](Input& in) {
         in.Risk.require_stop_loss = true;
         in.Anyway = true;
       },
       {true, 0}},
      {"default points win",
       [](Input& in) {
         // 300 points × 0.00001 = 0.003 below 1.1000 gives 1.0970, and the forex setting is never
         // read.
         in.Risk.default_sl_points = 300;
         in.Risk.default_stops.forex = 10;
       },
       {false, 1.0970}},
      {"forex default from the price",
       [](Input& in) {
         // With no Entry the default is measured from Input.Price, also 1.1000: 30 pips of 0.0001
         // give 1.0970.
         in.Signal.Entry.reset();
         in.Risk.default_stops.forex = 30;
       },
       {false, 1.0970}},
      {"no default: without a stop", [](Input&) {}, {true, 0}},
      {"a zero stop is no stop",
       [](Input& in) {
         // An SL of 0 fails the above-0 test and is treated as absent, so the default applies.
         in.Signal.SL = 0;
         in.Risk.default_stops.forex = 30;
       },
       {false, 1.0970}},
  };
  for (const Case& c : cases) {
    Input in = buyOf("EURUSD", 5, 0.00001, 1.1000);
    in.Signal.Entry = 1.1000;
    c.change(in);
    const SLChoice got = resolveSL(in);
    EXPECT_EQ(got.NoStop, c.want.NoStop) << c.name;
    EXPECT_NEAR(got.Price, c.want.Price, 1e-12) << c.name;
  }
}

TEST(DefaultStopTest, ByKind) {
  Input crypto = buyOf("BTCUSD", 2, 0.01, 50000);
  crypto.Risk.default_stops.crypto = 2;
  // 2 % of 50000 is 1000, placed below the base for a buy.
  EXPECT_DOUBLE_EQ(defaultSLFrom(50000, crypto), 49000);

  Input gold = buyOf("XAUUSD", 2, 0.01, 2000);  // pip 0.1
  gold.Risk.default_stops.metals = 50;
  gold.Signal.Side = signal::Side::Sell();
  // 50 pips of 0.1 is 5, placed above 2000 for a sell.
  EXPECT_DOUBLE_EQ(defaultSLFrom(2000, gold), 2005);

  Input index = buyOf("US30", 1, 0.1, 39000);  // pip 1
  index.Risk.default_stops.indices = 60;
  EXPECT_DOUBLE_EQ(defaultStop(39000, index), 60);

  // A base of 0 yields no stop even though the distance is 60.
  EXPECT_EQ(defaultSLFrom(0, index), 0);  // no base
  Input none = buyOf("EURUSD", 5, 0.00001, 1.1);
  EXPECT_EQ(defaultSLFrom(1.1, none), 0);
}

TEST(OverrideSLTest, Cases) {
  Input in = buyOf("EURUSD", 5, 0.00001, 1.1000);
  in.Risk.stop_override = true;
  in.Risk.stop_override_pips = 20;

  // A market entry ignores the 1.0900 argument and measures from Input.Price 1.1000, so 20 pips of
  // 0.0001 below it gives 1.0980.
  OwnStop at = overrideSL("market", 1.0900, in);  // a market entry measures from the price
  EXPECT_FALSE(at.Refusal.has_value());
  EXPECT_DOUBLE_EQ(at.Stop, 1.0980);
  EXPECT_EQ(at.Note, MakeReason("reason.sl_override_none", 20.0, at.Stop));

  in.Signal.SL = 1.0950;
  OwnStop named = overrideSL("market", 0, in);
  EXPECT_EQ(named.Note, MakeReason("reason.sl_override", 20.0, named.Stop, 1.095));

  Input sell = in;
  sell.Signal.Side = signal::Side::Sell();
  // A limit entry measures from its own price: 1.1050 + 0.0020 = 1.1070 for a sell.
  EXPECT_DOUBLE_EQ(overrideSL("limit", 1.1050, sell).Stop, 1.1070);  // from the limit

  Input unset = in;
  unset.Risk.stop_override_pips = 0;
  EXPECT_EQ(overrideSL("market", 0, unset).Refusal, MakeReason("reason.sl_override_unset"));

  Input noPrice = in;
  noPrice.Price = 0;
  EXPECT_EQ(overrideSL("market", 0, noPrice).Refusal, MakeReason("reason.sl_override_no_price"));

  Input close = in;
  close.Signal.Symbol = "eurusd";  // as the chat wrote it; the broker calls it EURUSD
  close.Risk.stop_override_pips = 2;
  // The 2-pip distance is 0.0002, and the spread of 0.0003 is the larger floor, so the override is
  // refused. The reason names the spec's symbol, not the signal's.
  close.Spread = 0.0003;
  const OwnStop refused = overrideSL("market", 0, close);
  ASSERT_TRUE(refused.Refusal.has_value());
  EXPECT_EQ(refused.Refusal->Key, "reason.sl_override_too_close");
  EXPECT_EQ(refused.Refusal->Args[2], ReasonArg(std::string("EURUSD")));
  EXPECT_EQ(refused.Refusal->Args[3], ReasonArg(0.0003));
}

}  // namespace
}  // namespace kvn::risk
