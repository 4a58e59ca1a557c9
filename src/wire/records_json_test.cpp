#include "wire/records_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kvn::wire {
namespace {

TEST(RecordsJSON, PositionKeepsZeroOpenedAndLeavesOutZeroExtras) {
  Position p;
  p.Ticket = 7;
  p.Symbol = "EURUSD";
  p.Side = "buy";
  p.Lots = 0.1;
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

TEST(RecordsJSON, AccountStateUsesFieldNames) {
  AccountState a;
  a.Balance = 100;
  a.At = TimePoint(std::chrono::milliseconds(1700000000250));
  nlohmann::json j = a;
  EXPECT_EQ(j["Balance"], 100.0);
  EXPECT_EQ(j["At"], "2023-11-14T22:13:20.25Z");
  EXPECT_TRUE(j.contains("MarginFree"));
  EXPECT_EQ(nlohmann::json(AccountMore{})["known"], false);
}

}  // namespace
}  // namespace kvn::wire
