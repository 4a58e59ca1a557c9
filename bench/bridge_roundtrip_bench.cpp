// The bridge against the simulated expert over real loopback sockets: the round trip of one
// request (GET_TICK) over TCP and over the named pipe, and the throughput of trade events
// pushed by the expert through the event queue to the event callback.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "bridge/server.h"
#include "testing/sim_expert/sim_expert.h"

namespace {

using kvn::bridge::Server;

struct Rig {
  Rig(const std::string& transport) {
    char tmpl[] = "/tmp/kvn-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    pipes = std::make_unique<kvn::platform::ScopedPipeFolder>(dir);
    auto s = Server::Listen("127.0.0.1:0");
    if (!s.ok()) return;
    server = std::move(*s);
    server->SetToken("0123456789abcdef0123456789abcdef");
    server->OnLink([this] {
      std::lock_guard g(mu);
      ++links;
      cv.notify_all();
    });
    server->OnEvent([this](const kvn::wire::Msg&) {
      std::lock_guard g(mu);
      ++events;
      cv.notify_all();
    });
    kvn::sim::Inputs in;
    in.InpTransport = transport;
    in.InpPort = server->Port();
    in.InpToken = "0123456789abcdef0123456789abcdef";
    expert = std::make_unique<kvn::sim::SimExpert>(in, kvn::sim::Identity{});
    kvn::wire::SymbolSpec sym;
    sym.Symbol = "EURUSD";
    sym.Digits = 5;
    sym.Point = sym.TickSize = 0.00001;
    sym.TickValue = 1;
    sym.LotStep = sym.MinLot = 0.01;
    sym.MaxLot = 100;
    sym.MarginPerLot = 1000;
    expert->AddSymbol(sym, 1.1, 1.10012);
    if (!expert->Connect().ok()) return;
    std::unique_lock lk(mu);
    ok = cv.wait_for(lk, std::chrono::seconds(10), [&] { return links > 0; });
  }
  ~Rig() {
    expert.reset();
    server.reset();
    pipes.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<kvn::platform::ScopedPipeFolder> pipes;
  std::mutex mu;
  std::condition_variable cv;
  int links = 0;
  long long events = 0;
  bool ok = false;
  std::unique_ptr<Server> server;
  std::unique_ptr<kvn::sim::SimExpert> expert;
};

void roundTrip(benchmark::State& state, const std::string& transport) {
  Rig rig(transport);
  if (!rig.ok) {
    state.SkipWithError("no link");
    return;
  }
  auto ctx = kvn::Context::Background();
  for (auto _ : state) {
    auto t = rig.server->Tick(ctx, "EURUSD");
    if (!t.ok()) {
      state.SkipWithError(t.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(t->Bid);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RoundTripSocket(benchmark::State& state) {
  roundTrip(state, "socket");
}
void BM_RoundTripPipe(benchmark::State& state) {
  roundTrip(state, "pipe");
}
BENCHMARK(BM_RoundTripSocket)->UseRealTime();
BENCHMARK(BM_RoundTripPipe)->UseRealTime();

// Each iteration pushes a batch of events (below the queue's room) and waits until the
// event callback has seen all of them.
void BM_PushedEvents(benchmark::State& state) {
  Rig rig("pipe");
  if (!rig.ok) {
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
}
BENCHMARK(BM_PushedEvents)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
