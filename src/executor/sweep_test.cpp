// The waiting-limit sweep on the manual clock: expiry at the listener's time to live, the
// escalation of an expired limit to a market order and its refusals, cancels that fail and
// are tried again, and what could not be closed or cancelled being tried again by the next
// sweep; over the fake terminal, and over the real bridge with the simulated expert.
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

using Sweep = testpeer::Told;

// Each row rests a buy limit and checks the boundary. A ttl of 0 expects a 30-minute life and a
// ttl of 45 a 45-minute one. One second short of that nothing is cancelled, and at exactly that
// age the sweep cancels this ticket alone.
TEST_F(Sweep, AWaitingOrderExpiresAtItsListenersTimeToLive) {
  struct Row {
    std::int64_t ttl;
    Duration lives;
  };
  for (Row r : {Row{0, 30min}, Row{45, 45min}}) {
    SCOPED_TRACE(r.ttl);
    build(Waiting(r.ttl, "none"));
    std::uint64_t t = rest("sig-ttl", "buy", 1995);
    // One second before the lifetime ends, neither the sweep's result nor the terminal's request
    // log may show a cancel.
    clock.Advance(r.lives - 1s);
    EXPECT_TRUE(sweep().Cancelled.empty());
    EXPECT_TRUE(term.Log("CANCEL").empty());
    // The extra second brings the age exactly to the lifetime, which must already count as
    // expired.
    clock.Advance(1s);
    auto res = sweep();
    EXPECT_EQ(res.Cancelled, std::vector<std::uint64_t>{t});
    // The streamed Notes.at(0) runs only when the expectation fails, that is when Notes holds an
    // entry, so it cannot throw here.
    EXPECT_TRUE(res.Notes.empty()) << res.Notes.at(0);
    EXPECT_EQ(take(), std::vector<std::string>{Format("cancel sig-ttl %d expired", t)});
    // A cancelled waiting order leaves the executor's book of limits empty.
    EXPECT_TRUE(ex->Limits().empty());
    pump();  // the terminal's CANCELED of an order no longer booked tells nothing
    EXPECT_TRUE(take().empty());
    // Escalation mode "none" sends no market order after the cancel.
    EXPECT_TRUE(term.Log("ORDER").empty());
  }
}

