// The records of the signal journal: a stored signal with its legs, its outcome, an activity
// record, an arriving message and its JSON form, a dry run, and the figures the executor,
// the guards and the window read.
//
// Owns: the record types and their JSON forms (the data columns of signals.db and what the
// window, the website and the other computer of the account receive), the outcome of a
// stored signal (`OutcomeOf`) and the level table of the activity log.
//
// Called by: the signal store (store.h) and every caller of its operations. Plain values
// and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "signal/signal.h"

namespace kvn::store {

template <class T>
using List = signal::List<T>;

// The message actions: a record with one of these and no legs notes a chat message that was
// read and set aside; it is no trade.
inline constexpr std::string_view kMessageActions[] = {
    "prefiltered", "not_a_signal", "away_too_old", "topic_ignored", "no_text", "read_anyway"};
bool IsMessageAction(std::string_view action);

// Close reasons of a leg that never traded.
bool IsUnfilledReason(std::string_view reason);  // "expired", "canceled", "oco"

// One order or position of a signal.
struct Leg {
  std::uint64_t Ticket = 0;             // "ticket": order ticket; 0 when none
  std::string Role{};                   // "role"
  std::string Type{};                   // "type": market, limit, stop, exit, level
  double Lots = 0;                      // "lots"
  double Entry = 0;                     // "entry": as placed
  double SL = 0;                        // "sl": current stop-loss
  double TP = 0;                        // "tp": 0 for a runner
  double InitialSL = 0;                 // "initial_sl", omitted when 0
  std::uint64_t Position = 0;           // "position": 0 until known
  double FillPrice = 0;                 // "fill_price": 0 until filled
  std::optional<TimePoint> FilledAt{};  // "filled_at"
  bool Closed = false;                  // "closed"
  double ClosePrice = 0;                // "close_price"
  double PnL = 0;                       // "pnl"
  std::string CloseReason{};            // "close_reason": empty while open
  std::optional<TimePoint> ClosedAt{};  // "closed_at"

  friend bool operator==(const Leg&, const Leg&) = default;
};

// The support report made about a record.
struct Report {
  TimePoint At{};             // "at": when it was first recorded
  std::string Ticket{};       // "ticket", omitted when empty
  std::int64_t TicketID = 0;  // "ticket_id", omitted when 0

  friend bool operator==(const Report&, const Report&) = default;
};

// A leg the risk engine left out.
struct DroppedLeg {
  std::string Role{};       // "role"
  double TP = 0;            // "tp"
  std::string Reason{};     // "reason"
  std::string ReasonEN{};   // "reason_en", omitted when empty
  std::string Setting{};    // "setting", omitted when empty
  bool SettingOwn = false;  // "setting_own", omitted when false

