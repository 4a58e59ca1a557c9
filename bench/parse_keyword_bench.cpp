// The keyword reader on typical chat signals: one call reads one whole message.
#include <benchmark/benchmark.h>

#include "parse/mock.h"

namespace {

// The untimed read before the loop must give exactly one signal, so the loop times a full
// successful read rather than an early refusal.
void BM_KeywordReaderTypical(benchmark::State& state) {
  kvn::parse::Mock reader;
  const std::string text =
      "🔥 GOLD SIGNAL 🔥\nBUY XAUUSD @ 2385.50 sl 2378.00 tp 2390,2395,2405\n"
      "tp4: hold — move stop to break-even after tp1. Trade safe!";
  const auto ctx = kvn::Context::Background();
  auto check = reader.Parse(ctx, "gold-room", text);
  if (!check.ok() || check->size() != 1) {
    state.SkipWithError("the message does not read as one signal");
    return;
  }
  for (auto _ : state) {
    auto r = reader.Parse(ctx, "gold-room", text);
    benchmark::DoNotOptimize(r);
  }
  // Bytes counted per iteration are text.size() in UTF-8 bytes, emoji and dash included, so the
  // reported rate is bytes of message read per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KeywordReaderTypical);

// Two lines in one message, with entry range, pip, percent and point units; the result is not
// checked before timing.
void BM_KeywordReaderTwoSignals(benchmark::State& state) {
  kvn::parse::Mock reader;
  const std::string text =
      "sell stop gold entry 2010-2000 sl 20pips tp 1%,40p,1990,1980\n"
      "buy eurusd @ 1.1000 sl 1.0950 tp 1.1100,1.1050";
  const auto ctx = kvn::Context::Background();
  for (auto _ : state) {
    auto r = reader.Parse(ctx, "fx-room", text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_KeywordReaderTwoSignals);

}  // namespace

BENCHMARK_MAIN();
