// Ladder groups and the stop ratchet: the stop rule, the untaken rungs, stops moved after a
// take-profit close (over the fake terminal and over the real bridge with the simulated
// expert), a broker's refusal of a move, and placed groups ordered as restored ones are.
#include <gtest/gtest.h>

#include "bridge/server.h"
#include "executor/executor.h"
#include "executor/test_peers.h"

namespace kvn::executor {
namespace {

using testpeer::Call;
using testpeer::ExecutorOver;

// Sell from 1000 with pip 1, trail_pips 20, cushion 0 and from_tp 1, checked after each of the
// three rungs.
TEST(NextLadderSLTest, TheExampleTable) {
  const std::vector<double> ladder = {900, 800, 700};  // a sell from 1000
  struct Row {
    const char* mode;
    double want[3];
  };
  // trail_step steps by the first rung's 100 each time; tp_minus_pips adds 20 above each rung of
  // this sell.
  const Row rows[] = {{"behind_tp", {1000, 900, 800}},
                      {"breakeven", {1000, 1000, 1000}},
                      {"trail_step", {900, 800, 700}},
                      {"tp_minus_pips", {920, 820, 720}}};
  for (const Row& r : rows) {
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(std::string(r.mode) + " after rung " + std::to_string(k + 1));
      auto [sl, ok] = NextLadderSL(r.mode, false, 1000, ladder[k], ladder, 1, 20, 0, 1);
      ASSERT_TRUE(ok);
      EXPECT_DOUBLE_EQ(sl, r.want[k]);
    }
  }
  // A cushion of 5 puts the behind and break-even stops of the sell 5 higher.
  EXPECT_EQ(NextLadderSL("behind_tp", false, 1000, 800, ladder, 1, 20, 5, 1).first, 905);
  EXPECT_EQ(NextLadderSL("breakeven", false, 1000, 900, ladder, 1, 20, 5, 1).first, 1005);
  // From rung 2: nothing moves after rung 1.
  EXPECT_FALSE(NextLadderSL("behind_tp", false, 1000, 900, ladder, 1, 20, 0, 2).second);
  EXPECT_TRUE(NextLadderSL("behind_tp", false, 1000, 800, ladder, 1, 20, 0, 2).second);
  // A rung that is not on the ladder, and modes that move nothing.
  EXPECT_FALSE(NextLadderSL("behind_tp", false, 1000, 850, ladder, 1, 20, 0, 1).second);
  EXPECT_FALSE(NextLadderSL("off", false, 1000, 900, ladder, 1, 20, 0, 1).second);
  EXPECT_FALSE(NextLadderSL("", false, 1000, 900, ladder, 1, 20, 0, 1).second);
}

TEST(UntakenRungsTest, OnlyNearerThanTheFurthestTakenUnlessARunnerWatchesAll) {
  // A buy: legs carry 2020 and 2040; 2010 and 2030 have none.
  EXPECT_EQ(UntakenRungs(true, {2010, 2020, 2030, 2040, 2050}, {2020, 2040}, false),
            (std::vector<double>{2010, 2030}));
  // A runner keeps both untaken rungs, sorted ascending for a buy.
  EXPECT_EQ(UntakenRungs(true, {2050, 2010, 2020}, {2020}, true),
            (std::vector<double>{2010, 2050}));
  // For a sell the result is sorted descending; 1990 is taken and excluded.
  EXPECT_EQ(UntakenRungs(false, {1990, 1980, 1970}, {1990}, true),
            (std::vector<double>{1980, 1970}));
  // Taken {0} gives no furthest rung, so without a runner nothing is kept.
  EXPECT_TRUE(UntakenRungs(true, {2010, 2010.0000001}, {0}, false).empty());
  // The near-duplicate collapses onto the first 2010, and 0 is dropped.
  EXPECT_EQ(UntakenRungs(true, {2010, 2010.0000001, 0}, {0}, true), (std::vector<double>{2010}));
}

// The clock is declared before peer, so it is constructed first and is ready when
// GetParam()(clock) uses it.
class LadderOverPeers : public ::testing::TestWithParam<testpeer::PeerMaker> {
 protected:
  ManualClock clock;
  std::unique_ptr<testpeer::Peer> peer = GetParam()(clock);
};

TEST_P(LadderOverPeers, ATakeProfitCloseMovesTheOtherLegsStop) {
  peer->AddSymbol(testpeer::Gold(), 2000, 2000.5);
  // Guarded by mu, since the executor invokes the hook. It is read only after ex->Wait().
  std::vector<std::tuple<std::string, std::uint64_t, double, bool>> told;
  std::mutex mu;
  Hooks hooks;
  hooks.OnLadderMove = [&](const std::string& g, std::uint64_t p, double sl,
                           const std::optional<Error>& err) {
    std::lock_guard lk(mu);
    told.emplace_back(g, p, sl, err.has_value());
  };
  ExecutorOver ex(*peer, clock, testpeer::Settings(), hooks);
  signal::Signal s = Call("buy", "XAUUSD", {}, 1990, {2010, 2020});
  s.ID = "sig-l";
  Handled h = ex->Handle(Context::Background(), s);
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  ASSERT_EQ(h.Outcome.Placed.size(), 2u);
  for (const auto& e : peer->Events(2)) ex->HandleEvent(e);  // the two fills
  // Clears the fills so that only requests after the take-profit close are counted.
  peer->ClearLog();
  peer->Quote("XAUUSD", 2010.5, 2011);  // the first leg's take-profit
  auto events = peer->Events(1);
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) ex->HandleEvent(e);
  // Waits until the ladder move has been sent before checking the log and the hook.
  ex->Wait();
  double entry = h.Outcome.Placed[0].Price;  // "behind_tp" after rung 1: the entry
  auto mods = peer->Of("MODIFY");
  ASSERT_EQ(mods.size(), 1u);
  // The surviving second leg is moved, and it keeps its own take-profit because the move carries
  // it.
  EXPECT_EQ(mods[0].Str("ticket"), std::to_string(h.Outcome.Placed[1].Ticket));
  EXPECT_EQ(mods[0].Str("sl"), wire::PlainNumber(entry));
  EXPECT_EQ(mods[0].Str("tp"), "2020");
  std::lock_guard lk(mu);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0],
            std::make_tuple(std::string("sig-l"), h.Outcome.Placed[1].Ticket, entry, false));
}

