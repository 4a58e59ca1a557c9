// The arrivals inbox: filing, steps, take-up across starts, merging a shape from another
// computer, trimming, and the order of arrivals within one second.
#include <gmock/gmock.h>

#include "store/store.h"
#include "store/test_util.h"

namespace kvn::store {
namespace {

using namespace storetest;

class ArrivalsTest : public StoreTest {
 protected:
  // Every helper arrival is on the same peer, with Posted equal to Received, so tests differ only
  // by id and time.
  Arrival arr(std::int64_t id, TimePoint received) {
    return Arrival{.Peer = "chat:1",
                   .MsgID = id,
                   .Source = "listener-1",
                   .Text = "buy gold",
                   .Posted = received,
                   .Received = received};
  }
};

TEST_F(ArrivalsTest, FilingStepsAndHooks) {
  int told = 0;
  store->SetHooks({.OnArrival = [&](const std::string&, std::int64_t) { ++told; }});
  EXPECT_TRUE(store->KeepArrival(ctx, arr(1, clock.Now())).value());
  Arrival again = arr(1, clock.Now() + 1s);
  again.Text = "other";
  // A second filing of id 1 is refused (false) even with other text, and neither filing fires the
  // hook.
  EXPECT_FALSE(store->KeepArrival(ctx, again).value());
  EXPECT_EQ(told, 0);
  EXPECT_TRUE(store->HasArrival(ctx, "chat:1", 1));
  ASSERT_TRUE(store->ArrivalStep(ctx, "chat:1", 1, "read", "a").ok());
  ASSERT_TRUE(store->ArrivalStep(ctx, "chat:1", 1, "read", "b").ok());
  ASSERT_TRUE(store->ArrivalStep(ctx, "chat:1", 1, "outcome", "o").ok());
  ASSERT_TRUE(store->ArrivalStep(ctx, "chat:1", 1, "pre-outcome", "p").ok());
  // Three hooks fire: both "read" writes and "pre-outcome"; "outcome" fires none.
  EXPECT_EQ(told, 3);
  auto [steps, st] = store->ArrivalSteps(ctx, "chat:1", 1);
  ASSERT_TRUE(st.ok());
  // The later "read" write replaced the earlier one.
  EXPECT_EQ(steps.at("read"), "b");
  auto [shape, found] = store->ArrivalSnapshot(ctx, "chat:1", 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(shape.Text, "buy gold");
  EXPECT_EQ(shape.Steps.size(), 3u);
  ASSERT_TRUE(store->ArrivalDone(ctx, "chat:1", 1, clock.Now()).ok());
  ASSERT_TRUE(store->ArrivalDone(ctx, "chat:1", 1, clock.Now() + 1h).ok());
  // Both ArrivalDone calls fire the hook (3 to 5), though only the first sets done_at.
  EXPECT_EQ(told, 5);
  EXPECT_EQ(store->ArrivalSnapshot(ctx, "chat:1", 1).first.DoneAt, clock.Now());
  auto [none, missing] = store->ArrivalSnapshot(ctx, "chat:9", 9);
  EXPECT_FALSE(missing);
  // A missing arrival keeps the asked-for id and comes back with no steps.
  EXPECT_EQ(none.MsgID, 9);
  EXPECT_TRUE(none.Steps.empty());
}

TEST_F(ArrivalsTest, TakenUpAtThreeStartsThenGivenUp) {
  ASSERT_TRUE(store->KeepArrival(ctx, arr(1, clock.Now())).ok());
  for (int start = 0; start < 4; ++start) {
    // Each pass reopens the store, as a restart would.
    Open();
    auto [list, st] = store->TakeUpArrivals(ctx, 500);
    ASSERT_TRUE(st.ok());
    ASSERT_EQ(list.size(), 1u);
    // The returned tries are the count before this take, so the passes see 0, 1, 2 and 3, and the
    // stored value ends at 4.
    EXPECT_EQ(list[0].Tries, start);
  }
  EXPECT_EQ(store->ArrivalSnapshot(ctx, "chat:1", 1).first.Tries, 4);
}

TEST_F(ArrivalsTest, WithinOneSecondTheyComeBackInArrivalOrder) {
  const TimePoint noon = At("2026-01-05T12:00:00Z");
  ASSERT_TRUE(store->KeepArrival(ctx, arr(7, noon + 500ms)).ok());  // ".5" in the older form
  ASSERT_TRUE(store->KeepArrival(ctx, arr(8, noon + 1s)).ok());     // no fraction at all
  ASSERT_TRUE(store->KeepArrival(ctx, arr(6, noon + 1s)).ok());     // same time: by id
  // The limit of 2 leaves out id 8: 7 is earlier, and 6 beats 8 at the same time by id.
  auto [list, st] = store->TakeUpArrivals(ctx, 2);
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].MsgID, 7);
  EXPECT_EQ(list[1].MsgID, 6);
  // The half-second fraction comes back exactly from the stored text.
  EXPECT_EQ(list[0].Received, noon + 500ms);
}

TEST_F(ArrivalsTest, MergingRaisesTriesKeepsTheFirstDoneAndAddsMissingSteps) {
  ASSERT_TRUE(store->KeepArrival(ctx, arr(1, clock.Now())).ok());
  ASSERT_TRUE(store->ArrivalStep(ctx, "chat:1", 1, "read", "mine").ok());
  ASSERT_TRUE(store->ArrivalDone(ctx, "chat:1", 1, clock.Now()).ok());
  ArrivalShape theirs{.Peer = "chat:1",
                      .MsgID = 1,
                      .Text = "changed",
                      .Tries = 2,
                      .DoneAt = clock.Now() + 1h,
                      .Steps = {{"read", "theirs"}, {"placed", "p"}}};
  ASSERT_TRUE(store->MergeArrival(ctx, theirs).ok());
  auto s = store->ArrivalSnapshot(ctx, "chat:1", 1).first;
  // Merging keeps the local text, takes the higher tries, keeps the local finish time, keeps the
  // local "read" step and adds "placed".
  EXPECT_EQ(s.Text, "buy gold");
  EXPECT_EQ(s.Tries, 2);
  EXPECT_EQ(s.DoneAt, clock.Now());
  EXPECT_EQ(s.Steps, (std::map<std::string, std::string>{{"placed", "p"}, {"read", "mine"}}));
  // A lower incoming count must not lower tries.
  theirs.Tries = 1;
  ASSERT_TRUE(store->MergeArrival(ctx, theirs).ok());
  EXPECT_EQ(store->ArrivalSnapshot(ctx, "chat:1", 1).first.Tries, 2);
  // An empty peer is skipped, so nothing is stored under it.
  EXPECT_TRUE(store->MergeArrival(ctx, ArrivalShape{.Peer = "", .MsgID = 5}).ok());
  EXPECT_FALSE(store->HasArrival(ctx, "", 5));
}

TEST(ArrivalShapeJSON, ShapesFromAnotherComputerAreCheckedAndBounded) {
  auto good = ArrivalShapeFromJSON(
      R"({"peer":"chat:1","msg_id":3,"source":"l","text":"t","posted":"2026-01-05T09:00:00Z",)"
      R"("received":"2026-01-05T09:00:00.25Z","tries":1,"done_at":null,"steps":{"read":"x"}})");
  ASSERT_TRUE(good.ok()) << good.error().Text();
  EXPECT_EQ(good->Steps.at("read"), "x");
  // Writing a parsed shape to JSON and reading it back gives an equal shape.
  EXPECT_EQ(*ArrivalShapeFromJSON(*ArrivalShapeToJSON(*good)), *good);
  std::string many = R"({"peer":"p","msg_id":1,"steps":{)";
  // The loop runs from 0 through kShapeMaxSteps, which is one step more than allowed.
  for (std::size_t i = 0; i <= kShapeMaxSteps; ++i)
    many += (i ? "," : "") + Format("\"s%d\":\"\"", i);
  many += "}}";
  // Each entry breaks one rule: a field type, a non-integer or negative id, too many tries, a
  // non-string step or non-object steps, an unreadable time, overlong text, too many bytes,
  // too-deep nesting, or too many steps.
  const std::string bads[] = {
      R"({"peer":1,"msg_id":1})",
      R"({"peer":"p","msg_id":1.5})",
      R"({"peer":"p","msg_id":-1})",
      R"({"peer":"p","msg_id":1,"tries":100000})",
      R"({"peer":"p","msg_id":1,"steps":{"read":3}})",
      R"({"peer":"p","msg_id":1,"steps":[]})",
      R"({"peer":"p","msg_id":1,"posted":"noon"})",
      R"({"peer":"p","msg_id":1,"text":")" + std::string(kShapeMaxText + 1, 'x') + "\"}",
      std::string(kShapeMaxBytes + 1, ' '),
      std::string(100, '[') + std::string(100, ']'),
      many,
  };
  for (const auto& b : bads) {
    auto r = ArrivalShapeFromJSON(b);
    ASSERT_FALSE(r.ok()) << b.substr(0, 80);
    // Every rejection names its source with the same prefix.
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith("arrival shape: "));
  }
}

