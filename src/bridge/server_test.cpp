#include "bridge/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/numbers.h"
#include "bridge/token.h"
#include "testing/sim_expert/sim_expert.h"

namespace kvn::bridge {
namespace {

using std::chrono::seconds;
using Mode = sim::Behaviour::Mode;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// A temporary folder removed at the end of the test.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/kvn-bridge-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

SymbolSpec eurusd() {
  SymbolSpec s;
  s.Symbol = "EURUSD";
  s.Digits = 5;
  s.Point = 0.00001;
  s.TickSize = 0.00001;
  s.TickValue = 1;
  s.LotStep = 0.01;
  s.MinLot = 0.01;
  s.MaxLot = 100;
  s.MarginPerLot = 1000;
  return s;
}

class BridgeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Server::Options o;
    o.clock = &clock;
    auto s = Server::Listen("127.0.0.1:0", o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server = std::move(*s);
    server->SetToken(kToken);
    server->OnLink([&] {
      std::lock_guard g(mu);
      ++links;
      cv.notify_all();
    });
    ASSERT_FALSE(server->PipeError().has_value()) << server->PipeError()->Text();
  }

  std::unique_ptr<sim::SimExpert> expert(std::string transport = "socket", sim::Identity id = {},
                                         std::string token = kToken) {
    sim::Inputs in;
    in.InpTransport = std::move(transport);
    in.InpPort = server->Port();
    in.InpToken = std::move(token);
    auto e = std::make_unique<sim::SimExpert>(in, id, clock);
    e->AddSymbol(eurusd(), 1.1, 1.10012, "Euro vs US Dollar");
    return e;
  }

  // An expert that connected and was welcomed.
  std::unique_ptr<sim::SimExpert> linked(sim::Identity id = {}) {
    int before = links;
    auto e = expert("socket", id);
    EXPECT_TRUE(e->Connect().ok());
    auto g = e->AwaitGreeting();
    EXPECT_TRUE(g && g->Kind == "WELCOME");
    EXPECT_TRUE(await([&] { return links > before; }));  // adopted after WELCOME is written
    return e;
  }

  void TearDown() override {
    {
      std::lock_guard g(mu);
      release = true;
    }
    cv.notify_all();
    server.reset();
  }

  // Waits (in real time, for the server's tasks) until pred holds under mu.
  bool await(const std::function<bool()>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, seconds(10), pred);
  }

  TempDir dir;
  platform::ScopedPipeFolder pipes{dir.path};
  ManualClock clock;
  // What the callbacks saw; declared before the server, which calls them until it ends.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;  // lets blocked callbacks return
  int links = 0;         // link callbacks
  std::vector<double> balances;
  std::vector<std::string> orders;
  std::unique_ptr<Server> server;
};

TEST_F(BridgeServer, AdmitsTheRightTokenOverEachTransport) {
  for (std::string transport : {"socket", "pipe"}) {
    int before = links;
    auto e = expert(transport);
    ASSERT_TRUE(e->Connect().ok()) << transport;
    auto g = e->AwaitGreeting();
    ASSERT_TRUE(g.has_value()) << transport;
    EXPECT_EQ(g->Kind, "WELCOME");
    EXPECT_EQ(g->Str("token"), kToken);
    EXPECT_EQ(g->Str("wake"), transport == "pipe" ? WakeName(server->Port()) : "");
    ASSERT_TRUE(await([&] { return links == before + 1; }));
    EXPECT_TRUE(server->Connected());
    EXPECT_EQ(server->Link(), transport);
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
  EXPECT_TRUE(e->AwaitClosed());
  EXPECT_FALSE(server->Connected());
  EXPECT_TRUE(Is(server->Ping(Context::Background()).error(), ErrNoExpert));
}

TEST_F(BridgeServer, OrderCarriesTheKeysAndNumberTextAndItsReplyBecomesAResult) {
  server->SetAccount([] { return std::string("51234"); });
  auto e = linked();
  OrderRequest req{"EURUSD", "buy", "market", 0.1, 0, 1.0995, 1.101, 20, "kvn:g1"};
  auto r = server->OpenOrder(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(e->Positions().size(), 1u);
  EXPECT_EQ(r->Ticket, e->Positions()[0].Ticket);
  EXPECT_EQ(r->Price, 1.10012);
  auto lines = e->ReceivedText();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "ORDER|acct=51234|comment=kvn:g1|entry=0|id=1|lots=0.1|side=buy|sl=1.0995|"
            "slippage=20|symbol=EURUSD|tp=1.101|type=market");
}

TEST_F(BridgeServer, ARefusalBecomesATradeErrorThroughWrapping) {
  auto e = linked();
  auto r =
      server->OpenOrder(Context::Background(), {"EURUSD", "sell", "market", 1, 0, 0, 0, 10, ""});
  ASSERT_TRUE(r.ok());
  e->Behave("MODIFY", {Mode::kRefuse, {}, 10016, "invalid stops"});
  auto st = server->ModifyPosition(Context::Background(), r->Ticket, 1.2, 1.0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "trade rejected: invalid stops (retcode 10016)");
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
  EXPECT_TRUE(Is(r.error(), ErrExpertTooOld));
  EXPECT_EQ(r.error().Text(),
            "stop orders need the Korvane expert 1.19 in MetaTrader (it has 1.18): bridge EA too "
            "old for this command — restart MetaTrader 5");
  ASSERT_TRUE(server->Ping(Context::Background()).ok());
  for (const auto& m : e->Received()) EXPECT_NE(m.Kind, "ORDER");
  EXPECT_EQ(e->Received().back().Str("id"), "1");  // the refused order used no id
}

TEST_F(BridgeServer, VersionGates) {
  struct Case {
    std::string version;
    bool watch, levels;
  } cases[] = {{"1.9", false, false}, {"1.24", true, true}, {"1.100", true, true},
               {"1", false, false},   {"", false, false},   {"2.0", true, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(BridgeAtLeast(c.version, 1, 24), c.watch) << c.version;
    EXPECT_EQ(BridgeAtLeast(c.version, 1, 13), c.levels) << c.version;
  }
}

TEST_F(BridgeServer, ADroppedLinkFailsTheWaitingCall) {
  auto e = linked();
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
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, seconds(2));
  auto pending = std::async(std::launch::async, [&, c = ctx] { return server->Tick(c, "EURUSD"); });
  ASSERT_TRUE(e->AwaitRequests("GET_TICK", 1));
  clock.Advance(seconds(2));
  auto r = pending.get();
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNoAnswer));
  EXPECT_EQ(
      r.error().Text(),
      "bridge request GET_TICK: context deadline exceeded (MetaTrader did not answer in time)");
}