TEST_F(Sweep, MarketIfCloseCancelsThenSendsTheEscalatedOrderAtTheSidesPrice) {
  struct Row {
    const char* side;
    double entry, sl, tp, fill;
  };
  // The market stands at 2000 / 2000.5: a buy goes at the ask, a sell at the bid.
  for (Row r : {Row{"buy", 1995, 1985, 2015, 2000.5}, Row{"sell", 2005, 2015, 1985, 2000}}) {
    SCOPED_TRACE(r.side);
    // The third argument is the allowed deviation in pips of 0.1, so 100 pips is 10.0 in price.
    // The buy at 1995 sits 5.5 from the ask of 2000.5, and the sell at 2005 sits 5.0 from the bid
    // of 2000, so both rows escalate.
    build(Waiting(0, "market_if_close", 100));
    std::uint64_t t = rest("sig-esc", r.side, r.entry);
    clock.Advance(30min);
    auto res = sweep();
    EXPECT_EQ(res.Cancelled, std::vector<std::uint64_t>{t});
    EXPECT_TRUE(res.Notes.empty()) << res.Notes.at(0);
    auto cancels = term.Log("CANCEL");
    auto orders = term.Log("ORDER");
    // The cancel and the new order must each reach the terminal exactly once.
    ASSERT_EQ(cancels.size(), 1u);
    ASSERT_EQ(orders.size(), 1u);
    auto kinds = term.Log();
    // Finds the first request of a kind in the full, ordered request log.
    auto at = [&](const char* kind) {
      return std::find_if(kinds.begin(), kinds.end(),
                          [&](const fake::Request& q) { return q.Kind == kind; });
    };
    // Both iterators point at real entries, because the size assertions above found one request of
    // each kind.
    EXPECT_LT(at("CANCEL"), at("ORDER"));  // never both waiting and filled
    const auto& o = orders[0].Args;
    EXPECT_EQ(o.at("type"), "market");
    EXPECT_EQ(o.at("side"), r.side);
    // The escalated order's comment carries the signal id with an esc tag, and it keeps the
    // waiting order's stop loss and take profit.
    EXPECT_EQ(o.at("comment"), "kvn:sig-esc:esc");
    EXPECT_EQ(o.at("sl"), wire::PlainNumber(r.sl));
    EXPECT_EQ(o.at("tp"), wire::PlainNumber(r.tp));
    // The market order goes out with entry "0". Its price comes from the quote, which
    // Placement::Price reports as the row's fill.
    EXPECT_EQ(o.at("entry"), "0");
    ASSERT_EQ(res.Escalated.size(), 1u);
    const Placement& p = res.Escalated[0];
    EXPECT_EQ(p.Type, "market");
    EXPECT_EQ(p.Price, r.fill);
    EXPECT_EQ(p.TP, r.tp);
    EXPECT_EQ(p.Lots, 0.01);
    // The escalated line gives the waiting ticket, the fill price and the wait in minutes (30).
    // The fill line names the waiting ticket first and the new position ticket second.
    EXPECT_EQ(take(), (std::vector<std::string>{
                          Format("escalated sig-esc %d %v 30", t, r.fill),
                          Format("fill sig-esc %d %d %v", t, p.Ticket, r.fill),
                      }));
    // The market position takes the waiting order's place in the books.
    EXPECT_EQ(ex->OwnerOf(p.Ticket), "sig-esc");
    // Once the position replaces it, the waiting ticket has no owner left.
    EXPECT_EQ(ex->OwnerOf(t), "");
    pump();  // the market order's own FILLED
    // Lines told by that FILLED are taken off and not checked.
    take();
  }
}

TEST_F(Sweep, APriceBeyondTheAllowedDeviationRefusesTheEscalation) {
  // The allowed gap is 1.0 in price, but the ask of 2000.5 is 5.5 above the 1995 entry. The limit
  // is still cancelled, yet its escalation is refused with the deviation reason.
  build(Waiting(0, "market_if_close", 10));  // 10 pips of 0.1: the ask is 55 pips away
  std::uint64_t t = rest("sig-dev", "buy", 1995);
  clock.Advance(30min);
  auto res = sweep();
  EXPECT_EQ(res.Cancelled, std::vector<std::uint64_t>{t});
  ASSERT_EQ(res.Refused.size(), 1u);
  EXPECT_EQ(res.Refused[0].Signal, "sig-dev");
  EXPECT_EQ(res.Refused[0].Order, t);
  EXPECT_EQ(res.Refused[0].Reason.Key, "reason.deviation_pips");
  // The refusal's note repeats the ticket and the reason's own text.
  EXPECT_EQ(res.Notes, std::vector<std::string>{Format("ticket %d expired: %s — not escalated", t,
                                                       res.Refused[0].Reason.String())});
  // A refused escalation sends no order and is told to the listener as a plain expiry.
  EXPECT_TRUE(term.Log("ORDER").empty());
  EXPECT_EQ(take(), std::vector<std::string>{Format("cancel sig-dev %d expired", t)});
}

