/*
 * Tests the bridge Server end to end: each fixture test starts a fresh server on a loopback port
 * with a manual clock, links simulated experts or raw streams to it, and checks what crosses the
 * wire and what the server's calls and callbacks return. Greetings are admitted or refused by
 * token, protocol version, terminal folder and account. Requests become result values or typed
 * errors, with version gates, lost links and switching off ending calls that are still waiting.
 * Deadlines and greeting limits move only when the test advances the clock, while waits for the
 * server's own tasks run in real time through await or awaitReal. The plain tests at the end check
 * Listen's host rule, the token file and SameFolder without a server.
 */
#include "bridge/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/numbers.h"
#include "bridge/server_fixture.h"
#include "bridge/token.h"
#include "testing/sim_expert/sim_expert.h"

namespace kvn::bridge {
namespace {

// Both transports share one server and one link counter, so each round adds two to the count: one
// when the link is adopted and one when it is lost.
TEST_F(BridgeServer, AdmitsTheRightTokenOverEachTransport) {
  for (std::string transport : {"socket", "pipe"}) {
    int before = linkCount();
    auto e = expert(transport);
    ASSERT_TRUE(e->Connect().ok()) << transport;
    auto g = e->AwaitGreeting();
    ASSERT_TRUE(g.has_value()) << transport;
    EXPECT_EQ(g->Kind, "WELCOME");
    EXPECT_EQ(g->Str("token"), kToken);
    // Only the pipe transport is given a wake event name in its WELCOME; over the socket the field
    // reads empty.
    EXPECT_EQ(g->Str("wake"), transport == "pipe" ? WakeName(server->Port()) : "");
    ASSERT_TRUE(await([&] { return links == before + 1; }));
    EXPECT_TRUE(server->Connected());
    EXPECT_EQ(server->Link(), transport);
    // Destroying the simulated expert closes its connection, which the server treats as losing the
    // link.
    e.reset();
    ASSERT_TRUE(await([&] { return links == before + 2; }));  // the link is lost
  }
}

TEST_F(BridgeServer, RefusesAWrongTokenAndClosesTheConnection) {
  auto e = expert("socket", {}, "ffffffffffffffffffffffffffffffff");
  ASSERT_TRUE(e->Connect().ok());
  auto g = e->AwaitGreeting();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Kind, "ERROR");
  EXPECT_EQ(g->Str("msg"), "bridge token mismatch — run Fix MT5 connection");
  // A refused greeting is answered and then the connection is closed, so there is no link and Ping
  // fails with ErrNoExpert rather than waiting.
  EXPECT_TRUE(e->AwaitClosed());
  EXPECT_FALSE(server->Connected());
  EXPECT_TRUE(Is(server->Ping(Context::Background()).error(), ErrNoExpert));
}

TEST_F(BridgeServer, OrderCarriesTheKeysAndNumberTextAndItsReplyBecomesAResult) {
  // SetAccount supplies the acct key that is written into the order line.
  server->SetAccount([] { return std::string("51234"); });
  auto e = linked();
  OrderRequest req{"EURUSD", "buy", "market", 0.1, 0, 1.0995, 1.101, 20, "kvn:g1"};
  auto r = server->OpenOrder(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(e->Positions().size(), 1u);
  EXPECT_EQ(r->Ticket, e->Positions()[0].Ticket);
  // A market buy fills at the ask that was given to AddSymbol for EURUSD, 1.10012, not at the bid
  // of 1.1.
  EXPECT_EQ(r->Price, 1.10012);
  auto lines = e->ReceivedText();
  ASSERT_FALSE(lines.empty());
  // Keys come out in alphabetical order and numbers as short text (0.1, 1.0995, 1.101). id=1 is
  // the link's first request.
  EXPECT_EQ(lines.back(),
            "ORDER|acct=51234|comment=kvn:g1|entry=0|id=1|lots=0.1|side=buy|sl=1.0995|"
            "slippage=20|symbol=EURUSD|tp=1.101|type=market");
}

TEST_F(BridgeServer, ARefusalBecomesATradeErrorThroughWrapping) {
  auto e = linked();
  auto r =
      server->OpenOrder(Context::Background(), {"EURUSD", "sell", "market", 1, 0, 0, 0, 10, ""});
  ASSERT_TRUE(r.ok());
  // From here on, MODIFY is refused with retcode 10016, so the order placed above still succeeds.
  e->Behave("MODIFY", {Mode::kRefuse, {}, 10016, "invalid stops"});
  auto st = server->ModifyPosition(Context::Background(), r->Ticket, 1.2, 1.0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "trade rejected: invalid stops (retcode 10016)");
  // Wrapping adds context to the text, but As still finds the TradeError inside, with its code and
  // message intact.
  Error wrapped = Wrap(st.error(), "modify %d", r->Ticket);
  const TradeError* te = As<TradeError>(wrapped);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Code, 10016);
  EXPECT_EQ(te->Msg, "invalid stops");
}

TEST_F(BridgeServer, TooOldForAStopOrderIsRefusedBeforeSending) {
  sim::Identity id;
  id.Bridge = "1.18";
  auto e = linked(id);
  auto r = server->OpenOrder(Context::Background(), {"EURUSD", "buy", "stop", 1, 1.2, 0, 0, 0, ""});
  ASSERT_FALSE(r.ok());
  // The expert reports bridge 1.18 and stop orders need 1.19, so the check fails locally before
  // any line is written.
  EXPECT_TRUE(Is(r.error(), ErrExpertTooOld));
  EXPECT_EQ(r.error().Text(),
            "stop orders need the Korvane expert 1.19 in MetaTrader (it has 1.18): bridge EA too "
            "old for this command — restart MetaTrader 5");
  ASSERT_TRUE(server->Ping(Context::Background()).ok());
  for (const auto& m : e->Received()) EXPECT_NE(m.Kind, "ORDER");
  // The Ping after the refusal is sent as id 1, which shows the refused order never took a request
  // id.
  EXPECT_EQ(e->Received().back().Str("id"), "1");  // the refused order used no id
}

TEST_F(BridgeServer, VersionGates) {
  struct Case {
    std::string version;
    bool watch, levels;
  } cases[] = {{"1.9", false, false}, {"1.24", true, true}, {"1.100", true, true},
               {"1", false, false},   {"", false, false},   {"2.0", true, true}};
  for (const auto& c : cases) {
    // Versions are compared part by part as numbers. For example 1.100 passes 1.24 because 100 >
    // 24, and 1.9 fails 1.13 because 9 < 13. A bare "1" or an empty string passes neither gate.
    EXPECT_EQ(BridgeAtLeast(c.version, 1, 24), c.watch) << c.version;
    EXPECT_EQ(BridgeAtLeast(c.version, 1, 13), c.levels) << c.version;
  }
}

// A decision's three reads go out before the first answer is awaited, and each keeps its
// own failure.
TEST_F(BridgeServer, LookAsksTickPositionsAndOrdersAtOnce) {
  auto e = linked();
  // The placed order gives Look exactly one position to report.
  auto placed =
      server->OpenOrder(Context::Background(), {"EURUSD", "buy", "market", 0.1, 0, 0, 0, 0, ""});
  ASSERT_TRUE(placed.ok()) << placed.error().Text();

  Glance g = server->Look(Context::Background(), "EURUSD");
  ASSERT_TRUE(g.Tick.ok()) << g.Tick.error().Text();
  EXPECT_EQ(g.Tick->Ask, 1.10012);
  ASSERT_TRUE(g.Positions.ok());
  ASSERT_EQ(g.Positions->size(), 1u);
  EXPECT_EQ(g.Positions->front().Ticket, placed->Ticket);
  ASSERT_TRUE(g.Orders.ok());
  EXPECT_TRUE(g.Orders->empty());

  // A refused price leaves the positions and orders read.
  e->Behave("GET_TICK", {Mode::kRefuse, {}, 4301, "unknown symbol", 1});
  // The tick fails with the expert's TradeError, while positions and orders are still answered on
  // their own.
  g = server->Look(Context::Background(), "EURUSD");
  ASSERT_FALSE(g.Tick.ok());
  EXPECT_NE(As<TradeError>(g.Tick.error()), nullptr);
  EXPECT_TRUE(g.Positions.ok());
  EXPECT_TRUE(g.Orders.ok());

  // With the price unanswered, the other two lines are already out; a dropped link then
  // ends the wait of every one of them.
  e->Behave("GET_TICK", {Mode::kSilent});
  // Look runs on another thread because its GET_TICK is never answered and would block the test.
  auto pending = std::async(std::launch::async,
                            [&] { return server->Look(Context::Background(), "EURUSD"); });
  // The two earlier Looks each sent one GET_ORDERS, so a third one seen means this Look's other
  // reads are already out.
  ASSERT_TRUE(e->AwaitRequests("GET_ORDERS", 3));
  // Switching off drops the link, which ends the tick read that is still waiting with
  // ErrExpertGone.
  server->SetEnabled(false);
  g = pending.get();
  ASSERT_FALSE(g.Tick.ok());
  EXPECT_TRUE(Is(g.Tick.error(), ErrExpertGone));
}

TEST_F(BridgeServer, LookOfAnExpertTooOldForOrdersAsksTheOtherTwo) {
  sim::Identity id;
  id.Bridge = "1.2";
  auto e = linked(id);
  // An expert reporting bridge 1.2 gets the tick and positions reads, but the orders read is
  // refused locally and no GET_ORDERS is ever sent.
  Glance g = server->Look(Context::Background(), "EURUSD");
  EXPECT_TRUE(g.Tick.ok());
  EXPECT_TRUE(g.Positions.ok());
  ASSERT_FALSE(g.Orders.ok());
  EXPECT_TRUE(Is(g.Orders.error(), ErrExpertTooOld));
  for (const auto& m : e->Received()) EXPECT_NE(m.Kind, "GET_ORDERS");
}

TEST_F(BridgeServer, ADroppedLinkFailsTheWaitingCall) {
  auto e = linked();
  // The expert drops the link when the CLOSE arrives, so ticket 42 does not need to exist for this
  // test.
  e->Behave("CLOSE", {Mode::kDropLink});
  auto st = server->ClosePosition(Context::Background(), 42);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrExpertGone));
  EXPECT_EQ(st.error().Text(), "EA disconnected mid-request");
  EXPECT_TRUE(e->AwaitClosed());
}

