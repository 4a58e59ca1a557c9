// Placing a signal: the orders sent, the opposite-signal modes, refusals and their retries,
// deadlines and a dropped link. The cases that need the wire run over the fake terminal and
// again over the real bridge with the simulated expert.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "bridge/server.h"
#include "executor/executor.h"
#include "executor/test_peers.h"

namespace kvn::executor {
namespace {

using testpeer::Call;
using testpeer::ExecutorOver;
using testpeer::Peer;

// Each case builds its peer from the fixture's parameter, fake or sim as instantiated at the end
// of the typed cases, on the fixture's own clock. The member initializer calls GetParam before
// SetUp, so the peer exists when SetUp adds the symbol.
class PlacingOverPeers : public ::testing::TestWithParam<testpeer::PeerMaker> {
 protected:
  ManualClock clock;
  std::unique_ptr<Peer> peer = GetParam()(clock);

  // Every case starts with gold quoted at 2000 / 2000.5; buys fill at the second figure, which is
  // why open prices of 2000.5 appear in these files.
  void SetUp() override { peer->AddSymbol(testpeer::Gold(), 2000, 2000.5); }
};

// Three take-profits give three market orders. They share the group named by the signal ID, the
// same stop and one take-profit each, and nothing is closed. The callback is told the total count
// on each order, hence 3, 3, 3.
TEST_P(PlacingOverPeers, AThreeTargetBuySendsThreeOrdersOfOneGroup) {
  ExecutorOver ex(*peer, clock);
  // The symbol "gold" is resolved to the broker's XAUUSD, and the outcome carries that name and
  // its pip of 0.1.
  signal::Signal s = Call("buy", "gold", {}, 1990, {2010, 2020, 2030});
  s.ID = "sig-1";
  std::vector<int> told;
  // Clearing the log here makes the read counts below cover only this decision.
  peer->ClearLog();
  Handled h = ex->HandleLifting(Context::Background(), s, Lift{},
                                [&](const Placement&, int n) { told.push_back(n); });
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  EXPECT_EQ(h.Outcome.Group, "sig-1");
  EXPECT_EQ(h.Outcome.Symbol, "XAUUSD");
  EXPECT_DOUBLE_EQ(h.Outcome.Pip, 0.1);
  ASSERT_TRUE(h.Outcome.Symbols.has_value());
  auto orders = peer->Of("ORDER");
  ASSERT_EQ(orders.size(), 3u);
  std::vector<std::string> tps;
  for (const auto& o : orders) {
    EXPECT_EQ(o.Str("comment"), "kvn:sig-1");
    EXPECT_EQ(o.Str("type"), "market");
    EXPECT_EQ(o.Str("sl"), "1990");
    tps.push_back(o.Str("tp"));
  }
  EXPECT_EQ(tps, (std::vector<std::string>{"2010", "2020", "2030"}));
  ASSERT_EQ(h.Outcome.Placed.size(), 3u);
  EXPECT_EQ(told, (std::vector<int>{3, 3, 3}));
  EXPECT_EQ(peer->Positions().size(), 3u);
  auto g = ex->GroupOf("sig-1");
  ASSERT_TRUE(g.has_value());
  // The group's ladder keeps the take-profits in signal order, one leg per order.
  EXPECT_EQ(g->ladder, (std::vector<double>{2010, 2020, 2030}));
  EXPECT_EQ(g->legs.size(), 3u);
  for (const auto& p : h.Outcome.Placed) EXPECT_EQ(ex->OwnerOf(p.Ticket), "sig-1");
  // The second element of Snapshot reads 1 after this single signal. It also reads 1 in the
  // refused-order case, where only one of three orders went through.
  EXPECT_EQ(std::get<1>(ex->Snapshot()), 1);
  for (const auto& k : peer->Kinds()) EXPECT_NE(k, "CLOSE");
  // One decision reads the price, the positions and the orders once before its first order.
  std::map<std::string, int> reads;
  // Only the requests before the first ORDER are counted, so a retry's fresh tick later in the log
  // does not count here.
  for (const auto& k : peer->Kinds()) {
    if (k == "ORDER") break;
    ++reads[k];
  }
  EXPECT_EQ(reads["GET_TICK"], 1);
  EXPECT_EQ(reads["GET_POSITIONS"], 1);
  EXPECT_EQ(reads["GET_ORDERS"], 1);
}

// One row of the opposite-signal table: the config mode, whether the lift marks the opposite as
// allowed, the expected CANCEL/CLOSE/ORDER sequence, the decision's action and the first reason
// key. An empty key means no reason may mention "opposite".
struct OppositeCase {
  const char* mode;
  bool lift;
  std::vector<std::string> kinds;  // after the reads: what the terminal is asked to do
  const char* action;
  const char* first;  // the first reason's key
};

class OppositeModes
    : public ::testing::TestWithParam<std::tuple<testpeer::PeerMaker, OppositeCase>> {
 protected:
  ManualClock clock;
  // The symbol is added in the test body, since this fixture has no SetUp.
  std::unique_ptr<Peer> peer = std::get<0>(GetParam())(clock);
};

// The setup leaves an open sell and a resting sell limit for the same listener. A buy on XAUUSD
// then meets them, and the test compares only the acting requests against the row.
TEST_P(OppositeModes, ActAsTheModeSays) {
  const OppositeCase& c = std::get<1>(GetParam());
  peer->AddSymbol(testpeer::Gold(), 2000, 2000.5);
  config::Config cfg = testpeer::Settings();
  cfg.risk.opposite_signals = c.mode;
  ExecutorOver ex(*peer, clock, cfg);
  // The listener's earlier sell is open, and so is its sell limit above the price.
  ASSERT_TRUE(ex->Handle(Context::Background(), Call("sell", "XAUUSD", {}, 2010, {1990})).Err.ok());
  // The sell limit waits at 2005, above the 2000 bid, with its stop at 2015 and its target at
  // 1995.
  signal::Signal limit = Call("sell", "XAUUSD", 2005, 2015, {1995});
  limit.Limit = true;
  // The config switches to limit entries only to rest this order and is restored afterwards, so
  // the buy under test goes out as a market order.
  config::Source src = cfg.sources[0];
  src.entry_mode = "limit";
  config::Config limits = cfg;
  limits.sources = {src};
  ex->SetConfig(limits);
  Handled rest = ex->Handle(Context::Background(), limit);
  ASSERT_TRUE(rest.Err.ok()) << rest.Err.error().Text();
  ASSERT_EQ(rest.Outcome.Placed.size(), 1u) << risk::Join(nullptr, rest.Outcome.Decision.Reasons);
  ex->SetConfig(cfg);
  peer->ClearLog();
  Lift lift;
  // Only the lifted "ask" row sets this. There the buy is placed beside the sell, as on a hedging
  // account, and no reason mentions the opposite.
  lift.Opposite = c.lift;
  Handled h =
      ex->HandleLifting(Context::Background(), Call("buy", "XAUUSD", {}, 1990, {2010}), lift);
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  std::vector<std::string> acts;
  for (const auto& k : peer->Kinds()) {
    if (k == "CANCEL" || k == "CLOSE" || k == "ORDER") acts.push_back(k);
  }
  EXPECT_EQ(acts, c.kinds);
  EXPECT_EQ(h.Outcome.Decision.Action, c.action);
  // An empty expected key is tested through its first character being zero.
  if (*c.first == 0) {
    for (const auto& r : h.Outcome.Decision.Reasons)
      EXPECT_EQ(r.Key.find("opposite"), std::string::npos);
  } else {
    ASSERT_FALSE(h.Outcome.Decision.Reasons.empty());
    EXPECT_EQ(h.Outcome.Decision.Reasons[0].Key, c.first)
        << risk::Join(nullptr, h.Outcome.Decision.Reasons);
  }
  // Reasons in the opposite family carry three arguments: the listener's name, the integer 2 and
  // the symbol.
  if (std::string(c.first).rfind("reason.opposite_", 0) == 0) {
    const risk::Reason& r = h.Outcome.Decision.Reasons[0];
    ASSERT_EQ(r.Args.size(), 3u);
    EXPECT_EQ(std::get<std::string>(r.Args[0]), "Gold room");
    EXPECT_EQ(std::get<std::int64_t>(r.Args[1]), 2);
    EXPECT_EQ(std::get<std::string>(r.Args[2]), "XAUUSD");
  }
  // Only the "close" and "reverse" rows send a CLOSE. In both, the resting limit is cancelled
  // before the position is closed.
  bool closed = std::find(c.kinds.begin(), c.kinds.end(), "CLOSE") != c.kinds.end();
  if (closed) {
    // The closed position is marked as closed on the message's instruction, once.
    std::uint64_t sold = 0;
    // Only one sell is open, so the loop finds one CLOSE and keeps its ticket.
    for (const auto& m : peer->Of("CLOSE")) sold = std::stoull(m.Str("ticket"));
    auto mark = ex->ClosedByInstruction(sold);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->Listener, "Gold room");
    // Reading the mark consumes it, so a second query for the same ticket comes back empty.
    EXPECT_FALSE(ex->ClosedByInstruction(sold).has_value());
  }
}

// "skip" and unlifted "ask" send nothing and give a skip decision with their own reason key.
// "reverse" cancels, closes and then opens the buy.
const OppositeCase kOpposites[] = {
    {"close", false, {"CANCEL", "CLOSE"}, "skip", "reason.opposite_closed"},
    {"reverse", false, {"CANCEL", "CLOSE", "ORDER"}, "open", "reason.opposite_reversed"},
    {"skip", false, {}, "skip", "reason.opposite_skip"},
    {"ask", false, {}, "skip", "reason.opposite_ask"},
    {"ask", true, {"ORDER"}, "open", ""},  // a hedging account: beside
    {"beside", false, {"ORDER"}, "open", ""},
};

// Each row runs over both peers, with names such as fake_close or sim_ask_lifted.
INSTANTIATE_TEST_SUITE_P(
    Modes, OppositeModes,
    ::testing::Combine(::testing::Values(&testpeer::MakeFake, &testpeer::MakeSim),
                       ::testing::ValuesIn(kOpposites)),
    [](const auto& i) {
      const OppositeCase& c = std::get<1>(i.param);
      return std::string(std::get<0>(i.param) == &testpeer::MakeFake ? "fake_" : "sim_") + c.mode +
             (c.lift ? "_lifted" : "");
    });

// In reverse mode the engine's refusal of the new signal comes before any close. So a buy whose
// stop of 2100 sits above the 2000.5 ask leaves the open sell untouched and sends no order.
TEST_P(PlacingOverPeers, ReverseRefusedByTheEngineClosesNothing) {
  config::Config cfg = testpeer::Settings();
  cfg.risk.opposite_signals = "reverse";
  ExecutorOver ex(*peer, clock, cfg);
  ASSERT_TRUE(ex->Handle(Context::Background(), Call("sell", "XAUUSD", {}, 2010, {1990})).Err.ok());
  peer->ClearLog();
  // A stop on the wrong side of the price: the engine refuses the new signal.
  Handled h = ex->Handle(Context::Background(), Call("buy", "XAUUSD", {}, 2100, {2010}));
  ASSERT_TRUE(h.Err.ok());
  EXPECT_EQ(h.Outcome.Decision.Action, "skip");
  for (const auto& k : peer->Kinds()) EXPECT_TRUE(k != "CLOSE" && k != "ORDER") << k;
}

// A symbol the broker lists as close_only is skipped with its name in the reason. A symbol the
// broker lacks is skipped with a different key.
TEST_P(PlacingOverPeers, ASymbolTheBrokerTradesCloseOnlyIsSkipped) {
  // The gold spec is reused under the silver name, and "silver" in the call resolves to it.
  wire::SymbolSpec closing = testpeer::Gold("XAGUSD");
  closing.TradeMode = "close_only";
  peer->AddSymbol(closing, 25, 25.1);
  ExecutorOver ex(*peer, clock);
  Handled h = ex->Handle(Context::Background(), Call("buy", "silver", {}, 24, {26}));
  ASSERT_TRUE(h.Err.ok());
  EXPECT_EQ(h.Outcome.Decision.Reasons.at(0),
            risk::MakeReason("reason.symbol_close_only", "XAGUSD"));
  Handled missing = ex->Handle(Context::Background(), Call("buy", "BTCUSD", {}, 24, {26}));
  ASSERT_TRUE(missing.Err.ok());
  EXPECT_EQ(missing.Outcome.Decision.Reasons.at(0),
            risk::MakeReason("reason.symbol_not_at_broker", "BTCUSD"));
}

// Index 0 is MakeFake, matching the order of the values.
INSTANTIATE_TEST_SUITE_P(Peers, PlacingOverPeers,
                         ::testing::Values(&testpeer::MakeFake, &testpeer::MakeSim),
                         [](const auto& i) { return i.index == 0 ? "fake" : "sim"; });

// --- the fake terminal alone: scripted refusals, stalls and link drops ---

class Placing : public testpeer::OverFake {
 protected:
  // Places a signal with no lift, on a background context.
  Handled place(signal::Signal s) { return ex->Handle(Context::Background(), s); }
};

// The scripted refusal hits the second ORDER. Placing stops there, so the third is never sent, two
// ORDERs are logged, and the first order stays booked under sig-2.
TEST_F(Placing, TheSecondOfThreeOrdersRefusedKeepsTheFirstBooked) {
  term.Refuse("ORDER", 10019, "no money", 1, 1);
  signal::Signal s = Call("buy", "XAUUSD", {}, 1990, {2010, 2020, 2030});
  s.ID = "sig-2";
  Handled h = place(s);
  ASSERT_FALSE(h.Err.ok());
  // The error text names side, symbol, the 0.01 lots of each order, the terminal's message and its
  // retcode.
  EXPECT_EQ(h.Err.error().Text(),
            "order buy XAUUSD 0.01 lots: trade rejected: no money (retcode 10019)");
  // As returns the typed trade error, or null when the error is of another kind, so the retcode
  // can be checked as a number.
  const auto* te = As<bridge::TradeError>(h.Err.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Code, 10019);
  ASSERT_EQ(h.Outcome.Placed.size(), 1u);
  EXPECT_EQ(ex->OwnerOf(h.Outcome.Placed[0].Ticket), "sig-2");
  EXPECT_EQ(std::get<1>(ex->Snapshot()), 1);
  EXPECT_EQ(term.Log("ORDER").size(), 2u);
}

// A stops refusal of a market order triggers one fresh GET_TICK and one resend. When both attempts
// are refused, the second refusal's code is returned, no third ORDER goes out and nothing is
// placed.
TEST_F(Placing, AMarketOrderRefusedForItsStopsIsRetriedOnceAfterAFreshPrice) {
  term.Refuse("ORDER", 10016, "invalid stops", 1);
  Handled h = place(Call("buy", "XAUUSD", {}, 1990, {2010}));
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  EXPECT_EQ(h.Outcome.Placed.size(), 1u);
  EXPECT_EQ(term.Log("GET_TICK").size(), 2u);
  EXPECT_EQ(term.Log("ORDER").size(), 2u);
  // Refused twice: the second refusal is the order's error.
  term.Refuse("ORDER", 10016, "invalid stops", 2);
  term.ClearLog();
  Handled twice = place(Call("buy", "XAUUSD", {}, 1990, {2010}));
  ASSERT_FALSE(twice.Err.ok());
  EXPECT_EQ(As<bridge::TradeError>(twice.Err.error())->Code, 10016);
  EXPECT_EQ(term.Log("ORDER").size(), 2u);
  EXPECT_TRUE(twice.Outcome.Placed.empty());
}

// The buy limit at 1999.99 sits between the 1999.98 bid and the 2000.00 ask, and the terminal
// refuses its price. It is resent once at 1999.97, one hundredth below the bid, and the moved
// price is recorded as the decision's last reason.
TEST_F(Placing, ALimitRefusedForItsPriceIsMovedClearOfTheMarketAndSentOnce) {
  config::Config cfg = testpeer::Settings();
  cfg.sources[0].entry_mode = "limit";
  build(cfg);
  term.Quote("XAUUSD", 1999.98, 2000.00);
  term.Refuse("ORDER", 10015, "invalid price", 1);
  signal::Signal s = Call("buy", "XAUUSD", 1999.99, 1990, {2010});
  s.Limit = true;
  Handled h = place(s);
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  auto orders = term.Log("ORDER");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].Args.at("entry"), "1999.99");
  EXPECT_EQ(orders[1].Args.at("entry"), "1999.97");
  EXPECT_EQ(h.Outcome.Decision.Reasons.back().Key, "reason.limit_moved");
  auto limits = ex->Limits();
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].ttl, std::chrono::minutes(30));  // limit_ttl_minutes 0 waits 30
}

