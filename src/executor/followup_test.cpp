// Follow-ups over the fake terminal: stop and target moves with the broker's distances, the
// side rules, close and cancel, trailing, and closing part of a signal over several legs.
#include <gtest/gtest.h>

#include "bridge/server.h"
#include "executor/executor.h"
#include "executor/test_peers.h"

namespace kvn::executor {
namespace {

// Pos fills in a wire::Position from its arguments. Lots default to 0.01 and the symbol to XAUUSD,
// so most cases below only give ticket, side, entry, stop and target.
wire::Position Pos(std::uint64_t ticket, std::string side, double open, double sl, double tp,
                   double lots = 0.01, std::string symbol = "XAUUSD") {
  wire::Position p;
  p.Ticket = ticket;
  p.Symbol = std::move(symbol);
  p.Side = std::move(side);
  p.Lots = lots;
  p.OpenPrice = open;
  p.SL = sl;
  p.TP = tp;
  return p;
}

// keysOf returns the Key of each reason, in order. Tests use it to check which reason came out
// without depending on its wording.
std::vector<std::string> keysOf(const FollowupResult& r) {
  std::vector<std::string> out;
  for (const auto& x : r.Reasons) out.push_back(x.Key);
  return out;
}

// textsOf returns each reason as the user reads it, through String(), in order. Comparing the
// whole vector checks the count and the order as well as the words.
std::vector<std::string> textsOf(const FollowupResult& r) {
  std::vector<std::string> out;
  for (const auto& x : r.Reasons) out.push_back(x.String());
  return out;
}

// A price of 0 is how an action says it carries no price. Act("sl") alone gives the NoPrice reason
// "The message gave no price to move to.".
FollowupAction Act(std::string kind, double price = 0) {
  FollowupAction a;
  a.Kind = std::move(kind);
  a.Price = price;
  return a;
}

// XAUUSD at 2000 / 2000.5 with no stops level: the spread of 50 points keeps a buy's stop at
// 1999.49 or below and its target at 2000.51 or above; a sell's at 2001.01 and 1999.99.
struct MoveCase {
  // Used by the instantiation's name lambda as the test-name suffix, so each case needs a distinct
  // name that is a valid identifier.
  const char* name;
  wire::Position pos;
  FollowupAction act;
  std::vector<std::string> texts;  // the reasons as the user reads them
  // How many positions the follow-up is expected to have changed; 0 also means no MODIFY request
  // may be sent.
  int applied;
  double sl, tp;  // the position's levels afterwards
};

// Each MoveCase runs against the OverFake fixture, which supplies the fake terminal `term` and the
// executor `ex`.
class StopMoves : public testpeer::OverFake, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(StopMoves, AreCheckedAgainstTheSideAndTheBrokersDistance) {
  const MoveCase& c = GetParam();
  term.AddPosition(c.pos);
  // The target's fields are the signal id, whether it is a buy (taken from the position's side),
  // the position tickets and the order tickets.
  FollowupTarget t{"sig-1", c.pos.Side == "buy", {c.pos.Ticket}, {}};
  FollowupResult r = ex->ApplyFollowup(Context::Background(), t, c.act);
  EXPECT_EQ(textsOf(r), c.texts);
  EXPECT_EQ(r.Applied, c.applied);
  auto open = term.OpenPositions();
  // No stop or target move may close the position, so the one position must still be open whatever
  // the outcome.
  ASSERT_EQ(open.size(), 1u);
  EXPECT_DOUBLE_EQ(open[0].SL, c.sl);
  EXPECT_DOUBLE_EQ(open[0].TP, c.tp);
  if (c.applied == 0) {
    // A refused or unchanged move must not reach the terminal at all, not even as a request that
    // fails.
    EXPECT_TRUE(term.Log("MODIFY").empty());
  }
  // Every request the executor sends must carry a deadline; streaming q.Kind names the offending
  // request if one lacks it.
  for (const auto& q : term.Log()) EXPECT_TRUE(q.Deadline) << q.Kind;
}

class Followups : public testpeer::OverFake {};

// Widen allows a stop further from the entry than the current one. The same 1970 without it is
// refused in WiderStopRefused.
FollowupAction Widening() {
  FollowupAction a = Act("sl", 1970);
  a.Widen = true;
  return a;
}

// The nearest-allowed fallback applies only to a plain stop that would protect more than before.
// From no stop, 1999.8 becomes 1999.49. From a stop at 1999.6 it would protect less, so nothing
// changes. Breakeven never falls back, and a target too close is refused outright. A sell's stop
// at 2000.5 equals the ask, so it would trigger at once.
INSTANTIATE_TEST_SUITE_P(
    Followups, StopMoves,
    ::testing::Values(
        MoveCase{
            "TighterStop", Pos(101, "buy", 1990, 1980, 2010), Act("sl", 1985), {}, 1, 1985, 2010},
        MoveCase{"WiderStopRefused",
                 Pos(101, "buy", 1990, 1980, 2010),
                 Act("sl", 1970),
                 {"Refused: a stop at 1970 would risk more on position 101 than the trade was "
                  "sized for."},
                 0,
                 1980,
                 2010},
        MoveCase{"WiderStopWhenWidenIsSet",
                 Pos(101, "buy", 1990, 1980, 2010),
                 Widening(),
                 {},
                 1,
                 1970,
                 2010},
        MoveCase{"StopPastThePrice",
                 Pos(101, "buy", 1990, 1980, 2010),
                 Act("sl", 2000),
                 {"The stop stays where it is: the price is already past 2000 (now 2000), so a "
                  "stop there would close the trade at once. Close it if that is what the "
                  "signal means."},
                 0,
                 1980,
                 2010},
        MoveCase{"TooCloseWithoutAStopGoesToTheNearestAllowed",
                 Pos(101, "buy", 1990, 0, 2010),
                 Act("sl", 1999.8),
                 {"The stop cannot sit at 1999.8 yet: the broker keeps it a minimum distance "
                  "from the price, so it moved to 1999.49, the closest allowed right now."},
                 1,
                 1999.49,
                 2010},
        MoveCase{"TooCloseWhenTheNearestProtectsNoMore",
                 Pos(101, "buy", 1990, 1999.6, 2010),
                 Act("sl", 1999.8),
                 {"The stop cannot move to 1999.8: the broker keeps it a minimum distance from "
                  "the price, and the closest allowed (1999.49) would protect no more than the "
                  "stop it has — nothing was changed."},
                 0,
                 1999.6,
                 2010},
        MoveCase{"BreakevenMovesToTheEntry",
                 Pos(101, "buy", 1990, 1980, 2010),
                 Act("breakeven"),
                 {},
                 1,
                 1990,
                 2010},
        MoveCase{"BreakevenTooCloseNeverGoesToTheNearest",
                 Pos(101, "buy", 1999.7, 1990, 2010),
                 Act("breakeven"),
                 {"The stop stays where it is: the broker does not yet allow a stop at the "
                  "entry (1999.7) this close to the price, and the closest it allows now "
                  "(1999.49) falls short of the entry, where the trade would likely close at a "
                  "small loss."},
                 0,
                 1990,
                 2010},
        MoveCase{"AlreadyThere",
                 Pos(101, "buy", 1990, 1985, 2010),
                 Act("sl", 1985),
                 {"The stop is already at 1985 — nothing to change."},
                 0,
                 1985,
                 2010},
        MoveCase{"TargetTooClose",
                 Pos(101, "buy", 1990, 1980, 2010),
                 Act("tp", 2000.3),
                 {"The target 2000.3 is too close to the price for the broker (it must be past "
                  "2000.51) — nothing was changed."},
                 0,
                 1980,
                 2010},
        MoveCase{"TargetMovesKeepingTheStop",
                 Pos(101, "buy", 1990, 1980, 2010),
                 Act("tp", 2030),
                 {},
                 1,
                 1980,
                 2030},
        MoveCase{"NoPrice",
                 Pos(101, "buy", 1990, 1980, 2010),
                 Act("sl"),
                 {"The message gave no price to move to."},
                 0,
                 1980,
                 2010},
        MoveCase{"SellTighterStopIsLower",
                 Pos(101, "sell", 1990, 2020, 1980),
                 Act("sl", 2015),
                 {},
                 1,
                 2015,
                 1980},
        MoveCase{"SellWiderStopRefused",
                 Pos(101, "sell", 1990, 2020, 1980),
                 Act("sl", 2025),
                 {"Refused: a stop at 2025 would risk more on position 101 than the trade was "
                  "sized for."},
                 0,
                 2020,
                 1980},
        MoveCase{"SellStopPastThePrice",
                 Pos(101, "sell", 2010, 2020, 1980),
                 Act("sl", 2000.5),
                 {"The stop stays where it is: the price is already past 2000.5 (now 2000.5), so "
                  "a stop there would close the trade at once. Close it if that is what the "
                  "signal means."},
                 0,
                 2020,
                 1980}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Followups, StopsFromTheEntryUseEachPositionsOwnOpenPrice) {
  term.AddSymbol(testpeer::Eurusd(), 1.1050, 1.1051);
  term.AddPosition(Pos(201, "buy", 1.1000, 0, 0, 0.01, "EURUSD"));
  term.AddPosition(Pos(202, "buy", 1.1010, 0, 0, 0.01, "EURUSD"));
  FollowupAction a = Act("sl");
  a.Pips = 20;
  a.FromEntry = true;
  FollowupResult r = ex->ApplyFollowup(Context::Background(), {"sig-1", true, {201, 202}, {}}, a);
  // gtest builds the streamed message only when the check fails, that is when Reasons has an
  // entry, so [0] exists whenever it is evaluated.
  EXPECT_TRUE(r.Reasons.empty()) << textsOf(r)[0];
  EXPECT_EQ(r.Reached, (std::vector<std::uint64_t>{201, 202}));
  auto open = term.OpenPositions();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_DOUBLE_EQ(open[0].SL, 1.0980);
  EXPECT_DOUBLE_EQ(open[1].SL, 1.0990);
  // Fifty points to the pip, as the message says: 20 pips are 0.0100.
  a.Kind = "tp";
  // PipPoints overrides the symbol's pip size for this message. With 20 pips coming to 0.0100,
  // position 201's target is 1.1000 + 0.0100 = 1.1100.
  a.PipPoints = 50;
  // Only 201 is targeted. open[0] is 201 because the fake lists positions in the order they were
  // added, which the stop checks above also rely on.
  r = ex->ApplyFollowup(Context::Background(), {"sig-1", true, {201}, {}}, a);
  EXPECT_EQ(r.Applied, 1);
  EXPECT_DOUBLE_EQ(term.OpenPositions()[0].TP, 1.1100);
}

// A missing ticket produces its own reason while the other tickets still get the move. An empty
// ticket list gives followup.nothing_to_change, and a failed position read ends the follow-up with
// the read error's text.
TEST_F(Followups, OnAGoneOrMissingPositionSaysSo) {
  term.AddPosition(Pos(101, "buy", 1990, 1980, 2010));
  FollowupResult r =
      ex->ApplyFollowup(Context::Background(), {"sig-1", true, {999, 101}, {}}, Act("sl", 1985));
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"Position 999 is already gone."}));
  EXPECT_EQ(r.Reached, (std::vector<std::uint64_t>{101}));
  r = ex->ApplyFollowup(Context::Background(), {"sig-1", true, {}, {}}, Act("tp", 2030));
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"followup.nothing_to_change"}));
  // Fail makes the fake's GET_POSITIONS request return this error, so the follow-up cannot learn
  // the positions.
  term.Fail("GET_POSITIONS", Errorf("link down"));
  r = ex->ApplyFollowup(Context::Background(), {"sig-1", true, {101}, {}}, Act("sl", 1986));
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"Could not read the open positions: link down"}));
}

