// The signal record: the one form every trading call takes, whoever read it (the vendor's
// parse service, the built-in keyword reader, or an alert relayed by the website).
//
// Owns: `Signal` with its parts (`Side`, `DroppedTP`, `Note`, `Manage`), the record's JSON
// form (stored in approval rows and the pipeline's step journal, and sent between two
// computers of one account, so its keys are binding), and the order wording read from the
// message text (`ReadWording`).
//
// Called by: the parsers (parse), the approval queue (approve), the risk engine, the
// executor, the listening pipeline and the signal store. Everything here is a plain value or
// a pure function: no state, no locks, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace kvn::signal {

// The two sides a signal can have, as the record writes them.
inline constexpr std::string_view kBuy = "buy";
inline constexpr std::string_view kSell = "sell";

// A text type with exactly two meaningful values, "buy" and "sell". A record read from JSON
// keeps whatever text it carried; Valid() tells whether it is one of the two.
class Side {
 public:
  Side() = default;
  explicit Side(std::string text) : text_(std::move(text)) {}
  static Side Buy() { return Side(std::string(kBuy)); }
  static Side Sell() { return Side(std::string(kSell)); }

  const std::string& Text() const { return text_; }
  bool IsBuy() const { return text_ == kBuy; }
  bool IsSell() const { return text_ == kSell; }
  // Exactly "buy" or "sell" (lower case).
  bool Valid() const { return IsBuy() || IsSell(); }

  friend bool operator==(const Side&, const Side&) = default;
  friend bool operator==(const Side& s, std::string_view t) { return s.text_ == t; }

 private:
  std::string text_;
};
inline std::string ToText(const Side& s) {
  return s.Text();
}

// A list whose JSON form tells "absent" (null) from "empty" ([]). It is a std::vector in
// every other respect; it counts as present once anything was added or MarkPresent() was
// called, and reads back from JSON as it was written.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)), present_(true) {}  // NOLINT

  // Whether the JSON form is null: nothing in it and never marked present.
  bool IsNull() const { return this->empty() && !present_; }
  void MarkPresent() { present_ = true; }
  void SetNull() {
    this->clear();
    present_ = false;
  }

  friend bool operator==(const List& a, const List& b) {
    return a.IsNull() == b.IsNull() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool present_ = false;
};

// A take-profit the parser set aside. JSON {"n": N, "price": Price}.
struct DroppedTP {
  std::int64_t N = 0;  // the target's number as the parser reported it
  double Price = 0;

  friend bool operator==(const DroppedTP&, const DroppedTP&) = default;
};

// One argument of a note: any JSON value. Scalars are kept as themselves (a JSON number
// written without fraction or exponent as an integer); a list or an object is kept as its
// compact JSON text (NoteArgJSON), written back unchanged.
struct NoteArgJSON {
  std::string text;
  friend bool operator==(const NoteArgJSON&, const NoteArgJSON&) = default;
};
using NoteArg = std::variant<std::monostate, bool, std::int64_t, double, std::string, NoteArgJSON>;

// A parser remark shown to the user: a message-catalogue key with its arguments.
// JSON {"key": Key, "args": Args} ("args" is null when there are none).
struct Note {
  std::string Key{};
  std::vector<NoteArg> Args{};

  friend bool operator==(const Note&, const Note&) = default;
};

// Stop management asked for by a signal. Distances are in pips. JSON keys "be_trigger",
// "be_offset", "trail_start", "trail_distance", "trail_step", "pip_points", each left out
// when 0.
struct Manage {
  double BETrigger = 0;
  double BEOffset = 0;
  double TrailStart = 0;
  double TrailDistance = 0;
  double TrailStep = 0;
  double PipPoints = 0;

  friend bool operator==(const Manage&, const Manage&) = default;
};