TEST_F(BridgeServer, ASilentExpertGivesTheNoAnswerFailure) {
  auto e = linked();
  e->Behave("GET_TICK", {Mode::kSilent});
  // The timeout runs on the manual clock, so the deadline passes only when clock.Advance is called
  // below.
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, seconds(2));
  // ctx is a structured binding, so the lambda takes it by an init-capture copy.
  auto pending = std::async(std::launch::async, [&, c = ctx] { return server->Tick(c, "EURUSD"); });
  // Waiting for the request to arrive makes the deadline pass while the request is waiting for its
  // answer, which produces the no-answer error.
  ASSERT_TRUE(e->AwaitRequests("GET_TICK", 1));
  clock.Advance(seconds(2));
  auto r = pending.get();
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNoAnswer));
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(
      r.error().Text(),
      "bridge request GET_TICK: context deadline exceeded (MetaTrader did not answer in time)");
}

TEST_F(BridgeServer, TwoQuickSnapshotsReachTheCallbackOnceWithTheSecond) {
  // The callback records each balance and then blocks until release, which keeps the server's
  // snapshot delivery busy.
  server->OnSnapshot([&](const Snapshot& s) {
    std::unique_lock lk(mu);
    balances.push_back(s.Account.Balance);
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  auto e = linked();
  e->SetBalance(1);
  ASSERT_TRUE(e->PushSnap().ok());
  // Once balance 1 has arrived, the pushes of 2 and 3 are read while the callback is still held.
  ASSERT_TRUE(await([&] { return balances.size() == 1; }));  // the callback now holds on
  e->SetBalance(2);
  ASSERT_TRUE(e->PushSnap().ok());
  e->SetBalance(3);
  ASSERT_TRUE(e->PushSnap().ok());
  // The Ping reply comes back on the same connection after both pushes, so both pushes have been
  // read before the callback is let go.
  ASSERT_TRUE(server->Ping(Context::Background()).ok());  // both read by now
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(await([&] { return balances.size() == 2; }));
  // Of the two snapshots that arrived while the callback was held, only the newer one (3) is
  // delivered; balance 2 is never seen.
  EXPECT_EQ(balances, (std::vector<double>{1, 3}));
  EXPECT_EQ(server->Snapshot()->Account.Balance, 3);
}

TEST_F(BridgeServer, AnUngreetedConnectionsEventsNeverReachTheCallback) {
  server->OnEvent([&](const Msg& m) {
    std::lock_guard g(mu);
    orders.push_back(m.Str("order"));
    cv.notify_all();
  });
  auto raw = platform::DialTCP(server->Addr());
  ASSERT_TRUE(raw.ok());
  // This raw connection sends an event without a HELLO first.
  ASSERT_TRUE((*raw)->Write("FILLED|order=1|position=1|price=1.1\n").ok());
  char buf[64];
  auto n = (*raw)->Read(buf);  // the server closes it
  ASSERT_TRUE(n.ok());
  // A read of zero bytes means the server closed the stream without forwarding the event.
  EXPECT_EQ(*n, 0u);

  auto e = linked();
  Msg filled;
  filled.Kind = "FILLED";
  filled.Set("order", "2").Set("position", "2").Set("price", "1.1");
  ASSERT_TRUE(e->Send(filled).ok());
  // Only the event from the greeted expert reaches OnEvent, so the list holds order 2 alone.
  ASSERT_TRUE(await([&] { return !orders.empty(); }));
  std::lock_guard g(mu);
  EXPECT_EQ(orders, std::vector<std::string>{"2"});
}

TEST_F(BridgeServer, ASilentConnectionIsClosedAtTheGreetingLimit) {
  auto raw = platform::DialTCP(server->Addr());
  ASSERT_TRUE(raw.ok());
  // The read blocks until the server closes the connection, so it runs on another thread while the
  // test advances the clock.
  auto read = std::async(std::launch::async, [&] {
    char buf[64];
    return (*raw)->Read(buf);
  });
  // The server notes the connection's greeting limit when it accepts it, which this test
  // cannot see; each step moves the clock past any limit noted before it.
  for (int i = 0;
       i < 500 && read.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
    clock.Advance(seconds(11));
  }
  // If the loop ran out before the close, this get would block.
  auto n = read.get();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST_F(BridgeServer, AFullEventQueueIsLoggedAndFlagged) {
  // The callback does not return until TearDown sets release, so events pile up in the server's
  // queue.
  server->OnEvent([&](const Msg&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  });
  auto e = linked();
  std::string many;
  // 1030 events against a callback that is stuck on the first one overflow the queue.
  for (int i = 0; i < 1030; ++i) many += "FILLED|order=" + std::to_string(i) + "\n";
  ASSERT_TRUE(e->SendRaw(many).ok());
  // The Ping reply comes after all 1030 lines, so by then every event has been read or dropped.
  ASSERT_TRUE(server->Ping(Context::Background()).ok());
  EXPECT_TRUE(server->TakeEventsLost());
  // TakeEventsLost reports the flag and clears it, so a second call returns false.
  EXPECT_FALSE(server->TakeEventsLost());
}

TEST_F(BridgeServer, AnOversizedLineEndsTheLink) {
  auto e = linked();
  // A 70000-byte line ends the link instead of being delivered.
  ASSERT_TRUE(e->SendRaw(std::string(70000, 'x') + "\n").ok());
  EXPECT_TRUE(e->AwaitClosed());
  // The fixture's link callback runs once when the link is adopted and once when it is lost, which
  // gives a count of 2.
  ASSERT_TRUE(await([&] { return links == 2; }));  // admitted, then lost
  EXPECT_FALSE(server->Connected());
}

// Builds an identity with only the login, trade server and terminal path set; every other field
// keeps its default.
sim::Identity account(std::string login, std::string server, std::string terminal) {
  sim::Identity id;
  id.Account = std::move(login);
  id.Server = std::move(server);
  id.Terminal = std::move(terminal);
  return id;
}

TEST_F(BridgeServer, GreetingRefusals) {
  // The profile's own terminal is C:\MT5, and it is bound to account 123 at Broker-Live.
  server->SetTerminal([] { return std::string("C:\\MT5\\terminal64.exe"); });
  server->SetBound([] { return std::pair<std::string, std::string>("123", "Broker-Live"); });
  struct Case {
    std::string name;
    sim::Identity id;
    std::string msg;
    bool not_in;
  } cases[] = {
      {"version 2",
       [] {
         // The account and terminal match the binding, so only the protocol version can cause the
         // refusal.
         sim::Identity i = account("123", "Broker-Live", "C:\\MT5\\terminal64.exe");
         i.ProtocolVersion = "2";
         return i;
       }(),
       "protocol version mismatch: app speaks 1", false},
      {"version 1.0",
       [] {
         sim::Identity i = account("123", "Broker-Live", "C:\\MT5\\terminal64.exe");
         // The version is matched as exact text, so "1.0" is refused even though it reads as
         // version 1.
         i.ProtocolVersion = "1.0";
         return i;
       }(),
       "protocol version mismatch: app speaks 1", false},
      {"foreign terminal", account("123", "Broker-Live", "D:\\Other\\terminal64.exe"),
       "this Korvane profile belongs to the MetaTrader in C:\\MT5: remove the Korvane expert from "
       "this terminal, or set it up from its own profile",
       false},
      {"not logged in",
       [] {
         sim::Identity i = account("999", "", "D:\\Other\\terminal64.exe");
         i.Broker = "";
         return i;
       }(),
       "", false},
  };
  // The not-logged-in check comes after the terminal check, so it needs a terminal that
  // passes: the profile's own folder is exempt, a greeting without a terminal is not.
  cases[3].id.Terminal = "";
  // The message names the bound account, 123 at Broker-Live, and the greeting's account 999, which
  // has no broker or server.
  cases[3].msg =
      "this Korvane profile trades account 123 (Broker-Live), and this MetaTrader is on account "
      "999 without being logged in at its broker: log it in, or remove the Korvane expert from "
      "this terminal";
  cases[3].not_in = true;
  for (const auto& c : cases) {
    auto e = expert("socket", c.id);
    ASSERT_TRUE(e->Connect().ok()) << c.name;
    auto g = e->AwaitGreeting();
    ASSERT_TRUE(g.has_value()) << c.name;
    EXPECT_EQ(g->Kind, "ERROR") << c.name;
    EXPECT_EQ(g->Str("msg"), c.msg) << c.name;
    EXPECT_TRUE(e->AwaitClosed()) << c.name;
    EXPECT_FALSE(server->Connected()) << c.name;
    if (c.not_in) {
      auto r = server->Refused();
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->NotIn);
      // The clock never moves in this test, so the refusal is stamped with the current manual
      // time.
      EXPECT_EQ(r->Since, clock.Now());
      EXPECT_EQ(r->Live.Account, "123");
    }
  }
  // Of the four refusals, only the foreign-terminal one and the not-logged-in one are kept.
  EXPECT_EQ(server->Refusals().size(), 2u);  // versions and tokens leave nothing behind
}

TEST_F(BridgeServer, AnotherAccountIsRefusedUnlessItIsTheBoundOne) {
  // With no bound account set in this test, the first expert to link is accepted, and its account
  // 124 is the one that is traded.
  auto first = linked(account("124", "Broker-Live", "C:\\A\\terminal64.exe"));
  auto other = expert("socket", account("125", "Broker-Live", "C:\\B\\terminal64.exe"));
  ASSERT_TRUE(other->Connect().ok());
  auto g = other->AwaitGreeting();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Str("msg"),
            "this Korvane profile already trades account 124 (Broker-Live): remove the Korvane "
            "expert from this terminal, or point it at its own profile");

  // Once account 126 is bound, a greeting from 126 replaces the link of the unbound 124.
  server->SetBound([] { return std::pair<std::string, std::string>("126", "Broker-Live"); });
  clock.Advance(seconds(1));  // the newest refusal is told apart by its time
  int before = linkCount();
  // The server name is written in lowercase, so "broker-live" matches the bound "Broker-Live".
  auto bound = expert("socket", account("126", "broker-live", "C:\\C\\terminal64.exe"));
  ASSERT_TRUE(bound->Connect().ok());
  ASSERT_EQ(bound->AwaitGreeting()->Kind, "WELCOME");
  EXPECT_TRUE(first->AwaitClosed());  // the wrong link is pushed out
  ASSERT_TRUE(await([&] { return links == before + 1; }));
  EXPECT_EQ(server->Hello()->Account, "126");
  // The newest refusal is the pushed-out link: its greeting named 124 while the bound account was
  // 126.
  auto r = server->Refused();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Hello.Account, "124");
  EXPECT_EQ(r->Live.Account, "126");
}