// Neither row escalates, though the mode is market_if_close. A buy stop at 2010 expires with no
// note. A buy limit whose trading is switched off after it rests expires with a note saying
// trading is paused.
TEST_F(Sweep, StopsAndPausedTradingAreCancelledWithoutEscalation) {
  struct Row {
    const char* name;
    bool stop, trading;
    std::vector<std::string> notes;
  };
  for (const Row& r :
       {Row{"a stop order", true, true, {}}, Row{"trading paused", false, false, {"paused"}}}) {
    SCOPED_TRACE(r.name);
    config::Config cfg = Waiting(0, "market_if_close", 100);
    // The listener accepts stop signals, so the stop row is booked as a stop order, as the type
    // check below requires.
    cfg.sources[0].stop_orders = true;
    build(cfg);
    signal::Signal s = r.stop ? Call("buy", "XAUUSD", 2010, 2000, {2030})
                              : Call("buy", "XAUUSD", 1995, 1985, {2015});
    s.Stop = r.stop;
    s.ID = "sig-no";
    Handled h = ex->Handle(Context::Background(), s);
    ASSERT_EQ(h.Outcome.Placed.size(), 1u) << risk::Join(nullptr, h.Outcome.Decision.Reasons);
    std::uint64_t t = h.Outcome.Placed[0].Ticket;
    EXPECT_EQ(h.Outcome.Placed[0].Type, r.stop ? "stop" : "limit");
    // Trading is switched off only after the order is placed, so the placement succeeds and the
    // sweep is the first to meet the pause.
    cfg.trading_enabled = r.trading;
    ex->SetConfig(cfg);
    pump();
    // The placement's events are pumped and the log is cleared, so the log below holds only what
    // the sweep sends.
    term.ClearLog();
    clock.Advance(30min);
    auto res = sweep();
    EXPECT_EQ(res.Cancelled, std::vector<std::uint64_t>{t});
    EXPECT_TRUE(res.Escalated.empty());
    EXPECT_TRUE(term.Log("ORDER").empty());
    if (r.notes.empty()) {
      EXPECT_TRUE(res.Notes.empty());
    } else {
      EXPECT_EQ(res.Notes, std::vector<std::string>{
                               Format("ticket %d expired: trading is paused — not escalated", t)});
    }
    EXPECT_EQ(take(), std::vector<std::string>{Format("cancel sig-no %d expired", t)});
  }
}

// The terminal refuses one cancel with retcode 10021. That sweep reports no cancel, only a note,
// tells the listener nothing and keeps the limit booked. The next sweep cancels it.
TEST_F(Sweep, AnExpiredOrderWhoseCancelFailsIsTriedAgainByTheNextSweep) {
  build(Waiting(0, "none"));
  std::uint64_t t = rest("sig-keep", "buy", 1995);
  // The last argument is how many cancels the terminal refuses before it accepts again; the retry
  // below shows it takes one.
  term.Refuse("CANCEL", 10021, "no quotes", 1);
  clock.Advance(30min);
  auto res = sweep();
  EXPECT_TRUE(res.Cancelled.empty());
  EXPECT_EQ(res.Notes, std::vector<std::string>{
                           Format("cancel %d: trade rejected: no quotes (retcode 10021)", t)});
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(ex->Limits().size(), 1u);
  // Only 30 seconds later the order is still past its lifetime, so the second sweep retries the
  // cancel and it goes through.
  clock.Advance(30s);
  EXPECT_EQ(sweep().Cancelled, std::vector<std::uint64_t>{t});
  EXPECT_EQ(take(), std::vector<std::string>{Format("cancel sig-keep %d expired", t)});
}

// After 40 minutes the limit is past its life. With the terminal unlinked, though, the sweep sends
// no request, reports nothing and leaves the limit booked.
TEST_F(Sweep, WithoutAnAccountSnapshotNothingHappens) {
  build(Waiting(0, "none"));
  rest("sig-none", "buy", 1995);
  clock.Advance(40min);
  term.SetLinked(false);  // no account until the expert pushes one again
  auto res = sweep();
  EXPECT_TRUE(res.Cancelled.empty() && res.Notes.empty() && res.Escalated.empty());
  EXPECT_TRUE(term.Log().empty());
  EXPECT_EQ(ex->Limits().size(), 1u);
}

