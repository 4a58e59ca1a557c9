// The activity log: appending, filters and pages, a signal's story, the live catch-up, the
// import of the service's copy and retention.
#include <gmock/gmock.h>

#include "store/store.h"
#include "store/test_util.h"

namespace kvn::store {
namespace {

using namespace storetest;

class ActivityTest : public StoreTest {
 protected:
  // Time and UID are left empty so that Log fills them.
  SignalLog rec(std::string kind, std::string level = "info", std::string signal = "",
                std::string source = "listener-1") {
    return SignalLog{.Level = std::move(level),
                     .Signal = std::move(signal),
                     .Source = std::move(source),
                     .Kind = std::move(kind)};
  }
  std::vector<std::string> kinds(const std::vector<SignalLog>& ls) {
    std::vector<std::string> out;
    for (const auto& l : ls) out.push_back(l.Kind);
    return out;
  }
};

// The hook's uid is the only way the test learns the generated UID, which it then uses to fetch
// the payload.
TEST_F(ActivityTest, LogFillsTimeLevelAndUidAndTellsOnlyRealRecords) {
  std::vector<std::pair<std::string, std::string>> told;
  store->SetHooks({.OnEvent = [&](const std::string& uid, const std::string& sig) {
    told.emplace_back(uid, sig);
  }});
  ASSERT_TRUE(store->Log(ctx, SignalLog{.Signal = "s1", .Kind = "placed"}).ok());
  ASSERT_TRUE(store->Log(ctx, SignalLog{.Signal = "s1", .Kind = "placed", .Test = true}).ok());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].second, "s1");
  auto payload = store->EventPayload(ctx, told[0].first);
  ASSERT_TRUE(payload.has_value());
  auto back = *SignalLogFromJSON(*payload);
  EXPECT_EQ(back.Level, "info");
  EXPECT_EQ(back.Time, clock.Now());
  EXPECT_EQ(back.UID, told[0].first);
  EXPECT_FALSE(store->EventPayload(ctx, "nope").has_value());

  // Another zone is stored and returned in UTC.
  SignalLog z = rec("note");
  z.Time = At("2024-03-05T14:07:09.12+02:00");
  ASSERT_TRUE(store->Log(ctx, z).ok());
  // The +02:00 offset moves 14:07:09.12 to 12:07:09.12 in UTC, keeping the fraction.
  EXPECT_EQ(store->OldestEvent(ctx), At("2024-03-05T12:07:09.12Z"));
  auto list = store->ActivityList(ctx, {.Kinds = {"note"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_THAT(*SignalLogToJSON(list[0]), ::testing::HasSubstr("2024-03-05T12:07:09.12Z"));
}

// Six records one second apart, a at +1s through f at +6s, which is clock.Now(). f belongs to the
// test signal and is absent from every list. The level odd of e shows only where no level floor
// applies.
TEST_F(ActivityTest, FiltersByLevelSourceKindAndTestSignals) {
  Signal t = Sig("test-sig");
  t.Test = true;
  ASSERT_TRUE(store->RecordSignal(ctx, t).ok());
  for (const auto& l : {rec("a", "debug"), rec("b", "info"), rec("c", "warn", "", "listener-2"),
                        rec("d", "error"), rec("e", "odd"), rec("f", "info", "test-sig")}) {
    clock.Advance(1s);
    ASSERT_TRUE(store->Log(ctx, l).ok());
  }
  struct Case {
    ActivityQuery q;
    std::vector<std::string> want;  // newest first
  } cases[] = {
      {{}, {"e", "d", "c", "b", "a"}},
      {{.MinLevel = "debug"}, {"e", "d", "c", "b", "a"}},
      {{.MinLevel = "bogus"}, {"e", "d", "c", "b", "a"}},
      {{.MinLevel = "info"}, {"d", "c", "b"}},
      {{.MinLevel = "warn"}, {"d", "c"}},
      {{.Source = "listener-2"}, {"c"}},
      {{.Sources = {"listener-2"}}, {"c"}},
      {{.Kinds = {"a", "d"}}, {"d", "a"}},
      {{.Since = clock.Now() - 3s, .Until = clock.Now() - 2s}, {"d", "c"}},
      {{.Limit = 2}, {"e", "d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kinds(store->ActivityList(ctx, c.q)), c.want);
    auto q = c.q;
    // The page ignores Limit, so it is checked only for the cases that set none.
    q.Limit = 0;
    auto [page, total] = store->ActivityPage(ctx, q, 1, 100);
    if (c.q.Limit == 0) {
      EXPECT_EQ(kinds(page), c.want);
      EXPECT_EQ(total, static_cast<std::int64_t>(c.want.size()));
    }
  }
  // The test signal's record shows in its story only.
  auto story = store->Story(ctx, "test-sig");
  ASSERT_TRUE(story.has_value());
  EXPECT_EQ(kinds(story->Logs), std::vector<std::string>{"f"});
  EXPECT_EQ(story->Outcome.Status, "failed");
  EXPECT_FALSE(store->Story(ctx, "missing").has_value());
}

// Twenty records share one time, so only the id tie-break orders them.
TEST_F(ActivityTest, PagesDefaultsTiesAndThePastTheEnd) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(store->Log(ctx, rec("k" + std::to_string(i))).ok());  // all at one time
  }
  // Page 0 and per_page 0 fall back to page 1 with 15 rows.
  auto [first, total] = store->ActivityPage(ctx, {}, 0, 0);
  EXPECT_EQ(first.size(), 15u);
  EXPECT_EQ(total, 20);
  EXPECT_EQ(first[0].Kind, "k19");  // same time: the later write first
  auto [oldest, t2] = store->ActivityPage(ctx, {.Oldest = true}, 2, 15);
  // Oldest first, page 2 of 15 starts at offset 15, leaving the last five of twenty.
  EXPECT_EQ(kinds(oldest), (std::vector<std::string>{"k15", "k16", "k17", "k18", "k19"}));
  // The capped offset still lies past the twenty rows: the page is empty, but the total is
  // unaffected.
  auto [past, t3] = store->ActivityPage(ctx, {}, 1000000000000, 1000000);
  EXPECT_TRUE(past.empty());
  EXPECT_EQ(t3, 20);
}

TEST_F(ActivityTest, SinceGivesTheNewestOldestFirstAndEverySignalOnce) {
  const TimePoint from = clock.Now();
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("quiet")).ok());
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(store->Log(ctx, rec("k", "info", i % 2 ? "s1" : "s2")).ok());
  }
  // Five records alternate s2,s1,s2,s1,s2. With limit 3 the last three come back oldest first.
  // quiet has no records but was created after from, so it comes last among the ids.
  auto [lines, ids] = store->Since(ctx, from, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Signal, "s2");  // the third record: the newest three, oldest first
  EXPECT_EQ(lines[2].Signal, "s2");
  EXPECT_EQ(ids, (std::vector<std::string>{"s2", "s1", "quiet"}));
}