TEST_F(BridgeServer, AHeldLinkRefusesRequestsAndItsEvents) {
  // Binds account 123 at Broker-Live; the expert below greets with account 123 but at Broker-Demo.
  server->SetBound([] { return std::pair<std::string, std::string>("123", "Broker-Live"); });
  server->OnEvent([&](const Msg& m) {
    std::lock_guard g(mu);
    orders.push_back(m.Str("order"));
    cv.notify_all();
  });
  // On the bound login but at another server: the terminal is logged into another account.
  auto e = linked(account("123", "Broker-Demo", ""));
  EXPECT_TRUE(server->Held().has_value());
  EXPECT_FALSE(server->Live());
  // A held link stays open, but requests fail with ErrOtherAccount instead of being sent.
  EXPECT_TRUE(Is(server->Ping(Context::Background()).error(), ErrOtherAccount));
  Msg filled;
  filled.Kind = "FILLED";
  filled.Set("order", "1");
  ASSERT_TRUE(e->Send(filled).ok());
  sim::Identity offline = account("123", "Broker-Demo", "");
  offline.Online = false;
  e->SetIdentity(offline);
  ASSERT_TRUE(e->PushAccount().ok());
  // A held link's pushes still tell whether its terminal is online: that marks both lines read.
  for (int i = 0; i < 5000 && !server->Offline(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(server->Offline());
  // While the link is held, the offline push updates Offline but does not fill Account.
  EXPECT_FALSE(server->Account().has_value());
  // Matching the bound server without regard to case ("broker-demo") releases the hold, so
  // requests go through again.
  server->SetBound([] { return std::pair<std::string, std::string>("123", "broker-demo"); });
  EXPECT_FALSE(server->Held().has_value());
  ASSERT_TRUE(server->Ping(Context::Background()).ok());
  std::lock_guard g(mu);
  // The FILLED event sent while the link was held is not delivered later, even after the hold is
  // released.
  EXPECT_TRUE(orders.empty());
}

TEST_F(BridgeServer, AccountPushesCacheCallAndBringServerTimeForward) {
  std::atomic<int> changed{0};
  server->OnAccount([&](const AccountState&) { ++changed; });
  auto e = linked();
  ASSERT_TRUE(e->PushAccount().ok());
  ASSERT_TRUE(server->Ping(Context::Background()).ok());
  auto a = server->Account();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Balance, 10000);
  // ServerTime is a count of whole seconds.
  std::int64_t t0 = a->ServerTime;
  clock.Advance(std::chrono::milliseconds(2900));
  // Between pushes, the server time is moved forward by the manual clock in whole seconds: 2900 ms
  // adds 2, and the leftover 0.9 s is dropped.
  EXPECT_EQ(server->Account()->ServerTime, t0 + 2);
  ASSERT_TRUE(e->PushAccount().ok());  // only the server time moved
  ASSERT_TRUE(server->Ping(Context::Background()).ok());
  // The second push changed only the server time, so OnAccount was not called a second time.
  EXPECT_EQ(changed.load(), 1);
  EXPECT_TRUE(server->More().Known);

  // Drop clears the link, the cached account and the snapshot, but keeps the More figures.
  server->Drop();
  EXPECT_FALSE(server->Connected());
  EXPECT_FALSE(server->Account().has_value());
  EXPECT_FALSE(server->Snapshot().has_value());
  EXPECT_TRUE(server->More().Known);  // the extended figures stay
}

TEST_F(BridgeServer, SwitchingOffFailsWaitingRequestsAndRefusesConnections) {
  auto e = linked();
  e->Behave("GET_POSITIONS", {Mode::kSilent});
  auto pending =
      std::async(std::launch::async, [&] { return server->Positions(Context::Background()); });
  ASSERT_TRUE(e->AwaitRequests("GET_POSITIONS", 1));
  // Switching off fails the GET_POSITIONS that is still waiting and closes the expert's
  // connection.
  server->SetEnabled(false);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrExpertGone));
  EXPECT_FALSE(server->Connected());
  EXPECT_TRUE(e->AwaitClosed());
  // While the bridge is switched off, new connections are still accepted at the transport level,
  // but they are closed unread.
  ASSERT_TRUE(e->Connect().ok());
  EXPECT_TRUE(e->AwaitClosed());  // closed before a line is read
  EXPECT_FALSE(e->AwaitGreeting(std::chrono::milliseconds(0)).has_value());

  // A connection that came in just before does not link either.
  server->SetEnabled(true);
  // This connection is accepted while the bridge is on; switching off before its HELLO must still
  // keep it from linking.
  auto raw = platform::DialTCP(server->Addr());
  ASSERT_TRUE(raw.ok());
  server->SetEnabled(false);
  ASSERT_TRUE((*raw)->Write(std::string("HELLO|token=") + kToken + "|version=1\n").ok());
  char buf[64];
  auto n = (*raw)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);  // no WELCOME
  EXPECT_FALSE(server->Connected());
}

