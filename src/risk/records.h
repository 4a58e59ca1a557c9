// The records that cross the risk engine's boundary.
//
// The risk engine (kvn::risk) decides whether one parsed signal is traded on one MetaTrader
// account and, if so, with which orders. It is a library of pure functions: no tasks, no
// locks, no files, no network, no clock of its own. The executor gathers everything the
// engine needs into one `Input`, asks the engine, and places what the `Decision` lists.
//
// All records are plain values. Money is in the account currency, prices in the symbol's
// price units, volumes in lots. Times are system_clock instants; the zero instant
// (TimePoint{}) means "none". The maps inside `Input` belong to the caller and are only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "risk/reason.h"
#include "signal/signal.h"
#include "wire/records.h"

namespace kvn::risk {

// An instant and the offset from UTC of the zone it is read in (the computer's local zone
// for the local clock). Days and hours of day are those of At + Offset.
struct ZonedTime {
  TimePoint At{};
  std::chrono::seconds Offset{0};

  bool IsZero() const { return At == TimePoint{}; }
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// "open" or "skip".
using Action = std::string;
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kSkip = "skip";

// "market", "limit" or "stop" for entries; "limit" or "level" for exits.
using OrderType = std::string;
inline constexpr std::string_view kMarket = "market";
inline constexpr std::string_view kLimit = "limit";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kLevel = "level";

// How a skipped signal is placed anyway: empty (as the signal and the settings say),
// "market" or "limit".
using Plan = std::string;

// What this profile's signals already hold on the account: positions, orders at the
// broker and limits the executor holds back, each ticket once. Maps keyed by broker symbol.
struct OpenTally {
  int Legs = 0;
  std::map<std::string, int> LegsBySymbol;
  double Lots = 0;
  std::map<std::string, double> LotsBySymbol;
  int SourceLegs = 0;        // the legs of this listener
  int SourceConcurrent = 0;  // distinct signals of this listener with open legs
  std::map<std::string, int> SourceLegsBySymbol;
  double SourceLots = 0;
  std::map<std::string, double> SourceLotsBySymbol;
};

// Today's figures, kept and rolled by the executor. Per-listener maps keyed by listener id.
struct DailyState {
  int Trades = 0;
  std::map<std::string, int> TradesPerSrc;
  double Net = 0;        // net result of today's closed trades of the profile's signals
  double Loss = 0;       // sum of today's losing results, 0 or negative
  double LossHit = 0;    // loss recorded today as having reached the loss line (positive)
  double ProfitHit = 0;  // profit recorded today as having reached the profit line
  std::map<std::string, double> LossHitPerSrc;
  std::map<std::string, double> ProfitHitPerSrc;
  std::map<std::string, double> NetPerSrc;
  std::map<std::string, double> LossPerSrc;  // 0 or negative
};

// The funded-account state.
struct PropState {
  double StartOfDayEquity = 0;  // the first equity seen today; 0 until known
  double HighWaterEquity = 0;   // the highest equity seen
};

// One order to place.
struct Order {
  OrderType Type;
  double Lots = 0;
  double Entry = 0;            // limit or stop price; 0 at market; for an exit, where it closes
  double SL = 0;               // 0 = none
  double TP = 0;               // 0 = none
  std::string Role;            // "tp1", "tp2", … or "runner"
  std::uint64_t Position = 0;  // the engine always leaves it 0
  bool CapSlippage = false;
  int SlippagePoints = 0;
  bool Wait = false;  // a limit waiting at the entry for the price to come back
  double Asked = 0;   // the limit the signal asked for, when moved clear of the price

  friend bool operator==(const Order&, const Order&) = default;
};

// A leg left out, and why.
struct DroppedLeg {
  std::string Role;  // "tp" followed by the target's number from 1
  double TP = 0;
  risk::Reason Reason;

  friend bool operator==(const DroppedLeg&, const DroppedLeg&) = default;
};

// The engine's input record.
struct Input {
  signal::Signal Signal;    // after the mistyped-price reading; the steps change their copy
  config::Source Listener;  // the listener whose message it is
  config::Risk Risk;        // the profile's risk settings with the listener's override
  wire::AccountState Account;
  wire::SymbolSpec Spec;  // Spec.Symbol is the broker's symbol name
  double Price = 0;       // the ask for a buy, the bid for a sell
  double Spread = 0;      // ask minus bid
  OpenTally Open;
  DailyState Daily;
  TimePoint SourceLastEntry{};  // on the ServerTime clock; zero when never
  PropState Prop;
  TimePoint ServerTime{};  // the broker server's clock read as UTC (or the replay time)
  ZonedTime Now;           // the local clock in the computer's zone (or the replay's)
  TimePoint LastEntry{};   // any listener of the profile; on the ServerTime clock
  int Concurrent = 0;      // distinct signals of the profile with open legs
  bool LiftConcurrent = false;
  int Opposite = 0;  // open legs of this listener on this symbol going the other way
  bool LiftOpposite = false;
  bool Anyway = false;
  risk::Plan Plan;
  bool Netting = false;
  bool Levels = false;
  std::vector<int> KeptTPs;         // working field, empty from the caller
  std::vector<DroppedLeg> Dropped;  // working field, empty from the caller
};

// The engine's answer.
struct Decision {
  risk::Action Action;
  std::vector<risk::Reason> Reasons;
  std::vector<Order> Orders;  // empty for "skip"
  std::vector<Order> Exits;   // exits of a single netting or partial-exit position
  std::vector<DroppedLeg> Dropped;
  std::vector<double> TPs;  // the take-profits kept after all steps; empty for "skip"

  // The sum of Lots over Orders (exits not counted).
  double Lots() const {
    double sum = 0;
    for (const Order& o : Orders) sum += o.Lots;
    return sum;
  }
};

}  // namespace kvn::risk