TEST_F(ActivityTest, ImportEventsAddsOnlyWhatIsMissing) {
  ASSERT_TRUE(store->ImportEvents(ctx, {}).ok());
  EXPECT_TRUE(store->EventsEmpty(ctx));
  EXPECT_FALSE(store->OldestEvent(ctx).has_value());
  SignalLog mine = rec("placed");
  mine.UID = "u1";
  mine.Message = "mine";
  ASSERT_TRUE(store->Log(ctx, mine).ok());
  SignalLog theirs = mine;
  theirs.Message = "theirs";
  SignalLog other = rec("closed");
  other.UID = "u2";
  SignalLog no_uid = rec("filled");
  int told = 0;
  store->SetHooks({.OnEvent = [&](const std::string&, const std::string&) { ++told; }});
  // theirs shares UID u1 with an existing record and does not replace it. no_uid is dropped and
  // only u2 is added, so the total goes from 1 to 2.
  ASSERT_TRUE(store->ImportEvents(ctx, {theirs, other, no_uid}).ok());
  EXPECT_EQ(told, 0);
  EXPECT_EQ(SignalLogFromJSON(*store->EventPayload(ctx, "u1"))->Message, "mine");
  EXPECT_TRUE(store->EventPayload(ctx, "u2").has_value());
  EXPECT_EQ(store->ActivityPage(ctx, {}, 1, 10).second, 2);
}

TEST_F(ActivityTest, TrimsKeepTradesAndRecentRecords) {
  const TimePoint old = clock.Now();
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("msg", {}, "not_a_signal")).ok());
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("open", {L(1)})).ok());
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("skip", {}, "skip")).ok());
  // A message action with legs is a trade all the same.
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("read-anyway", {L(2)}, "read_anyway")).ok());
  for (const char* id : {"msg", "open", "read-anyway"})
    ASSERT_TRUE(store->Log(ctx, rec("note", "info", id)).ok());
  clock.Advance(10 * 24h);
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("msg-new", {}, "prefiltered")).ok());
  ASSERT_TRUE(store->Log(ctx, rec("note", "info", "msg-new")).ok());

  // Of the signals older than the seven-day cut, only msg goes. open and read-anyway hold legs,
  // skip stays too, and msg-new is recent.
  EXPECT_EQ(store->TrimMessages(ctx, clock.Now() - 7 * 24h).value(), 1);
  EXPECT_FALSE(store->LoadSignal(ctx, "msg").has_value());
  for (const char* id : {"open", "skip", "read-anyway", "msg-new"})
    EXPECT_TRUE(store->LoadSignal(ctx, id).has_value()) << id;
  EXPECT_EQ(store->Story(ctx, "read-anyway")->Signal.Legs.size(), 1u);
  EXPECT_EQ(store->Story(ctx, "read-anyway")->Logs.size(), 1u);

  // msg's note already went with its signal, so the cut at old+1s removes the notes of open and
  // read-anyway. That leaves msg-new's note as the single record.
  EXPECT_EQ(store->TrimEvents(ctx, old + 1s).value(), 2);
  EXPECT_EQ(store->ActivityPage(ctx, {}, 1, 10).second, 1);
}

}  // namespace
}  // namespace kvn::store
