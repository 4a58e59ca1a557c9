// The bridge as production runs it (every callback of the supervisor set, the account
// callback for trade requests, the bound account) over real loopback sockets, beside its
// floor: a bare ping-pong of the same request and reply lines between the same two
// threads, measured in the same run.
//
//  - BM_RoundTrip{Socket,Pipe}: GET_TICK through Server::Tick against a minimal expert
//    that answers each request with a fixed reply line. Before the timed loop the same
//    lines go back and forth bare (no bridge) on another connection of the same kind; the
//    counters give the bare round trip ("bare_us") and the bridge's over it ("ratio").
//  - BM_PushedEvents: trade events pushed by the expert reach the event callback, with
//    OnTrade (and the other callbacks) set, through the one delivery queue.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bridge/server.h"
#include "testing/sim_expert/sim_expert.h"

namespace {

using kvn::bridge::Server;
using Steady = std::chrono::steady_clock;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
// The reply a terminal gives to GET_TICK, as long as the simulated expert's.
constexpr char kReplyTail[] = "|ask=1.10012|bid=1.1|status=ok|symbol=EURUSD|time=1767603600\n";

// Reads one line (without its line feed) from s into line, keeping what follows in buf.
bool readLine(kvn::platform::Stream& s, std::string& buf, std::string& line) {
  char chunk[4096];
  while (true) {
    size_t lf = buf.find('\n');
    if (lf != std::string::npos) {
      line.assign(buf, 0, lf);
      buf.erase(0, lf + 1);
      return true;
    }
    auto n = s.Read(chunk);
    if (!n.ok() || *n == 0) return false;
    buf.append(chunk, *n);
  }
}

// The peer: answers every line that carries an id with the fixed reply; nothing else.
void answerLoop(kvn::platform::Stream* s) {
  std::string buf, line;
  while (readLine(*s, buf, line)) {
    size_t at = line.find("|id=");
    if (at == std::string::npos) continue;
    size_t end = line.find('|', at + 1);
    std::string reply = line.substr(0, line.find('|')) +
                        line.substr(at, end == std::string::npos ? std::string::npos : end - at) +
                        kReplyTail;
    if (!s->Write(reply).ok()) return;
  }
}

std::unique_ptr<kvn::platform::Stream> dial(const std::string& transport, int port,
                                            const std::string& addr) {
  auto c = transport == "pipe" ? kvn::platform::DialPipe(kvn::bridge::PipeName(port))
                               : kvn::platform::DialTCP(addr);
  return c.ok() ? std::move(*c) : nullptr;
}

struct Rig {
  explicit Rig(const std::string& transport) : transport(transport) {
    char tmpl[] = "/tmp/kvn-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    pipes = std::make_unique<kvn::platform::ScopedPipeFolder>(dir);
    auto s = Server::Listen("127.0.0.1:0");
    if (!s.ok()) return;
    server = std::move(*s);
    server->SetToken(kToken);
    server->SetBinding(1, 2);
    server->SetAccount([] { return std::string("51234"); });
    server->SetBound([] { return std::pair<std::string, std::string>("51234", "Sim-Demo"); });
    server->SetTerminal([] { return std::string(); });
    // The supervisor's callbacks: short, as they hand work to other tasks.
    server->OnLink([this] {
      std::lock_guard g(mu);
      ++links;
      cv.notify_all();
    });
    server->OnAccount([this](const kvn::wire::AccountState&) { ++told; });
    server->OnTold([this](const kvn::wire::AccountState&) { ++told; });
    server->OnSnapshot([this](const kvn::bridge::Snapshot&) { ++told; });
    server->OnTrade([this] { ++trades; });
    server->OnEvent([this](const kvn::wire::Msg&) {
      std::lock_guard g(mu);
      ++events;
      cv.notify_all();
    });
  }
  // Links a minimal expert over the transport.
  bool linkRaw() {
    expert_conn = dial(transport, server->Port(), server->Addr());
    if (!expert_conn) return false;
    if (!expert_conn
             ->Write(std::string("HELLO|account=51234|bridge=1.30|broker=Sim|server=Sim-Demo|"
                                 "token=") +
                     kToken + "|version=1\n")
             .ok()) {
      return false;
    }
    std::string buf, line;
    if (!readLine(*expert_conn, buf, line) || line.rfind("WELCOME", 0) != 0) return false;
    peer = std::thread(answerLoop, expert_conn.get());
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return links > 0; });
  }
  // Links the simulated expert (for pushed events).
  bool linkSim() {
    kvn::sim::Inputs in;
    in.InpTransport = transport;
    in.InpPort = server->Port();
    in.InpToken = kToken;
    kvn::sim::Identity id;
    id.Server = "Sim-Demo";
    expert = std::make_unique<kvn::sim::SimExpert>(in, id);
    if (!expert->Connect().ok()) return false;
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return links > 0; });
  }
  ~Rig() {
    expert.reset();
    server.reset();  // closes the raw expert's connection, which ends the peer thread
    if (peer.joinable()) peer.join();
    pipes.reset();
    std::filesystem::remove_all(dir);
  }

  std::string transport;
  std::filesystem::path dir;
  std::unique_ptr<kvn::platform::ScopedPipeFolder> pipes;
  std::mutex mu;
  std::condition_variable cv;
  int links = 0;
  long long events = 0;
  std::atomic<long long> trades{0}, told{0};
  std::unique_ptr<Server> server;
  std::unique_ptr<kvn::platform::Stream> expert_conn;
  std::thread peer;
  std::unique_ptr<kvn::sim::SimExpert> expert;
};

