/*
 * Table tests for PipValue and Kind. Each case builds a SymbolSpec, or gives a name, and checks
 * the pip or the class. The cases cover fractional-pip currencies, lower-case and suffixed names,
 * coins that take the index pip, energies classed as indices, and zero or negative points that
 * give 0.
 */
#include "wire/pip.h"

#include <gtest/gtest.h>

namespace kvn::wire {
namespace {

// Only the name, digits and point are set, the three fields PipValue reads; the rest keep their
// defaults.
SymbolSpec sym(std::string symbol, std::int64_t digits, double point) {
  SymbolSpec s;
  s.Symbol = std::move(symbol);
  s.Digits = digits;
  s.Point = point;
  return s;
}

TEST(PipValue, Table) {
  struct Case {
    SymbolSpec s;
    double pip;
  } cases[] = {
      {sym("EURUSD", 5, 0.00001), 0.0001},
      {sym("USDJPY", 3, 0.001), 0.01},
      {sym("EURUSD", 4, 0.0001), 0.0001},
      {sym("XAUUSD", 2, 0.01), 0.1},
      {sym("GOLD", 0, 1), 1},
      {sym("xauusd", 2, 0.01), 0.1},
      {sym("XAGUSD", 3, 0.001), 0.01},
      {sym("XPTUSD", 3, 0.001), 0.01},  // no conventional pip: digits decide
      {sym("BTCUSD", 2, 0.01), 1.0},
      {sym("XRPUSD", 5, 0.00001), 0.0001},
      {sym("USOIL", 3, 0.001), 0.01},
      {sym("US30.cash", 2, 0.01), 1.0},
      {sym("GER40", 1, 0.1), 1.0},
      {sym("NETH25", 2, 0.01), 1.0},
      {sym("XAUUSD", 2, 0), 0},
      {sym("EURUSD", 5, -1), 0},
  };
  // EXPECT_DOUBLE_EQ allows a few units in the last place, since a result such as Point * 10 need
  // not equal the literal exactly.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(PipValue(c.s), c.pip) << c.s.Symbol;
}

TEST(Kind, Table) {
  struct Case {
    const char* symbol;
    std::string_view kind;
  } cases[] = {
      {"XAUUSD", "metals"},
      {"GOLD.m", "metals"},
      {"mXAUUSD", "metals"},
      {"XPTUSD", "metals"},
      {"xagusd", "metals"},
      {"BTCUSD", "crypto"},
      {"ETHUSD", "crypto"},
      {"XRPUSD", "crypto"},
      {"mBTCUSD", "crypto"},
      {"DOGEUSD", "crypto"},
      {"USOIL", "indices"},
      {"UKOUSD", "indices"},
      {"US30.cash", "indices"},
      {"GER40", "indices"},
      {"NETH25", "indices"},
      {"NETH25.cash", "indices"},
      {"EURUSD", "forex"},
      {"USDJPY", "forex"},
      {"", "forex"},
  };
  // The empty name matches no list and falls through to "forex".
  for (const auto& c : cases) EXPECT_EQ(Kind(c.symbol), c.kind) << c.symbol;
}

}  // namespace
}  // namespace kvn::wire
