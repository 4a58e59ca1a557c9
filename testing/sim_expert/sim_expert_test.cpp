// The simulated expert as a broker's terminal, through a real bridge server: refusals with
// their codes and texts, misbehaving a number of times, netting, fills when the quote
// jumps, partial closes, cancels, levels, take-profits, price history, the server clock,
// events before replies, late positions, reconnecting and scripts.
#include "testing/sim_expert/sim_expert.h"

#include <gtest/gtest.h>

#include "bridge/server_fixture.h"

namespace kvn::sim {
namespace {

using bridge::OrderRequest;
using bridge::TradeError;
using std::chrono::milliseconds;
using std::chrono::seconds;

// EURUSD with a stops level of 10 points (0.0001), at 1.10000 / 1.10012.
wire::SymbolSpec eurusd10() {
  wire::SymbolSpec s = bridge::eurusd();
  // At the point size implied by the header comment, 10 points keep pending prices and stops at
  // least 0.0001 from the quote. The refusal cases below lean on this: 1.10005 is only 0.00007
  // under the ask of 1.10012.
  s.StopsLevel = 10;
  s.TradeMode = "full";
  return s;
}

// The fixture relies on members of bridge::BridgeServer that the tests use directly: server,
// clock, mu, cv, linked and await. It adds a log of every trade event the server reports.
class SimBroker : public bridge::BridgeServer {
 protected:
  // A linked expert on `margin_mode`, with EURUSD and a symbol whose trading is off, and
  // every event line kept.
  std::unique_ptr<SimExpert> broker(std::string margin_mode = "hedging") {
    // Each event becomes kind, order, position, lots, price, then reason and role joined with no
    // space between them. Empty fields therefore leave double spaces, and expected strings such as
    // "CLOSED  <pos>  1.1 close" depend on this exact layout.
    server->OnEvent([&](const wire::Msg& m) {
      // The test thread reads the list through seen() and awaitEvents, so each append takes mu and
      // wakes cv.
      std::lock_guard g(mu);
      events.push_back(m.Kind + " " + m.Str("order") + " " + m.Str("position") + " " +
                       m.Str("lots") + " " + m.Str("price") + " " + m.Str("reason") +
                       m.Str("role"));
      cv.notify_all();
    });
    Identity id;
    // The margin mode is part of the Identity the expert greets with, so it is set before the
    // expert is linked.
    id.MarginMode = std::move(margin_mode);
    auto e = linked(id);
    e->AddSymbol(eurusd10(), 1.1, 1.10012, "Euro vs US Dollar");
    // GER40 copies the EURUSD details with trading disabled; only the "trading off for the symbol"
    // case orders it.
    wire::SymbolSpec off = eurusd10();
    off.Symbol = "GER40";
    off.TradeMode = "disabled";
    e->AddSymbol(off, 18000, 18001);
    return e;
  }

  // Zero for entry, sl and tp means a market order with no stop-loss and no take-profit, which
  // most cases use.
  Result<bridge::OrderResult> order(std::string side, std::string type, double lots,
                                    double entry = 0, double sl = 0, double tp = 0,
                                    std::string symbol = "EURUSD") {
    return server->OpenOrder(Context::Background(),
                             OrderRequest{symbol, side, type, lots, entry, sl, tp, 10, "kvn:t"});
  }

  bool awaitEvents(size_t n) {
    return await([&] { return events.size() >= n; });
  }
  std::vector<std::string> seen() {
    std::lock_guard g(mu);
    return events;
  }

