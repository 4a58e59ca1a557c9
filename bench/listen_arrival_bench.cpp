// A chat message through the listening pipeline as production runs it: kept durable in the
// arrivals inbox, then HandleArrival (step journal, reading with the built-in reader,
// judging, placing three take-profits through the executor and the bridge), against the
// simulated expert over loopback TCP. Measured per message: from HandleArrival to the
// first ORDER line written to the expert and to the last one; beside it, in the same run,
// the bare bridge round trip (GET_TICK) that is the floor of every request. The figures are
// the p50 and p99 over the run's messages, as counters in microseconds; each message's
// positions are closed between messages, untimed, so that the expert's answers stay small.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include "bench/linked_expert.h"
#include "bridge/server.h"
#include "config/config.h"
#include "executor/executor.h"
#include "listen/pipeline.h"
#include "parse/mock.h"
#include "store/store.h"
#include "testing/sim_expert/sim_expert.h"
#include "testing/trade_settings/trade_settings.h"

namespace {

using kvn::Context;
using Steady = std::chrono::steady_clock;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kText = "buy XAUUSD sl 1990 tp 2010,2020,2030";

// The bridge as the executor's terminal (a decision's three reads asked at once, as the
// server asks them), noting the moment each ORDER goes out.
class Stamped final : public kvn::bridge::Terminal, public kvn::bridge::Glancer {
 public:
  explicit Stamped(kvn::bridge::Server& s) : s_(s) {}
  std::vector<Steady::time_point> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(stamps_, {});
  }
  std::optional<kvn::bridge::AccountState> Account() override { return s_.Account(); }
  std::optional<kvn::bridge::AccountState> AccountNow(const Context& c) override {
    return s_.AccountNow(c);
  }
  kvn::Result<std::vector<kvn::bridge::Bar>> Bars(const Context& c, std::string_view sym,
                                                  std::int64_t from, std::int64_t max) override {
    return s_.Bars(c, sym, from, max);
  }
  kvn::Status CancelOrder(const Context& c, std::uint64_t t) override {
    return s_.CancelOrder(c, t);
  }
  kvn::Status ClosePartial(const Context& c, std::uint64_t t, double l) override {
    return s_.ClosePartial(c, t, l);
  }
  kvn::Status ClosePosition(const Context& c, std::uint64_t t) override {
    return s_.ClosePosition(c, t);
  }
  kvn::Result<kvn::bridge::ClosedPosition> Closed(const Context& c, std::uint64_t p) override {
    return s_.Closed(c, p);
  }
  bool Levels() override { return s_.Levels(); }
  kvn::Status ModifyPosition(const Context& c, std::uint64_t t, double sl, double tp) override {
    return s_.ModifyPosition(c, t, sl, tp);
  }
  bool Netting() override { return s_.Netting(); }
  kvn::Result<kvn::bridge::OrderResult> OpenOrder(const Context& c,
                                                  const kvn::bridge::OrderRequest& r) override {
    {
      std::lock_guard lk(mu_);
      stamps_.push_back(Steady::now());
    }
    return s_.OpenOrder(c, r);
  }
  kvn::Result<std::vector<kvn::bridge::Order>> Orders(const Context& c) override {
    return s_.Orders(c);
  }
  kvn::Result<std::vector<kvn::bridge::Position>> Positions(const Context& c) override {
    return s_.Positions(c);
  }
  kvn::Status SetLevels(const Context& c, std::uint64_t t,
                        const std::vector<kvn::bridge::Level>& l) override {
    return s_.SetLevels(c, t, l);
  }
  kvn::Result<kvn::bridge::SymbolSpec> Spec(const Context& c, std::string_view sym) override {
    return s_.Spec(c, sym);
  }
  kvn::Result<kvn::wire::Tick> Tick(const Context& c, std::string_view sym) override {
    return s_.Tick(c, sym);
  }
  bool TakeEventsLost() override { return s_.TakeEventsLost(); }
  kvn::bridge::Glance Look(const Context& c, std::string_view sym) override {
    return s_.Look(c, sym);
  }

 private:
  kvn::bridge::Server& s_;
  std::mutex mu_;
  std::vector<Steady::time_point> stamps_;
};

class Link final : public kvn::listen::Terminal {
 public:
  explicit Link(kvn::bridge::Server& s) : s_(s) {}
  bool Connected() override { return s_.Connected(); }
  bool Live() override { return s_.Live(); }

 private:
  kvn::bridge::Server& s_;
};

