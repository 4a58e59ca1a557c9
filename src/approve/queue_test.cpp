/*
 * Tests the approval queue against two tables, a map in memory and the journal-backed signal
 * store, by running each typed test once per table kind. TestKeeper wraps either table to count
 * save attempts and to fail loads or saves on request. Its Rows and Put reach the inner table
 * directly, so a test can seed or inspect rows without going through the queue. A ManualClock
 * fixes time so that ids, lifetimes and expiry can be checked exactly. Separate tests cover a
 * journal hook that calls back into the queue, and the JSON row format.
 */
#include "approve/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "store/store.h"
#include "store/test_util.h"

namespace kvn::approve {
namespace {

using namespace std::chrono_literals;

// The approvals table in memory.
class MemoryKeeper : public Keeper {
 public:
  Result<std::map<std::int64_t, std::string>> Approvals() override {
    // The keeper has its own mutex because the queue calls it from whichever thread delivers while
    // the test reads rows from another; Approvals returns a copy.
    std::lock_guard g(mu_);
    return rows_;
  }
  Status SaveApproval(std::int64_t id, std::string_view json) override {
    std::lock_guard g(mu_);
    rows_[id] = std::string(json);
    return OkStatus();
  }
  void RemoveApproval(std::int64_t id) override {
    std::lock_guard g(mu_);
    rows_.erase(id);
  }

 private:
  std::mutex mu_;
  std::map<std::int64_t, std::string> rows_;
};

// A keeper wrapped to count saves and to fail on request, over either kind of table.
class TestKeeper : public Keeper {
 public:
  explicit TestKeeper(std::shared_ptr<Keeper> inner) : inner_(std::move(inner)) {}
  Result<std::map<std::int64_t, std::string>> Approvals() override {
    // A load failure makes Keep return this error without binding the keeper.
    if (fail_load) return Errorf("approvals: disk gone");
    return inner_->Approvals();
  }
  Status SaveApproval(std::int64_t id, std::string_view json) override {
    // Attempts are counted before the failure check, so a failed save still counts as one.
    ++saves;
    if (fail_save) return Errorf("database is locked");
    return inner_->SaveApproval(id, json);
  }
  void RemoveApproval(std::int64_t id) override { inner_->RemoveApproval(id); }

  // Reads the inner table directly, bypassing fail_load; value() assumes the inner load succeeds.
  std::map<std::int64_t, std::string> Rows() { return inner_->Approvals().value(); }
  void Put(std::int64_t id, const std::string& json) {
    // Seeds the inner table directly, so seeded rows are not counted in saves.
    ASSERT_TRUE(inner_->SaveApproval(id, json).ok());
  }

  // Atomic because deliveries in the concurrent test may run on several threads; the two flags are
  // set only before the queue is used.
  std::atomic<int> saves{0};
  bool fail_load = false;
  bool fail_save = false;

