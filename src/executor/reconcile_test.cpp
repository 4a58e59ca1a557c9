// Reconciliation after a restart and after lost events: waiting orders of a previous run
// adopted (and expired in the same sweep), adopted stops getting their straddle key back,
// missed fills and closes booked from the terminal and its history, the pace of the
// history questions, and vanished waiting orders forgotten.
#include <gtest/gtest.h>

#include "bridge/server.h"
#include "executor/executor.h"
#include "executor/sweep_fixture.h"
#include "executor/test_peers.h"

namespace kvn::executor {
namespace {

using namespace std::chrono_literals;
using testpeer::Call;
using testpeer::Line;
using testpeer::Waiting;

// The tests seed the terminal with orders and positions and set, under mu, the owners and journal
// legs the executor consults during a sweep.
class Restart : public testpeer::Told {
 protected:
  // Adds a 0.01-lot order with no stop or target at the given server time. A given owner pair
  // (signal, listener) is registered for its ticket, while nullopt leaves it without an owner.
  std::uint64_t order(std::string side, double price, std::int64_t time, std::string kind,
                      std::optional<std::pair<std::string, std::string>> owner) {
    std::uint64_t t = term.AddOrder(
        wire::Order{0, "XAUUSD", std::move(side), 0.01, price, 0, 0, time, std::move(kind)});
    std::lock_guard g(mu);
    if (owner) owners[t] = *owner;
    return t;
  }
  std::uint64_t position(double open) {
    return term.AddPosition(wire::Position{0, "XAUUSD", "buy", 0.01, open, 0, 0, 0, {}, 0, 0});
  }
  void journal(std::vector<OpenLeg> legs) {
    std::lock_guard g(mu);
    openLegs = std::move(legs);
  }
  // The pause of the history questions for an expert that cannot answer them.
  void expectPaused() {
    // The legs are five minutes old, past the two-minute settling wait. The unfilled leg comes
    // first, so its fill is booked before the history question for 9001 ends the pass.
    std::uint64_t p = position(2000.5);
    journal({OpenLeg{"sig-f", "listener-1", p, clock.Now() - 5min, true},
             OpenLeg{"sig-c", "listener-1", 9001, clock.Now() - 5min, false}});
    auto res = sweep();
    EXPECT_EQ(res.Notes, std::vector<std::string>{
                             "the expert predates position history — closes missed while the app "
                             "was off wait for its update"});
    EXPECT_EQ(take(), std::vector<std::string>{Format("fill sig-f %d %d 2000.5", p, p)});
    EXPECT_EQ(asked(), std::vector<std::string>{"9001"});
    term.ClearLog();
    // Thirty seconds later the pause holds: no note and no question. After ten more minutes the
    // pause has run out, and 9001 is asked once again and fails the same way.
    clock.Advance(30s);
    EXPECT_TRUE(sweep().Notes.empty());
    EXPECT_TRUE(asked().empty());
    clock.Advance(10min);
    EXPECT_EQ(sweep().Notes.size(), 1u);
    EXPECT_EQ(asked(), std::vector<std::string>{"9001"});
  }
  // Lists the positions asked about through GET_CLOSED, in the order they were asked.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& r : term.Log("GET_CLOSED")) out.push_back(r.Args.at("position"));
    return out;
  }
};

// All three orders are 40 minutes old against a 30-minute wait. Only the one owned by listener-1
// is adopted: the foreign order has no owner and listener-9 is not in the config. It then expires
// in the same sweep, cancelled outright or escalated to a market fill at the 2000.5 ask.
TEST_F(Restart, AnOldLimitIsAdoptedAndExpiresInTheSameSweepWhileOthersAreLeftAlone) {
  struct Row {
    const char* escalation;
    bool escalates;
  };
  for (Row r : {Row{"none", false}, Row{"market_if_close", true}}) {
    SCOPED_TRACE(r.escalation);
    build(Waiting(30, r.escalation, 100));
    std::int64_t waited40 = serverNow() - 40 * 60;
    std::uint64_t mine =
        order("buy", 1995, waited40, "limit", std::pair{"sig-old", std::string("listener-1")});
    std::uint64_t foreign = order("buy", 1994, waited40, "limit", std::nullopt);
    std::uint64_t otherProfile =
        order("buy", 1993, waited40, "limit", std::pair{"sig-x", std::string("listener-9")});
    auto res = sweep();
    EXPECT_TRUE(logged->Has({"adopted a resting order from a previous run", "sig-old"}));
    EXPECT_EQ(res.Cancelled, std::vector<std::uint64_t>{mine});
    auto cancels = term.Log("CANCEL");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].Args.at("ticket"), std::to_string(mine));
    std::vector<std::uint64_t> left;
    for (const auto& o : term.OpenOrders()) left.push_back(o.Ticket);
    EXPECT_EQ(left, (std::vector<std::uint64_t>{foreign, otherProfile}));
    auto told = take();
    if (r.escalates) {
      ASSERT_EQ(res.Escalated.size(), 1u);
      EXPECT_EQ(told, (std::vector<std::string>{
                          Format("escalated sig-old %d 2000.5 30", mine),
                          Format("fill sig-old %d %d 2000.5", mine, res.Escalated[0].Ticket)}));
    } else {
      EXPECT_EQ(told, std::vector<std::string>{Format("cancel sig-old %d expired", mine)});
    }
    // Clearing orders, positions, events and logs gives the next row the same empty terminal.
    EXPECT_TRUE(ex->Limits().empty());
    for (const auto& o : term.OpenOrders())
      ASSERT_TRUE(term.CancelOrder(Context::Background(), o.Ticket).ok());
    for (const auto& p : term.OpenPositions())
      ASSERT_TRUE(term.ClosePosition(Context::Background(), p.Ticket).ok());
    lose();
    term.ClearLog();
    logged->Clear();
  }
}