// One parsed trade signal. Fields are in the order of the JSON object. "Optional" fields are
// absent (JSON null) rather than 0 when not given.
//
// Invariants both parsers keep: Side is valid, Symbol is not empty, EntryLow and EntryHigh
// are both present or both absent, percentages and pip distances are positive.
struct Signal {
  std::string SourceID{};               // "source_id": the listener whose message this is
  std::string Symbol{};                 // "symbol": as read; broker naming comes later
  ::kvn::signal::Side Side{};           // "side"
  std::int64_t ParseID = 0;             // never written: the service's id of the reading
  std::optional<double> Entry{};        // "entry": one entry price
  std::optional<double> SL{};           // "sl": stop-loss price
  List<double> TPs{};                   // "tps": take-profit prices
  std::optional<double> EntryLow{};     // "entry_low": low edge of an entry zone
  std::optional<double> EntryHigh{};    // "entry_high": high edge of an entry zone
  std::optional<double> SLPercent{};    // "sl_percent": stop-loss as a percentage (> 0)
  List<double> TPPercents{};            // "tp_percents": targets as percentages (> 0)
  std::optional<double> SLPips{};       // "sl_pips": stop-loss as a pip distance (> 0)
  List<double> TPPips{};                // "tp_pips": targets as pip distances (> 0)
  bool Runner = false;                  // "runner": keep a part open without a target
  std::vector<DroppedTP> DroppedTPs{};  // "dropped_tps", omitted when empty
  std::vector<Note> Notes{};            // "notes", omitted when empty
  bool Stop = false;                    // "stop", omitted when false: entry worded as stop
  bool Limit = false;                   // "limit", omitted when false: entry worded as limit
  bool Market = false;                  // "market", omitted when false: enter at market now
  bool Analysis = false;                // "analysis", omitted when false: an idea, not a call
  double Lots = 0;                      // "lots", omitted when 0: fixed volume of an alert
  double RiskPercent = 0;               // "risk_percent", omitted when 0
  double BETriggerPips = 0;             // "be_trigger_pips", omitted when 0
  double BEOffsetPips = 0;              // "be_offset_pips", omitted when 0
  double TrailTriggerPips = 0;          // "trail_trigger_pips", omitted when 0
  double TrailDistancePips = 0;         // "trail_distance_pips", omitted when 0
  double TrailStepPips = 0;             // "trail_step_pips", omitted when 0
  double PipPoints = 0;                 // "pip_points", omitted when 0: 0 = the usual pip
  double MaxSpread = 0;                 // "max_spread", omitted when 0: points; 0 = none
  std::string Comment{};                // "comment", omitted when empty
  std::string Ref{};                    // "ref", omitted when empty: the alert's reference
  bool CloseOpposite = false;           // "close_opposite", omitted when false
  std::string Raw{};                    // "raw": the message text as received
  std::int64_t MsgID = 0;               // "MsgID" (spelled exactly so): chat message id
  TimePoint Posted{};                   // "posted": when the message was posted
  TimePoint Received{};                 // "received": when the program received it
  std::int64_t TopicID = 0;             // "topic_id", omitted when 0
  std::string Topic{};                  // "topic", omitted when empty
  std::string AI{};                     // "ai": the service's own reading (see CutAI)
  std::string ID{};                     // "id": the journal's id of the signal

  // Sets Stop, Limit and Market from the message text, replacing what a parser set:
  // Stop = the side word followed by "stop" (not "stop loss"/"stop los "/"stop sl..."),
  // Limit = the side word followed by "limit", Market = MarketWording(text, Side).
  void ReadWording(std::string_view text);

  // The stop management the signal asks for: present when BETriggerPips > 0 or
  // TrailDistancePips > 0, otherwise none (a trail start or step alone asks for nothing).
  std::optional<::kvn::signal::Manage> Manage() const;

  friend bool operator==(const Signal&, const Signal&) = default;
};

// Whether `text` asks to enter at market right after the side word: for each whole-word
// occurrence of the side word, the first three words of the rest of its line are looked at;
// "limit(s)"/"stop(s)" end the look, "now", "market" or "cmp" answer true.
bool MarketWording(std::string_view text, const Side& side);

// The service's JSON reading as kept in `AI`: unchanged up to 8192 bytes; longer, its
// first 8192 bytes or fewer, cut at a character boundary so that the text stays valid
// UTF-8, followed by "…" (U+2026).
std::string CutAI(std::string_view reading);
inline constexpr std::size_t kAIMaxBytes = 8192;

// --- JSON form ---
//
// Writing: keys in the order of the record; absent optional numbers as null; "tps",
// "tp_percents" and "tp_pips" as null when absent and [] when empty; times as RFC 3339 in
// UTC with as many fractional digits as needed; text that is not valid UTF-8 has its bad
// bytes replaced by U+FFFD. Fails only for a number that is NaN or infinite:
// "json: unsupported value: <v>".
//
// Reading: keys not listed are ignored, null leaves a field at its zero (absent for the
// optional ones), times accept any zone offset. Fails, with a text naming the key, for text
// that is no JSON object, a value of the wrong type, a fraction where an integer belongs, a
// number that is not finite and a time that is no RFC 3339 text. `ParseID` is not kept.
Result<std::string> SignalToJSON(const Signal& s);
// Reads a signal from outside (another computer, an alert) and checks it with
// CheckSideAndSymbol as well.
Result<Signal> SignalFromJSON(std::string_view json);

// The check every signal from outside passes before it is kept or placed: a side of exactly
// "buy" or "sell" ("signal: side %q is not buy or sell", the side cut to 32 bytes) and a
// symbol that is not empty once trimmed ("signal: no symbol"). Shared by SignalFromJSON and
// the adoption of approvals from another computer.
Status CheckSideAndSymbol(const Signal& s);

Result<std::string> NoteToJSON(const Note& n);
Result<Note> NoteFromJSON(std::string_view json);

Result<std::string> ManageToJSON(const Manage& m);
Result<Manage> ManageFromJSON(std::string_view json);

// Times as the record writes and reads them. The zero TimePoint stands for "no time" and is
// written "0001-01-01T00:00:00Z", which reads back as the zero TimePoint.
std::string FormatTime(TimePoint t);
Result<TimePoint> ParseTime(std::string_view text);

}  // namespace kvn::signal