TEST_F(Followups, ModifyRefusedButShowingTheLevelsCountsAsReached) {
  term.AddPosition(Pos(101, "buy", 1990, 1980, 2010));
  // The fake rejects the next MODIFY with retcode 10016. The reason carries the position, the
  // broker's text and the retcode under followup.position_error, and nothing counts as applied.
  term.Refuse("MODIFY", 10016, "invalid stops", 1);
  FollowupResult r =
      ex->ApplyFollowup(Context::Background(), {"sig-1", true, {101}, {}}, Act("sl", 1985));
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"followup.position_error"}));
  EXPECT_EQ(textsOf(r)[0], "Position 101: trade rejected: invalid stops (retcode 10016)");
  EXPECT_EQ(r.Applied, 0);
}

TEST_F(Followups, CloseCancelTrailAndUnknownKinds) {
  // Ticket 0 is passed in; the ticket AddPosition returns is the one the test uses from here on.
  auto p1 = term.AddPosition(Pos(0, "buy", 1990, 1980, 2010));
  auto p2 = term.AddPosition(Pos(0, "buy", 1990, 1980, 2020));
  wire::Order o;
  o.Symbol = "XAUUSD";
  o.Side = "buy";
  o.Lots = 0.01;
  o.Price = 1995;
  auto o1 = term.AddOrder(o);
  FollowupTarget t{"sig-1", true, {p1, p2}, {o1}};

  // Trailing is booked for the runner sweep only: no terminal request.
  FollowupAction trail = Act("trail");
  // Without Pips there is no distance to trail by, so only followup.no_pips comes back.
  FollowupResult r = ex->ApplyFollowup(Context::Background(), t, trail);
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"followup.no_pips"}));
  trail.Pips = 15;
  // The log is cleared first so the empty-log check below sees only the trailing request's
  // traffic.
  term.ClearLog();
  r = ex->ApplyFollowup(Context::Background(), t, trail);
  EXPECT_EQ(r.Applied, 2);
  EXPECT_EQ(r.Reached, (std::vector<std::uint64_t>{p1, p2}));
  EXPECT_TRUE(term.Log().empty());
  // GroupTrailOf shows the trail booked for a leg, with its signal and pip distance, which the
  // runner sweep later uses.
  auto gt = ex->GroupTrailOf(p2);
  ASSERT_TRUE(gt.has_value());
  EXPECT_EQ(gt->signal, "sig-1");
  EXPECT_DOUBLE_EQ(gt->pips, 15);

  // The target names position p1 and no orders, so a cancel finds nothing pending.
  r = ex->ApplyFollowup(Context::Background(), {"sig-1", true, {p1}, {}}, Act("cancel"));
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"Nothing is pending to cancel."}));
  r = ex->ApplyFollowup(Context::Background(), t, Act("move_it"));
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"Unknown instruction \"move_it\"."}));

  term.ClearLog();
  // Close shuts both positions and deletes the pending order. Reached lists the positions first,
  // then the order.
  r = ex->ApplyFollowup(Context::Background(), t, Act("close"));
  EXPECT_TRUE(r.Reasons.empty());
  EXPECT_EQ(r.Reached, (std::vector<std::uint64_t>{p1, p2, o1}));
  EXPECT_TRUE(term.OpenPositions().empty());
  EXPECT_TRUE(term.OpenOrders().empty());
  // Closing again: the positions are gone, which is no failure, and nothing else was left.
  r = ex->ApplyFollowup(Context::Background(), {"sig-1", true, {p1}, {}}, Act("close"));
  EXPECT_EQ(r.Applied, 0);
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"Nothing is open to close."}));
  // Cancelling the deleted order still goes to the terminal, and the terminal's rejection (retcode
  // 10036) is reported for that order.
  r = ex->ApplyFollowup(Context::Background(), {"sig-1", true, {}, {o1}}, Act("cancel"));
  EXPECT_EQ(textsOf(r),
            (std::vector<std::string>{"Order " + std::to_string(o1) +
                                      ": trade rejected: no such order (retcode 10036)"}));
}

