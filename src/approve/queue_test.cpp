#include "approve/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kvn::approve {
namespace {

using namespace std::chrono_literals;

// The approvals table in memory, with a switch to make saving fail.
class MemoryKeeper : public Keeper {
 public:
  Result<std::map<std::int64_t, std::string>> Approvals() override {
    if (fail_load) return Errorf("approvals: disk gone");
    return rows;
  }
  Status SaveApproval(std::int64_t id, std::string_view json) override {
    ++saves;
    if (fail_save) return Errorf("database is locked");
    rows[id] = std::string(json);
    return OkStatus();
  }
  void RemoveApproval(std::int64_t id) override { rows.erase(id); }

  std::map<std::int64_t, std::string> rows;
  int saves = 0;
  bool fail_load = false;
  bool fail_save = false;
};

signal::Signal sig(std::string id, std::string symbol = "EURUSD") {
  signal::Signal s;
  s.ID = std::move(id);
  s.Symbol = std::move(symbol);
  s.Side = signal::Side::Buy();
  s.SL = 1.09;
  s.TPs = std::vector<double>{1.11};
  s.Raw = "buy eurusd sl 1.09 tp 1.11";
  return s;
}

class QueueTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<MemoryKeeper> keeper = std::make_shared<MemoryKeeper>();
};

TEST_F(QueueTest, FilingGivesRisingIdsAndTenMinutes) {
  Queue q(clock);
  ASSERT_TRUE(q.Keep(keeper).ok());
  Pending a = q.Add(sig("s1"), "s0", true, 3);
  clock.Advance(5s);
  Pending b = q.Hold(sig("s2"), Cap{.Max = 2, .Listener = true});
  EXPECT_EQ(a.ID, 1);
  EXPECT_EQ(b.ID, 2);
  EXPECT_EQ(a.Expires, a.Arrived + 600s);
  EXPECT_EQ(b.Arrived, a.Arrived + 5s);
  EXPECT_EQ(b.Expires, b.Arrived + 600s);
  EXPECT_EQ(a.DupeOf, "s0");
  EXPECT_TRUE(a.DupeExact);
  EXPECT_EQ(a.LateMinutes, 3);
  EXPECT_FALSE(a.AtCap.has_value());
  EXPECT_EQ(b.AtCap, (Cap{.Max = 2, .Listener = true}));
  EXPECT_TRUE(b.DupeOf.empty());
  EXPECT_EQ(keeper->rows.size(), 2u);
}

TEST_F(QueueTest, EntriesSurviveARebuildWithTheirIds) {
  std::vector<Pending> filed;
  {
    Queue q(clock);
    ASSERT_TRUE(q.Keep(keeper).ok());
    filed.push_back(q.Add(sig("s1"), "", false, 0));
    filed.push_back(q.Hold(sig("s2", "XAUUSD"), Cap{.Opposite = true}));
  }
  Queue again(clock);
  ASSERT_TRUE(again.Keep(keeper).ok());
  EXPECT_EQ(again.List(), filed);
  // Ids continue above the stored ones.
  EXPECT_EQ(again.Add(sig("s3"), "", false, 0).ID, 3);
}

TEST_F(QueueTest, KeepLoadsUnderRowIdsAndRemovesUnreadableRows) {
  Pending p{.Signal = sig("s5"), .Arrived = clock.Now(), .Expires = clock.Now() + 600s};
  p.ID = 5;
  keeper->rows[9] = *PendingToJSON(p);
  p.ID = 3;
  p.Signal.ID = "s3";
  keeper->rows[3] = *PendingToJSON(p);
  keeper->rows[7] = "not json";
  keeper->rows[8] = R"({"signal":{"entry":"high"}})";

  Queue q(clock);
  ASSERT_TRUE(q.Keep(keeper).ok());
  auto list = q.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, 3);
  EXPECT_EQ(list[1].ID, 9);  // the row's id, not the 5 in its JSON
  EXPECT_EQ(list[1].Signal.ID, "s5");
  EXPECT_EQ(keeper->rows.count(7), 0u);
  EXPECT_EQ(keeper->rows.count(8), 0u);
  EXPECT_EQ(q.Add(sig("s10"), "", false, 0).ID, 10);
}

TEST_F(QueueTest, KeepFailureLeavesTheQueueUnsaved) {
  keeper->fail_load = true;
  Queue q(clock);
  auto st = q.Keep(keeper);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "approvals: disk gone");
  q.Add(sig("s1"), "", false, 0);
  EXPECT_EQ(keeper->saves, 0);
}

TEST_F(QueueTest, FailedSaveKeepsTheEntryInMemory) {
  Queue q(clock);
  ASSERT_TRUE(q.Keep(keeper).ok());
  keeper->fail_save = true;
  Pending p = q.Add(sig("s1"), "", false, 0);
  EXPECT_EQ(keeper->saves, 1);
  EXPECT_TRUE(keeper->rows.empty());
  ASSERT_EQ(q.List().size(), 1u);
  EXPECT_EQ(q.List()[0].ID, p.ID);
}

