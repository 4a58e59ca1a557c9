// The funded-account floors and the daily lines over the fake terminal, with the journal's
// answers (who owns a ticket, the day's figures, the held lines) standing in the hooks. The
// account also holds trades opened by hand, which no guard may measure or touch.
#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/test_peers.h"

namespace kvn::executor {
namespace {

using testpeer::Call;

// The journal as far as the guards ask it.
struct Journal {
  // Tickets registered here count as the profile's trades. A ticket missing from the map answers
  // two empty strings through SignalOf, and that is what a trade opened by hand looks like to the
  // guards.
  std::map<std::uint64_t, std::pair<std::string, std::string>> owners;  // ticket: signal, listener
  // Keyed as the day, a bar, then the line's name (for example "loss" or "loss:listener-a"). The
  // value is the figure the line was first held at that day.
  std::map<std::string, double> lines;                                  // day key|line: result
  // Per listener, the pair that SourceNet answers. An unknown listener gets {0, 0}, because
  // operator[] inserts it.
  std::map<std::string, std::pair<double, double>> sourceNet;           // listener: net, loss
  // The day's closed result the Ledger hook reports. Its Loss copies it when negative (-60 gives
  // -60) and is 0 otherwise (200 gives 0).
  double net = 0;
  // Each OnCancel call appended in order as (signal, ticket, why), so tests can compare the whole
  // list.
  std::vector<std::tuple<std::string, std::uint64_t, std::string>> cancels;

  Hooks hooks() {
    Hooks h;
    h.SignalOf = [this](std::uint64_t t) -> std::pair<std::string, std::string> {
      auto it = owners.find(t);
      return it == owners.end() ? std::pair<std::string, std::string>{} : it->second;
    };
    // try_emplace keeps the first value under a key, so later calls get the held figure back. For
    // example, 110 held and a later ask with 60 still answers 110. A first ask with 0 stores
    // nothing and answers 0, so a zero never holds a line.
    h.DayLine = [this](const std::string& day, const std::string& line, double v) {
      auto [it, fresh] = lines.try_emplace(day + "|" + line, v);
      if (fresh && v == 0) {
        lines.erase(it);
        return 0.0;
      }
      return it->second;
    };
    // The time point is ignored: every moment gets the same per-listener figures.
    h.SourceNet = [this](const std::string& source, TimePoint) { return sourceNet[source]; };
    h.Ledger = [this](TimePoint) {
      Replay r;
      r.Net = net;
      r.Loss = net < 0 ? net : 0;
      return r;
    };
    h.OnCancel = [this](const std::string& g, std::uint64_t t, const std::string& why) {
      cancels.emplace_back(g, t, why);
    };
    return h;
  }
};

class Guarded : public testpeer::OverFake {
 protected:
  Journal journal;