  friend bool operator==(const DroppedLeg&, const DroppedLeg&) = default;
};

// The stored record of a signal or a message (not the parsed signal::Signal). JSON keys as
// the comments say; "omitted" keys are left out when empty, the others are always written
// (absent values and lists as null). Times are RFC 3339 in UTC, trailing zeros dropped.
struct Signal {
  std::string ID{};                              // "id"
  TimePoint Time{};                              // "time"
  std::string Source{};                          // "source"
  std::string Symbol{};                          // "symbol"
  std::string Side{};                            // "side"
  std::string Raw{};                             // "raw"
  std::string ParseMode{};                       // "parse_mode"
  std::string AI{};                              // "ai"
  std::int64_t ParseID = 0;                      // "parse_id"
  std::optional<double> Entry{};                 // "entry"
  std::optional<double> SL{};                    // "sl"
  List<double> TPs{};                            // "tps"
  std::optional<double> SLPercent{};             // "sl_percent"
  List<double> TPPercents{};                     // "tp_percents"
  std::optional<double> EntryLow{};              // "entry_low"
  std::optional<double> EntryHigh{};             // "entry_high"
  std::optional<double> SLPips{};                // "sl_pips"
  List<double> TPPips{};                         // "tp_pips"
  List<double> Targets{};                        // "targets", omitted
  bool Runner = false;                           // "runner"
  bool Stop = false;                             // "stop", omitted
  bool Limit = false;                            // "limit", omitted
  std::string Action{};                          // "action"
  List<std::string> Reasons{};                   // "reasons"
  std::string Error{};                           // "error"
  List<std::string> ReasonsEN{};                 // "reasons_en", omitted
  std::string ErrorEN{};                         // "error_en", omitted
  bool ReadSuspect = false;                      // "read_suspect"
  std::int64_t MsgID = 0;                        // "msg_id", omitted
  List<std::string> Named{};                     // "named", omitted
  std::string DupeOf{};                          // "dupe_of"
  bool DupeExact = false;                        // "dupe_exact"
  config::Risk Settings{};                       // "settings"
  std::optional<config::Source> Listener{};      // "listener", omitted
  std::optional<config::Symbols> Symbols{};      // "symbols", omitted
  std::vector<Leg> Legs{};                       // "legs": null in the stored data column
  std::vector<DroppedLeg> Dropped{};             // "dropped", omitted
  bool Test = false;                             // "test"
  std::string Run{};                             // "run", omitted
  std::optional<TimePoint> Posted{};             // "posted", omitted
  std::optional<TimePoint> Received{};           // "received", omitted
  std::string Asked{};                           // "asked", omitted
  bool Retryable = false;                        // "retryable", omitted
  bool Anyway = false;                           // "anyway", omitted
  std::string Setting{};                         // "setting", omitted
  bool SettingOwn = false;                       // "setting_own", omitted
  std::optional<::kvn::store::Report> Report{};  // "report", omitted
  std::string SymbolMissing{};                   // "symbol_missing", omitted
  std::int64_t TopicID = 0;                      // "topic_id", omitted
  std::string Topic{};                           // "topic", omitted
  double Pip = 0;                                // "pip", omitted
  std::vector<Leg> Waiting{};                    // "waiting", omitted
  double GroupTrail = 0;                         // "group_trail", omitted
  std::optional<signal::Manage> Manage{};        // "manage", omitted
};

// The JSON of a record (with its legs as they are) and back. Writing fails only for a number
// that is not finite; reading fails for text that is no JSON object and for a value of the
// wrong kind ("json: <key>: ...").
Result<std::string> SignalToJSON(const Signal& s);
Result<Signal> SignalFromJSON(std::string_view json);

// What became of a stored signal; never stored. JSON keys "status", "legs", "open",
// "closed", "won", "lost", "unfilled", "left", "tps_hit", "net".
struct Outcome {
  std::string Status{};
  std::int64_t Legs = 0, Open = 0, Closed = 0, Won = 0, Lost = 0, Unfilled = 0, Left = 0,
               TPsHit = 0;
  double Net = 0;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};
Outcome OutcomeOf(const Signal& s);

// A stored signal with its outcome, as lists show it: the signal's JSON plus "outcome".
struct SignalView {
  ::kvn::store::Signal Signal{};
  ::kvn::store::Outcome Outcome{};
};
Result<std::string> SignalViewToJSON(const SignalView& v);

// The level table of the activity log: "debug" 0, "info" 1, "warn" 2, "error" 3; any other
// text ranks 0.
int LevelRank(std::string_view level);

// Whether a JSON text nests objects and lists deeper than `limit`, found by one pass over the
// text without building anything (so that deep outside input is refused before it is read).
bool NestedDeeperThan(std::string_view json, int limit);

// One activity record. Every key but "time", "level" and "kind" is left out when empty.
struct SignalLog {
  std::string UID{};                     // "uid"
  TimePoint Time{};                      // "time"
  std::string Level{};                   // "level"
  std::string Signal{};                  // "signal"
  std::string Source{};                  // "source"
  std::string Kind{};                    // "kind"
  std::string Message{};                 // "message"
  std::string MessageEN{};               // "message_en"
  std::vector<std::string> ReasonsEN{};  // "reasons_en"
  std::string Symbol{};                  // "symbol"
  std::string Side{};                    // "side"
  std::uint64_t Ticket = 0;              // "ticket"
  std::uint64_t Position = 0;            // "position"
  double Lots = 0;                       // "lots"
  double Price = 0;                      // "price"
  double SL = 0;                         // "sl"
  double TP = 0;                         // "tp"
  double Profit = 0;                     // "profit"
  std::string Reason{};                  // "reason"
  std::vector<std::string> Reasons{};    // "reasons"
  bool Test = false;                     // "test"
  std::string Text{};                    // "msg_text"
  std::int64_t MsgID = 0;                // "msg_id"
  std::int64_t ReplyTo = 0;              // "reply_to"
  double Fraction = 0;                   // "fraction"
  double Pips = 0;                       // "pips"
  std::int64_t ParseID = 0;              // "parse_id"
  std::vector<std::uint64_t> Reached{};  // "reached"