  std::vector<std::string> events;  // under mu
};

TEST_F(SimBroker, RefusesAsABrokerWithTheCodeAndText) {
  auto e = broker();
  struct Case {
    std::string what, side, type, symbol;
    double lots, entry, sl, tp;
    std::int64_t code;
    std::string msg;
  } cases[] = {
      {"buy limit above the ask", "buy", "limit", "EURUSD", 0.1, 1.1002, 0, 0, 10015,
       "invalid price"},
      {"buy limit within the stops level", "buy", "limit", "EURUSD", 0.1, 1.10005, 0, 0, 10015,
       "invalid price"},
      {"sell limit below the bid", "sell", "limit", "EURUSD", 0.1, 1.0995, 0, 0, 10015,
       "invalid price"},
      {"buy stop below the ask", "buy", "stop", "EURUSD", 0.1, 1.1, 0, 0, 10015, "invalid price"},
      {"stop-loss inside the stops level", "buy", "market", "EURUSD", 0.1, 0, 1.09995, 0, 10016,
       "invalid stops"},
      {"stop-loss on the wrong side", "sell", "market", "EURUSD", 0.1, 0, 1.09, 0, 10016,
       "invalid stops"},
      {"take-profit on the wrong side", "buy", "market", "EURUSD", 0.1, 0, 0, 1.09, 10016,
       "invalid stops"},
      {"volume off the step", "buy", "market", "EURUSD", 0.015, 0, 0, 0, 10014, "invalid volume"},
      {"volume below the minimum", "buy", "market", "EURUSD", 0.001, 0, 0, 0, 10014,
       "invalid volume"},
      {"volume above the maximum", "buy", "market", "EURUSD", 101, 0, 0, 0, 10014,
       "invalid volume"},
      {"too little free margin", "buy", "market", "EURUSD", 11, 0, 0, 0, 10019, "no money"},
      {"trading off for the symbol", "buy", "market", "GER40", 0.1, 0, 0, 0, 10017,
       "trade disabled"},
      {"unknown symbol", "buy", "market", "NOPE", 0.1, 0, 0, 0, 10013, "unknown symbol NOPE"},
  };
  // Each case must fail with a TradeError carrying exactly the expected code and text; ASSERT
  // stops at the first mismatch and names the case.
  for (const auto& c : cases) {
    auto r = order(c.side, c.type, c.lots, c.entry, c.sl, c.tp, c.symbol);
    ASSERT_FALSE(r.ok()) << c.what;
    const TradeError* te = As<TradeError>(r.error());
    ASSERT_NE(te, nullptr) << c.what;
    EXPECT_EQ(te->Code, c.code) << c.what;
    EXPECT_EQ(te->Msg, c.msg) << c.what;
  }
  // A refused ORDER leaves nothing on the paper account.
  EXPECT_TRUE(e->Positions().empty());
  EXPECT_TRUE(e->Orders().empty());
  // Just outside the stops level passes.
  EXPECT_TRUE(order("buy", "limit", 0.1, 1.10002).ok());
  EXPECT_TRUE(order("buy", "market", 0.1, 0, 1.0999, 1.1001).ok());

  // With the switch off, even an order that passed above is refused with 10027.
  e->SetAlgoTrading(false);
  auto r = order("buy", "market", 0.1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(As<TradeError>(r.error())->Code, 10027);
  // A missing position and order are named as the executor reads them.
  auto st = server->SetLevels(Context::Background(), 999, {{"tp1", 1.2, 0.1}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(As<TradeError>(st.error())->Msg, "no such position");
  st = server->CancelOrder(Context::Background(), 999);
  EXPECT_EQ(As<TradeError>(st.error())->Msg, "no such order");
  // The only open position is the market buy from 429; the limit from 428 rests as an order and is
  // not among the positions.
  st = server->ModifyPosition(Context::Background(), e->Positions()[0].Ticket, 1.1, 0);
  EXPECT_EQ(As<TradeError>(st.error())->Code, 10016);  // a stop-loss above the bid of a buy
}

TEST_F(SimBroker, MisbehavesTheNextNRequestsThenBehaves) {
  auto e = broker();
  // The fields are mode, delay, code, msg and times. times=1 refuses just the next ORDER, after
  // which orders are answered normally again.
  e->Behave("ORDER", {Behaviour::Mode::kRefuse, {}, 10004, "requote", 1});
  auto first = order("buy", "market", 0.1);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(As<TradeError>(first.error())->Code, 10004);
  EXPECT_TRUE(order("buy", "market", 0.1).ok());
  // The refused first order opened nothing, so only the second one shows.
  EXPECT_EQ(e->Positions().size(), 1u);
}

TEST_F(SimBroker, ANettingAccountHoldsOnePositionPerSymbol) {
  auto e = broker("netting");
  auto a = order("buy", "market", 0.1);
  auto b = order("buy", "market", 0.1);
  // The opening buy fills 0.1, the second buy adds 0.1 and the sell removes 0.05, leaving 0.15
  // under a's ticket. The first event is a's own FILLED.
  auto c = order("sell", "market", 0.05);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  auto ps = e->Positions();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].Ticket, a->Ticket);
  EXPECT_EQ(ps[0].Side, "buy");
  EXPECT_DOUBLE_EQ(ps[0].Lots, 0.15);
  ASSERT_TRUE(awaitEvents(3));
  std::string pos = std::to_string(a->Ticket);
  // An adding deal reports its own order with the position's ticket and no lots, at the ask
  // 1.10012. The reducing sell reports 0.05 at the bid 1.1.
  EXPECT_EQ(seen()[1], "FILLED " + std::to_string(b->Ticket) + " " + pos + "  1.10012 ");
  EXPECT_EQ(seen()[2], "PARTIAL " + std::to_string(c->Ticket) + " " + pos + " 0.05 1.1 ");
  // An opposite deal larger than the position closes it and opens the rest the other way.
  auto d = order("sell", "market", 0.25);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(awaitEvents(5));
  EXPECT_EQ(seen()[3], "CLOSED  " + pos + "  1.1 close");
  EXPECT_EQ(seen()[4],
            "FILLED " + std::to_string(d->Ticket) + " " + std::to_string(d->Ticket) + "  1.1 ");
  ps = e->Positions();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].Side, "sell");
  EXPECT_DOUBLE_EQ(ps[0].Lots, 0.1);
}

TEST_F(SimBroker, PartialClosesCancelsLevelsAndJumpedQuotes) {
  auto e = broker();
  auto ctx = Context::Background();
  // The buy of 0.3 fills at 1.10012. Closing 0.1 leaves 0.2, and the tp1 level is set to take 0.1
  // of it at 1.1020.
  auto pos = order("buy", "market", 0.3, 0, 0, 1.1050);
  ASSERT_TRUE(pos.ok());
  ASSERT_TRUE(server->ClosePartial(ctx, pos->Ticket, 0.1).ok());
  ASSERT_TRUE(server->SetLevels(ctx, pos->Ticket, {{"tp1", 1.1020, 0.1}}).ok());
  // The sell limit rests above the bid, the buy stop above the ask, and the last buy limit far
  // below the market so that it is canceled instead.
  auto limit = order("sell", "limit", 0.1, 1.1030);
  auto stop = order("buy", "stop", 0.1, 1.1010);
  auto gone = order("buy", "limit", 0.1, 1.0900);
  ASSERT_TRUE(limit.ok() && stop.ok() && gone.ok());
  ASSERT_TRUE(server->CancelOrder(ctx, gone->Ticket).ok());
  // One jump from 1.1000 to 1.1060: the buy stop fills at the quote, the sell limit at the
  // better quote, the level and the take-profit close what is left of the position.
  e->Quote("EURUSD", 1.1060, 1.10612);
  // Seven events: the opening FILLED, the PARTIAL from ClosePartial, the CANCELED, then the five
  // caused by the jump.
  ASSERT_TRUE(awaitEvents(7));
  auto ev = seen();
  std::string p = std::to_string(pos->Ticket);
  EXPECT_EQ(ev[1].rfind("PARTIAL ", 0), 0u);
  EXPECT_NE(ev[1].find(" " + p + " 0.1 1.1 "), std::string::npos) << ev[1];
  // The limit fills at the bid 1.106 rather than 1.1030, while the stop fills at the ask 1.10612.
  // tp1 then takes 0.1 at 1.106, and the take-profit closes the last 0.1 at 1.106 instead of
  // 1.1050.
  EXPECT_EQ(ev[2], "CANCELED " + std::to_string(gone->Ticket) + "    ");
  EXPECT_EQ(ev[3], "FILLED " + std::to_string(limit->Ticket) + " " + std::to_string(limit->Ticket) +
                       "  1.106 ");
  EXPECT_EQ(ev[4], "FILLED " + std::to_string(stop->Ticket) + " " + std::to_string(stop->Ticket) +
                       "  1.10612 ");
  EXPECT_NE(ev[5].find(" " + p + " 0.1 1.106 tp1"), std::string::npos) << ev[5];
  EXPECT_EQ(ev[6], "CLOSED  " + p + "  1.106 tp");  // the take-profit at the better quote
  // The closed deal is looked up by position ticket, and its reason comes from the final close.
  auto closed = server->Closed(ctx, pos->Ticket);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->Reason, "tp");
}

