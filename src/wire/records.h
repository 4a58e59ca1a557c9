// The records the expert reports: the broker account, symbol details, prices, price
// bars, open positions, pending orders, closed positions and symbol names, and the rules by
// which each is read from a protocol line (msg.h), including the row encoding that carries
// a list of records inside one line.
//
// The records are plain values; the readers keep no state and take no lock. Callers: the
// bridge server (pushes and query replies), the risk engine, the executor, the listening
// pipeline and the window. JSON forms are in records_json.h.
//
// Reading rules: "required" fields fail the reading with the field error of Msg::Int /
// Msg::Float when missing or malformed; "optional" ones stay zero. A reading that fails
// returns no record and no part of a list.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "wire/msg.h"

namespace kvn::wire {

// Account figures of an ACCOUNT or SNAP line.
struct AccountState {
  std::string Currency;         // "currency", as sent
  double Balance = 0;           // "balance", required
  double Equity = 0;            // "equity", required
  double MarginUsed = 0;        // "margin_used", required
  double MarginFree = 0;        // "margin_free", required
  std::int64_t ServerTime = 0;  // "server_time", required: seconds on the trade server's clock
  bool TradeAllowed = false;    // "algo": false only when exactly "0" (missing is allowed)
  bool Offline = false;         // "online": true only when exactly "0"
  std::int64_t Open = 0;        // "open": read only when present and non-empty; malformed is 0
  std::int64_t Pending = 0;     // "pending": read together with "open"; malformed is 0
  bool Counted = false;         // "open" was present and non-empty
  TimePoint At{};               // local time the line was read

  // (whether Open or Pending is above zero, Counted).
  std::pair<bool, bool> Running() const { return {Open > 0 || Pending > 0, Counted}; }

  friend bool operator==(const AccountState&, const AccountState&) = default;
};

// Further account figures of the same lines. All zero with Known false when the line has
// no "margin_level" field at all; otherwise Known and every field optional.
struct AccountMore {
  double MarginLevel = 0;        // margin_level
  double Profit = 0;             // profit
  double Credit = 0;             // credit
  std::string StopOutMode;       // so_mode
  double MarginCall = 0;         // so_call
  double StopOut = 0;            // so_out
  std::int64_t Leverage = 0;     // leverage
  double MarginInitial = 0;      // margin_initial
  double MarginMaintenance = 0;  // margin_maintenance
  double Assets = 0;             // assets
  double Liabilities = 0;        // liabilities
  double CommissionBlocked = 0;  // commission_blocked
  bool Known = false;

  friend bool operator==(const AccountMore&, const AccountMore&) = default;
};

// A symbol's trading details (GET_SPEC reply).
struct SymbolSpec {
  std::string Symbol;            // symbol, the broker's name
  std::int64_t Digits = 0;       // decimals of a price
  double Point = 0;              // the smallest price step (> 0)
  double TickSize = 0;           // price change of one tick (> 0)
  double TickValue = 0;          // worth of one tick for one lot in the account currency
  double LotStep = 0;            // volume step (> 0)
  double MinLot = 0;             // smallest volume (> 0)
  double MaxLot = 0;             // largest volume
  double MarginPerLot = 0;       // margin of one lot in the account currency
  std::int64_t StopsLevel = 0;   // minimum stop distance, in points
  std::int64_t FreezeLevel = 0;  // freeze distance, in points
  std::string TradeMode;         // as sent, e.g. "disabled", "close_only"

  // True when TradeMode is exactly "disabled" or "close_only".
  bool TradeOff() const { return TradeMode == "disabled" || TradeMode == "close_only"; }

  friend bool operator==(const SymbolSpec&, const SymbolSpec&) = default;
};

// A price (GET_TICK reply).
struct Tick {
  std::string Symbol;
  double Bid = 0;
  double Ask = 0;
  std::int64_t Time = 0;  // seconds, as the expert sends it

  friend bool operator==(const Tick&, const Tick&) = default;
};

// One price bar (GET_BARS row).
struct Bar {
  std::int64_t Time = 0;  // seconds
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  std::int64_t Spread = 0;  // points

  friend bool operator==(const Bar&, const Bar&) = default;
};

// One open position (a row of GET_POSITIONS or SNAP).
struct Position {
  std::uint64_t Ticket = 0;
  std::string Symbol;
  std::string Side;
  double Lots = 0;
  double OpenPrice = 0;
  double SL = 0;
  double TP = 0;
  double Profit = 0;
  TimePoint Opened{};  // the epoch (TimePoint{}) when the opening time was not sent
  double Margin = 0;   // 0 when not sent
  double Price = 0;    // the current price; 0 when not sent

  friend bool operator==(const Position&, const Position&) = default;
};

// One pending order (a row of GET_ORDERS or SNAP).
struct Order {
  std::uint64_t Ticket = 0;
  std::string Symbol;
  std::string Side;
  double Lots = 0;
  double Price = 0;
  double SL = 0;
  double TP = 0;
  std::int64_t Time = 0;  // seconds
  std::string Kind;       // the order's kind as the expert names it ("stop", ...); may be ""

  friend bool operator==(const Order&, const Order&) = default;
};

// The fate of a position (GET_CLOSED reply).
struct ClosedPosition {
  std::string State;  // "closed" when it closed
  std::string Symbol;
  double Profit = 0;
  double Price = 0;
  std::string Reason;   // why it closed; "tp" is a take-profit close
  std::int64_t At = 0;  // seconds on the trade server's clock

  friend bool operator==(const ClosedPosition&, const ClosedPosition&) = default;
};

// One symbol name found (FIND_SYMBOLS row).
struct SymbolHit {
  std::string Symbol;
  std::string Description;

  friend bool operator==(const SymbolHit&, const SymbolHit&) = default;
};

// Readers of one record from a line. `at` stamps AccountState::At.
Result<AccountState> ParseAccount(const Msg& m, TimePoint at);
AccountMore ParseMore(const Msg& m);
// Failure also "bridge: spec for %s has a non-positive point, tick size or lot step".
Result<SymbolSpec> ParseSpec(const Msg& m);
Result<Tick> ParseTick(const Msg& m);

// Row encoding. The count field holds the number of rows, accepted when 0 or more and not
// more than the line's number of fields, else "bridge: %s lists %d rows in %d fields".
Result<std::int64_t> RowCount(const Msg& m, std::string_view count_key);
// The row field split at every "," (a missing field is one empty value); a different number
// of values than `want` fails with "bridge: %s row %s has %d fields, want %d".
Result<std::vector<std::string>> Row(const Msg& m, std::string_view key, size_t want);

// Positions in rows p<i> with extras pt<i>, pm<i>, pc<i>. An opening time pt<i> at or
// below 0, or past what a TimePoint holds (about 9.2e9 seconds, the year 2262), leaves
// Opened at the epoch. Failures: the count's, the row's,
// "bridge: position row %d: bad ticket %q" (ticket 0 or not a number) and
// "bridge: position row %d: %w". Every quoted peer value is an Excerpt.
Result<std::vector<Position>> PositionRows(const Msg& m, std::string_view count_key);
// Orders in rows o<i> with extras ok<i>. Failures as PositionRows' with "order row".
Result<std::vector<Order>> OrderRows(const Msg& m, std::string_view count_key);
// Bars in rows b<i> under "count". Failures: the count's and "bridge: bar row %d: %w".
Result<std::vector<Bar>> BarRows(const Msg& m);
// Symbols in rows s<i> under "count"; rows with an empty symbol are skipped.
Result<std::vector<SymbolHit>> SymbolRows(const Msg& m);

}  // namespace kvn::wire
