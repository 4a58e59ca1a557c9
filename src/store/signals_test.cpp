// Signal records and legs: a leg's life, the outcome of a record, re-records from stale
// copies, reports, test records and the readings for the executor.
#include <gmock/gmock.h>

#include <cmath>

#include "store/store.h"
#include "store/test_util.h"

namespace kvn::store {
namespace {

using namespace storetest;

// Fixture that records each id the store passes to its OnChange hook, in call order and with
// repeats, so a test can count how many updates reported a change.
class SignalsTest : public StoreTest {
 protected:
  // The hook is set after the base SetUp so it goes on the store the base prepared; tests clear
  // changes when they want to count only later updates.
  void SetUp() override {
    StoreTest::SetUp();
    store->SetHooks({.OnChange = [this](const std::string& id) { changes.push_back(id); }});
  }
  // Reloads the record on every call, so a check sees what the store kept rather than a local
  // copy; at() throws on an index past the end, which fails the test.
  Leg leg(const std::string& id, std::size_t i) { return store->LoadSignal(ctx, id)->Legs.at(i); }
  std::vector<std::string> changes;
};

TEST_F(SignalsTest, ALegsLife) {
  // A market leg (ticket 11, position 11 once filled), a limit leg (ticket 12) and two
  // take-profit levels that the expert holds for position 11.
  Leg lvl1 = L(0, "level", 1.12, "tp1");
  // Each level names the position it belongs to, so a later close of position 11 can find it and
  // cancel it.
  lvl1.Position = 11;
  Leg lvl2 = L(0, "level", 1.13, "tp2");
  lvl2.Position = 11;
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("s", {L(11), L(12, "limit"), lvl1, lvl2})).ok());
  // Read before any Advance, so the fill happens at t0; every later timestamp below is t0 plus the
  // advances made so far.
  const TimePoint t0 = clock.Now();

