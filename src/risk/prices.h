// Entry prices: how a signal enters the market (at market, as a limit resting at the
// message's price, or as a stop order waiting for the price), the deviation guard that
// refuses a signal whose price has run too far from its entry, and the reading of mistyped
// prices (a decimal point left out or moved, leading digits left out) before a signal is
// judged.
//
// Callers: Evaluate (asTheMessageSays, resolveEntry, orderHints, clearOfPrice); Escalate and
// the executor (Deviation, NewDeviation, Exceeded, ClearLimit); the executor before it builds
// the input and when it looks for near duplicates (ReadTypos). Every function is pure, keeps
// nothing, takes no lock and may be called from any thread.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "risk/records.h"
#include "signal/signal.h"
#include "wire/records.h"

namespace kvn::risk {

// ---------------------------------------------------------------------------------------
// The deviation guard

// The entry-deviation guard of one signal, a plain value the executor keeps with every
// resting limit. A guard with cap 0 is off and never refuses.
struct Deviation {
  double cap = 0;              // the allowed distance in price units; 0 = off
  double n = 0;                // the listener's max_entry_deviation, in `unit`
  double entry = 0;            // the entry the distance is measured from
  double lo = 0;               // low edge of the entry zone; 0 = no zone
  double hi = 0;               // high edge of the entry zone; 0 = no zone
  double pip = 0;              // the symbol's pip size (wire::PipValue)
  config::DeviationUnit unit;  // "percent", or anything else for pips

  // A copy with the entry zone set to the two values (in either order) when the smaller is
  // above 0 and the larger strictly greater; otherwise an unchanged copy.
  Deviation Zone(double a, double b) const;

  // How far `price` lies from the entry, or outside the zone (0 inside it), in price units.
  double distance(double price) const;

  // The refusal when `price` lies beyond the allowed deviation; none when the guard is off
  // or the price is within it. The converted distance (pips, or percent of `entry`) is
  // truncated to three decimals before it is compared, so a distance equal to `n` passes.
  // The reason is "reason.deviation_pips" / "reason.deviation_percent" (price, distance
  // text, entry, n), or with a zone "reason.deviation_zone_pips" /
  // "reason.deviation_zone_percent" (price, distance text, lo, hi, n).
  std::optional<Reason> Exceeded(double price) const;

