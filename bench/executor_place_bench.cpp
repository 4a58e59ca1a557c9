// Placing a three-take-profit signal through the executor against the simulated expert over
// loopback TCP, as production runs it (hooks set, the bridge's event hook draining events),
// beside the floors measured in the same run: three bare ORDER round trips, and the bare
// round trips of every request a placement makes (account, tick, positions and orders read
// twice, three orders), so that the difference is the executor's own work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "bench/linked_expert.h"
#include "bridge/server.h"
#include "config/config.h"
#include "executor/executor.h"
#include "testing/sim_expert/sim_expert.h"
#include "testing/trade_settings/trade_settings.h"

namespace {

using kvn::Context;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

struct Rig : kvn::benchrig::LinkedExpert {
  Rig() {
    if (!StartLinked(kToken, kvn::sim::GoldSpec(), 2000, 2000.5)) return;
    kvn::config::Source src = kvn::testcfg::GoldRoom();
    src.mode = "trade";
    kvn::config::Config cfg = kvn::testcfg::FixedLots({src});
    cfg.risk.dedupe_minutes = 0;
    kvn::executor::Build b;
    b.Term = server.get();
    b.Config = cfg;
    // Production's hooks: the telling ones run outside the lock; these only count.
    b.Hooks.OnFill = [this](const std::string&, std::uint64_t, std::uint64_t, double) { ++fills; };
    b.Hooks.SignalOf = [](std::uint64_t) { return std::pair<std::string, std::string>{}; };
    ex = std::make_unique<kvn::executor::Executor>(std::move(b));
    server->OnEvent([this](const kvn::wire::Msg& m) { ex->HandleEvent(m); });
    ok = true;
  }
  ~Rig() {
    if (server) server->OnEvent(nullptr);
    ex.reset();
    expert.reset();
    server.reset();
  }
  kvn::bridge::OrderRequest order(double tp) {
    kvn::bridge::OrderRequest r;
    r.Symbol = "XAUUSD";
    r.Side = "buy";
    r.Type = "market";
    r.Lots = 0.01;
    r.SL = 1990;
    r.TP = tp;
    r.SlippagePoints = 20;
    r.Comment = "kvn:bench";
    return r;
  }

  bool ok = false;
  std::atomic<long long> fills{0};
  std::unique_ptr<kvn::executor::Executor> ex;
};

kvn::signal::Signal call() {
  kvn::signal::Signal s;
  s.SourceID = "listener-1";
  s.Symbol = "GOLD";
  s.Side = kvn::signal::Side::Buy();
  s.SL = 1990;
  s.TPs = kvn::signal::List<double>(std::vector<double>{2010, 2020, 2030});
  return s;
}

void BM_HandleLiftingThreeTargets(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("no link");
    return;
  }
  auto ctx = Context::Background();
  kvn::signal::Signal s = call();
  for (auto _ : state) {
    auto h = rig.ex->HandleLifting(ctx, s, {});
    if (!h.Err.ok() || h.Outcome.Placed.size() != 3) {
      state.SkipWithError(h.Err.ok() ? "not placed" : h.Err.error().Text().c_str());
      return;
    }
    state.PauseTiming();
    rig.Flatten();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HandleLiftingThreeTargets)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ThreeBareOrders(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("no link");
    return;
  }
  auto ctx = Context::Background();
  for (auto _ : state) {
    for (double tp : {2010.0, 2020.0, 2030.0}) {
      if (!rig.server->OpenOrder(ctx, rig.order(tp)).ok()) {
        state.SkipWithError("order refused");
        return;
      }
    }
    state.PauseTiming();
    rig.Flatten();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ThreeBareOrders)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same requests a placement sends, bare: account, the look (tick, positions and orders
// asked at once), then three orders (the symbol details are cached by the executor between
// iterations and so are not asked here either).
void BM_BareRequestsOfOnePlacement(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("no link");
    return;
  }
  auto ctx = Context::Background();
  for (auto _ : state) {
    (void)rig.server->AccountNow(ctx);
    benchmark::DoNotOptimize(rig.server->Look(ctx, "XAUUSD").Tick.ok());
    for (double tp : {2010.0, 2020.0, 2030.0}) {
      benchmark::DoNotOptimize(rig.server->OpenOrder(ctx, rig.order(tp)).ok());
    }
    state.PauseTiming();
    rig.Flatten();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareRequestsOfOnePlacement)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