kvn::config::Config settings() {
  kvn::config::Config cfg = kvn::testcfg::FixedLots({kvn::testcfg::GoldRoom()});
  cfg.server.parse_mode = "mock";
  cfg.risk.max_signal_age_minutes = 30;
  cfg.risk.dedupe_minutes = 0;
  return cfg;
}

struct Rig : kvn::benchrig::LinkedExpert {
  Rig() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("kvn_bench_listen_" + std::to_string(rd()));
    auto opened = kvn::store::SignalStore::OpenSignals(Context::Background(), dir / "profile");
    if (!opened.ok()) return;
    sigs = std::shared_ptr<kvn::store::SignalStore>(std::move(*opened));
    if (!StartLinked(kToken, kvn::sim::GoldSpec(), 2000, 2000.5)) return;
    stamped = std::make_unique<Stamped>(*server);
    kvn::config::Config cfg = settings();
    kvn::executor::Build b;
    b.Term = stamped.get();
    b.Config = cfg;
    b.Hooks.SignalOf = [this](std::uint64_t t) {
      return sigs->SignalForPosition(Context::Background(), t);
    };
    ex = std::make_unique<kvn::executor::Executor>(std::move(b));
    server->OnEvent([this](const kvn::wire::Msg& m) { ex->HandleEvent(m); });
    link = std::make_unique<Link>(*server);
    kvn::listen::Pipeline::Build pb;
    pb.Term = link.get();
    pb.Exec = ex.get();
    pipe = std::make_unique<kvn::listen::Pipeline>(pb);
    pipe->SetConfig(cfg);
    pipe->SetSignalStore(sigs);
    pipe->SetParser(std::make_shared<kvn::parse::Mock>());
    ok = true;
  }
  ~Rig() {
    if (server) server->OnEvent(nullptr);
    pipe.reset();
    ex.reset();
    expert.reset();
    server.reset();
    if (sigs) (void)sigs->Close();  // the folder goes next
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  bool ok = false;
  std::shared_ptr<kvn::store::SignalStore> sigs;
  std::unique_ptr<Stamped> stamped;
  std::unique_ptr<kvn::executor::Executor> ex;
  std::unique_ptr<Link> link;
  std::unique_ptr<kvn::listen::Pipeline> pipe;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double micros(Steady::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// One message after another; the floor (GET_TICK) is sampled right after each message, on
// the same link, so both see the same machine.
void BM_ArrivalToOrders(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("no link");
    return;
  }
  auto ctx = Context::Background();
  std::vector<double> keep, first, last, bare;
  std::int64_t id = 0;
  for (auto _ : state) {
    ++id;
    kvn::store::Arrival a;
    a.Peer = "ch1";
    a.MsgID = id;
    a.Source = "listener-1";
    a.Text = kText;
    a.Posted = a.Received = kvn::SystemClock::Instance().Now();
    kvn::listen::MessageRef ref;
    ref.ID = id;
    ref.Received = a.Received;
    auto k0 = Steady::now();
    if (!rig.sigs->KeepArrival(ctx, a).ok()) {
      state.SkipWithError("arrival not kept");
      return;
    }
    auto t0 = Steady::now();
    rig.pipe->HandleArrival(ctx, "listener-1", kText, a.Posted, ref, "ch1");
    auto stamps = rig.stamped->Take();
    state.PauseTiming();
    if (stamps.size() != 3) {
      state.SkipWithError("the message did not place three orders");
      return;
    }
    keep.push_back(micros(t0 - k0));
    first.push_back(micros(stamps.front() - t0));
    last.push_back(micros(stamps.back() - t0));
    auto b0 = Steady::now();
    benchmark::DoNotOptimize(rig.server->Tick(ctx, "XAUUSD").ok());
    bare.push_back(micros(Steady::now() - b0));
    rig.Flatten();
    state.ResumeTiming();
  }
  state.counters["keep_p50_us"] = percentile(keep, 0.5);
  state.counters["first_order_p50_us"] = percentile(first, 0.5);
  state.counters["first_order_p99_us"] = percentile(first, 0.99);
  state.counters["last_order_p50_us"] = percentile(last, 0.5);
  state.counters["last_order_p99_us"] = percentile(last, 0.99);
  state.counters["bare_rtt_p50_us"] = percentile(bare, 0.5);
  state.counters["bare_rtt_p99_us"] = percentile(bare, 0.99);
}
BENCHMARK(BM_ArrivalToOrders)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