TEST_F(QueueTest, ExpiryFollowsTheClock) {
  Queue q(clock);
  ASSERT_TRUE(q.Keep(keeper).ok());
  Pending a = q.Add(sig("s1"), "", false, 0);
  clock.Advance(60s);
  Pending b = q.Add(sig("s2"), "", false, 0);

  clock.Set(a.Expires);  // exactly at its expiry: still waiting
  EXPECT_TRUE(q.Expire().empty());
  clock.Advance(1ns);
  auto gone = q.Expire();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].ID, a.ID);
  EXPECT_EQ(keeper->rows.count(a.ID), 0u);
  EXPECT_EQ(keeper->rows.count(b.ID), 1u);

  clock.Advance(60s);
  gone = q.Expire();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].ID, b.ID);
  EXPECT_TRUE(q.List().empty());
  EXPECT_TRUE(keeper->rows.empty());
}

TEST_F(QueueTest, AdoptKeepsItsOwnExpiry) {
  Queue q(clock);
  ASSERT_TRUE(q.Keep(keeper).ok());
  q.Add(sig("s1"), "", false, 0);
  Pending handed{.ID = 40,
                 .Signal = sig("remote-1"),
                 .Arrived = clock.Now() - 570s,
                 .Expires = clock.Now() + 30s};
  ASSERT_TRUE(q.Adopt(handed));
  auto list = q.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].ID, 2);  // a new id of this queue
  EXPECT_EQ(list[1].Expires, handed.Expires);
  EXPECT_EQ(list[1].Arrived, handed.Arrived);
  EXPECT_EQ(keeper->rows.count(2), 1u);

  clock.Advance(30s);
  EXPECT_TRUE(q.Expire().empty());
  clock.Advance(1s);
  auto gone = q.Expire();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Signal.ID, "remote-1");
}

TEST_F(QueueTest, AdoptRefusesWhatCannotWait) {
  Queue q(clock);
  ASSERT_TRUE(q.Keep(keeper).ok());
  q.Add(sig("s1"), "", false, 0);
  const int saves = keeper->saves;
  auto entry = [&](signal::Signal s, Duration left) {
    return Pending{.Signal = std::move(s), .Arrived = clock.Now(), .Expires = clock.Now() + left};
  };
  signal::Signal no_side = sig("r1");
  no_side.Side = signal::Side("BUY");
  signal::Signal no_symbol = sig("r2", " ");
  struct Case {
    const char* name;
    Pending p;
  } cases[] = {
      {"already waiting", entry(sig("s1"), 300s)}, {"expired", entry(sig("r3"), -1s)},
      {"expiring now", entry(sig("r4"), 0s)},      {"no signal id", entry(sig(""), 300s)},
      {"no valid side", entry(no_side, 300s)},     {"no symbol", entry(no_symbol, 300s)},
  };
  for (const auto& c : cases) EXPECT_FALSE(q.Adopt(c.p)) << c.name;
  EXPECT_EQ(q.List().size(), 1u);
  EXPECT_EQ(keeper->saves, saves);
}

TEST_F(QueueTest, TakeDropAndList) {
  Queue q(clock);
  ASSERT_TRUE(q.Keep(keeper).ok());
  for (int i = 1; i <= 3; ++i) q.Add(sig("s" + std::to_string(i)), "", false, 0);

  auto taken = q.Take(2);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->Signal.ID, "s2");
  EXPECT_EQ(keeper->rows.count(2), 0u);
  EXPECT_FALSE(q.Take(2).has_value());

  EXPECT_TRUE(q.Drop("s3"));
  EXPECT_FALSE(q.Drop("s3"));
  EXPECT_EQ(keeper->rows.count(3), 0u);
  ASSERT_EQ(q.List().size(), 1u);
  EXPECT_EQ(q.List()[0].ID, 1);
}

TEST_F(QueueTest, ConcurrentFilingNeverSharesAnId) {
  Queue q(clock);
  ASSERT_TRUE(q.Keep(keeper).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&q, t] {
      for (int i = 0; i < 50; ++i)
        q.Add(sig(std::to_string(t) + "-" + std::to_string(i)), "", false, 0);
    });
  }
  for (auto& th : threads) th.join();
  auto list = q.List();
  ASSERT_EQ(list.size(), 200u);
  for (std::size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(list[i].ID, static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(keeper->rows.size(), 200u);
}

TEST(PendingJSON, KeysInOrderAndRoundTrip) {
  ManualClock clock;
  Pending p{.ID = 4,
            .Signal = sig("s4"),
            .Arrived = clock.Now(),
            .Expires = clock.Now() + 600s,
            .AtCap = Cap{.Max = 3}};
  auto text = PendingToJSON(p);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with(R"({"id":4,"signal":{"source_id":"")")) << *text;
  EXPECT_TRUE(text->ends_with(R"("id":"s4"},"arrived":"2026-01-05T09:00:00Z",)"
                              R"("expires":"2026-01-05T09:10:00Z","at_cap":{"max":3}})"))
      << *text;
  auto back = PendingFromJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, p);

  p.AtCap.reset();
  p.DupeOf = "s1";
  p.LateMinutes = 12;
  text = PendingToJSON(p);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("dupe_of":"s1","late_minutes":12})"), std::string::npos) << *text;
  EXPECT_EQ(*PendingFromJSON(*text), p);

  auto bad = PendingFromJSON(R"({"id":1,"signal":{"side":3}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "approval: signal: json: side: want a text");
}

}  // namespace
}  // namespace kvn::approve