// Stops get the straddle key from the StraddleOf hook, because straddle_both_sides is off. Their
// escalation is forced to "none" even though the source escalates limits.
TEST_F(Restart, AdoptedStopsGetTheirStraddleKeyBackAndNeverEscalate) {
  config::Config cfg = Waiting(30, "market_if_close", 100);
  cfg.sources[0].stop_orders = true;
  build(cfg);
  {
    std::lock_guard g(mu);
    straddles = {{"sig-up", "listener-1|42"}, {"sig-down", "listener-1|42"}};
  }
  std::uint64_t up =
      order("buy", 2010, serverNow(), "stop", std::pair{"sig-up", std::string("listener-1")});
  std::uint64_t down =
      order("sell", 1990, serverNow(), "stop", std::pair{"sig-down", std::string("listener-1")});
  sweep();
  auto limits = ex->Limits();
  ASSERT_EQ(limits.size(), 2u);
  for (const auto& l : limits) {
    EXPECT_EQ(l.straddle, "listener-1|42");
    EXPECT_EQ(l.escalation, "none");
  }
  term.Quote("XAUUSD", 2010.5, 2011);  // the buy stop fills
  pump();                              // and starts the cancel of the sell stop
  pump();                              // its CANCELED
  EXPECT_EQ(take(), (std::vector<std::string>{Format("fill sig-up %d %d 2011", up, up),
                                              Format("cancel sig-down %d oco", down)}));
}

// Only one fill line is told, even though the second sweep sees the same journal.
TEST_F(Restart, AMissedFillIsToldOnce) {
  std::uint64_t p = position(2000.5);
  journal({OpenLeg{"sig-f", "listener-1", p, clock.Now() - 5min, true}});
  EXPECT_TRUE(sweep().Notes.empty());
  EXPECT_EQ(take(), std::vector<std::string>{Format("fill sig-f %d %d 2000.5", p, p)});
  clock.Advance(30s);
  sweep();
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(logged->Has({"booked a fill the app missed"}));
}

// On the netting account, the entry fills while its events are lost. The sweep then books the
// fill, drops the waiting record and places tp1 as a sell tagged with the signal and target. The
// fill is booked even though the leg's Since is fresh, because the settling wait applies only to
// legs whose position is missing.
TEST_F(Restart, AMissedFillOfAWaitingEntryPutsItsTakeProfitsInPlace) {
  term.SetNetting(true);
  build(Waiting(30, "none"));
  std::uint64_t t = rest("sig-w", "buy", 1995, {2010, 2020});
  ASSERT_EQ(ex->WaitingExitsOf(t).size(), 1u);
  term.Quote("XAUUSD", 1994.5, 1995);  // fills while the events are lost
  lose();
  journal({OpenLeg{"sig-w", "listener-1", t, clock.Now(), true}});
  clock.Advance(30s);
  sweep();
  EXPECT_EQ(take(), (std::vector<std::string>{Format("fill sig-w %d %d 1995", t, t),
                                              Format("exit sig-w tp1 2010 for %d", t)}));
  EXPECT_TRUE(ex->Limits().empty());
  EXPECT_TRUE(ex->WaitingExitsOf(t).empty());
  auto orders = term.Log("ORDER");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].Args.at("comment"), "kvn:sig-w:tp1");
  EXPECT_EQ(orders[0].Args.at("side"), "sell");
}