// Each request logged during one placement, reads and orders alike, must have carried a deadline.
TEST_F(Placing, EveryRequestUnderTheLockCarriesADeadline) {
  (void)place(Call("buy", "XAUUSD", {}, 1990, {2010, 2020}));
  ASSERT_FALSE(term.Log().empty());
  for (const auto& r : term.Log()) EXPECT_TRUE(r.Deadline) << r.Kind;
}

// The placement runs on another thread. AwaitWaiters blocks until the stalled tick request waits
// on the clock, so the advance by kCallLimit is sure to hit that wait. The error is ErrNoAnswer,
// prefixed with the request that stalled.
TEST_F(Placing, AStalledExpertFailsTheSignalAtTheDeadline) {
  term.Stall("GET_TICK");
  auto done = std::async(std::launch::async,
                         [&] { return place(Call("buy", "XAUUSD", {}, 1990, {2010})); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kCallLimit);
  Handled h = done.get();
  ASSERT_FALSE(h.Err.ok());
  EXPECT_TRUE(Is(h.Err.error(), bridge::ErrNoAnswer)) << h.Err.error().Text();
  EXPECT_EQ(h.Err.error().Text().rfind("tick XAUUSD: ", 0), 0u) << h.Err.error().Text();
}

// The dropped link fails the order with ErrExpertGone. The next placement then fails with
// ErrNoAccount.
TEST_F(Placing, ALinkDroppedMidOrderIsAnErrorTheCallerSees) {
  term.DropMidRequest("ORDER");
  Handled h = place(Call("buy", "XAUUSD", {}, 1990, {2010}));
  ASSERT_FALSE(h.Err.ok());
  EXPECT_TRUE(Is(h.Err.error(), bridge::ErrExpertGone)) << h.Err.error().Text();
  Handled after = place(Call("buy", "XAUUSD", {}, 1990, {2010}));
  EXPECT_TRUE(Is(after.Err.error(), ErrNoAccount)) << after.Err.error().Text();
}

// A source ID absent from the config yields an unknown-source reason, and the outcome carries
// neither settings nor symbols.
TEST_F(Placing, AnUnknownListenerCarriesNoSettings) {
  signal::Signal s = Call("buy", "XAUUSD", {}, 1990, {2010});
  s.SourceID = "listener-9";
  Handled h = place(s);
  EXPECT_EQ(h.Outcome.Decision.Reasons.at(0),
            risk::MakeReason("reason.unknown_source", "listener-9"));
  EXPECT_FALSE(h.Outcome.Settings.has_value());
  EXPECT_FALSE(h.Outcome.Symbols.has_value());
}

// The lift allows at most 0.02 lots, but three targets at 0.01 each make 0.03. The plan is refused
// with reason.anyway_moved before any ORDER.
TEST_F(Placing, APlacedAnywayPlanThatGrewIsRefused) {
  Lift lift;
  lift.AtMost = 0.02;
  Handled h = ex->HandleLifting(Context::Background(),
                                Call("buy", "XAUUSD", {}, 1990, {2010, 2020, 2030}), lift);
  ASSERT_TRUE(h.Err.ok());
  EXPECT_EQ(h.Outcome.Decision.Reasons.at(0).Key, "reason.anyway_moved");
  EXPECT_TRUE(term.Log("ORDER").empty());
}

// A tradingview source with alert_size takes the alert's 0.5 lots as fixed lots per signal. Its
// 12.2-point spread limit becomes 13 in place of the profile's 20, so the 10-point spread quoted
// passes.
TEST_F(Placing, AlertsCarryTheirOwnSizeAndSpread) {
  config::Config cfg = testpeer::Settings();
  cfg.sources[0].platform = "tradingview";
  cfg.sources[0].alert_size = true;
  cfg.risk.max_spread_points = 20;
  build(cfg);
  term.Quote("XAUUSD", 2000, 2000.1);  // 10 points
  signal::Signal s = Call("buy", "XAUUSD", {}, 1990, {2010, 2020});
  s.Lots = 0.5;
  s.MaxSpread = 12.2;
  Handled h = place(s);
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  ASSERT_TRUE(h.Outcome.Settings.has_value());
  EXPECT_EQ(h.Outcome.Settings->sizing_mode, "fixed_lots");
  EXPECT_EQ(h.Outcome.Settings->fixed_lots, 0.5);
  EXPECT_EQ(h.Outcome.Settings->fixed_lots_for, "per_signal");
  EXPECT_EQ(h.Outcome.Settings->max_spread_points, 13);
  // The same alert again, the position still open: a repeated alert.
  Handled again = place(s);
  EXPECT_EQ(again.Outcome.Decision.Reasons.at(0).Key, "reason.alert_repeated");
}

// With a cutoff a minute in the past, the first list holds the one market order just placed, whose
// position ticket equals its order ticket. With a cutoff a minute ahead, the first list is empty
// and the second still holds one entry.
TEST_F(Placing, OnTerminalListsWhatACutShortPlacementLeft) {
  ASSERT_TRUE(place(Call("buy", "XAUUSD", {}, 1990, {2010})).Err.ok());
  auto r = ex->OnTerminal(Context::Background(), "XAUUSD", clock.Now() - std::chrono::minutes(1));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->first.size(), 1u);
  EXPECT_EQ(r->first[0].Type, "market");
  EXPECT_EQ(r->first[0].Position, r->first[0].Ticket);
  auto later =
      ex->OnTerminal(Context::Background(), "XAUUSD", clock.Now() + std::chrono::minutes(1));
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later->first.empty());
  EXPECT_EQ(later->second.size(), 1u);
}

}  // namespace
}  // namespace kvn::executor