// A greeting whose WELCOME is still being written when the bridge is switched off must not
// link. The link's second HELLO waits for its WELCOME behind a long line that the expert does
// not read, so switching off lands between the greeting's checks and the adoption.
TEST_F(BridgeServer, SwitchingOffDuringAGreetingDoesNotLink) {
  auto hello = std::string("HELLO|bridge=1.30|token=") + kToken + "|version=1\n";
  // The pipe is used because its small buffers let one long write block the connection.
  auto first = platform::DialPipe(PipeName(server->Port()));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->Write(hello).ok());
  ASSERT_TRUE(await([&] { return links == 1; }));
  auto stuck = std::async(std::launch::async, [&] {
    // 8 << 20 is 8388608 bytes, far more than the pipe can buffer, so the server's write of this
    // line stalls partway.
    return server->FindSymbols(Context::Background(), std::string(8 << 20, 'q'), 1);
  });
  std::string seen;  // WELCOME, then the start of the long line: its write holds the line
  char chunk[4096];
  // Reads only until the request line starts, then stops reading, which leaves the rest of the
  // long line stuck in the pipe.
  while (seen.find("FIND_SYMBOLS") == std::string::npos) {
    auto n = (*first)->Read(chunk);
    ASSERT_TRUE(n.ok() && *n > 0);
    seen.append(chunk, *n);
  }
  // A second HELLO on the already linked connection is answered by a WELCOME that has to wait
  // behind the stalled FIND_SYMBOLS write.
  ASSERT_TRUE((*first)->Write(hello).ok());
  // Polls Traffic instead of using await because Traffic takes the server's locks, not mu.
  ASSERT_TRUE(awaitReal([&] { return server->Traffic()["out WELCOME"] == 2; }));
  server->SetEnabled(false);
  EXPECT_FALSE(stuck.get().ok());
  char buf[4096];
  // Draining the rest of the long line lets the reads reach the close.
  while (true) {  // the server shut the connection down
    auto n = (*first)->Read(buf);
    if (!n.ok() || *n == 0) break;
  }
  EXPECT_FALSE(server->Connected());
  EXPECT_EQ(linkCount(), 1);
}