  // Each step acts, then reloads and checks one leg by index; the steps share one store, so each
  // relies on the state left by the ones before it.
  struct Step {
    const char* name;
    std::function<void()> act;
    std::size_t leg;
    std::function<void(const Leg&)> check;
  } steps[] = {
      {"fill", [&] { EXPECT_TRUE(store->MarkFilled(ctx, "s", 11, 11, 1.1002)); }, 0,
       [&](const Leg& l) {
         EXPECT_EQ(l.Position, 11u);
         EXPECT_EQ(l.FillPrice, 1.1002);
         EXPECT_EQ(l.FilledAt, t0);
       }},
      {"a second fill of the same ticket finds no unfilled leg",
       [&] { EXPECT_FALSE(store->MarkFilled(ctx, "s", 11, 99, 2)); }, 0,
       [&](const Leg& l) { EXPECT_EQ(l.Position, 11u); }},
      {"ladder by position", [&] { store->MarkLaddered(ctx, "s", 11, 1.1000); }, 0,
       [&](const Leg& l) { EXPECT_EQ(l.SL, 1.1000); }},
      {"ladder by ticket of the unfilled limit", [&] { store->MarkLaddered(ctx, "s", 12, 1.095); },
       1, [&](const Leg& l) { EXPECT_EQ(l.SL, 1.095); }},
      {"one level reached",
       [&] {
         clock.Advance(60s);
         // The level is looked up by position 11 and role tp1; the test expects the level leg to
         // close with reason tp and a PnL of 20 at t0+60s.
         EXPECT_TRUE(store->MarkLevel(ctx, "s", 11, "tp1", 1.12, 20));
       },
       2,
       [&](const Leg& l) {
         EXPECT_TRUE(l.Closed);
         EXPECT_EQ(l.CloseReason, "tp");
         EXPECT_EQ(l.PnL, 20);
         EXPECT_EQ(l.ClosedAt, t0 + 60s);
       }},
      {"close an hour in the future: clamped to now, open levels cancelled",
       [&] {
         // The clock now reads t0+120s; a close requested an hour later than that is expected to
         // be stored at t0+120s.
         clock.Advance(60s);
         // Closing position 11 is expected to cancel tp2, which is still open, but to leave tp1 as
         // it was, since that level already closed.
         store->MarkClosedAt(ctx, "s", 11, 1.105, 50, "sl", clock.Now() + 1h);
       },
       0,
       [&](const Leg& l) {
         EXPECT_TRUE(l.Closed);
         EXPECT_EQ(l.CloseReason, "sl");
         EXPECT_EQ(l.PnL, 50);
         EXPECT_EQ(l.ClosedAt, t0 + 120s);
       }},
      {"the reached level keeps its own close", [] {}, 2,
       [&](const Leg& l) { EXPECT_EQ(l.CloseReason, "tp"); }},
      {"the open level went with its position", [] {}, 3,
       [&](const Leg& l) {
         EXPECT_TRUE(l.Closed);
         EXPECT_EQ(l.CloseReason, "canceled");
         EXPECT_EQ(l.ClosedAt, t0 + 120s);
       }},
      {"cancel the limit", [&] { store->MarkCanceled(ctx, "s", 12, "expired"); }, 1,
       [&](const Leg& l) {
         EXPECT_TRUE(l.Closed);
         EXPECT_EQ(l.CloseReason, "expired");
       }},
      {"a closed leg is not closed again", [&] { store->MarkCanceled(ctx, "s", 12, "oco"); }, 1,
       [&](const Leg& l) { EXPECT_EQ(l.CloseReason, "expired"); }},
  };
  // SCOPED_TRACE tags any failure with the step's name, since the checks themselves are not
  // unique.
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    s.check(leg("s", s.leg));
  }
  // One change per update that found its leg; the close adds one for its levels.
  EXPECT_EQ(changes.size(), 8u);
  // Net 70 is the level's 20 plus the close's 50; the two closed legs are the market leg and tp1,
  // while the cancelled limit and the cancelled tp2 are expected to count as unfilled.
  auto o = OutcomeOf(*store->LoadSignal(ctx, "s"));
  EXPECT_EQ(o.Status, "won");
  EXPECT_EQ(o.Closed, 2);
  EXPECT_EQ(o.Unfilled, 2);
  EXPECT_EQ(o.TPsHit, 1);
  EXPECT_EQ(o.Net, 70);
}

// The exit leg has ticket 30 but position 7, while the level is tied to position 30.
TEST_F(SignalsTest, MarkClosedOfAnExitOnlyNumberStillCancelsItsLevels) {
  Leg exit = L(30, "exit", 1.12, "tp1");
  exit.Position = 7;
  Leg lvl = L(0, "level", 1.13, "tp2");
  lvl.Position = 30;
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("s", {exit, lvl})).ok());
  changes.clear();
  // No leg holds position 30, so nothing is closed, yet the level is still cancelled and one
  // change fires.
  store->MarkClosed(ctx, "s", 30, 1, 1, "sl");
  EXPECT_FALSE(leg("s", 0).Closed);
  EXPECT_EQ(leg("s", 1).CloseReason, "canceled");
  EXPECT_EQ(changes.size(), 1u);
  // A partial at the exit's own price 1.12 is expected to close that exit with reason tp.
  EXPECT_TRUE(store->MarkPartial(ctx, "s", 30, 1.12, 5));
  EXPECT_EQ(leg("s", 0).CloseReason, "tp");
}