TEST_F(SimBroker, APastPriceComesFromThePathWalkedOnTheServersClock) {
  auto e = broker();
  auto ctx = Context::Background();
  // With a two-hour offset, every time the expert reports is UTC plus 7200 seconds.
  e->SetServerOffset(std::chrono::hours(2));
  auto start = clock.Now();  // 09:00 UTC: the first quote
  auto ms = [](TimePoint t) {
    return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
  };
  // The path is 1.1 at start (from AddSymbol), 1.1010 at four minutes and 1.0990 at six minutes.
  clock.Advance(std::chrono::minutes(4));
  e->Quote("EURUSD", 1.1010, 1.10112);
  clock.Advance(std::chrono::minutes(2));
  e->Quote("EURUSD", 1.0990, 1.09912);
  // One millisecond before the first quote there is no history. At five minutes the latest earlier
  // quote is the four-minute one.
  auto before = server->TickAt(ctx, "EURUSD", ms(start) - 1);
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before->Found);
  auto mid = server->TickAt(ctx, "EURUSD", ms(start + std::chrono::minutes(5)));
  ASSERT_TRUE(mid.ok());
  EXPECT_TRUE(mid->Found);
  EXPECT_EQ(mid->Bid, 1.1010);
  auto bars = server->Bars(ctx, "EURUSD", 0, 10);
  ASSERT_TRUE(bars.ok()) << bars.error().Text();
  ASSERT_EQ(bars->size(), 2u);
  // Quotes at 0 and 4 minutes share the first five-minute bar (open 1.1, high and close 1.1010).
  // The six-minute quote alone makes the second bar, 300 seconds later.
  std::int64_t open = ms(start) / 1000 + 7200;  // server time, on a five-minute boundary
  EXPECT_EQ((*bars)[0], (wire::Bar{open, 1.1, 1.1010, 1.1, 1.1010, 12}));
  EXPECT_EQ((*bars)[1], (wire::Bar{open + 300, 1.0990, 1.0990, 1.0990, 1.0990, 12}));
  auto tick = server->Tick(ctx, "EURUSD");
  ASSERT_TRUE(tick.ok());
  EXPECT_EQ(tick->Time, ms(clock.Now()) / 1000 + 7200);
}