 private:
  std::shared_ptr<Keeper> inner_;
};

struct InMemory {
  static std::shared_ptr<Keeper> Make(const std::filesystem::path&) {
    return std::make_shared<MemoryKeeper>();
  }
};
struct InJournal {
  static std::shared_ptr<Keeper> Make(const std::filesystem::path& dir) {
    // EXPECT rather than ASSERT because this function returns a value.
    auto s = store::SignalStore::OpenSignals(Context::Background(), dir / "p");
    EXPECT_TRUE(s.ok());
    return std::shared_ptr<store::SignalStore>(std::move(*s));
  }
};

// A buy with a symbol and one target, which passes Adopt's side and symbol check.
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

template <class Table>
class QueueTest : public ::testing::Test {
 protected:
  store::storetest::TempDir dir;
  ManualClock clock;
  // Each test gets a fresh directory, so journal rows do not carry over between tests.
  std::shared_ptr<TestKeeper> keeper = std::make_shared<TestKeeper>(Table::Make(dir.path));
};
using Tables = ::testing::Types<InMemory, InJournal>;
TYPED_TEST_SUITE(QueueTest, Tables);

TYPED_TEST(QueueTest, FilingGivesRisingIdsAndTenMinutes) {
  Queue q(this->clock);
  ASSERT_TRUE(q.Keep(this->keeper).ok());
  // a is filed at T with id 1, and b at T+5 s with id 2; each expires 600 s after its own arrival,
  // and both rows reach the table.
  Pending a = q.Add(sig("s1"), "s0", true, 3);
  this->clock.Advance(5s);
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
  EXPECT_EQ(this->keeper->Rows().size(), 2u);
}

TYPED_TEST(QueueTest, EntriesSurviveARebuildWithTheirIds) {
  std::vector<Pending> filed;
  {
    Queue q(this->clock);
    ASSERT_TRUE(q.Keep(this->keeper).ok());
    filed.push_back(q.Add(sig("s1"), "", false, 0));
    // Leaving this block destroys the first queue while its rows stay in the keeper, so the second
    // queue must rebuild equal entries, including the opposite-side cap.
    filed.push_back(q.Hold(sig("s2", "XAUUSD"), Cap{.Opposite = true}));
  }
  Queue again(this->clock);
  ASSERT_TRUE(again.Keep(this->keeper).ok());
  EXPECT_EQ(again.List(), filed);
  // Ids continue above the stored ones.
  EXPECT_EQ(again.Add(sig("s3"), "", false, 0).ID, 3);
}

TYPED_TEST(QueueTest, KeepLoadsUnderRowIdsAndRemovesUnreadableRows) {
  Pending p{.Signal = sig("s5"), .Arrived = this->clock.Now(), .Expires = this->clock.Now() + 600s};
  p.ID = 5;
  // Row key 9 holds JSON whose id is 5; row 3 is readable; rows 7 and 8 are text the reader
  // refuses, so Keep must remove them. The next id is 10, one above the largest key.
  this->keeper->Put(9, *PendingToJSON(p));
  p.ID = 3;
  p.Signal.ID = "s3";
  this->keeper->Put(3, *PendingToJSON(p));
  this->keeper->Put(7, "not json");
  this->keeper->Put(8, R"({"signal":{"entry":"high"}})");

  Queue q(this->clock);
  ASSERT_TRUE(q.Keep(this->keeper).ok());
  auto list = q.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, 3);
  EXPECT_EQ(list[1].ID, 9);  // the row's id, not the 5 in its JSON
  EXPECT_EQ(list[1].Signal.ID, "s5");
  EXPECT_EQ(this->keeper->Rows().count(7), 0u);
  EXPECT_EQ(this->keeper->Rows().count(8), 0u);
  EXPECT_EQ(q.Add(sig("s10"), "", false, 0).ID, 10);
}

TYPED_TEST(QueueTest, KeepFailureLeavesTheQueueUnsaved) {
  this->keeper->fail_load = true;
  Queue q(this->clock);
  auto st = q.Keep(this->keeper);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "approvals: disk gone");
  // With no keeper bound, filing still works but no save is attempted.
  q.Add(sig("s1"), "", false, 0);
  EXPECT_EQ(this->keeper->saves, 0);
}

TYPED_TEST(QueueTest, FailedSaveKeepsTheEntryInMemory) {
  Queue q(this->clock);
  ASSERT_TRUE(q.Keep(this->keeper).ok());
  this->keeper->fail_save = true;
  // One save is attempted and fails, no row is written, and the entry still waits in memory.
  Pending p = q.Add(sig("s1"), "", false, 0);
  EXPECT_EQ(this->keeper->saves, 1);
  EXPECT_TRUE(this->keeper->Rows().empty());
  ASSERT_EQ(q.List().size(), 1u);
  EXPECT_EQ(q.List()[0].ID, p.ID);
}

TYPED_TEST(QueueTest, ExpiryFollowsTheClock) {
  Queue q(this->clock);
  ASSERT_TRUE(q.Keep(this->keeper).ok());
  Pending a = q.Add(sig("s1"), "", false, 0);
  this->clock.Advance(60s);
  Pending b = q.Add(sig("s2"), "", false, 0);

  // a arrives at T and expires at T+600 s; b arrives at T+60 s and expires at T+660 s. At T+600 s
  // nothing is strictly past, 1 ns later only a is, and 60 s after that b is too.
  this->clock.Set(a.Expires);  // exactly at its expiry: still waiting
  EXPECT_TRUE(q.Expire().empty());
  this->clock.Advance(1ns);
  auto gone = q.Expire();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].ID, a.ID);
  EXPECT_EQ(this->keeper->Rows().count(a.ID), 0u);
  EXPECT_EQ(this->keeper->Rows().count(b.ID), 1u);

  this->clock.Advance(60s);
  gone = q.Expire();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].ID, b.ID);
  EXPECT_TRUE(q.List().empty());
  EXPECT_TRUE(this->keeper->Rows().empty());
}

TYPED_TEST(QueueTest, AdoptKeepsItsOwnExpiry) {
  Queue q(this->clock);
  ASSERT_TRUE(q.Keep(this->keeper).ok());
  q.Add(sig("s1"), "", false, 0);
  // The handed entry has 30 s left; it takes id 2 because s1 already holds 1, and it expires only
  // once the clock passes its own Expires.
  Pending handed{.ID = 40,
                 .Signal = sig("remote-1"),
                 .Arrived = this->clock.Now() - 570s,
                 .Expires = this->clock.Now() + 30s};
  ASSERT_TRUE(q.Adopt(handed));
  auto list = q.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].ID, 2);  // a new id of this queue
  EXPECT_EQ(list[1].Expires, handed.Expires);
  EXPECT_EQ(list[1].Arrived, handed.Arrived);
  EXPECT_EQ(this->keeper->Rows().count(2), 1u);

  this->clock.Advance(30s);
  EXPECT_TRUE(q.Expire().empty());
  this->clock.Advance(1s);
  auto gone = q.Expire();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Signal.ID, "remote-1");
}