TEST_F(Restart, AMissedCloseCountsIntoTheDayOnlyWhenItHappenedToday) {
  struct Row {
    const char* name;
    TimePoint placed;
    Duration until;  // from the close to the sweep
    double net;
  };
  const TimePoint monday = clock.Now();  // 09:00 UTC
  const Row rows[] = {{"today", monday, 5min, 9.5},
                      {"yesterday", monday + 14h + 50min, 10min, 0}};  // 23:50, then 00:05
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    clock.Set(r.placed);
    term.Quote("XAUUSD", 2000, 2000.5);
    build(testpeer::Settings());
    signal::Signal s = Call("buy", "XAUUSD", {}, 1990, {2010, 2020});
    s.ID = std::string("sig-") + r.name;
    Handled h = ex->Handle(Context::Background(), s);
    ASSERT_EQ(h.Outcome.Placed.size(), 2u);
    std::uint64_t first = h.Outcome.Placed[0].Ticket, second = h.Outcome.Placed[1].Ticket;
    pump();
    take();
    // By the sweep these legs are at least ten minutes old, past the two-minute settling wait, so
    // their history is asked.
    journal({OpenLeg{s.ID, "listener-1", first, clock.Now(), false},
             OpenLeg{s.ID, "listener-1", second, clock.Now(), false}});
    clock.Advance(5min);
    TimePoint closedAt = clock.Now();
    term.Quote("XAUUSD", 2010.5, 2011);  // the first leg's take-profit, its event lost
    auto late = term.QueuedEvents();
    lose();
    clock.Advance(r.until);
    EXPECT_TRUE(sweep().Notes.empty());
    // The close is dated when it happened, since the terminal's close time is converted to the
    // local clock. The second leg's ladder move goes to 2000.5, the entry price.
    EXPECT_EQ(take(),
              (std::vector<std::string>{
                  Format("close %s %d XAUUSD 9.5 tp at %s", s.ID, first, FormatRFC3339(closedAt)),
                  Format("ladder %s %d 2000.5", s.ID, second),
              }));
    EXPECT_EQ(ex->Day().Net, r.net);
    // The same close told late by its event is not counted again.
    for (const auto& e : late) ex->HandleEvent(e);
    EXPECT_EQ(take(), std::vector<std::string>{Format("close  %d XAUUSD 9.5 tp", first)});
    EXPECT_EQ(ex->Day().Net, r.net);
    for (const auto& p : term.OpenPositions())
      ASSERT_TRUE(term.ClosePosition(Context::Background(), p.Ticket).ok());
    lose();
  }
}

// At 90 seconds neither leg is asked. At two minutes both are: 9001's answer is not "closed", so
// it waits ten minutes, while 9002's refusal becomes a note and is asked again at each sweep.
TEST_F(Restart, TheHistoryIsAskedOnceALegHasSettledAndThenEveryTenMinutes) {
  journal({OpenLeg{"sig-a", "listener-1", 9001, clock.Now() - 90s, false},
           OpenLeg{"sig-b", "listener-1", 9002, clock.Now() - 90s, false}});
  term.Refuse("GET_CLOSED", 10013, "history busy", -1, 1);  // 9001 answers, 9002 is refused
  sweep();
  EXPECT_TRUE(asked().empty());  // 90 seconds: it may still be on its way
  clock.Advance(30s);
  auto res = sweep();
  EXPECT_EQ(asked(), (std::vector<std::string>{"9001", "9002"}));
  EXPECT_EQ(res.Notes,
            std::vector<std::string>{"closed 9002: trade rejected: history busy (retcode 10013)"});
  term.ClearLog();
  clock.Advance(30s);
  sweep();
  EXPECT_EQ(asked(), std::vector<std::string>{"9002"});  // the unknown close waits
  term.ClearLog();
  clock.Advance(9min);
  sweep();
  EXPECT_EQ(asked(), std::vector<std::string>{"9002"});
  term.ClearLog();
  clock.Advance(30s);  // ten minutes after the answer
  sweep();
  EXPECT_EQ(asked(), (std::vector<std::string>{"9001", "9002"}));
  EXPECT_TRUE(take().empty());
}

TEST_F(Restart, AnExpertTooOldForHistoryPausesTheQuestionsButKeepsEarlierMissedFills) {
  // Both this case and the next are treated as an expert without history.
  term.SetVersion("1.9");  // the bridge refuses GET_CLOSED itself
  expectPaused();
}

TEST_F(Restart, AnExpertWithoutTheHistoryCommandPausesTheQuestionsButKeepsEarlierMissedFills) {
  term.Refuse("GET_CLOSED", 0, "unknown command GET_CLOSED");
  expectPaused();
}

// Once events are reported lost, the next event reconciles at once and books the missed fill. A
// second event does not query the positions again.
TEST_F(Restart, LostEventsAreReconciledAtOnceNotAtTheNextSweep) {
  std::uint64_t p = position(2000.5);
  journal({OpenLeg{"sig-l", "listener-1", p, clock.Now() - 5min, true}});
  term.LoseEvents();
  ex->HandleEvent(Line("CANCELED", {{"order", "1"}}));
  EXPECT_EQ(take(), std::vector<std::string>{Format("fill sig-l %d %d 2000.5", p, p)});
  term.ClearLog();
  ex->HandleEvent(Line("CANCELED", {{"order", "2"}}));  // the mark was taken
  ex->Wait();
  EXPECT_TRUE(term.Log("GET_POSITIONS").empty());
}

// A waiting order missing from the terminal is kept for its first 60 seconds after placement. At
// 61 seconds it is dropped without any cancel being told.
TEST_F(Restart, AVanishedWaitingOrderIsForgottenSilentlyAfterAMinute) {
  build(Waiting(30, "none"));
  std::uint64_t t = rest("sig-v", "buy", 1995);
  ASSERT_TRUE(term.CancelOrder(Context::Background(), t).ok());  // by hand, its event lost
  lose();
  clock.Advance(30s);
  sweep();
  EXPECT_EQ(ex->Limits().size(), 1u);  // placed a moment ago: kept
  clock.Advance(31s);
  sweep();
  EXPECT_TRUE(ex->Limits().empty());
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace kvn::executor