// On a netting account the three-target buy becomes one position plus exit orders at 2010 and
// 2020. Rebuilding the executor empties its memory of those exits, and ExitOf restores the link.
// Half of 0.03 lots comes out as 0.01 closed, and the exit at 2010, the nearest for a buy, is
// withdrawn.
TEST_F(Followups, APartialCloseOnANettingAccountWithdrawsTheNearestExitItTook) {
  term.SetNetting(true);
  build(testpeer::Settings());
  signal::Signal s = testpeer::Call("buy", "XAUUSD", {}, 1990, {2010, 2020, 2030});
  s.ID = "sig-n";
  Handled h = ex->Handle(Context::Background(), s);
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  std::uint64_t pos = 0;
  std::map<double, std::uint64_t> exitAt;
  // Placed holds the market entry and the exit orders, told apart by Type; exits are keyed by
  // their price so the nearest one can be picked out later.
  for (const auto& p : h.Outcome.Placed) {
    if (p.Type == "market") pos = p.Ticket;
    if (p.Type == "exit") exitAt[p.Price] = p.Ticket;
  }
  ASSERT_EQ(exitAt.size(), 2u);  // the entry itself carries the last target
  // The program starts again: its books know nothing of the exits; the journal does.
  Hooks hooks;
  // ExitOf answers only for the recorded exit tickets, giving the signal id and the parent
  // position. Any other ticket yields nullopt.
  hooks.ExitOf = [&](std::uint64_t t) -> std::optional<std::pair<std::string, std::uint64_t>> {
    for (const auto& [price, ticket] : exitAt) {
      if (ticket == t) return std::pair<std::string, std::uint64_t>{"sig-n", pos};
    }
    return std::nullopt;
  };
  build(testpeer::Settings(), hooks);
  FollowupAction a = Act("close_partial");
  a.Fraction = 0.5;
  term.ClearLog();
  FollowupResult r = ex->ApplyFollowup(Context::Background(), {"sig-n", true, {pos}, {}}, a);
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"Closed 0.01 of the trade's 0.03 lots."}));
  ASSERT_EQ(term.Log("CANCEL").size(), 1u);
  // Exactly one cancel goes out, and it is for the 2010 exit, not the 2020 one.
  EXPECT_EQ(term.Log("CANCEL")[0].Args.at("ticket"), std::to_string(exitAt[2010]));
}