TYPED_TEST(QueueTest, AdoptRefusesWhatCannotWait) {
  Queue q(this->clock);
  ASSERT_TRUE(q.Keep(this->keeper).ok());
  q.Add(sig("s1"), "", false, 0);
  const int saves = this->keeper->saves;
  auto entry = [&](signal::Signal s, Duration left) {
    return Pending{
        .Signal = std::move(s), .Arrived = this->clock.Now(), .Expires = this->clock.Now() + left};
  };
  signal::Signal no_side = sig("r1");
  // The side "BUY" is refused because only lower-case buy and sell are valid, and a symbol of one
  // space counts as no symbol. The 0 s case gives Expires equal to now, which is refused. An
  // unchanged save count shows that no refused entry queued a row.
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
  EXPECT_EQ(this->keeper->saves, saves);
}

TYPED_TEST(QueueTest, TakeDropAndList) {
  Queue q(this->clock);
  ASSERT_TRUE(q.Keep(this->keeper).ok());
  for (int i = 1; i <= 3; ++i) q.Add(sig("s" + std::to_string(i)), "", false, 0);

  // Take removes the row as well, and a second Take of the same id finds nothing; Drop likewise
  // succeeds only once.
  auto taken = q.Take(2);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->Signal.ID, "s2");
  EXPECT_EQ(this->keeper->Rows().count(2), 0u);
  EXPECT_FALSE(q.Take(2).has_value());

  EXPECT_TRUE(q.Drop("s3"));
  EXPECT_FALSE(q.Drop("s3"));
  EXPECT_EQ(this->keeper->Rows().count(3), 0u);
  ASSERT_EQ(q.List().size(), 1u);
  EXPECT_EQ(q.List()[0].ID, 1);
}

TYPED_TEST(QueueTest, ConcurrentFilingNeverSharesAnId) {
  Queue q(this->clock);
  ASSERT_TRUE(q.Keep(this->keeper).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each file 50 entries, so the 200 ids must run from 1 to 200 without a gap or
    // repeat, with one row each.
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
  EXPECT_EQ(this->keeper->Rows().size(), 200u);
}

// The journal's "approval" hook runs after the queue's lock is released: a subscriber that
// calls back into the queue (lists it, takes the entry) does not deadlock, and its changes
// reach the table in order.
TEST(QueueOverJournal, AnApprovalSubscriberMayCallBackIntoTheQueue) {
  store::storetest::TempDir dir;
  auto opened = store::SignalStore::OpenSignals(Context::Background(), dir.path / "p");
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<store::SignalStore> journal(std::move(*opened));
  ManualClock clock;
  Queue q(clock);
  ASSERT_TRUE(q.Keep(journal).ok());
  std::vector<std::string> seen;
  // The hook records each event with the list size at that moment. Taking s1 from inside its own
  // save hook queues a removal that the running delivery carries out, giving "+s1:1", "-s1:0",
  // then "+s2:1".
  journal->SetHooks({.OnApproval = [&](const std::string& id, bool added, std::string_view) {
    seen.push_back((added ? "+" : "-") + id + ":" + std::to_string(q.List().size()));
    if (added && id == "s1") {
      for (const auto& p : q.List()) {
        if (p.Signal.ID == "s1") (void)q.Take(p.ID);
      }
    }
  }});
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The filings run on a detached thread, so a deadlock shows up as the 30 s wait timing out
  // instead of hanging the test.
  std::thread([&, done] {
    q.Add(sig("s1"), "", false, 0);
    q.Add(sig("s2"), "", false, 0);
    done->set_value();
  }).detach();
  if (finished.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the approval subscriber deadlocked the queue";
    // _Exit ends the process because the stuck thread can be neither joined nor stopped.
    std::_Exit(1);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"+s1:1", "-s1:0", "+s2:1"}));
  auto rows = journal->Approvals();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // Only s2's row, id 2, remains.
  EXPECT_EQ(rows->begin()->first, 2);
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
  // Keys start with id and then the signal object, in the table's order.
  EXPECT_TRUE(text->starts_with(R"({"id":4,"signal":{"source_id":"")")) << *text;
  // The cap writes only max, since listener and opposite are false; the unset dupe and late fields
  // are left out before at_cap.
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
  // With at_cap gone and dupe_exact false, late_minutes is the last key.
  EXPECT_NE(text->find(R"("dupe_of":"s1","late_minutes":12})"), std::string::npos) << *text;
  EXPECT_EQ(*PendingFromJSON(*text), p);

  auto bad = PendingFromJSON(R"({"id":1,"signal":{"side":3}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "approval: signal: json: side: want a text");
}

}  // namespace
}  // namespace kvn::approve