// A buy stop at 2010 and a sell stop at 1990 come from one message. When the buy fills, the
// executor tries to cancel the sell and the terminal refuses once. The following sweep must cancel
// it and then leave nothing further to try.
TEST_F(Sweep, AStraddlesOtherSideThatCouldNotBeCancelledIsCancelledByTheNextSweep) {
  config::Config cfg = Waiting(0, "none");
  cfg.sources[0].stop_orders = true;
  build(cfg);
  signal::Signal up = Call("buy", "XAUUSD", 2010, 2000, {2030});
  signal::Signal down = Call("sell", "XAUUSD", 1990, 2000, {1970});
  up.Stop = down.Stop = true;
  // The shared message id ties the two orders together as the sides of one straddle.
  up.MsgID = down.MsgID = 42;
  up.ID = "sig-up";
  down.ID = "sig-down";
  Handled a = ex->Handle(Context::Background(), up);
  ASSERT_EQ(a.Outcome.Placed.size(), 1u);
  std::uint64_t buy = a.Outcome.Placed[0].Ticket;
  Handled b = ex->Handle(Context::Background(), down);
  ASSERT_EQ(b.Outcome.Placed.size(), 1u);
  std::uint64_t sell = b.Outcome.Placed[0].Ticket;
  term.Refuse("CANCEL", 10031, "no connection", 1);
  // The ask of 2011 passes the buy stop's 2010, while the bid of 2010.5 stays far from the sell
  // stop at 1990, so only the buy fills.
  term.Quote("XAUUSD", 2010.5, 2011);  // the buy stop fills
  pump();
  // The fill is told by the event, the failed cancel by its task: in either order.
  auto first = take();
  // Sorting makes the check independent of which of the two lines was told first.
  std::sort(first.begin(), first.end());
  // The exposed line names the sell ticket and the refused cancel's error. The fill line repeats
  // the buy ticket, because here the position ticket equals the order ticket.
  EXPECT_EQ(first, (std::vector<std::string>{
                       Format("exposed sig-down straddle_side %d XAUUSD: trade rejected: no "
                              "connection (retcode 10031)",
                              sell),
                       Format("fill sig-up %d %d 2011", buy, buy)}));
  // The refused cancel leaves the sell stop open at the terminal.
  EXPECT_EQ(term.OpenOrders().size(), 1u);
  auto res = sweep();
  EXPECT_TRUE(res.Notes.empty()) << res.Notes.at(0);
  // The sweep's cancel empties the terminal's open orders at once. The listener hears of it only
  // from the CANCELED event pumped next, told with the oco tag.
  EXPECT_TRUE(term.OpenOrders().empty());
  pump();  // its CANCELED event
  EXPECT_EQ(take(), std::vector<std::string>{Format("cancel sig-down %d oco", sell)});
  term.ClearLog();
  sweep();  // nothing is left to try
  EXPECT_TRUE(term.Log("CANCEL").empty());
}

// Exit order 777 of signal sig-n fills against a netting position, and the close the executor then
// sends is refused twice. The first sweep reports the second refusal, the next sweep closes the
// position, and the listener is told of the exposure only once.
TEST_F(Sweep, ANakedPositionThatCouldNotBeClosedIsClosedByTheNextSweep) {
  // An exit of a netting position filled after the position had gone: the position it
  // opened must be closed.
  term.SetNetting(true);
  std::uint64_t naked =
      term.AddPosition(wire::Position{0, "XAUUSD", "sell", 0.01, 2010, 0, 0, 0, {}, 0, 0});
  {
    // exitLegs is shared with the executor and guarded by the fixture's mu.
    std::lock_guard g(mu);
    exitLegs[777] = {"sig-n", 4999};
  }
  // Two refusals are set: one for the close tried when the FILLED arrives, one for the first
  // sweep.
  term.Refuse("CLOSE", 10031, "no connection", 2);
  ex->HandleEvent(Line(
      "FILLED", {{"order", "777"}, {"position", std::to_string(naked)}, {"symbol", "XAUUSD"}}));
  EXPECT_EQ(take(), std::vector<std::string>{Format(
                        "exposed sig-n naked_position %d XAUUSD: trade rejected: no connection "
                        "(retcode 10031)",
                        naked)});
  auto failed = sweep();  // the second refusal
  EXPECT_EQ(failed.Notes, std::vector<std::string>{Format(
                              "close %d: trade rejected: no connection (retcode 10031)", naked)});
  // After the refused close the position is still open at the terminal.
  EXPECT_EQ(term.OpenPositions().size(), 1u);
  // This sweep's close succeeds, so it leaves no note.
  EXPECT_TRUE(sweep().Notes.empty());
  EXPECT_TRUE(term.OpenPositions().empty());
  EXPECT_TRUE(take().empty());  // told once
  term.ClearLog();
  sweep();
  // A closed position leaves nothing for later sweeps to close.
  EXPECT_TRUE(term.Log("CLOSE").empty());
}

