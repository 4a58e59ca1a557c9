/*
 * Checks the JSON forms: a Position's year-one opening text and its left-out zero extras, an
 * Order's kind only when set, and AccountState's field-name keys with At written under three time
 * zones.
 */
#include "wire/records_json.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include "testing/local_zone/local_zone.h"

namespace kvn::wire {
namespace {

TEST(RecordsJSON, PositionKeepsZeroOpenedAndLeavesOutZeroExtras) {
  Position p;
  p.Ticket = 7;
  p.Symbol = "EURUSD";
  p.Side = "buy";
  p.Lots = 0.1;
  // With Opened, Margin and Price left at their defaults, "opened" gets the year-one text and
  // neither extra key appears.
  nlohmann::json j = p;
  EXPECT_EQ(j["opened"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("margin"));
  EXPECT_FALSE(j.contains("price"));
  p.Opened = TimePoint(std::chrono::seconds(1700000000));
  p.Price = 1.1;
  j = p;
  EXPECT_EQ(j["opened"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["price"], 1.1);
  EXPECT_EQ(j["ticket"], 7u);
}

TEST(RecordsJSON, OrderKindOnlyWhenSet) {
  Order o;
  o.Ticket = 3;
  EXPECT_FALSE(nlohmann::json(o).contains("kind"));
  o.Kind = "stop";
  EXPECT_EQ(nlohmann::json(o)["kind"], "stop");
}

using testzone::LocalZone;

TEST(RecordsJSON, AccountStateUsesFieldNamesAndTheLocalOffset) {
  AccountState a;
  a.Balance = 100;
  a.At = TimePoint(std::chrono::milliseconds(1700000000250));  // 22:13:20.25 UTC
  struct Case {
    const char* tz;
    std::string at;
  } cases[] = {
      {"UTC0", "2023-11-14T22:13:20.25Z"},
      {"IST-5:30", "2023-11-15T03:43:20.25+05:30"},
      {"EST5", "2023-11-14T17:13:20.25-05:00"},
  };
  for (const auto& c : cases) {
    // Each case is serialised while a LocalZone built from its zone string is alive.
    LocalZone zone(c.tz);
    nlohmann::json j = a;
    EXPECT_EQ(j["At"], c.at) << c.tz;
    EXPECT_EQ(j["Balance"], 100.0);
    EXPECT_TRUE(j.contains("MarginFree"));
  }
  // A default AccountMore still writes every key, with "known" false.
  EXPECT_EQ(nlohmann::json(AccountMore{})["known"], false);
}

}  // namespace
}  // namespace kvn::wire