// A re-record from a copy taken before fills, stop moves and closes is expected to keep that
// progress while taking the copy's other fields, such as Reasons.
TEST_F(SignalsTest, AStaleCopyNeverLosesFillStopOrClose) {
  const Signal placed = Sig("s", {L(11), L(12), L(13, "limit")});
  ASSERT_TRUE(store->RecordSignal(ctx, placed).ok());
  ASSERT_TRUE(store->MarkFilled(ctx, "s", 11, 111, 1.1001));
  ASSERT_TRUE(store->MarkFilled(ctx, "s", 12, 112, 1.1001));
  // The stop move is found by the position 112 that the fill gave leg 1, not by its ticket.
  store->MarkLaddered(ctx, "s", 112, 1.1005);
  store->MarkClosed(ctx, "s", 111, 1.11, 10, "tp");
  // The pipeline records its copy from before those events, with a new reason.
  Signal stale = placed;
  stale.Reasons = List<std::string>{{"placed"}};
  ASSERT_TRUE(store->RecordSignal(ctx, stale).ok());
  auto s = *store->LoadSignal(ctx, "s");
  ASSERT_EQ(s.Legs.size(), 3u);
  EXPECT_EQ(s.Reasons, stale.Reasons);
  EXPECT_TRUE(s.Legs[0].Closed);
  EXPECT_EQ(s.Legs[0].PnL, 10);
  EXPECT_EQ(s.Legs[0].Position, 111u);
  EXPECT_TRUE(s.Legs[1].FilledAt.has_value());
  EXPECT_EQ(s.Legs[1].SL, 1.1005);
  // Leg 2 never filled, so the stale copy and the stored record agree on it.
  EXPECT_FALSE(s.Legs[2].FilledAt.has_value());
  // A sell stop is kept at the lower of the two.
  Signal sell = Sig("t", {L(21)});
  sell.Side = "sell";
  // The stop starts at 1.12 and is laddered down to 1.105; recording the original 1.12 again still
  // leaves 1.105.
  sell.Legs[0].SL = 1.12;
  ASSERT_TRUE(store->RecordSignal(ctx, sell).ok());
  store->MarkLaddered(ctx, "t", 21, 1.105);
  ASSERT_TRUE(store->RecordSignal(ctx, sell).ok());
  EXPECT_EQ(leg("t", 0).SL, 1.105);
}

// Recording an id again replaces its three legs with the one given rather than merging them.
TEST_F(SignalsTest, ReRecordingReplacesTheLegsAndTheDataHoldsNone) {
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("s", {L(1), L(2), L(3)})).ok());
  auto s = *store->LoadSignal(ctx, "s");
  EXPECT_EQ(s.Time, clock.Now());  // a zero time takes the store's clock
  EXPECT_EQ(s.Legs.size(), 3u);
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("s", {L(3)})).ok());
  s = *store->LoadSignal(ctx, "s");
  ASSERT_EQ(s.Legs.size(), 1u);
  EXPECT_EQ(s.Legs[0].Ticket, 3u);
  // The payload is expected to be JSON holding the remaining leg's ticket; an unknown id yields an
  // empty optional.
  auto payload = store->SyncPayload(ctx, "s");
  ASSERT_TRUE(payload.has_value());
  EXPECT_THAT(*payload, ::testing::HasSubstr("\"ticket\":3"));
  EXPECT_FALSE(store->SyncPayload(ctx, "nope").has_value());
}

// Every optional field is set, so a JSON comparison of the reloaded record with the original shows
// any field lost on the way through the store.
TEST_F(SignalsTest, TheRecordRoundTripsWhole) {
  Signal s = Sig("s", {L(1)});
  s.Time = At("2024-03-05T12:07:09.12+02:00");
  s.Entry = 1.1;
  s.TPs = List<double>{{1.2, 1.3}};
  s.Reasons = List<std::string>{{"ok"}};
  s.MsgID = 42;
  s.Listener = config::Source{.id = "listener-1", .name = "Gold"};
  s.Symbols = config::Symbols{.whitelist = {"XAUUSD"}};
  s.Dropped = {DroppedLeg{.Role = "tp3", .TP = 1.4, .Reason = "too far"}};
  s.Posted = At("2024-03-05T10:00:00Z");
  s.Report = Report{.At = At("2024-03-06T00:00:00Z"), .Ticket = "T-1", .TicketID = 9};
  s.Manage = signal::Manage{.BETrigger = 10};
  s.Waiting = {L(0, "limit")};
  s.Settings.risk_percent = 1.5;
  ASSERT_TRUE(store->RecordSignal(ctx, s).ok());
  auto back = *store->LoadSignal(ctx, "s");
  // Settings and the listener's name are also checked directly.
  EXPECT_EQ(SignalToJSON(back).value(), SignalToJSON(s).value());
  EXPECT_EQ(back.Settings.risk_percent, 1.5);
  EXPECT_EQ(back.Listener->name, "Gold");
}

