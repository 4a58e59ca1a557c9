// The test peers of test_peers.h. Holds no tests itself.
#include "executor/test_peers.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/server.h"
#include "config/config.h"
#include "testing/sim_expert/sim_expert.h"
#include "testing/trade_settings/trade_settings.h"

namespace kvn::executor::testpeer {

// Account reads are dropped so a test can compare the trading requests alone.
std::vector<std::string> Peer::Kinds() {
  std::vector<std::string> out;
  for (const auto& m : Requests()) {
    if (m.Kind == "GET_ACCOUNT") continue;
    out.push_back(m.Kind);
  }
  return out;
}

// Unlike Kinds, this filters nothing but the kind, so asking for "GET_ACCOUNT" returns account
// reads too.
std::vector<wire::Msg> Peer::Of(const std::string& kind) {
  std::vector<wire::Msg> out;
  for (auto& m : Requests()) {
    if (m.Kind == kind) out.push_back(m);
  }
  return out;
}

namespace {

class FakePeer final : public Peer {
 public:
  // An account is pushed at once, so an executor built over this peer finds one from its first
  // call.
  explicit FakePeer(ManualClock& clock) : fake(clock) { fake.PushAccount(); }
  bridge::Terminal& Term() override { return fake; }
  void AddSymbol(const wire::SymbolSpec& spec, double bid, double ask) override {
    fake.AddSymbol(spec, bid, ask);
  }
  void Quote(const std::string& symbol, double bid, double ask) override {
    fake.Quote(symbol, bid, ask);
  }
  void SetBars(const std::string& symbol, std::vector<wire::Bar> bars) override {
    fake.SetBars(symbol, std::move(bars));
  }
  std::vector<wire::Msg> Requests() override {
    std::vector<wire::Msg> out;
    // Each log record becomes a message whose fields are the record's arguments, giving the same
    // shape the simulated peer returns.
    for (const auto& r : fake.Log()) {
      wire::Msg m;
      m.Kind = r.Kind;
      for (const auto& [k, v] : r.Args) m.Set(k, v);
      out.push_back(std::move(m));
    }
    return out;
  }
  void ClearLog() override { fake.ClearLog(); }
  void Refuse(const std::string& kind, std::int64_t code, const std::string& msg) override {
    fake.Refuse(kind, code, msg);
  }
  std::vector<wire::Position> Positions() override { return fake.OpenPositions(); }
  std::vector<wire::Order> Orders() override { return fake.OpenOrders(); }
  // `at_least` is not used. The result is whatever Pump hands to the callback during this call.
  std::vector<wire::Msg> Events(int) override {
    std::vector<wire::Msg> out;
    fake.Pump([&](const wire::Msg& m) { out.push_back(m); });
    return out;
  }
  const char* Name() const override { return "fake"; }

