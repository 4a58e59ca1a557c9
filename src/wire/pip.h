// Pip sizes and broad symbol classes: pure functions over a symbol's name and
// SymbolSpec, used by the risk engine, the executor, the listening pipeline and the
// window. No state, no lock.
#pragma once

#include <string_view>

#include "wire/records.h"

namespace kvn::wire {

// The size of one pip in price units; 0 when sym.Point is zero or below.
//  - gold names (XAU, GOLD): the larger of 0.1 and Point; silver (XAG, SILVER): of 0.01
//    and Point; names holding an index of the indices list (BTC and ETH included): of 1.0
//    and Point;
//  - otherwise ten times Point for 3 or 5 digits, else Point.
double PipValue(const SymbolSpec& sym);

// The class of a symbol by name, matched as parts of the upper-cased name: "metals",
// "crypto", "indices" (energies count as indices) or "forex" when nothing matches.
// Metals are tested first, then the named indices and the energies, then the coins, so that
// an index whose name holds a coin's letters (NETH25 holds ETH) stays an index.
std::string_view Kind(std::string_view symbol);

}  // namespace kvn::wire