TEST_F(BridgeServer, TwoQuickSnapshotsReachTheCallbackOnceWithTheSecond) {
  server->OnSnapshot([&](const Snapshot& s) {
    std::unique_lock lk(mu);
    balances.push_back(s.Account.Balance);
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  auto e = linked();
  e->SetBalance(1);
  ASSERT_TRUE(e->PushSnap().ok());
  ASSERT_TRUE(await([&] { return balances.size() == 1; }));  // the callback now holds on
  e->SetBalance(2);
  ASSERT_TRUE(e->PushSnap().ok());
  e->SetBalance(3);
  ASSERT_TRUE(e->PushSnap().ok());
  ASSERT_TRUE(server->Ping(Context::Background()).ok());  // both read by now
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(await([&] { return balances.size() == 2; }));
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
  ASSERT_TRUE((*raw)->Write("FILLED|order=1|position=1|price=1.1\n").ok());
  char buf[64];
  auto n = (*raw)->Read(buf);  // the server closes it
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);

  auto e = linked();
  Msg filled;
  filled.Kind = "FILLED";
  filled.Set("order", "2").Set("position", "2").Set("price", "1.1");
  ASSERT_TRUE(e->Send(filled).ok());
  ASSERT_TRUE(await([&] { return !orders.empty(); }));
  std::lock_guard g(mu);
  EXPECT_EQ(orders, std::vector<std::string>{"2"});
}

TEST_F(BridgeServer, ASilentConnectionIsClosedAtTheGreetingLimit) {
  auto raw = platform::DialTCP(server->Addr());
  ASSERT_TRUE(raw.ok());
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
  auto n = read.get();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST_F(BridgeServer, AFullEventQueueIsLoggedAndFlagged) {
  server->OnEvent([&](const Msg&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  });
  auto e = linked();
  std::string many;
  for (int i = 0; i < 1030; ++i) many += "FILLED|order=" + std::to_string(i) + "\n";
  ASSERT_TRUE(e->SendRaw(many).ok());
  ASSERT_TRUE(server->Ping(Context::Background()).ok());
  EXPECT_TRUE(server->TakeEventsLost());
  EXPECT_FALSE(server->TakeEventsLost());
}

TEST_F(BridgeServer, AnOversizedLineEndsTheLink) {
  auto e = linked();
  ASSERT_TRUE(e->SendRaw(std::string(70000, 'x') + "\n").ok());
  EXPECT_TRUE(e->AwaitClosed());
  ASSERT_TRUE(await([&] { return links == 2; }));  // admitted, then lost
  EXPECT_FALSE(server->Connected());
}

TEST(BridgeListen, RefusesNonLoopbackHosts) {
  for (std::string addr : {"0.0.0.0:0", "192.168.1.10:0", ":0"}) {
    auto s = Server::Listen(addr);
    ASSERT_FALSE(s.ok()) << addr;
    EXPECT_EQ(s.error().Text(), "bridge listen: listen tcp " + addr + ": not a loopback host");
  }
}

TEST(BridgeToken, WrittenOnceOwnerOnlyAndReadBack) {
  TempDir dir;
  EXPECT_EQ(ReadToken(dir.path), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "bridge.token"));
  auto a = Token(dir.path);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*Token(dir.path), *a);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "bridge.token").c_str(), &st), 0);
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
  auto missing = Token(dir.path / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text().rfind("bridge: cannot write the bridge token: ", 0), 0u);
}

TEST(SameFolder, Forms) {
  EXPECT_TRUE(SameFolder("C:/MT5/terminal64.exe", "c:\\mt5\\"));
  EXPECT_TRUE(SameFolder("c:\\mt5\\", "C:\\MT5\\Terminal64.EXE"));
  EXPECT_FALSE(SameFolder("C:\\MT5", "C:\\MT55"));
  EXPECT_TRUE(SameFolder("", ""));
}

}  // namespace
}  // namespace kvn::bridge
