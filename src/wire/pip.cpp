/*
 * Works out a symbol's pip size and broad class from its upper-cased name, by searching for
 * substrings from fixed name lists. PipValue first tries a conventional pip for gold, silver and
 * index names and raises it to Point when Point is larger. Failing that, it uses the digit count.
 * Kind tests the lists in a fixed order, so an earlier class wins a name that matches several
 * lists.
 */
#include "wire/pip.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/numbers.h"

namespace kvn::wire {
namespace {

constexpr std::array<std::string_view, 8> kMetals = {"XAU", "GOLD",     "XAG", "SILVER",
                                                     "XPT", "PLATINUM", "XPD", "PALLADIUM"};
constexpr std::array<std::string_view, 17> kCrypto = {"BTC",  "ETH", "XRP", "SOL",  "LTC",  "ADA",
                                                      "DOGE", "BNB", "DOT", "LINK", "AVAX", "MATIC",
                                                      "TRX",  "XLM", "BCH", "SHIB", "TON"};
constexpr std::array<std::string_view, 10> kEnergies = {"OIL", "WTI", "BRENT", "XTI",    "XBR",
                                                        "USO", "UKO", "NGAS",  "NATGAS", "XNG"};
// The index names; the last two are coins that take the index pip of 1.0 but are classed
// as crypto by Kind.
constexpr std::array<std::string_view, 41> kIndices = {
    "US30",    "DJ30",  "DJI",    "WS30",   "DOW",     "US500",  "SPX",   "SP500",  "US100",
    "NAS100",  "NDX",   "USTEC",  "US2000", "RUSSELL", "GER30",  "GER40", "DE30",   "DE40",
    "DAX",     "UK100", "FTSE",   "JP225",  "JPN225",  "NIKKEI", "NI225", "AUS200", "HK50",
    "HSI",     "FRA40", "CAC40",  "EU50",   "STOXX",   "ESP35",  "IBEX",  "IT40",   "SWI20",
    "CHINA50", "CN50",  "NETH25", "BTC",    "ETH"};
// Kind stops before the last two entries so BTC and ETH are classed by kCrypto, while
// conventionalPip scans the full list and gives them the index pip.
constexpr size_t kNamedIndices = kIndices.size() - 2;  // without BTC and ETH

template <class It>
bool anyIn(const std::string& upper, It first, It last) {
  // The match may be anywhere in the name, so "mXAUUSD" and "US30.cash" match; the lists are upper
  // case, so callers pass an upper-cased name.
  return std::any_of(first, last,
                     [&](std::string_view n) { return upper.find(n) != std::string::npos; });
}

std::optional<double> conventionalPip(const std::string& upper) {
  // The first match wins: any name holding XAU or GOLD gets 0.1, even if it also holds an index
  // name.
  if (upper.find("XAU") != std::string::npos || upper.find("GOLD") != std::string::npos) {
    return 0.1;
  }
  if (upper.find("XAG") != std::string::npos || upper.find("SILVER") != std::string::npos) {
    return 0.01;
  }
  // Energies and other metals such as XPT are not in this list, so their pip comes from the digit
  // count.
  if (anyIn(upper, kIndices.begin(), kIndices.end())) return 1.0;
  return std::nullopt;
}

}  // namespace

double PipValue(const SymbolSpec& sym) {
  // This check runs before any name check, so XAUUSD with Point 0 gives 0, not 0.1.
  if (sym.Point <= 0) return 0;
  // The max keeps the pip at least one Point: GOLD with Point 1 gives 1, not 0.1.
  if (auto pip = conventionalPip(ToUpper(sym.Symbol))) return std::max(*pip, sym.Point);
  // 3 or 5 digits mean a fractional pip: EURUSD with Point 0.00001 gives 0.0001, USDJPY with 0.001
  // gives 0.01.
  if (sym.Digits == 3 || sym.Digits == 5) return sym.Point * 10;
  return sym.Point;
}

std::string_view Kind(std::string_view symbol) {
  std::string upper = ToUpper(symbol);
  if (anyIn(upper, kMetals.begin(), kMetals.end())) return "metals";
  if (anyIn(upper, kIndices.begin(), kIndices.begin() + kNamedIndices) ||
      anyIn(upper, kEnergies.begin(), kEnergies.end())) {
    return "indices";
  }
  // BTCUSD only reaches this test because kNamedIndices leaves BTC out of the index check.
  if (anyIn(upper, kCrypto.begin(), kCrypto.end())) return "crypto";
  return "forex";
}

}  // namespace kvn::wire