TEST_F(BridgeServer, LevelsAndWatchNumberText) {
  auto e = linked();
  auto r =
      server->OpenOrder(Context::Background(), {"EURUSD", "buy", "market", 2.05, 0, 0, 0, 0, ""});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(
      server->SetLevels(Context::Background(), r->Ticket, {{"tp1", 1.2, 2}, {"tp2", 1.25, 0.05}})
          .ok());
  // 1999 microseconds is sent as every=1, so the period is cut down to whole milliseconds, not
  // rounded up to 2. quiet=false is sent as 0.
  ASSERT_TRUE(server->Watch(Context::Background(), std::chrono::microseconds(1999), false).ok());
  ASSERT_TRUE(server->ModifyPosition(Context::Background(), r->Ticket, 0, 0).ok());
  auto lines = e->ReceivedText();
  ASSERT_GE(lines.size(), 4u);
  std::string t = std::to_string(r->Ticket);
  // The order took id 1, so the next three requests are numbered 2, 3 and 4. Each level is written
  // as name@price@lots.
  EXPECT_EQ(lines[lines.size() - 3], "LEVELS|id=2|levels=tp1@1.2@2;tp2@1.25@0.05|ticket=" + t);
  EXPECT_EQ(lines[lines.size() - 2], "WATCH|every=1|id=3|quiet=0");
  EXPECT_EQ(lines[lines.size() - 1], "MODIFY|id=4|sl=0|ticket=" + t + "|tp=0");
  EXPECT_TRUE(server->Levels());

  sim::Identity old;
  old.Bridge = "1.9";
  e.reset();
  auto e2 = linked(old);
  // Bridge 1.9 is below 1.24, so Watch is refused locally, and it is below 1.13, so Levels reports
  // false.
  EXPECT_TRUE(Is(server->Watch(Context::Background(), std::chrono::milliseconds(200), true).error(),
                 ErrExpertTooOld));
  EXPECT_FALSE(server->Levels());
}

