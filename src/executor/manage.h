// Records of managing what the executor placed: the follow-ups the listening pipeline hands
// over (FollowupTarget, FollowupAction) and their answer (FollowupResult), the actions of the
// runner sweep (RunnerEvent), and what the funded-account and daily-line guards saw and did
// (Seen, PropTrade, Closing, PropBreach, DayBreach).
//
// Plain values: no lock, safe to copy between threads. The operations that fill them are
// methods of Executor (executor.h): ApplyFollowup, SweepRunners, GuardProp and GuardDay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/daily_lines.h"
#include "risk/reason.h"
#include "wire/records.h"

namespace kvn::executor {

// The trades a follow-up acts on: one signal's open positions and waiting entry orders.
struct FollowupTarget {
  std::string SignalID;  // the signal's group
  bool Buy = false;      // the signal's side; every side rule takes it from here
  std::vector<std::uint64_t> Positions;
  std::vector<std::uint64_t> Orders;
};

// What a follow-up asks: Kind is one of "sl", "tp", "breakeven", "trail", "close",
// "close_partial", "cancel".
struct FollowupAction {
  std::string Kind;
  double Price = 0;     // the new stop ("sl") or target ("tp"); 0 when none was given
  double Fraction = 0;  // "close_partial": the share to close, strictly between 0 and 1
  double Lots = 0;      // "close_partial": lots to close; above 0 it replaces Fraction
  double Pips = 0;      // "trail": the distance; "sl"/"tp" with FromEntry: from the entry
  bool FromEntry = false;
  double PipPoints = 0;  // above 0: one pip in points of the symbol
  bool Widen = false;    // a new stop may lie further from the price than the current one
};

// What a follow-up did: how many tickets it reached, in order, and as catalog reasons what
// it refused or failed to do.
struct FollowupResult {
  int Applied = 0;
  std::vector<risk::Reason> Reasons;
  std::vector<std::uint64_t> Reached;

  void reached(std::uint64_t ticket) {
    ++Applied;
    Reached.push_back(ticket);
  }
  template <class... A>
  void note(std::string_view key, const A&... args) {
    Reasons.push_back(risk::MakeReason(key, args...));
  }
};

// A share in percent as a reason shows it: whole numbers from 1 up ("25"), below 1 at most
// two significant digits ("0.5", "0.33").
std::string shareText(double percent);

// One action of the runner sweep on one position.
struct RunnerEvent {
  std::string Signal;  // may be empty
  std::uint64_t Position = 0;
  std::string Symbol;
  double SL = 0;             // a stop move: the new stop
  std::string Close;         // a close: "max_hours" or "weekend"
  bool NoR = false;          // managed in R without a usable initial stop
  std::optional<Error> Err;  // the terminal's error of the close or move
};

// The positions and pending orders the caller saw in the expert's latest snapshot.
struct Seen {
  std::vector<wire::Position> Open;
  std::vector<wire::Order> Orders;
};

// One trade a guard's close-out acted on.
struct PropTrade {
  std::string Signal;  // the owning signal; empty when none is known
  std::uint64_t Position = 0;
  std::uint64_t Order = 0;
  std::string Symbol;
  double Loss = 0;    // the position's loss as a positive amount
  double Result = 0;  // the position's floating result when it was closed
  std::optional<Error> Err;
};

// What a close-out did.
struct Closing {
  int Closed = 0;
  double Loss = 0;    // the sum of the closed positions' losses, each 0 or more
  double Result = 0;  // the sum of the closed positions' results
  int Kept = 0;       // left open because the settings keep their side
  int Cancelled = 0;
  int Failed = 0;  // closes and deletes the terminal refused
  std::string Why;
  bool Retry = false;             // the previous close-out had failed; this one repeats it
  std::optional<Error> Err;       // the failed read of the positions or orders
  std::vector<PropTrade> Trades;  // positions first, refused ones included

  bool failed() const { return Err.has_value() || Failed > 0; }
};

// A funded-account floor reached.
struct PropBreach : Closing {
  std::string Line;  // "total" or "daily"
  double Equity = 0;
  double Floor = 0;
};

// A daily line crossed. Result is the day's result as measured for the line (negative for a
// loss); the close-out's own sum is Closing::Result.
struct DayBreach : Closing {
  std::string Line;      // "loss" or "profit"
  std::string Listener;  // empty for the account's line
  std::string Named;
  double Result = 0;
  double Limit = 0;
  config::AtDayLine Acts;
};

}  // namespace kvn::executor
