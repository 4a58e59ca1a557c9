// Netting accounts: a fill into another position's ticket moves the leg there, take-profits
// rest as opposite limits that are withdrawn when their position closes (and swept when a
// withdrawal fails), and an exit the journal knows is adopted again after a restart.
#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/sweep_fixture.h"
#include "executor/test_peers.h"

namespace kvn::executor {
namespace {

using testpeer::Call;

class Netting : public testpeer::Told {
 protected:
  void SetUp() override {
    Told::SetUp();
    term.SetNetting(true);
  }
};

TEST_F(Netting, AFillIntoAnotherTicketMovesTheLegAndItsCloseFindsTheGroup) {
  build(testpeer::Waiting(30, "none"));
  std::uint64_t held =
      term.AddPosition(wire::Position{0, "XAUUSD", "buy", 0.01, 2000, 0, 0, 0, {}, 0, 0});
  std::uint64_t order = rest("sig-b", "buy", 1995, {2010, 2020});
  term.Quote("XAUUSD", 1994.5, 1995);  // fills into the position the account holds
  pump();
  auto g = ex->GroupOf("sig-b");
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->legs.count(order));
  ASSERT_TRUE(g->legs.count(held));
  EXPECT_EQ(g->legs.at(held).position, held);
  EXPECT_EQ(ex->OwnerOf(held), "sig-b");
  ASSERT_EQ(term.OpenOrders().size(), 1u);  // the exit rests against the position
  std::uint64_t exit = term.OpenOrders()[0].Ticket;
  EXPECT_EQ(take(), (std::vector<std::string>{Format("fill sig-b %d %d 1995", order, held),
                                              Format("exit sig-b tp1 2010 for %d", held)}));
  term.Quote("XAUUSD", 1984.5, 1985);  // the stop
  pump();                              // CLOSED, then the exit's withdrawal
  pump();                              // its CANCELED
  auto told = take();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[0].starts_with(Format("close sig-b %d XAUUSD", held))) << told[0];
  EXPECT_EQ(told[1], Format("cancel sig-b %d canceled", exit));
  EXPECT_FALSE(ex->GroupOf("sig-b").has_value());
}

TEST_F(Netting, ExitsAreOppositeLimitsWithdrawnWhenThePositionCloses) {
  signal::Signal s = Call("sell", "XAUUSD", {}, 2010, {1990, 1980, 1970});
  s.ID = "sig-x";
  Handled h = ex->Handle(Context::Background(), s);
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  ASSERT_EQ(h.Outcome.Placed.size(), 3u) << risk::Join(nullptr, h.Outcome.Decision.Reasons);
  const Placement& entry = h.Outcome.Placed[0];
  EXPECT_EQ(entry.Lots, 0.03);
  EXPECT_EQ(entry.TP, 1970);
  auto orders = term.Log("ORDER");
  ASSERT_EQ(orders.size(), 3u);
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const auto& a = orders[i].Args;
    EXPECT_EQ(a.at("side"), "buy");
    EXPECT_EQ(a.at("type"), "limit");
    EXPECT_EQ(a.at("lots"), "0.01");
    EXPECT_EQ(a.at("entry"), i == 1 ? "1990" : "1980");
    EXPECT_EQ(a.at("comment"), Format("kvn:sig-x:tp%d", i));
    const Placement& p = h.Outcome.Placed[i];
    EXPECT_EQ(p.Type, "exit");
    EXPECT_EQ(p.Position, entry.Ticket);
  }
  auto g = ex->GroupOf("sig-x");
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->legs.at(h.Outcome.Placed[1].Ticket).exit);
  EXPECT_TRUE(g->legs.at(h.Outcome.Placed[2].Ticket).exit);
  pump();
  take();
  term.Refuse("CANCEL", 10031, "no connection", 1);  // the first withdrawal fails
  term.Quote("XAUUSD", 2009.5, 2010);                // the stop
  pump();
  pump();
  std::uint64_t first = h.Outcome.Placed[1].Ticket, second = h.Outcome.Placed[2].Ticket;
  auto told = take();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[0].starts_with(Format("close sig-x %d XAUUSD", entry.Ticket))) << told[0];
  EXPECT_EQ(told[1], Format("cancel sig-x %d canceled", second));
  EXPECT_EQ(term.OpenOrders().size(), 1u);
  // The next sweep cancels the exit whose position is gone.
  EXPECT_TRUE(sweep().Notes.empty());
  EXPECT_TRUE(term.OpenOrders().empty());
  pump();
  EXPECT_EQ(take(), std::vector<std::string>{Format("cancel sig-x %d canceled", first)});
}

TEST_F(Netting, AnExitTheJournalKnowsIsAdoptedAgainAndSweptWhenItsPositionGoes) {
  std::uint64_t p =
      term.AddPosition(wire::Position{0, "XAUUSD", "sell", 0.02, 2000, 0, 0, 0, {}, 0, 0});
  std::uint64_t x = term.AddOrder(wire::Order{0, "XAUUSD", "buy", 0.01, 1990, 0, 0, 0, "limit"});
  {
    std::lock_guard g(mu);
    exitLegs[x] = {"sig-x", p};
    owners[x] = {"sig-x", "listener-1"};
  }
  sweep();
  EXPECT_TRUE(term.Log("CANCEL").empty());
  EXPECT_TRUE(ex->Limits().empty());  // an exit, not a waiting entry
  auto resting = ex->Resting(Context::Background());
  ASSERT_TRUE(resting.ok());
  ASSERT_EQ(resting->size(), 1u);
  EXPECT_TRUE(resting->at(0).Exit);
  ASSERT_TRUE(term.ClosePosition(Context::Background(), p).ok());
  lose();
  sweep();
  EXPECT_TRUE(term.OpenOrders().empty());
  EXPECT_EQ(take(), std::vector<std::string>{Format("cancel sig-x %d canceled", x)});
}

}  // namespace
}  // namespace kvn::executor