// The bare floor: the request line the bridge writes and the reply line the peer gives,
// between a client and the same answering peer over a plain connection of the same kind.
double bareMicros(const std::string& transport, int iterations) {
  std::unique_ptr<kvn::platform::Listener> ln;
  std::string name = "kvn-bare-" + std::to_string(::getpid());
  auto l = transport == "pipe" ? kvn::platform::ListenPipe(name)
                               : kvn::platform::ListenTCP("127.0.0.1:0");
  if (!l.ok()) return 0;
  ln = std::move(*l);
  std::unique_ptr<kvn::platform::Stream> server_side;
  std::thread accept([&] {
    auto s = ln->Accept();
    if (s.ok()) server_side = std::move(*s);
  });
  auto client =
      transport == "pipe" ? kvn::platform::DialPipe(name) : kvn::platform::DialTCP(ln->Addr());
  accept.join();
  if (!client.ok() || !server_side) return 0;
  std::thread peer(answerLoop, server_side.get());
  std::string buf, line;
  auto start = Steady::now();
  for (int i = 0; i < iterations; ++i) {
    std::string req = "GET_TICK|id=" + std::to_string(i + 1) + "|symbol=EURUSD\n";
    if (!(*client)->Write(req).ok() || !readLine(**client, buf, line)) break;
    benchmark::DoNotOptimize(line.data());
  }
  double us = std::chrono::duration<double, std::micro>(Steady::now() - start).count() / iterations;
  (*client)->Close();
  server_side->Close();
  peer.join();
  (void)ln->Close();
  return us;
}

void roundTrip(benchmark::State& state, const std::string& transport) {
  Rig rig(transport);
  if (!rig.server || !rig.linkRaw()) {
    state.SkipWithError("no link");
    return;
  }
  double bare = bareMicros(transport, 20000);
  auto ctx = kvn::Context::Background();
  auto start = Steady::now();
  for (auto _ : state) {
    auto t = rig.server->Tick(ctx, "EURUSD");
    if (!t.ok()) {
      state.SkipWithError(t.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(t->Bid);
  }
  double bridge = std::chrono::duration<double, std::micro>(Steady::now() - start).count() /
                  static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["bare_us"] = bare;
  state.counters["bridge_us"] = bridge;
  state.counters["ratio"] = bare > 0 ? bridge / bare : 0;
}

void BM_RoundTripSocket(benchmark::State& state) {
  roundTrip(state, "socket");
}
void BM_RoundTripPipe(benchmark::State& state) {
  roundTrip(state, "pipe");
}
BENCHMARK(BM_RoundTripSocket)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RoundTripPipe)->UseRealTime()->MinTime(2);

// Each iteration pushes a batch of events (below the queue's room) and waits until the
// event callback has seen all of them; OnTrade and the other callbacks are set.
void BM_PushedEvents(benchmark::State& state) {
  Rig rig("pipe");
  if (!rig.server || !rig.linkSim()) {
    state.SkipWithError("no link");
    return;
  }
  const int batch = 500;
  std::string lines;
  for (int i = 0; i < batch; ++i) {
    lines += "FILLED|order=" + std::to_string(1000 + i) + "|position=" + std::to_string(1000 + i) +
             "|price=1.10012|symbol=EURUSD\n";
  }
  long long want = 0;
  for (auto _ : state) {
    want += batch;
    if (!rig.expert->SendRaw(lines).ok()) {
      state.SkipWithError("write failed");
      return;
    }
    std::unique_lock lk(rig.mu);
    if (!rig.cv.wait_for(lk, std::chrono::seconds(10), [&] { return rig.events >= want; })) {
      state.SkipWithError("events lost");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["trade_callbacks"] = static_cast<double>(rig.trades.load());
}
BENCHMARK(BM_PushedEvents)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