// The same follow-ups over the fake terminal and over the real bridge with the simulated
// expert: trades placed by a signal, half of them closed, then the stop to the entry.
class FollowupsOverPeers : public ::testing::TestWithParam<testpeer::PeerMaker> {
 protected:
  ManualClock clock;
  // The default member initializer builds the peer from the maker before SetUp runs, so SetUp can
  // add the symbol to it.
  std::unique_ptr<testpeer::Peer> peer = GetParam()(clock);
  void SetUp() override { peer->AddSymbol(testpeer::Gold(), 2000, 2000.5); }
};

TEST_P(FollowupsOverPeers, HalfOfAThreeTargetBuyThenTheStopToTheEntry) {
  config::Config cfg = testpeer::Settings();
  // At 0.10 lots per leg, the three legs total 0.30 lots.
  cfg.risk.fixed_lots = 0.10;
  testpeer::ExecutorOver ex(*peer, clock, cfg);
  signal::Signal s = testpeer::Call("buy", "gold", {}, 1990, {2010, 2020, 2030});
  s.ID = "sig-1";
  Handled h = ex->Handle(Context::Background(), s);
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  std::vector<std::uint64_t> tickets;
  for (const auto& p : h.Outcome.Placed) tickets.push_back(p.Ticket);
  ASSERT_EQ(tickets.size(), 3u);

  peer->ClearLog();
  FollowupAction half = Act("close_partial");
  half.Fraction = 0.5;
  FollowupResult r = ex->ApplyFollowup(Context::Background(), {"sig-1", true, tickets, {}}, half);
  // Half of 0.30 is 0.15. The 2010 leg closes whole (0.10), and the remaining 0.05 is a part close
  // of the next leg.
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"Closed 0.15 of the trade's 0.30 lots."}));
  auto closes = peer->Of("CLOSE");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].Str("ticket"), std::to_string(tickets[0]));  // target 2010
  auto parts = peer->Of("CLOSE_PART");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Str("ticket"), std::to_string(tickets[1]));
  EXPECT_EQ(parts[0].Str("lots"), "0.05");

  // With the bid moved to 2010, a stop at the 1990 entry sits far enough below the price for the
  // broker to accept it.
  peer->Quote("XAUUSD", 2010, 2010.5);
  r = ex->ApplyFollowup(Context::Background(), {"sig-1", true, {tickets[1], tickets[2]}, {}},
                        Act("breakeven"));
  EXPECT_TRUE(r.Reasons.empty()) << textsOf(r)[0];
  EXPECT_EQ(r.Applied, 2);
  auto open = peer->Positions();
  ASSERT_EQ(open.size(), 2u);
  // Each remaining leg's stop lands on that leg's own open price.
  for (const auto& p : open) EXPECT_DOUBLE_EQ(p.SL, p.OpenPrice);
}