  // A gold buy of 0.01 lots opened at `open`: its result is 2000 − open in money.
  std::uint64_t position(double open, std::string signal = "", std::string listener = "") {
    wire::Position p;
    p.Symbol = "XAUUSD";
    p.Side = "buy";
    p.Lots = 0.01;
    p.OpenPrice = open;
    auto t = term.AddPosition(p);
    // Only trades given a signal are registered. Without one, the ticket is unknown to the journal
    // and is treated as a hand trade.
    if (!signal.empty()) journal.owners[t] = {signal, listener};
    return t;
  }
  // A buy limit at 1990, below the 2000 bid, so it stays pending. It is owned only when a signal
  // is given.
  std::uint64_t order(std::string signal = "", std::string listener = "") {
    wire::Order o;
    o.Symbol = "XAUUSD";
    o.Side = "buy";
    o.Lots = 0.01;
    o.Price = 1990;
    o.Kind = "limit";
    auto t = term.AddOrder(o);
    if (!signal.empty()) journal.owners[t] = {signal, listener};
    return t;
  }
  // A ticket counts as open while it is either a position or a pending order on the terminal.
  bool open(std::uint64_t t) {
    for (const auto& p : term.OpenPositions())
      if (p.Ticket == t) return true;
    for (const auto& o : term.OpenOrders())
      if (o.Ticket == t) return true;
    return false;
  }
};

// A funded account of 10000 that is lost at 9900.
class Floors : public Guarded {
 protected:
  // The gold quote is set before build, so every position's result follows the 2000 bid.
  void SetUp() override {
    term.PushAccount();
    term.AddSymbol(testpeer::Gold(), 2000, 2000.5);
    build(settings(), journal.hooks());
  }
  // The floor is start_balance minus max_total_loss: 10000 − 100 = 9900. at_line picks what the
  // guard does at that floor.
  static config::Config settings(std::string at_line = "close") {
    config::Config cfg = testpeer::Settings();
    cfg.risk.prop.enabled = true;
    cfg.risk.prop.start_balance = 10000;
    cfg.risk.prop.unit = "money";
    cfg.risk.prop.max_total_loss = 100;
    cfg.risk.prop.at_line = at_line;
    return cfg;
  }
};

// Only the profile's trades are judged. The loser closes, the pending order is cancelled and the
// winner is kept. The three hand trades and the hand order stay open and are not counted.
TEST_F(Floors, AtExactlyTheTotalFloorTheLoserClosesThePendingOrderGoesAndTheWinnerStays) {
  auto loser = position(2060, "sig-1", "listener-1");   // -60
  auto winner = position(1990, "sig-2", "listener-1");  // +10
  auto pending = order("sig-3", "listener-1");
  auto handLoser = position(2030);   // -30
  auto handLoser2 = position(2040);  // -40
  auto handWinner = position(1980);  // +20
  auto handOrder = order();
  // -60 + 10 - 30 - 40 + 20 = -100, so equity sits exactly on the 9900 floor, and the test shows
  // reaching it is enough.
  ASSERT_DOUBLE_EQ(term.Account()->Equity, 9900);
  EXPECT_TRUE(ex->GuardsProp());
  EXPECT_TRUE(ex->Guards());

  auto b = ex->GuardProp(Context::Background(), std::nullopt);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Line, "total");
  EXPECT_DOUBLE_EQ(b->Equity, 9900);
  EXPECT_DOUBLE_EQ(b->Floor, 9900);
  EXPECT_EQ(b->Closed, 1);
  EXPECT_EQ(b->Cancelled, 1);
  EXPECT_EQ(b->Kept, 1);  // the winner; hand trades are not counted at all
  EXPECT_EQ(b->Failed, 0);
  // Loss and Result cover only the closed trade (-60), not the account's whole -100.
  EXPECT_DOUBLE_EQ(b->Loss, 60);
  EXPECT_DOUBLE_EQ(b->Result, -60);
  ASSERT_EQ(b->Trades.size(), 2u);
  EXPECT_EQ(b->Trades[0].Signal, "sig-1");
  EXPECT_EQ(b->Trades[0].Position, loser);
  EXPECT_EQ(b->Trades[1].Signal, "sig-3");
  EXPECT_EQ(b->Trades[1].Order, pending);
  EXPECT_FALSE(open(loser));
  EXPECT_FALSE(open(pending));
  EXPECT_TRUE(open(winner));
  for (auto t : {handLoser, handLoser2, handWinner, handOrder}) EXPECT_TRUE(open(t)) << t;
  // The cancelled order is reported once, under its signal, with the reason "canceled". The hand
  // order is never reported.
  EXPECT_EQ(journal.cancels, (std::vector<std::tuple<std::string, std::uint64_t, std::string>>{
                                 {"sig-3", pending, "canceled"}}));
}

TEST_F(Floors, AboveTheFloorOrWithNothingToDoNothingHappens) {
  // At 9950 the account is 50 above the floor, so there is no breach.
  position(2050, "sig-1", "listener-1");  // -50: equity 9950
  EXPECT_FALSE(ex->GuardProp(Context::Background(), std::nullopt).has_value());
  // At the floor, but the snapshot shows only a winner of the profile and a losing hand
  // trade: nothing worth a close-out, and the terminal is not asked.
  position(2070);                                       // -70 by hand
  // Equity is 9950 - 70 + 20 = 9900: back at the floor.
  auto winner = position(1980, "sig-2", "listener-1");  // +20
  ASSERT_DOUBLE_EQ(term.Account()->Equity, 9900);
  // The snapshot leaves out the -50 profile trade, so the guard sees only a profile winner and a
  // hand loser.
  Seen seen;
  for (const auto& p : term.OpenPositions())
    if (p.Ticket == winner || p.OpenPrice == 2070) seen.Open.push_back(p);
  term.ClearLog();
  // With a snapshot given, the guard works from it: no positions are fetched and nothing is
  // closed.
  EXPECT_FALSE(ex->GuardProp(Context::Background(), seen).has_value());
  EXPECT_TRUE(term.Log("GET_POSITIONS").empty());
  EXPECT_TRUE(term.Log("CLOSE").empty());
}

TEST_F(Floors, ARefusedCloseWaitsThirtySecondsThenRetries) {
  auto loser = position(2100, "sig-1", "listener-1");  // -100
  // Refuse the next CLOSE once. The retcode and text come back inside Why.
  term.Refuse("CLOSE", 10018, "market closed", 1);
  auto b = ex->GuardProp(Context::Background(), std::nullopt);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Failed, 1);
  EXPECT_EQ(b->Why, "trade rejected: market closed (retcode 10018)");
  ASSERT_EQ(b->Trades.size(), 1u);
  EXPECT_TRUE(b->Trades[0].Err.has_value());
  EXPECT_FALSE(b->Retry);
  // 29 seconds after the refusal the guard stays quiet. At 30 it tries again and marks the breach
  // as a Retry.
  clock.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(ex->GuardProp(Context::Background(), std::nullopt).has_value());
  clock.Advance(std::chrono::seconds(1));
  b = ex->GuardProp(Context::Background(), std::nullopt);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->Retry);
  EXPECT_EQ(b->Closed, 1);
  EXPECT_FALSE(open(loser));
}