// Recording a test record fires no change, while appending legs to it fires one with its id;
// appending to an unknown id returns false.
TEST_F(SignalsTest, TestRecordsCallNoChangeButAppendedLegsDo) {
  Signal t = Sig("t");
  t.Test = true;
  ASSERT_TRUE(store->RecordSignal(ctx, t).ok());
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(store->AppendLegs(ctx, "t", {L(5, "exit")}));
  EXPECT_EQ(changes, std::vector<std::string>{"t"});
  EXPECT_FALSE(store->AppendLegs(ctx, "missing", {L(5)}));
  EXPECT_TRUE(store->SetGroupTrail(ctx, "t", 1.2345));
  EXPECT_EQ(store->LoadSignal(ctx, "t")->GroupTrail, 1.2345);
}

// Reporting the same ticket again, or an empty ticket with id 0, is expected to change nothing; a
// new ticket replaces ticket and id.
TEST_F(SignalsTest, MarkReportedChangesOnlyWhatIsNew) {
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("s")).ok());
  changes.clear();
  EXPECT_TRUE(store->MarkReported(ctx, "s", "T-1", 7));
  const TimePoint first = clock.Now();
  clock.Advance(1h);
  EXPECT_TRUE(store->MarkReported(ctx, "s", "T-1", 7));
  EXPECT_TRUE(store->MarkReported(ctx, "s", "", 0));
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_TRUE(store->MarkReported(ctx, "s", "T-2", 8));
  auto r = *store->LoadSignal(ctx, "s")->Report;
  // The report time stays at the first report even though the clock moved an hour before the later
  // calls.
  EXPECT_EQ(r.At, first);
  EXPECT_EQ(r.Ticket, "T-2");
  EXPECT_EQ(r.TicketID, 8);
  EXPECT_FALSE(store->MarkReported(ctx, "missing", "T-1", 1));
}

