// Figures for the executor and guards, the day tables, lists, and dry-run records.
#include "store/store.h"
#include "store/test_util.h"

namespace kvn::store {
namespace {

using namespace storetest;

using FiguresTest = StoreTest;

// Three signals a, b and c; only a's three legs are closed.
TEST_F(FiguresTest, NetsLossesOwnersAndDays) {
  const TimePoint from = clock.Now();
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("a", {L(1), L(2), L(3)})).ok());
  clock.Advance(1s);
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("b", {L(10)})).ok());
  // Position 1 on the newer signal c lets SignalForPosition(1) match it through the position
  // column.
  Leg newer = L(1);  // ticket 1 again on a newer signal, as a ticket this time
  newer.Ticket = 5;
  newer.Position = 1;
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("c", {newer})).ok());
  store->MarkClosed(ctx, "a", 1, 1, 30, "tp");
  store->MarkClosed(ctx, "a", 2, 1, -10, "sl");
  store->MarkClosed(ctx, "a", 3, 1, -5, "sl");
  // a's results are 30, -10 and -5, which gives net 15. The losses -10 and -5 give -15.
  auto [net, loss] = store->SourceNetSince(ctx, "listener-1", from);
  EXPECT_EQ(net, 15);
  EXPECT_EQ(loss, -15);
  auto act = store->ActivitySince(ctx, from);
  EXPECT_EQ(act.Net, 15);
  EXPECT_EQ(act.Loss, -15);
  // Trades counts signals with legs, one each for a, b and c, not the five legs.
  EXPECT_EQ(act.Trades, 3);
  EXPECT_EQ(store->SignalForPosition(ctx, 1).first, "c");  // the newer signal wins
  EXPECT_EQ(store->StatsIn(ctx, {}, {}),
            (Stats{.Closed = 3, .Wins = 1, .Losses = 2, .NetProfit = 15}));
  // a drops out because every one of its legs is closed.
  EXPECT_EQ(store->OpenTrades(ctx).size(), 2u);  // b and c

  // The first equity stored for a day stays; a new day gets its own.
  EXPECT_EQ(store->DayOpen(ctx, "2026-01-05", 1000), 1000);
  EXPECT_EQ(store->DayOpen(ctx, "2026-01-05", 1200), 1000);
  EXPECT_EQ(store->DayOpen(ctx, "2026-01-06", 1200), 1200);
  // A zero result is only read, so nothing is stored and 0 comes back.
  EXPECT_EQ(store->DayLine(ctx, "2026-01-06", "loss", 0), 0);
  EXPECT_EQ(store->DayLine(ctx, "2026-01-06", "loss", -250), -250);
  EXPECT_EQ(store->DayLine(ctx, "2026-01-06", "loss", -300), -250);
  // Seeding skips the zero loss and adds profit 40, but keeps 1200 as the day's open.
  ASSERT_TRUE(store->SeedDay(ctx, "2026-01-06", 900, 0, 40).ok());
  EXPECT_EQ(store->DayOpen(ctx, "2026-01-06", 1), 1200);
  EXPECT_EQ(store->DayLine(ctx, "2026-01-06", "profit", 0), 40);
  auto [signals, fills] = store->DayCounts(ctx, from, {});
  EXPECT_EQ(signals, 3);
  // No leg has a filled_at in the window, so fills is 0.
  EXPECT_EQ(fills, 0);
  EXPECT_EQ(SignalStore::DayCountsIn(ctx, dir.path / "none", from, {}),
            (std::pair<std::int64_t, std::int64_t>{0, 0}));
  // The missing folder yields (0, 0), and no database file is made there.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "none" / "signals.db"));
  EXPECT_EQ(SignalStore::DayCountsIn(ctx, folder(), from, {}).first, 3);
}

// Only o is counted by default. m and p carry actions the default page leaves out, while Messages
// = true shows all 3.
TEST_F(FiguresTest, PagesAndMessageRecords) {
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("m", {}, "not_a_signal")).ok());
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("o", {L(1)})).ok());
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("p", {}, "prefiltered")).ok());
  auto [views, total] = store->SignalsPage(ctx, {});
  ASSERT_EQ(total, 1);
  EXPECT_EQ(views[0].Outcome.Status, "running");
  EXPECT_EQ(store->SignalsPage(ctx, {.Messages = true}).second, 3);
  EXPECT_EQ(store->SignalsPage(ctx, {.Actions = {"prefiltered"}}).second, 1);
  // NoTests and OnlyTests together ask for test = 0 and test = 1, which no row meets.
  EXPECT_EQ(store->SignalsPage(ctx, {.NoTests = true, .OnlyTests = true}).second, 0);
  EXPECT_EQ(store->LiveSignals(ctx, "listener-1").size(), 1u);
}

TEST_F(FiguresTest, DryRunsAndTheirEndAtTheNextOpen) {
  ASSERT_TRUE(
      store
          ->CreateDryRun(ctx,
                         {.ID = "r1", .Source = "l", .Status = "running", .StartedAt = clock.Now()})
          .ok());
  ASSERT_TRUE(
      store
          ->CreateDryRun(
              ctx, {.ID = "r2", .Source = "l", .Status = "running", .StartedAt = clock.Now() + 1s})
          .ok());
  // A second record with the ID r2 is refused.
  EXPECT_FALSE(store->CreateDryRun(ctx, {.ID = "r2", .Source = "l", .Status = "running"}).ok());
  ASSERT_TRUE(
      store
          ->FinishDryRun(
              ctx,
              {.ID = "r2", .Status = "done", .Messages = 4, .Summary = {.Signals = 2, .Net = 1.5}})
          .ok());
  auto r2 = store->DryRunByID(ctx, "r2").value();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->Rows, "[]");
  // FinishDryRun stamps FinishedAt with the clock's time, and Rows reads back as an empty JSON
  // array.
  EXPECT_EQ(r2->FinishedAt, clock.Now());
  EXPECT_EQ(r2->Summary.Net, 1.5);
  EXPECT_FALSE(store->DryRunByID(ctx, "nope").value().has_value());
  clock.Advance(1h);
  // After reopening, r1, still running, reads back as failed with the error interrupted, finished
  // at the reopening time.
  Open();
  auto [runs, st] = store->DryRuns(ctx, "l", 30);
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].ID, "r2");  // latest first
  EXPECT_EQ(runs[0].Status, "done");
  EXPECT_EQ(runs[1].Status, "failed");
  EXPECT_EQ(runs[1].Error, "interrupted");
  EXPECT_EQ(runs[1].FinishedAt, clock.Now());
}

}  // namespace
}  // namespace kvn::store