TEST_F(Floors, StopAtTheLineLeavesItToTheRefusals) {
  // With at_line "stop", the prop guard is off: the line is left to the refusals of new entries,
  // and the -100 trade stays open.
  build(settings("stop"), journal.hooks());
  position(2100, "sig-1", "listener-1");
  EXPECT_FALSE(ex->GuardsProp());
  EXPECT_FALSE(ex->GuardProp(Context::Background(), std::nullopt).has_value());
  EXPECT_EQ(term.OpenPositions().size(), 1u);
}

// Unlike Floors, the executor is built inside each test, with its own lines.
class DayLines : public Guarded {
 protected:
  void SetUp() override {
    term.PushAccount();
    term.AddSymbol(testpeer::Gold(), 2000, 2000.5);
  }
};

TEST_F(DayLines, AHeldLineSurvivesRebuildingTheExecutorOnTheSameDay) {
  config::Config cfg = testpeer::Settings();
  cfg.risk.max_daily_loss = 100;
  // A floating line only watches, so GuardDay acts on nothing here.
  cfg.risk.max_daily_loss_floating = true;  // watched, acts on nothing
  journal.net = -60;
  build(cfg, journal.hooks());
  // -50 on the profile's trade. The -200 hand trade below is left out of the line's figure.
  auto t = position(2050, "sig-1", "listener-1");  // -50
  position(2200);                                  // -200 by hand: not the profile's
  EXPECT_TRUE(ex->GuardsDay());
  EXPECT_TRUE(ex->GuardDay(Context::Background(), std::nullopt).empty());
  EXPECT_TRUE(open(t));
  ASSERT_EQ(journal.lines.size(), 1u);
  // 110 is the ledger's 60 plus the profile trade's floating 50. It is held through DayLine for
  // the day.
  EXPECT_DOUBLE_EQ(journal.lines.begin()->second, 110);

  // The trade recovers, the program starts again: the line still holds for the day.
  term.Quote("XAUUSD", 2100, 2100.5);
  // The trade is now +50, but a rebuilt executor asks DayLine again and gets the held 110 back. So
  // the 100 line still refuses new entries.
  build(cfg, journal.hooks());
  Handled h = ex->Handle(Context::Background(), Call("buy", "XAUUSD", {}, 2090, {2110}));
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  EXPECT_EQ(h.Outcome.Decision.Action, "skip");
  ASSERT_FALSE(h.Outcome.Decision.Reasons.empty());
  EXPECT_EQ(h.Outcome.Decision.Reasons[0].Key, "reason.daily_loss");
  EXPECT_TRUE(term.Log("ORDER").empty());
}

// A listener line of 50 that closes its losers but leaves its pending orders alone.
config::Source ownLine(std::string id) {
  config::Source l = testpeer::Listener(std::move(id), "");
  config::RiskOverride o;
  o.max_daily_loss = 50;
  o.max_daily_loss_close_losers = true;
  o.max_daily_loss_delete_pending = false;
  l.override = o;
  return l;
}

