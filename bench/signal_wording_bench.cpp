// Reading the order wording of long texts: the time per byte should stay flat as the text
// grows, also when the side word occurs on every few bytes of one long line.
#include <benchmark/benchmark.h>

#include <string>

#include "signal/signal.h"

namespace {

void BM_ReadWordingManySideWordsOneLine(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += "buy ";
  kvn::signal::Signal s;
  s.Side = kvn::signal::Side::Buy();
  for (auto _ : state) {
    s.ReadWording(text);
    benchmark::DoNotOptimize(s.Market);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadWordingManySideWordsOneLine)->Range(1 << 10, 1 << 16);

}  // namespace

BENCHMARK_MAIN();