TEST_F(BridgeServer, PaperAccountFillsRestingOrdersAndHitsStops) {
  server->OnEvent([&](const Msg& m) {
    std::lock_guard g(mu);
    orders.push_back(m.Kind + " " + m.Str("reason"));
    cv.notify_all();
  });
  auto e = linked();
  auto ctx = Context::Background();
  auto limit =
      server->OpenOrder(ctx, {"EURUSD", "buy", "limit", 0.5, 1.099, 1.098, 1.102, 0, "kvn:a"});
  ASSERT_TRUE(limit.ok()) << limit.error().Text();
  auto os = server->Orders(ctx);
  ASSERT_TRUE(os.ok());
  ASSERT_EQ(os->size(), 1u);
  EXPECT_EQ((*os)[0].Kind, "limit");
  // The quotes are bid/ask pairs. The ask 1.0996 is still above the limit, so nothing fills. The
  // ask then reaches 1.099, which fills the order. Finally the bid falls to 1.0979, below the
  // stop-loss, which closes the position.
  e->Path("EURUSD", {{1.0995, 1.0996}, {1.0989, 1.099}, {1.0979, 1.098}});
  ASSERT_TRUE(await([&] { return orders.size() == 2; }));
  // A FILLED event has no reason, so its entry ends with a space after the kind.
  EXPECT_EQ(orders, (std::vector<std::string>{"FILLED ", "CLOSED sl"}));
  auto closed = server->Closed(ctx, limit->Ticket);
  ASSERT_TRUE(closed.ok()) << closed.error().Text();
  EXPECT_EQ(closed->State, "closed");
  EXPECT_EQ(closed->Reason, "sl");
  EXPECT_EQ(closed->Price, 1.0979);       // the quote jumped past the stop-loss of 1.098
  // The loss is counted from the fill at 1.099: 1.0979 - 1.099 = -0.0011, which is -110 ticks of
  // size 0.00001.
  EXPECT_DOUBLE_EQ(closed->Profit, -55);  // 110 ticks of 1 at half a lot
  auto ps = server->Positions(ctx);
  ASSERT_TRUE(ps.ok());
  EXPECT_TRUE(ps->empty());
  // Spec returns the figures that were given to AddSymbol through eurusd().
  auto sym = server->Spec(ctx, "EURUSD");
  ASSERT_TRUE(sym.ok()) << sym.error().Text();
  EXPECT_EQ(sym->Digits, 5);
  EXPECT_EQ(sym->Point, 0.00001);
  EXPECT_EQ(sym->MarginPerLot, 1000);
  auto hits = server->FindSymbols(ctx, "euro", 5);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Description, "Euro vs US Dollar");
  auto unknown = server->Spec(ctx, "NOPE");
  ASSERT_FALSE(unknown.ok());
  // An unknown symbol comes back as a TradeError with code 4301.
  EXPECT_EQ(As<TradeError>(unknown.error())->Code, 4301);
}