// Index 0 is the fake terminal and index 1 the simulated expert over the real bridge, giving test
// names ending in fake and sim.
INSTANTIATE_TEST_SUITE_P(Peers, FollowupsOverPeers,
                         ::testing::Values(&testpeer::MakeFake, &testpeer::MakeSim),
                         [](const auto& i) { return i.index == 0 ? "fake" : "sim"; });

// Three buy legs of 0.10 lots with targets 2030, 2010 and 2020.
class PartialCloses : public testpeer::OverFake {
 protected:
  void SetUp() override {
    OverFake::SetUp();
    // The legs are added out of target order (2030, 2010, 2020), so the tests show the executor
    // sorts them by target itself.
    term.AddPosition(Pos(301, "buy", 1990, 1980, 2030, 0.10));
    term.AddPosition(Pos(302, "buy", 1990, 1980, 2010, 0.10));
    term.AddPosition(Pos(303, "buy", 1990, 1980, 2020, 0.10));
  }
  FollowupResult half(std::vector<std::uint64_t> tickets) {
    FollowupAction a = Act("close_partial");
    a.Fraction = 0.5;
    return ex->ApplyFollowup(Context::Background(), {"sig-1", true, std::move(tickets), {}}, a);
  }
  // Returns 0 for a ticket that is no longer open, so a wholly closed leg reads as 0 lots.
  double lotsOf(std::uint64_t ticket) {
    for (const auto& p : term.OpenPositions())
      if (p.Ticket == ticket) return p.Lots;
    return 0;
  }
};