// Members are built in declaration order, so clock exists before peer's initialiser hands it to
// the maker.
class SweepOverPeers : public ::testing::TestWithParam<testpeer::PeerMaker> {
 protected:
  ManualClock clock;
  std::unique_ptr<testpeer::Peer> peer = GetParam()(clock);
};

// The hooks record what the executor tells into told, guarded by a local mutex, and the end of the
// test compares that record with the expected escalated and fill lines.
TEST_P(SweepOverPeers, AnExpiredLimitIsCancelledAndEscalated) {
  peer->AddSymbol(testpeer::Gold(), 2000, 2000.5);
  std::mutex mu;
  std::vector<std::string> told;
  Hooks hooks;
  // The wait is cut to whole minutes, so 30 minutes is written as 30.
  hooks.OnEscalated = [&](const std::string& g, std::uint64_t o, double price, Duration waited) {
    std::lock_guard lk(mu);
    told.push_back(Format("escalated %s %d %v %d", g, o, price,
                          std::chrono::duration_cast<std::chrono::minutes>(waited).count()));
  };
  hooks.OnFill = [&](const std::string& g, std::uint64_t o, std::uint64_t p, double price) {
    std::lock_guard lk(mu);
    told.push_back(Format("fill %s %d %d %v", g, o, p, price));
  };
  testpeer::ExecutorOver ex(*peer, clock, Waiting(0, "market_if_close", 100), hooks);
  signal::Signal s = Call("buy", "XAUUSD", 1995, 1985, {2015});
  s.ID = "sig-peer";
  Handled h = ex->Handle(Context::Background(), s);
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  ASSERT_EQ(h.Outcome.Placed.size(), 1u) << risk::Join(nullptr, h.Outcome.Decision.Reasons);
  std::uint64_t t = h.Outcome.Placed[0].Ticket;
  peer->ClearLog();
  clock.Advance(30min);
  auto res = ex->SweepLimits(Context::Background());
  EXPECT_EQ(res.Cancelled, std::vector<std::uint64_t>{t});
  ASSERT_EQ(res.Escalated.size(), 1u) << (res.Notes.empty() ? "" : res.Notes[0]);
  std::vector<std::string> kinds;
  // Only CANCEL and ORDER requests are kept, so other kinds the peer logs don't disturb the check
  // of their order.
  for (const auto& k : peer->Kinds()) {
    if (k == "CANCEL" || k == "ORDER") kinds.push_back(k);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"CANCEL", "ORDER"}));
  auto orders = peer->Of("ORDER");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].Str("comment"), "kvn:sig-peer:esc");
  EXPECT_EQ(orders[0].Str("type"), "market");
  // After the escalation the peer holds no waiting order and one position, which is the escalated
  // one.
  EXPECT_TRUE(peer->Orders().empty());
  ASSERT_EQ(peer->Positions().size(), 1u);
  EXPECT_EQ(peer->Positions()[0].Ticket, res.Escalated[0].Ticket);
  std::lock_guard lk(mu);
  EXPECT_EQ(told, (std::vector<std::string>{
                      Format("escalated sig-peer %d 2000.5 30", t),
                      Format("fill sig-peer %d %d 2000.5", t, res.Escalated[0].Ticket),
                  }));
}

// The parameter names give index 0 and 1 as fake and sim, in the order the makers are listed.
INSTANTIATE_TEST_SUITE_P(Peers, SweepOverPeers,
                         ::testing::Values(&testpeer::MakeFake, &testpeer::MakeSim),
                         [](const auto& i) { return i.index == 0 ? "fake" : "sim"; });

}  // namespace
}  // namespace kvn::executor