// Listeners are declared b then a, but their breaches come a then b, after the account's.
TEST_F(DayLines, ListenerBreachesComeInIdOrderAfterTheAccountsAndTouchOnlyTheirOwnTrades) {
  config::Config cfg = testpeer::Settings({ownLine("listener-b"), ownLine("listener-a")});
  cfg.risk.max_daily_loss = 100;
  cfg.risk.max_daily_loss_delete_pending = true;
  // The account's -150 passes its 100 line. Each listener's -60 passes its own 50 line.
  journal.net = -150;
  journal.sourceNet = {{"listener-a", {-60, -60}}, {"listener-b", {-60, -60}}};
  build(cfg, journal.hooks());
  // Positions opened at 2010 are each at -10.
  auto a = position(2010, "sig-a", "listener-a");
  auto b = position(2010, "sig-b", "listener-b");
  auto aOrder = order("sig-a", "listener-a");
  auto hand = position(2010);
  auto handOrder = order();

  auto breaches = ex->GuardDay(Context::Background(), std::nullopt);
  ASSERT_EQ(breaches.size(), 3u);
  EXPECT_EQ(breaches[0].Listener, "");
  EXPECT_DOUBLE_EQ(breaches[0].Result, -150);
  // The account line only deletes pending orders. It cancels the one owned order and closes
  // nothing; the hand order stays.
  EXPECT_EQ(breaches[0].Cancelled, 1);
  EXPECT_EQ(breaches[0].Closed, 0);
  EXPECT_EQ(breaches[1].Listener, "listener-a");
  EXPECT_EQ(breaches[1].Named, "listener-a");
  // Each listener line closes only the losing trade that listener owns.
  ASSERT_EQ(breaches[1].Trades.size(), 1u);
  EXPECT_EQ(breaches[1].Trades[0].Position, a);
  EXPECT_EQ(breaches[2].Listener, "listener-b");
  ASSERT_EQ(breaches[2].Trades.size(), 1u);
  EXPECT_EQ(breaches[2].Trades[0].Position, b);
  EXPECT_FALSE(open(aOrder));
  EXPECT_TRUE(open(hand));
  EXPECT_TRUE(open(handOrder));
  // Each line is held once, under its own key.
  std::set<std::string> keys;
  // Drop the day prefix up to the bar and keep only the line's name.
  for (const auto& [k, v] : journal.lines) keys.insert(k.substr(k.find('|') + 1));
  EXPECT_EQ(keys, (std::set<std::string>{"loss", "loss:listener-a", "loss:listener-b"}));
}

TEST_F(DayLines, AProfitLineReachedExactlyClosesTheWinnersAndKeepsTheLosers) {
  config::Config cfg = testpeer::Settings();
  // The line is reached at exactly 200. Only winners are closed.
  cfg.risk.daily_profit_target = 200;
  cfg.risk.daily_profit_target_close_winners = true;
  journal.net = 200;
  build(cfg, journal.hooks());
  auto winner = position(1990, "sig-1", "listener-1");
  auto loser = position(2010, "sig-2", "listener-1");
  auto breaches = ex->GuardDay(Context::Background(), std::nullopt);
  ASSERT_EQ(breaches.size(), 1u);
  EXPECT_EQ(breaches[0].Line, "profit");
  EXPECT_EQ(breaches[0].Closed, 1);
  EXPECT_EQ(breaches[0].Kept, 1);
  // Closing::Result names the Result member declared in the Closing base: here the +10 of the
  // closed winner.
  EXPECT_DOUBLE_EQ(breaches[0].Closing::Result, 10);
  EXPECT_FALSE(open(winner));
  EXPECT_TRUE(open(loser));
}

TEST_F(DayLines, ARefusedCloseOutWaitsThirtySecondsThenRetries) {
  config::Config cfg = testpeer::Settings();
  cfg.risk.max_daily_loss = 100;
  // The ledger's -120 plus the trade's -10 passes the 100 line, and close_losers makes the guard
  // act.
  cfg.risk.max_daily_loss_close_losers = true;
  journal.net = -120;
  build(cfg, journal.hooks());
  auto loser = position(2010, "sig-1", "listener-1");
  term.Refuse("CLOSE", 10018, "market closed", 1);
  auto breaches = ex->GuardDay(Context::Background(), std::nullopt);
  ASSERT_EQ(breaches.size(), 1u);
  EXPECT_EQ(breaches[0].Failed, 1);
  EXPECT_FALSE(breaches[0].Retry);
  clock.Advance(std::chrono::seconds(29));
  // During the wait there is no breach and the loser stays open.
  EXPECT_TRUE(ex->GuardDay(Context::Background(), std::nullopt).empty());
  EXPECT_TRUE(open(loser));
  clock.Advance(std::chrono::seconds(1));
  breaches = ex->GuardDay(Context::Background(), std::nullopt);
  ASSERT_EQ(breaches.size(), 1u);
  EXPECT_TRUE(breaches[0].Retry);
  EXPECT_EQ(breaches[0].Closed, 1);
  EXPECT_FALSE(open(loser));
}

TEST_F(DayLines, NoLineOrNoActionIsNotGuarded) {
  // With no daily line at all there is nothing to guard.
  build(testpeer::Settings(), journal.hooks());
  EXPECT_FALSE(ex->GuardsDay());
  EXPECT_TRUE(ex->GuardDay(Context::Background(), std::nullopt).empty());
  config::Config cfg = testpeer::Settings();
  // A line with neither close_losers nor delete_pending gives the guards nothing to do. Only
  // entries are refused.
  cfg.risk.max_daily_loss = 100;  // a line for the risk engine alone
  build(cfg, journal.hooks());
  EXPECT_FALSE(ex->GuardsDay());
  EXPECT_FALSE(ex->Guards());
}

}  // namespace
}  // namespace kvn::executor