// For a buy the nearest target goes first. 302 (2010) closes whole, 303 (2020) gives up 0.05 and
// keeps 0.05, and 301 (2030) is untouched. Reached lists only the legs touched, nearest first.
TEST_F(PartialCloses, HalfOfThreeLegsClosesTheNearestTargetWholeAndPartOfTheNext) {
  FollowupResult r = half({301, 302, 303});
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"Closed 0.15 of the trade's 0.30 lots."}));
  EXPECT_EQ(r.Reached, (std::vector<std::uint64_t>{302, 303}));
  ASSERT_EQ(term.Log("CLOSE").size(), 1u);
  EXPECT_EQ(term.Log("CLOSE")[0].Args.at("ticket"), "302");
  ASSERT_EQ(term.Log("CLOSE_PART").size(), 1u);
  EXPECT_EQ(term.Log("CLOSE_PART")[0].Args.at("ticket"), "303");
  EXPECT_NEAR(lotsOf(303), 0.05, 1e-9);
  EXPECT_NEAR(lotsOf(301), 0.10, 1e-9);
}

// For a sell the nearest target is the highest. 402 (1990) closes its 0.10, 401 (1980) gives the
// remaining 0.02 and keeps 0.08, and 403 has no target, so it would go last and is untouched.
TEST_F(PartialCloses, ASellClosesTheHighestTargetFirst) {
  term.AddPosition(Pos(401, "sell", 2010, 2020, 1980, 0.10));
  term.AddPosition(Pos(402, "sell", 2010, 2020, 1990, 0.10));
  term.AddPosition(Pos(403, "sell", 2010, 2020, 0, 0.10));
  FollowupAction a = Act("close_partial");
  a.Lots = 0.12;
  FollowupResult r =
      ex->ApplyFollowup(Context::Background(), {"sig-2", false, {403, 401, 402}, {}}, a);
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"Closed 0.12 of the trade's 0.30 lots."}));
  EXPECT_EQ(r.Reached, (std::vector<std::uint64_t>{402, 401}));
  EXPECT_NEAR(lotsOf(401), 0.08, 1e-9);
  EXPECT_NEAR(lotsOf(403), 0.10, 1e-9);
}