  friend bool operator==(const SignalLog&, const SignalLog&) = default;
};
Result<std::string> SignalLogToJSON(const SignalLog& l);
Result<SignalLog> SignalLogFromJSON(std::string_view json);

// A filter of the activity log.
struct ActivityQuery {
  std::string MinLevel{};
  std::string Source{};
  std::vector<std::string> Sources{};
  std::vector<std::string> Kinds{};
  TimePoint Since{};       // inclusive; zero: no bound
  TimePoint Until{};       // inclusive; zero: no bound
  std::int64_t Limit = 0;  // Activity only; 0 or less: 5000
  bool Oldest = false;     // ActivityPage only
};

// A line the live catch-up has to tell.
struct EventLine {
  std::string UID{};
  std::string Signal{};
  friend bool operator==(const EventLine&, const EventLine&) = default;
};

// A runner's leg, for the executor's runner management.
struct RunnerLeg {
  std::string Signal{};
  std::string Source{};
  double InitialSL = 0;
  TimePoint Opened{};
};

// An open leg, for rebuilding the executor's books.
struct OpenLeg {
  std::string Signal{};
  std::string Source{};
  std::uint64_t Position = 0;  // the position id, or the ticket while there is none
  TimePoint Since{};
  bool Unfilled = false;  // a market order whose position has not been reported yet
  friend bool operator==(const OpenLeg&, const OpenLeg&) = default;
};

// The filter of a signals page.
struct SignalQuery {
  TimePoint From{};
  TimePoint To{};
  std::vector<std::string> Sources{};
  std::vector<std::string> Actions{};
  std::string Symbol{};
  bool Asc = false;
  std::int64_t Page = 0;
  std::int64_t PerPage = 0;
  bool NoTests = false;
  bool OnlyTests = false;
  bool Messages = false;
};

// The whole journal's statistics of settled legs. JSON "closed", "wins", "losses",
// "net_profit".
struct Stats {
  std::int64_t Closed = 0, Wins = 0, Losses = 0;
  double NetProfit = 0;
  friend bool operator==(const Stats&, const Stats&) = default;
};

// One listener's statistics. JSON "signals", "traded", "skipped", "failed", "held",
// "closed", "net".
struct SourceStats {
  std::int64_t Signals = 0, Traded = 0, Skipped = 0, Failed = 0, Held = 0, Closed = 0;
  double Net = 0;
  friend bool operator==(const SourceStats&, const SourceStats&) = default;
};

struct ClosedLeg {
  TimePoint FilledAt{};
  TimePoint ClosedAt{};
  double PnL = 0, Lots = 0, Fill = 0, SL = 0, TP = 0;
  friend bool operator==(const ClosedLeg&, const ClosedLeg&) = default;
};

struct RestingLimit {
  std::string Signal{};
  std::uint64_t Ticket = 0;
  std::uint64_t Position = 0;
  friend bool operator==(const RestingLimit&, const RestingLimit&) = default;
};

// One opened signal of the trading day.
struct Placed {
  std::string ID{}, Source{}, Symbol{}, Side{};
  std::optional<double> Entry{}, SL{};
  std::vector<double> TPs{};
  TimePoint At{};
};

// What was traded since a time.
struct Activity {
  std::int64_t Trades = 0;
  std::map<std::string, std::int64_t> PerSrc{};
  double Net = 0;
  double Loss = 0;  // the sum of the negative profits (0 or below)
  std::vector<::kvn::store::Placed> Placed{};
};

// One message filed in the arrivals inbox.
struct Arrival {
  std::string Peer{};
  std::int64_t MsgID = 0;
  std::string Source{};
  std::string Text{};
  TimePoint Posted{};
  TimePoint Received{};
  std::int64_t ReplyTo = 0;
  std::int64_t Topic = 0;
  std::int64_t Tries = 0;
  friend bool operator==(const Arrival&, const Arrival&) = default;
};

// The JSON form of an arrival with its steps: {"peer", "msg_id", "source", "text",
// "posted", "received", "reply_to" (omitted when 0), "topic" (omitted when 0), "tries",
// "done_at" (null while unfinished), "steps" (step name to data)}.
struct ArrivalShape {
  std::string Peer{};
  std::int64_t MsgID = 0;
  std::string Source{};
  std::string Text{};
  TimePoint Posted{};
  TimePoint Received{};
  std::int64_t ReplyTo = 0;
  std::int64_t Topic = 0;
  std::int64_t Tries = 0;
  std::optional<TimePoint> DoneAt{};
  std::map<std::string, std::string> Steps{};
  friend bool operator==(const ArrivalShape&, const ArrivalShape&) = default;
};

// Bounds of a shape that comes from another computer of the account.
inline constexpr std::size_t kShapeMaxBytes = 256 * 1024;  // the whole JSON text
inline constexpr std::size_t kShapeMaxSteps = 64;
inline constexpr std::size_t kShapeMaxKey = 256;         // peer, source, a step's name
inline constexpr std::size_t kShapeMaxText = 64 * 1024;  // the text, a step's data
inline constexpr std::int64_t kShapeMaxTries = 1000;

Result<std::string> ArrivalShapeToJSON(const ArrivalShape& a);
// The bounds below on a shape already read ("arrival shape: <what>").
Status CheckArrivalShape(const ArrivalShape& a);
// Reads a shape and checks it: at most kShapeMaxBytes of JSON, every key of its kind (texts,
// integers, RFC 3339 times, a string-to-string steps object), sizes within the bounds
// above, msg_id, reply_to and topic not negative, tries within 0..kShapeMaxTries. Fails
// with "arrival shape: <what>".
Result<ArrivalShape> ArrivalShapeFromJSON(std::string_view json);

// Counts of a dry run, filled by the window. JSON "signals", "open", "skipped",
// "followups", "none", "errors", "net".
struct DryRunSummary {
  std::int64_t Signals = 0, Open = 0, Skipped = 0, Followups = 0, None = 0, Errors = 0;
  double Net = 0;
  friend bool operator==(const DryRunSummary&, const DryRunSummary&) = default;
};

// One dry run of a listener.
struct DryRun {
  std::string ID{};
  std::string Source{};
  std::int64_t ServerID = 0;
  std::string Listener{};
  std::string Chat{};
  std::string ChatTitle{};
  std::string Status{};  // "running", "done", "failed"
  TimePoint StartedAt{};
  std::optional<TimePoint> FinishedAt{};
  std::int64_t Messages = 0;
  DryRunSummary Summary{};
  std::string Rows{};  // raw JSON list, passed through
  std::string Error{};
  friend bool operator==(const DryRun&, const DryRun&) = default;
};
Result<std::string> DryRunToJSON(const DryRun& d);
Result<std::string> DryRunSummaryToJSON(const DryRunSummary& s);
Result<DryRunSummary> DryRunSummaryFromJSON(std::string_view json);

}  // namespace kvn::store