  fake::FakeTerminal fake;
};

// The same token is given to the server and the expert, so the expert's greeting is accepted.
constexpr const char* kToken = "test-token-0123456789";

class SimPeer final : public Peer {
 public:
  explicit SimPeer(ManualClock& clock) {
    bridge::Server::Options o;
    o.clock = &clock;
    // Port 0 lets the system pick a free loopback port. The expert later reads it back through
    // Port().
    auto s = bridge::Server::Listen("127.0.0.1:0", o);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    server = std::move(*s);
    server->SetToken(kToken);
    // The callback may run on another thread than Events(), so `events` is touched only under
    // `mu`, and each arrival wakes a waiter.
    server->OnEvent([this](const wire::Msg& m) {
      std::lock_guard g(mu);
      events.push_back(m);
      cv.notify_all();
    });
    sim::Inputs in;
    in.InpPort = server->Port();
    in.InpToken = kToken;
    expert = std::make_unique<sim::SimExpert>(in, sim::Identity{}, clock);
    EXPECT_TRUE(expert->Connect().ok());
    auto g = expert->AwaitGreeting();
    EXPECT_TRUE(g && g->Kind == "WELCOME");
    // Polls every millisecond for up to about 5 seconds until the server sees the expert, then
    // does the same for the account.
    for (int i = 0; i < 5000 && !server->Connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(expert->PushAccount().ok());
    for (int i = 0; i < 5000 && !server->Account(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~SimPeer() override {
    // The expert and the server are released before `mu`, `cv` and `events`, so a late event
    // callback cannot reach a destroyed mutex or vector.
    expert.reset();
    server.reset();
  }
  bridge::Terminal& Term() override { return *server; }
  void AddSymbol(const wire::SymbolSpec& spec, double bid, double ask) override {
    expert->AddSymbol(spec, bid, ask);
  }
  void Quote(const std::string& symbol, double bid, double ask) override {
    expert->Quote(symbol, bid, ask);
  }
  void SetBars(const std::string& symbol, std::vector<wire::Bar> bars) override {
    expert->SetBars(symbol, std::move(bars));
  }
  std::vector<wire::Msg> Requests() override {
    // The expert keeps every message it received. ClearLog only moves `skip` past them.
    auto all = expert->Received();
    std::vector<wire::Msg> out;
    for (size_t i = skip; i < all.size(); ++i) {
      wire::Msg m = all[i];
      // Handshake and keep-alive traffic, and the `id` and `acct` fields, are dropped so requests
      // compare equal to those of the fake peer.
      if (m.Kind == "HELLO" || m.Kind == "PING") continue;
      m.Fields.erase("id");
      m.Fields.erase("acct");
      out.push_back(std::move(m));
    }
    return out;
  }
  void ClearLog() override { skip = expert->Received().size(); }
  void Refuse(const std::string& kind, std::int64_t code, const std::string& msg) override {
    sim::Behaviour b;
    b.mode = sim::Behaviour::Mode::kRefuse;
    b.code = code;
    b.msg = msg;
    // From now on the expert answers every request of this kind with the given code and message.
    expert->Behave(kind, b);
  }
  std::vector<wire::Position> Positions() override { return expert->Positions(); }
  std::vector<wire::Order> Orders() override { return expert->Orders(); }
  std::vector<wire::Msg> Events(int at_least) override {
    std::unique_lock lk(mu);
    // Waits up to 10 seconds. After a timeout it returns what arrived, which may be fewer than
    // `at_least`, and clears the queue either way.
    cv.wait_for(lk, std::chrono::seconds(10),
                [&] { return static_cast<int>(events.size()) >= at_least; });
    std::vector<wire::Msg> out(events.begin(), events.end());
    events.clear();
    return out;
  }
  const char* Name() const override { return "sim"; }

  std::unique_ptr<bridge::Server> server;
  std::unique_ptr<sim::SimExpert> expert;
  size_t skip = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<wire::Msg> events;
};

}  // namespace

std::unique_ptr<Peer> MakeFake(ManualClock& clock) {
  return std::make_unique<FakePeer>(clock);
}
std::unique_ptr<Peer> MakeSim(ManualClock& clock) {
  return std::make_unique<SimPeer>(clock);
}

wire::SymbolSpec Gold(std::string name) {
  return sim::GoldSpec(std::move(name));
}

wire::SymbolSpec Eurusd(std::string name) {
  // Starts from the gold spec and overrides only digits, point, tick size and margin per lot. Tick
  // value and the lot range stay as gold's.
  wire::SymbolSpec s = Gold(std::move(name));
  s.Digits = 5;
  s.Point = 0.00001;
  s.TickSize = 0.00001;
  s.MarginPerLot = 100;
  return s;
}

config::Source Listener(std::string id, std::string name) {
  config::Source s = testcfg::GoldRoom(std::move(id), std::move(name));
  // With no chat set and mode "trade", the source acts as a listener that trades its signals.
  s.chat.clear();
  s.mode = "trade";
  return s;
}

config::Config Settings(std::vector<config::Source> sources) {
  return testcfg::FixedLots(std::move(sources));
}

signal::Signal Call(std::string side, std::string symbol, std::optional<double> entry,
                    std::optional<double> sl, std::vector<double> tps) {
  signal::Signal s;
  // Matches the default id of Listener(), so a call is attributed to the source that Settings()
  // holds by default.
  s.SourceID = "listener-1";
  s.Symbol = std::move(symbol);
  s.Side = signal::Side(std::move(side));
  s.Entry = entry;
  s.SL = sl;
  s.TPs = signal::List<double>(std::move(tps));
  return s;
}

ExecutorOver::ExecutorOver(Peer& peer, ManualClock& clock, config::Config cfg, Hooks hooks) {
  Build b;
  // The executor keeps pointers to the peer's terminal and to `clock`, so both must outlive `ex`.
  b.Term = &peer.Term();
  b.Clock = &clock;
  b.Config = std::move(cfg);
  b.Hooks = std::move(hooks);
  ex = std::make_unique<Executor>(std::move(b));
}

}  // namespace kvn::executor::testpeer