TEST_F(PartialCloses, AnExpertTooOldForPartialClosesGivesItsReason) {
  // With the expert reporting version 1.14, the half of 301 (0.05 of 0.10) would need a part
  // close. The reason names the 0.05 left open, and 301 keeps all its lots.
  term.SetVersion("1.14");
  FollowupResult r = half({301});
  EXPECT_EQ(textsOf(r),
            (std::vector<std::string>{
                "0.05 of the 0.05 lots to close stayed open: closing part of a position needs the "
                "updated trading bridge — restart MetaTrader 5 to load it."}));
  EXPECT_EQ(r.Applied, 0);
  EXPECT_NEAR(lotsOf(301), 0.10, 1e-9);
}

// Half of 0.01 lots is 0.005, below the 0.01 minimum, so nothing is sent. A fraction of 1 leaves
// no part to close (followup.partial_no_share), and an unknown ticket leaves nothing to close at
// all.
TEST_F(PartialCloses, SharesThatCannotBeClosed) {
  term.AddPosition(Pos(304, "buy", 1990, 1980, 2010, 0.01));
  FollowupResult r = half({304});
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{
                            "50% of the trade's 0.01 lots comes to less than the broker's "
                            "smallest lot (0.01) — nothing was changed."}));
  EXPECT_TRUE(term.Log("CLOSE_PART").empty());

  FollowupAction a = Act("close_partial");
  a.Fraction = 1;
  r = ex->ApplyFollowup(Context::Background(), {"sig-1", true, {301}, {}}, a);
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"followup.partial_no_share"}));
  r = half({999});
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"followup.nothing_to_close"}));
}

// Lots equal to a whole position close it with a plain CLOSE rather than a CLOSE_PART.
TEST_F(PartialCloses, LotsThatFitAWholePositionCloseItWithoutAPart) {
  term.AddPosition(Pos(305, "buy", 1990, 1980, 2010, 0.05));
  FollowupAction a = Act("close_partial");
  a.Lots = 0.05;
  FollowupResult r = ex->ApplyFollowup(Context::Background(), {"sig-1", true, {305}, {}}, a);
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"Closed 0.05 of the trade's 0.05 lots."}));
  EXPECT_EQ(term.Log("CLOSE").size(), 1u);
  EXPECT_TRUE(term.Log("CLOSE_PART").empty());
}

TEST_F(PartialCloses, AFailedWholeCloseEndsThePartialClose) {
  // The first whole close (302) is rejected, which stops the partial close before any part of 303
  // is closed.
  term.Refuse("CLOSE", 10018, "market closed", 1);
  FollowupResult r = half({301, 302, 303});
  EXPECT_EQ(
      textsOf(r),
      (std::vector<std::string>{"Position 302: trade rejected: market closed (retcode 10018)"}));
  EXPECT_TRUE(term.Log("CLOSE_PART").empty());
}

// shareText rounds shares of 1 or more to whole numbers (33.5 gives 34) and keeps two significant
// digits below 1 (1/3 gives 0.33).
TEST(ShareText, WholeFromOneAndTwoSignificantDigitsBelow) {
  EXPECT_EQ(shareText(25), "25");
  EXPECT_EQ(shareText(33.5), "34");
  EXPECT_EQ(shareText(0.5), "0.5");
  EXPECT_EQ(shareText(1.0 / 3), "0.33");
}

}  // namespace
}  // namespace kvn::executor