TEST_F(ArrivalsTest, TrimKeepsUnfinishedAndRecentlyDone) {
  const TimePoint now = clock.Now();
  ASSERT_TRUE(store->KeepArrival(ctx, arr(1, now - 30 * 24h)).ok());  // unfinished, a month old
  ASSERT_TRUE(store->KeepArrival(ctx, arr(2, now - 9 * 24h)).ok());
  ASSERT_TRUE(store->ArrivalStep(ctx, "chat:1", 2, "read", "x").ok());
  ASSERT_TRUE(store->ArrivalDone(ctx, "chat:1", 2, now - 8 * 24h).ok());
  ASSERT_TRUE(store->KeepArrival(ctx, arr(3, now - 7 * 24h)).ok());
  ASSERT_TRUE(store->ArrivalDone(ctx, "chat:1", 3, now - 6 * 24h).ok());
  // The cut falls at seven days ago. Id 2, done eight days ago, goes with its steps. Id 3, done
  // six days ago, stays. Id 1 is unfinished and stays despite its age.
  ASSERT_TRUE(store->TrimArrivals(ctx, now - 7 * 24h).ok());
  EXPECT_TRUE(store->HasArrival(ctx, "chat:1", 1));
  EXPECT_FALSE(store->HasArrival(ctx, "chat:1", 2));
  EXPECT_TRUE(store->ArrivalSteps(ctx, "chat:1", 2).first.empty());
  EXPECT_TRUE(store->HasArrival(ctx, "chat:1", 3));
}

}  // namespace
}  // namespace kvn::store