// Runs the ladder test over the fake terminal and over the simulated expert, naming each case by
// its index.
INSTANTIATE_TEST_SUITE_P(Peers, LadderOverPeers,
                         ::testing::Values(&testpeer::MakeFake, &testpeer::MakeSim),
                         [](const auto& i) { return i.index == 0 ? "fake" : "sim"; });

class LadderMoves : public ::testing::Test {
 protected:
  ManualClock clock;
  fake::FakeTerminal term{clock};
  std::optional<Error> result;
  std::unique_ptr<Executor> ex;

  void SetUp() override {
    term.PushAccount();
    wire::SymbolSpec eu = testpeer::Eurusd();
    eu.Digits = 4;
    eu.Point = 0.0001;
    eu.TickSize = 0.0001;
    // A stop must stay 10 points (0.0010) from the price. With bid 1.1000, a buy stop of 1.0995 is
    // refused for this reason in the tests below.
    eu.StopsLevel = 10;
    term.AddSymbol(eu, 1.1000, 1.1002);
    Hooks hooks;
    hooks.OnLadderMove = [this](const std::string&, std::uint64_t, double,
                                const std::optional<Error>& err) { result = err; };
    Build b;
    b.Term = &term;
    b.Clock = &clock;
    b.Config = testpeer::Settings();
    b.Hooks = hooks;
    ex = std::make_unique<Executor>(std::move(b));
  }
  // A 0.1-lot EURUSD buy opened at 1.0950 with the given stop and no take-profit.
  std::uint64_t position(double sl) {
    return term.AddPosition(wire::Position{0, "EURUSD", "buy", 0.1, 1.0950, sl, 0, 0, {}, 0, 0});
  }
};

TEST_F(LadderMoves, TooCloseMovesAsNearAsTheBrokerAllows) {
  std::uint64_t t = position(1.0900);
  // Group "g" is not tracked, so ladderMoveCurrent treats the move as current and sends it.
  ex->applyLadderMoves({LadderMove{"g", t, 1.0995, 0}});
  ASSERT_TRUE(result.has_value());
  const auto* tc = As<LadderTooClose>(*result);
  ASSERT_NE(tc, nullptr) << result->Text();
  EXPECT_TRUE(tc->Moved);
  // Bid 1.1000 minus 11 points gives 1.0989.
  EXPECT_DOUBLE_EQ(tc->SL, 1.0989);
  EXPECT_EQ(result->Text(),
            "the broker keeps stops further from the price: moved as close as it allows, 1.0989");
  EXPECT_DOUBLE_EQ(term.OpenPositions().at(0).SL, 1.0989);
}