TEST_F(SimBroker, EventsBeforeTheReplyAndPositionsShownLate) {
  auto e = broker();
  auto ctx = Context::Background();
  e->SetEventsBeforeReply(true);
  // The FILLED arrives ahead of the ORDER reply, and the new position stays hidden for one second
  // on the injected clock.
  e->SetVisibleAfter(seconds(1));
  auto pos = order("buy", "market", 0.1);
  ASSERT_TRUE(pos.ok());
  auto lines = e->ReceivedText();
  ASSERT_TRUE(awaitEvents(1));  // the FILLED came before the ORDER reply
  // Until the delay passes, LEVELS treats the position as missing and the position list is empty.
  auto st = server->SetLevels(ctx, pos->Ticket, {{"tp1", 1.2, 0.05}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(As<TradeError>(st.error())->Msg, "no such position");
  auto ps = server->Positions(ctx);
  ASSERT_TRUE(ps.ok());
  EXPECT_TRUE(ps->empty());
  // Advancing exactly one second reaches the position's visible time.
  clock.Advance(seconds(1));
  EXPECT_TRUE(server->SetLevels(ctx, pos->Ticket, {{"tp1", 1.2, 0.05}}).ok());
  ps = server->Positions(ctx);
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->size(), 1u);
}

TEST_F(SimBroker, ConnectsAgainTwoSecondsAfterItsLinkEnds) {
  auto e = broker();
  e->StartReconnecting();
  server->Drop();
  ASSERT_TRUE(e->AwaitClosed());
  // At 1.9 seconds after the drop the expert must still be waiting.
  clock.Advance(milliseconds(1900));
  EXPECT_FALSE(server->Connected());
  // The 100 ms steps with short real sleeps let the reconnect loop see the clock pass 2 seconds,
  // whenever its wait began. The bound of 2000 steps keeps the test finite.
  for (int i = 0; i < 2000 && !server->Connected(); ++i) {
    clock.Advance(milliseconds(100));  // past 2 seconds, whenever the expert began to wait
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_TRUE(server->Connected());
}

TEST(SimScript, ReadsTheAccountSymbolsMisbehaviourAndPath) {
  auto s = ParseScript(
      "# a netting account that refuses its first order\n"
      "account balance=5000 margin_mode=netting algo=1 server_offset=7200\n"
      "symbol XAUUSD digits=2 point=0.01 stops_level=20 bid=2400 ask=2400.3 description=Gold\n"
      "misbehave ORDER refuse times=1 code=10004 msg=requote\n"
      "path XAUUSD 2401/2401.3 2399.5/2399.8\n");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // Keys not present in the script, such as the symbol's lot sizes, keep their defaults; only the
  // given values are checked.
  EXPECT_EQ(s->balance, 5000);
  EXPECT_EQ(s->margin_mode, "netting");
  EXPECT_EQ(s->server_offset, std::chrono::hours(2));
  ASSERT_EQ(s->symbols.size(), 1u);
  EXPECT_EQ(s->symbols[0].spec.StopsLevel, 20);
  EXPECT_EQ(s->symbols[0].spec.Digits, 2);
  EXPECT_EQ(s->symbols[0].ask, 2400.3);
  ASSERT_EQ(s->misbehave.size(), 1u);
  EXPECT_EQ(s->misbehave[0].b.times, 1);
  EXPECT_EQ(s->misbehave[0].b.msg, "requote");
  ASSERT_EQ(s->path.size(), 2u);
  EXPECT_EQ(s->path[1].second, (std::pair{2399.5, 2399.8}));

  for (auto [text, err] : {
           std::pair{"symbol A point=0",
                     "script line 1: symbol: point, tick size, lot step and "
                     "minimum lot must be above zero"},
           {"\nmisbehave ORDER shout",
            "script line 2: misbehave: mode refuse, delay, silent or drop"},
           {"path A 1.1", "script line 1: path: quote \"1.1\" is not bid/ask"},
           {"teleport", "script line 1: unknown directive \"teleport\""},
       }) {
    auto bad = ParseScript(text);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.error().Text(), err);
  }
}

TEST_F(SimBroker, AScriptDrivesTheExpert) {
  auto s = ParseScript(
      "account margin_mode=netting\n"
      "misbehave ORDER refuse times=1 code=10004 msg=requote\n");
  ASSERT_TRUE(s.ok());
  auto e = broker();
  // The script is applied to an expert linked as hedging; the single merged position below shows
  // that netting took effect.
  e->ApplyScript(*s);
  // The first order gets the scripted requote. The next two buys net to 0.2, and the sell of 0.05
  // leaves 0.15.
  EXPECT_FALSE(order("buy", "market", 0.1).ok());
  EXPECT_TRUE(order("buy", "market", 0.1).ok());
  EXPECT_TRUE(order("buy", "market", 0.1).ok());
  EXPECT_TRUE(order("sell", "market", 0.05).ok());
  ASSERT_EQ(e->Positions().size(), 1u);
  EXPECT_DOUBLE_EQ(e->Positions()[0].Lots, 0.15);
}

}  // namespace
}  // namespace kvn::sim
