// How the rest of the program asks what a chat message says.
//
// Owns: the parser interfaces (`Parser` and the optional `FollowupParser`, `WhyParser`,
// `DryParser`, `DryBatchParser`, which callers look for with dynamic_cast), the follow-up
// record `Followup`, a dry-run batch's `DryReading` and the `UnusableError` of a reading
// that names no usable side or symbol. The built-in keyword reader is in mock.h; the parser
// that asks the vendor's parse service (`Server`) is in service.h.
//
// Called by: the listening pipeline (one parser per running profile, for every message that
// passes its filters and for dry runs), the profile runtime (which picks the parser) and
// the command-line test command.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "signal/signal.h"

namespace kvn::parse {

// One follow-up instruction for open trades. JSON keys (the pipeline's step journal): the
// field names themselves, but "pip_points" for PipPoints (left out when 0); "Then" is null
// when empty.
struct Followup {
  std::string Action{};          // what to do, as the service names it
  std::string Symbol{};          // instrument it applies to, as read; may be empty
  double Price = 0;              // price argument, 0 when none
  double Pips = 0;               // pip argument, 0 when none
  double Fraction = 0;           // part of the volume, 0 when none
  std::string Side{};            // side filter; filled only by website alerts
  double Lots = 0;               // volume argument; filled only by website alerts
  double PipPoints = 0;          // points per pip for Pips; filled only by website alerts
  std::vector<Followup> Then{};  // further instructions of the same message, in order
  std::int64_t ParseID = 0;      // the service's id of the reading; 0 when not given

  // The instruction itself with an empty Then, followed by the elements of Then unchanged
  // (one level: the elements keep their own Then).
  std::vector<Followup> Actions() const;

  friend bool operator==(const Followup&, const Followup&) = default;
};

// The deepest nesting of Then a follow-up may have, near the bound of note arguments (64):
// the readers and writers of a follow-up recurse once per level, and its JSON form (two
// levels each) stays within the bound of outside JSON (kMaxJsonDepth, 128).
inline constexpr std::size_t kMaxThenDepth = 63;

// OK, or "followup: Then nested more than 63 levels" when `f` nests Then deeper than
// kMaxThenDepth. Measured without recursion.
Status CheckThenDepth(const Followup& f);

// The JSON form of a follow-up. Writing fails for a number that is not finite and for Then
// nested deeper than kMaxThenDepth; reading fails for no JSON object, a value of the wrong
// type, a number that is not finite ("followup: json: <key>: ...") and for Then nested
// deeper than kMaxThenDepth.
Result<std::string> FollowupToJSON(const Followup& f);
Result<Followup> FollowupFromJSON(std::string_view json);

// One message's result in a dry-run batch. Never written to JSON.
struct DryReading {
  std::vector<signal::Signal> Signals;
  std::optional<::kvn::parse::Followup> Followup;
  std::optional<signal::Note> Why;
  std::int64_t ParseID = 0;
  std::optional<Error> Err;  // this message's failure; the others still count
};

// A reading that names no usable side or symbol. Recognised with As<UnusableError>(err);
// the error's text is "the parser could not tell the signal's " followed by What.
struct UnusableError {
  std::string What;  // "side" or "symbol"
};
Error Unusable(std::string what);

// Reads one message. Returns the signals in message order (an empty list when the message
// holds none), or the reading's failure and no signals. Implementations say whether they
// may be called from several tasks at once.
class Parser {
 public:
  virtual ~Parser() = default;
  virtual Result<std::vector<signal::Signal>> Parse(const Context& ctx, std::string_view source_id,
                                                    std::string_view text) = 0;
};

// The follow-up instruction found by the latest Parse or ParseDry that the calling thread
// made through this parser; none after a failed read and while none was found. The
// pipeline asks right after a Parse that returned no signals, on the same thread, so reads
// that overlap on other threads never see each other's follow-up.
class FollowupParser {
 public:
  virtual ~FollowupParser() = default;
  virtual std::optional<Followup> LastFollowup() = 0;
};

// Why the latest Parse or ParseDry of the calling thread found no signal, with the same
// per-thread rule as LastFollowup; asked only when there was no follow-up either.
class WhyParser {
 public:
  virtual ~WhyParser() = default;
  virtual std::optional<signal::Note> LastWhy() = 0;
};

// Reads one message for a dry run.
class DryParser {
 public:
  virtual ~DryParser() = default;
  virtual Result<std::vector<signal::Signal>> ParseDry(const Context& ctx,
                                                       std::string_view source_id,
                                                       std::string_view text,
                                                       std::int64_t dry_run_id) = 0;
};

// Reads many messages for a dry run in one request: one DryReading per text, in order. A
// failure of the request as a whole is returned with no readings; one message's failure is
// that reading's Err.
class DryBatchParser {
 public:
  virtual ~DryBatchParser() = default;
  virtual Result<std::vector<DryReading>> ParseDryBatch(const Context& ctx,
                                                        std::string_view source_id,
                                                        std::span<const std::string> texts,
                                                        std::int64_t dry_run_id) = 0;
};

}  // namespace kvn::parse