  friend bool operator==(const Deviation&, const Deviation&) = default;
};

// The guard for an entry: pip from the symbol, n and unit from the listener, no zone; cap 0
// when entry or n is not above 0, else n × entry / 100 for "percent", else n × pip.
Deviation NewDeviation(const wire::SymbolSpec& spec, double entry, const config::Source& listener);

// The guard for this signal and listener: NewDeviation(in.Spec, entry, in.Listener), with
// the signal's band as its zone when it has both EntryLow and EntryHigh.
Deviation deviationFor(double entry, const Input& in);

// A distance as the deviation reasons show it: fixed notation with four decimals, trailing
// zeros removed while more than `minDecimals` decimals remain (2.5000 with 1 gives "2.5").
std::string print(int minDecimals, double x);

// ---------------------------------------------------------------------------------------
// Entry resolution

// How the signal enters.
struct EntryChoice {
  OrderType Type;            // "market", "limit" or "stop"; empty together with a refusal
  double Price = 0;          // the limit or stop price; 0 at market (later steps use Input.Price)
  bool CapSlippage = false;  // the market fill may not be worse than the signal's entry
  int SlippagePoints = 0;    // the allowed slippage when CapSlippage is set
  bool Wait = false;         // a limit waiting at the entry for the price to come back
  std::vector<Reason> Reasons;  // what this step did, in order
};

// What resolveEntry gives: a choice, or (with an empty choice) the refusal.
struct EntryResolution {
  EntryChoice Choice;
  std::optional<Reason> Refusal;
};

// Switches the listener's entry mode (in the caller's record, so every later step sees it)
// to what the message says, when the listener enters as the message says (its
// entry_from_message, or a TradingView listener) and the signal is not placed anyway at
// market or as a limit. A LIMIT wording wins over a market wording. Returns
// "reason.as_message_limit" ("BUY LIMIT" / "SELL LIMIT") or "reason.as_message_market" when
// it switched the mode; nothing otherwise.
std::vector<Reason> asTheMessageSays(Input& in);

// The entry choice by the first matching rule: placing anyway at market or as a limit;
// a stop-worded entry with stop orders allowed ("stop" while the price has not reached it,
// else market after the deviation check); limit mode (market without an entry, the
// better-price rule, else a limit at the entry); any other mode at market after the
// deviation check, or a resting limit when passed_tp is "wait" and a target was passed.
// Refusals: the deviation reasons, "reason.better_skipped", "reason.anyway_no_limit".
EntryResolution resolveEntry(const Input& in);

// A resting limit at the entry when the price already passed a take-profit (the first
// passed one is named in "reason.tp_passed_wait"); none when no target is passed or no
// limit can rest (restAtEntry).
std::optional<EntryChoice> waitForEntry(double entry, const Input& in);

// A "limit" with Wait set at the band edge the price reaches first (a buy's higher edge, a
// sell's lower), or at `entry` without a band; none when that price is not above 0 or the
// price has already reached it. No reasons.
std::optional<EntryChoice> restAtEntry(double entry, const Input& in);

// Explains an entry taken now although the message worded a stop ("reason.hint_stop_orders",
// stop orders not allowed) or a limit ("reason.hint_limit_entry", entry mode not "limit").
// Nothing without an entry above 0 or while placing anyway.
std::vector<Reason> orderHints(const Input& in);

// What clearOfPrice did.
struct ClearedLimit {
  std::optional<Reason> Note;  // "reason.limit_moved" (old, new, StopsLevel) when moved
  bool Moved = false;
  double Price = 0;  // the new limit when moved, else the limit given
};

// Moves a limit that lies closer to the price (on its own side) than the broker's stops
// level to ClearLimit(the symbol, buy, Input.Price, StopsLevel). Nothing unless StopsLevel, Point
// and Input.Price are above 0.
ClearedLimit clearOfPrice(double limit, const Input& in);

// The price (steps + 1) points below `price` for a buy, above it for a sell, rounded to the
// symbol's digits (halves away from zero): one point beyond the clearance, on the trader's
// better side.
double ClearLimit(const wire::SymbolSpec& spec, bool buy, double price, std::int64_t steps);

// ---------------------------------------------------------------------------------------
// Mistyped prices

// What ReadTypos gives: the signal as read, and exactly one "reason.read_as" (the notes
// "old → new" joined by ", ") when it was read differently; otherwise the signal as it came
// and no reason.
struct TypoReading {
  signal::Signal Signal;
  std::vector<Reason> Reasons;
};

// Reads the signal's prices against the current price (the ask for a buy, the bid for a
// sell). A price above 0 outside half to twice the price is far off; every far-off entry,
// stop and take-profit must read in one consistent way (a shift by a power of ten bound by
// the entry, or restored leading digits) and the read signal must hold together, else the
// signal comes back unchanged. Set-aside take-profits that read join TPs; the others stay
// set aside. After a reading, TPs are sorted nearest first for the side. Price 0 or below,
// or a side other than "buy" / "sell": unchanged. The signal is taken by value so that a
// caller who no longer needs its own copy can move it in.
TypoReading ReadTypos(signal::Signal s, double price);

// A reading method, carried from one price to the next within one ReadTypos call.
struct ReadMethod {
  enum Kind { None, Shift, Restore };
  Kind kind = None;
  int exp = 0;  // the power of ten of a Shift (−6 … 6, never 0)
  friend bool operator==(const ReadMethod&, const ReadMethod&) = default;
};

// The test a candidate price must pass: |candidate − Center| ≤ Share × Center, and it lies
// strictly above `Above` and strictly below `Below` (infinite bounds by default).
struct ReadCheck {
  double Center = 0;
  double Share = 0;
  double Above = -std::numeric_limits<double>::infinity();
  double Below = std::numeric_limits<double>::infinity();
  bool Passes(double candidate) const;
};

// What readNear gives: on success the read value and the method it used; on failure Ok is
// false and Method is the method given.
struct NearReading {
  double Value = 0;
  ReadMethod Method;
  bool Ok = false;
};

// Reads one far-off value: first by a shift of ten (only the method's own power once a
// shift is chosen), exactly one shift passing the check; then, while no method was chosen
// or the method restores, by restoring missing leading digits: 10^digits times the whole
// number nearest to (reference − value) / 10^digits is added (an entry must then also lie
// within a third of 10^digits of the reference).
NearReading readNear(int digits, ReadMethod method, bool entry, const ReadCheck& check,
                     double value, double reference);

// Whether the stop, the entry (the band, else Entry) and the take-profits lie in the order
// the side requires; anything but "buy" reads as a sell. Without an entry only the stop is
// set against the take-profits.
bool holdsTogether(const signal::Signal& s);

// The digits after the decimal point in the shortest decimal form of x (1.08 has 2, 10800
// has 0).
int decimals(double x);

// x rounded to n decimals (n below 0 counts as 0), halves away from zero.
double roundTo(int n, double x);

}  // namespace kvn::risk