TEST_F(BridgeServer, WritesSetTheWakeEventOverThePipe) {
  auto e = expert("pipe");
  ASSERT_TRUE(e->Connect().ok());
  auto g = e->AwaitGreeting();
  ASSERT_TRUE(g && g->Kind == "WELCOME");
  auto wake = platform::OpenWakeEvent(g->Str("wake"));
  ASSERT_TRUE(wake.ok()) << wake.error().Text();
  ASSERT_TRUE(await([&] { return links == 1; }));
  (void)(*wake)->Wait(std::chrono::milliseconds(0));  // the WELCOME's own set
  // The Ping writes one request line, which sets the wake event again.
  ASSERT_TRUE(server->Ping(Context::Background()).ok());
  EXPECT_TRUE(*(*wake)->Wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(*(*wake)->Wait(std::chrono::milliseconds(0)));  // sets collapse into one
}

TEST_F(BridgeServer, NoLinkFailsAtOnceAndUsesNoId) {
  // With no link, calls fail immediately instead of waiting, and they use no request id.
  EXPECT_EQ(server->Ping(Context::Background()).error().Text(), "no EA connected");
  EXPECT_TRUE(Is(server->CancelOrder(Context::Background(), 1).error(), ErrNoExpert));
  auto e = linked();
  ASSERT_TRUE(server->Ping(Context::Background()).ok());
  // The two failed calls used no id, so the first Ping on the link is id 1.
  EXPECT_EQ(e->Received().back().Str("id"), "1");
  auto traffic = server->Traffic();
  EXPECT_EQ(traffic["out PING"], 1);
  EXPECT_EQ(traffic["in PING"], 1);
}

// Any local user can open connections that never greet; at the cap the oldest waiting one
// makes room, so the expert always gets in.
TEST_F(BridgeServer, SilentConnectionsAtTheCapMakeRoomForTheExpert) {
  std::vector<std::unique_ptr<platform::Stream>> silent;
  for (int i = 0; i < Server::Options{}.max_waiting; ++i) {
    auto c = platform::DialTCP(server->Addr());
    ASSERT_TRUE(c.ok());
    silent.push_back(std::move(*c));
    // Waiting on each connection before dialing the next makes front() the oldest one the server
    // is holding.
    ASSERT_TRUE(awaitReal([&] { return server->Waiting() == i + 1; }));
  }
  auto e = linked();  // the seventeenth connection is greeted
  EXPECT_TRUE(server->Connected());
  char buf[16];
  auto n = silent.front()->Read(buf);  // the oldest silent one was closed for it
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  // Making room closed one silent connection, so one fewer is left waiting.
  EXPECT_EQ(server->Waiting(), Server::Options{}.max_waiting - 1);
}

TEST_F(BridgeServer, MislabeledByOwnerOrProfile) {
  // Sets the binding to owner id 0 and profile 7.
  server->SetBinding(0, 7);
  struct Case {
    std::string owner, profile;
    bool mislabeled;
  } cases[] = {{"5", "7", false}, {"5", "8", true}, {"", "", false}};
  for (const auto& c : cases) {
    sim::Inputs in;
    in.InpPort = server->Port();
    in.InpToken = kToken;
    in.InpOwner = c.owner;
    in.InpProfile = c.profile;
    auto e = std::make_unique<sim::SimExpert>(in, sim::Identity{}, clock);
    int before = linkCount();
    ASSERT_TRUE(e->Connect().ok());
    auto g = e->AwaitGreeting();
    ASSERT_TRUE(g && g->Kind == "WELCOME");
    EXPECT_EQ(g->Str("profile"), "7");
    EXPECT_FALSE(g->Has("owner"));  // owner id 0 is not sent
    ASSERT_TRUE(await([&] { return links > before; }));
    // With owner id 0, only profile 8 differs from the bound 7 and marks the link mislabeled;
    // empty inputs do not.
    EXPECT_EQ(server->Mislabeled(), c.mislabeled) << c.owner << "/" << c.profile;
  }
}

TEST_F(BridgeServer, TheExpertPushesOnItsClockAndAtTheWatchCadence) {
  sim::Inputs in;
  in.InpPort = server->Port();
  in.InpToken = kToken;
  // The simulated expert pushes its account every 5 seconds of the manual clock.
  in.InpAccountPushSeconds = 5;
  sim::SimExpert e(in, sim::Identity{}, clock);
  int before = linkCount();
  ASSERT_TRUE(e.Connect().ok());
  ASSERT_TRUE(await([&] { return links > before; }));
  e.StartPushing();
  ASSERT_TRUE(server->Watch(Context::Background(), std::chrono::milliseconds(200), true).ok());
  // Each step lets the expert's push task wake; its pushes arrive in real time.
  for (int i = 0; i < 500 && !(server->Account() && server->Snapshot()); ++i) {
    clock.Advance(std::chrono::milliseconds(250));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(server->Account().has_value());
  EXPECT_TRUE(server->Snapshot().has_value());
  // WATCH is the first request on this link, so it is id 1, with every=200 and quiet=1.
  EXPECT_EQ(e.ReceivedText().back(), "WATCH|every=200|id=1|quiet=1");
}

TEST(BridgeListen, RefusesNonLoopbackHosts) {
  // The refused addresses include ":0", whose host part is empty.
  for (std::string addr : {"0.0.0.0:0", "192.168.1.10:0", ":0"}) {
    auto s = Server::Listen(addr);
    ASSERT_FALSE(s.ok()) << addr;
    EXPECT_EQ(s.error().Text(), "bridge listen: listen tcp " + addr + ": not a loopback host");
  }
}

TEST(BridgeToken, WrittenOnceOwnerOnlyAndReadBack) {
  TempDir dir;
  // ReadToken returns an empty string when there is no file, and it does not create one.
  EXPECT_EQ(ReadToken(dir.path), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "bridge.token"));
  auto a = Token(dir.path);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second call to Token returns the same token that was written by the first.
  EXPECT_EQ(*Token(dir.path), *a);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "bridge.token").c_str(), &st), 0);
  // The token file is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    std::string content;
    bool kept;
  } cases[] = {{std::string(kToken) + "\n", true},
               {std::string(32, 'Z'), true},
               {std::string(31, 'a'), false},
               {std::string(33, 'a'), false}};
  for (const auto& c : cases) {
    std::filesystem::remove(dir.path / "bridge.token");
    {
      FILE* f = std::fopen((dir.path / "bridge.token").c_str(), "w");
      std::fputs(c.content.c_str(), f);
      std::fclose(f);
    }
    auto t = Token(dir.path);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t == std::string(TrimSpace(c.content)), c.kept) << c.content;
  }
  // A folder that does not exist cannot hold the token, so Token fails with a write error.
  auto missing = Token(dir.path / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text().rfind("bridge: cannot write the bridge token: ", 0), 0u);
}

TEST(SameFolder, Forms) {
  // A terminal's exe path stands for its folder. Case, the kind of slash and a trailing separator
  // do not affect the result.
  EXPECT_TRUE(SameFolder("C:/MT5/terminal64.exe", "c:\\mt5\\"));
  EXPECT_TRUE(SameFolder("c:\\mt5\\", "C:\\MT5\\Terminal64.EXE"));
  // Folders are compared as whole names, not as prefixes, so MT5 and MT55 differ.
  EXPECT_FALSE(SameFolder("C:\\MT5", "C:\\MT55"));
  EXPECT_TRUE(SameFolder("", ""));
}

}  // namespace
}  // namespace kvn::bridge