// Maps action, error, test flag and legs to a status, row by row.
TEST(Outcome, EveryStatus) {
  auto closed = [](double pnl, std::string reason) {
    Leg l;
    l.Closed = true;
    l.PnL = pnl;
    l.CloseReason = std::move(reason);
    return l;
  };
  Leg open;
  Leg filled;
  // Any fill time marks the leg as filled; the leg named open has none.
  filled.FilledAt = TimePoint{} + std::chrono::hours(1);
  // An error with no legs gives failed, but with legs gives partial; open with neither legs nor an
  // error is also failed; unfilled test legs give planned; any leg still open gives running;
  // zero-PnL expiries give unfilled; and the sign of the net picks won, lost or breakeven.
  struct Case {
    const char* want;
    std::string action, error;
    bool test;
    std::vector<Leg> legs;
  } cases[] = {
      {"failed", "open", "no money", false, {}},
      {"skipped", "skip", "", false, {}},
      {"message", "not_a_signal", "", false, {}},
      {"parse_failed", "parse_failed", "", false, {}},
      {"stale", "stale", "", false, {}},
      {"failed", "open", "", false, {}},
      {"held", "watch", "", false, {}},
      {"partial", "open", "second order refused", false, {open}},
      {"planned", "open", "", true, {open}},
      {"running", "open", "", true, {filled}},
      {"running", "open", "", false, {open, closed(5, "tp")}},
      {"left", "open", "", false, {closed(3, "left")}},
      {"unfilled", "open", "", false, {closed(0, "expired"), closed(0, "oco")}},
      {"won", "open", "", false, {closed(12.5, "tp"), closed(0, "expired")}},
      {"lost", "open", "", false, {closed(-4, "sl")}},
      {"breakeven", "open", "", false, {closed(5, "tp"), closed(-5, "sl")}},
  };
  for (const auto& c : cases) {
    Signal s;
    s.Action = c.action;
    s.Error = c.error;
    s.Test = c.test;
    s.Legs = c.legs;
    EXPECT_EQ(OutcomeOf(s).Status, c.want) << c.action << " " << c.legs.size();
  }
  Signal s;
  s.Action = "open";
  s.Legs = {closed(12.5, "tp"), closed(0, "expired")};
  // Only the tp leg counts as closed and won; the zero-PnL expiry counts as unfilled, so Net is
  // 12.5.
  EXPECT_EQ(OutcomeOf(s), (Outcome{.Status = "won",
                                   .Legs = 2,
                                   .Closed = 1,
                                   .Won = 1,
                                   .Unfilled = 1,
                                   .TPsHit = 1,
                                   .Net = 12.5}));
  // A zero-PnL sl leg counts as closed but as neither won nor lost: Closed 3, Won 1, Lost 1.
  s.Legs = {closed(5, "tp"), closed(-5, "sl"), closed(0, "sl")};
  auto o = OutcomeOf(s);
  EXPECT_EQ(o.Won, 1);
  EXPECT_EQ(o.Lost, 1);
  EXPECT_EQ(o.Closed, 3);
}

TEST_F(SignalsTest, ImportsAndDeletingTests) {
  ASSERT_TRUE(store->Import(ctx, {}).ok());
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("local")).ok());
  // Only ids not already stored are added, and the empty id is skipped; the stored local record
  // keeps its open action instead of the imported skip.
  auto added = store->ImportMissing(ctx, {Sig("local", {}, "skip"), Sig("remote"), Sig("")});
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(*added, std::vector<std::string>{"remote"});
  EXPECT_EQ(store->LoadSignal(ctx, "local")->Action, "open");

  for (auto [id, src] : {std::pair{"t1", "a"}, {"t2", "b"}}) {
    Signal t = Sig(id, {L(1)});
    t.Test = true;
    t.Source = src;
    ASSERT_TRUE(store->RecordSignal(ctx, t).ok());
    ASSERT_TRUE(store->Log(ctx, SignalLog{.Signal = id, .Kind = "placed", .Test = true}).ok());
  }
  // Deleting by source a removes only t1; an empty source then removes the remaining test record.
  EXPECT_EQ(store->DeleteTests(ctx, "a").value(), 1);
  EXPECT_FALSE(store->LoadSignal(ctx, "t1").has_value());
  EXPECT_TRUE(store->LoadSignal(ctx, "t2").has_value());
  EXPECT_EQ(store->DeleteTests(ctx, "").value(), 1);
  // The logs of the deleted test records are expected to go with them, while the non-test record
  // remote stays.
  EXPECT_TRUE(store->EventsEmpty(ctx));
  EXPECT_TRUE(store->LoadSignal(ctx, "remote").has_value());
}