TEST_F(LadderMoves, TooCloseLeavesATighterStopAlone) {
  // The current stop already equals the nearest allowed 1.0989, which is not tighter, so no second
  // modify is sent.
  std::uint64_t t = position(1.0989);
  ex->applyLadderMoves({LadderMove{"g", t, 1.0995, 0}});
  ASSERT_TRUE(result.has_value());
  ASSERT_NE(As<LadderTooClose>(*result), nullptr);
  EXPECT_FALSE(As<LadderTooClose>(*result)->Moved);
}

TEST_F(LadderMoves, APriceAlreadyPastTheNewStopClosesAtMarket) {
  std::uint64_t t = position(1.0900);
  // A buy stop of 1.1005 is above the bid of 1.1000, so the position is closed at market instead.
  ex->applyLadderMoves({LadderMove{"g", t, 1.1005, 0}});
  ASSERT_TRUE(result.has_value());
  const auto* c = As<LadderCrossed>(*result);
  ASSERT_NE(c, nullptr) << result->Text();
  EXPECT_TRUE(c->Closed);
  EXPECT_DOUBLE_EQ(c->Price, 1.1);
  EXPECT_EQ(result->Text(), "the price 1.1 was already past the new stop: closed at market");
  EXPECT_TRUE(term.OpenPositions().empty());
}

TEST_F(LadderMoves, AnotherRefusalIsReportedAsItCame) {
  std::uint64_t t = position(1.0900);
  // 10013 is not kInvalidStops, so the refusal is passed through and no close is tried.
  term.Refuse("MODIFY", 10013, "invalid request", 1);
  ex->applyLadderMoves({LadderMove{"g", t, 1.0980, 0}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(As<bridge::TradeError>(*result)->Code, 10013);
  EXPECT_EQ(term.Log("CLOSE").size(), 0u);
}

// Placing appends the level exits after the entry leg, which carries the last take-profit;
// the placed group's rungs are still nearest first, so the first level reached moves the
// stop to the entry, not past the price to the last take-profit.
TEST(PlacedLadder, RungsAreOrderedNearestFirstAsARestoredGroupsAre) {
  ManualClock clock;
  fake::FakeTerminal term(clock);
  term.PushAccount();
  term.AddSymbol(testpeer::Gold(), 2000, 2000.5);
  config::Config cfg = testpeer::Settings();
  // "partial" sends tp1 and tp2 as level exits, and the entry leg carries 2030.
  cfg.risk.multi_tp = "partial";
  Build b;
  b.Term = &term;
  b.Clock = &clock;
  b.Config = cfg;
  Executor ex(std::move(b));
  signal::Signal s = Call("buy", "XAUUSD", {}, 1990, {2010, 2020, 2030});
  s.ID = "sig-p";
  Handled h = ex.Handle(Context::Background(), s);
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  ASSERT_EQ(term.Log("LEVELS").size(), 1u) << risk::Join(nullptr, h.Outcome.Decision.Reasons);
  EXPECT_EQ(term.Log("LEVELS")[0].Args.at("levels"), "tp1@2010@0.01;tp2@2020@0.01");
  auto g = ex.GroupOf("sig-p");
  ASSERT_TRUE(g.has_value());
  // Sorted nearest first, even though the entry leg's 2030 was recorded before the exits.
  EXPECT_EQ(g->ladder, (std::vector<double>{2010, 2020, 2030}));
  term.Pump([&](const wire::Msg& m) { ex.HandleEvent(m); });
  term.ClearLog();
  term.Quote("XAUUSD", 2010.5, 2011);  // tp1 is reached
  term.Pump([&](const wire::Msg& m) { ex.HandleEvent(m); });
  ex.Wait();
  auto mods = term.Log("MODIFY");
  ASSERT_EQ(mods.size(), 1u);
  // The stop moves to the entry at the ask of 2000.5 (behind_tp after rung 1), not toward 2030.
  EXPECT_EQ(mods[0].Args.at("sl"), "2000.5");
  EXPECT_EQ(term.OpenPositions().size(), 1u);
}

}  // namespace
}  // namespace kvn::executor