// Closes stamped two days ahead are moved back to the leg's fill time, or to the record's time if
// the leg never filled.
TEST_F(SignalsTest, MendFutureClosesPutsThemBackToTheFill) {
  const TimePoint t0 = clock.Now();
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("s", {L(1), L(2), L(3)})).ok());
  clock.Advance(1s);
  ASSERT_TRUE(store->MarkFilled(ctx, "s", 1, 1, 1.1));
  // Closes stamped two days ahead, then the clock is right again.
  clock.Set(t0 + 48h);
  // Leg 0 is closed through the position 1 its fill gave it, and leg 1 through its ticket 2.
  store->MarkClosed(ctx, "s", 1, 1, 1, "tp");
  store->MarkClosed(ctx, "s", 2, 1, 1, "sl");
  clock.Set(t0);
  changes.clear();
  // Two legs are mended, yet only one change fires, for their one record; a second run finds
  // nothing.
  EXPECT_EQ(store->MendFutureCloses(ctx), 2);
  auto s = *store->LoadSignal(ctx, "s");
  EXPECT_EQ(s.Legs[0].ClosedAt, t0 + 1s);  // its fill time
  EXPECT_EQ(s.Legs[1].ClosedAt, t0);       // the signal's time: it never filled
  EXPECT_FALSE(s.Legs[2].Closed);
  EXPECT_EQ(changes, std::vector<std::string>{"s"});
  EXPECT_EQ(store->MendFutureCloses(ctx), 0);
}

TEST_F(SignalsTest, ACloseLessThanADayAheadIsLeftAlone) {
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("s", {L(1)})).ok());
  const TimePoint t0 = clock.Now();
  // The close is stamped 23h ahead of t0, so it is left alone while the clock reads t0.
  clock.Set(t0 + 23h);
  store->MarkClosed(ctx, "s", 1, 1, 1, "tp");
  clock.Set(t0);
  EXPECT_EQ(store->MendFutureCloses(ctx), 0);
  // With the clock at t0-2h the same close is now 25h ahead, so it is mended.
  clock.Set(t0 - 2h);
  EXPECT_EQ(store->MendFutureCloses(ctx), 1);
}

TEST_F(SignalsTest, OpenLegsRunnersAndLeavingTheAccount) {
  Leg runner = L(3, "market", 0, "runner");
  runner.InitialSL = 1.09;
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("a", {L(1), L(2, "limit"), runner})).ok());
  clock.Advance(1s);
  ASSERT_TRUE(store->MarkFilled(ctx, "a", 3, 30, 1.1));
  Signal test = Sig("t", {L(9)});
  test.Test = true;
  ASSERT_TRUE(store->RecordSignal(ctx, test).ok());

  auto open = store->OpenLegs(ctx);
  ASSERT_EQ(open.size(), 2u);  // the unfilled limit is left out, so is the test record
  // The unfilled market leg is reported with the record's time, which is one second before now,
  // and with Unfilled set.
  EXPECT_EQ(open[0], (OpenLeg{"a", "listener-1", 1, clock.Now() - 1s, true}));
  EXPECT_EQ(open[1].Position, 30u);
  EXPECT_FALSE(open[1].Unfilled);

  auto r = store->RunnerLegByPosition(ctx, 30);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Signal, "a");
  EXPECT_EQ(r->InitialSL, 1.09);
  // Opened is the fill time, which came after the one-second advance.
  EXPECT_EQ(r->Opened, clock.Now());
  EXPECT_FALSE(store->RunnerLegByPosition(ctx, 1).has_value());  // it has a target
  ASSERT_TRUE(store->AppendLegs(ctx, "a", {L(40, "exit")}));
  EXPECT_FALSE(store->RunnerLegByPosition(ctx, 30).has_value());  // an exit is open

  changes.clear();
  // Only record a is left, so the test record t is not among those closed.
  EXPECT_EQ(store->LeaveAccount(ctx), 1);
  EXPECT_EQ(changes, std::vector<std::string>{"a"});
  const Signal left = *store->LoadSignal(ctx, "a");
  // Every leg is closed with reason left, whether it was filled, unfilled or the appended exit.
  for (const auto& l : left.Legs) {
    EXPECT_TRUE(l.Closed);
    EXPECT_EQ(l.CloseReason, "left");
  }
  EXPECT_EQ(OutcomeOf(*store->LoadSignal(ctx, "a")).Status, "left");
  EXPECT_TRUE(store->OpenLegs(ctx).empty());
}

}  // namespace
}  // namespace kvn::store
