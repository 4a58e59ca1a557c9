// The expert's wire records (kvn::wire): what the expert advisor inside each profile's
// MetaTrader 5 terminal speaks and reports, beneath both the bridge server that carries it
// and the risk engine that reads it: the line framing (this file), the records the expert
// reports (records.h), their JSON forms (records_json.h), and pip sizes and symbol classes
// (pip.h). Plain values and pure functions: no state, no lock.
//
// Callers: the bridge server (src/bridge) reads and writes lines; the risk engine, the
// executor, the pipeline and the window read the records and pip sizes.
//
// This file: one protocol line, `Msg`. A line is the kind, then "|key=value" per field in
// ascending byte order of the keys. Every value is text; numbers travel as decimal text
// and are read back with Int/Float, which refuse "nan" and "inf".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kvn::wire {

// One protocol line. Plain value; not synchronised.
struct Msg {
  std::string Kind;
  // Key to value; std::map keeps the keys in ascending byte order, as Encode writes them.
  std::map<std::string, std::string, std::less<>> Fields;

  // The line without its line feed: Kind, then "|key=value" for each key in ascending byte
  // order, each "|", LF and CR inside a value written as one space. Kind and keys are
  // written unchanged. A message without fields is its kind alone.
  std::string Encode() const;

  // The field's value, or "" when the key is missing.
  std::string Str(std::string_view key) const;
  // Whether the line carries the key (with any value, an empty one included).
  bool Has(std::string_view key) const;
  // The field as a base-10 signed 64-bit integer with an optional sign.
  // Failure (also for a missing key): "<kind>: field \"<key>\": <number-reading failure>";
  // the kind, the key and the value are quoted as Excerpt gives them.
  Result<std::int64_t> Int(std::string_view key) const;
  // The field as a finite decimal floating-point number; failure text as Int's.
  Result<double> Float(std::string_view key) const;

  // Sets a field (replacing an earlier value) and returns *this, for building lines.
  Msg& Set(std::string key, std::string value);
};

// Reads one line as the reader delivers it. Trailing CR and LF characters are removed.
// Failures: "empty line"; "missing message kind" (the line starts with "|");
// "malformed field %q in %q" (the part, the kind, each as Excerpt gives it) for a part
// without "=" or with an empty key, so a trailing "|" is malformed. A repeated key keeps its later
// value.
Result<Msg> Decode(std::string_view line);

// A number as the protocol writes prices and lots: the shortest plain decimal that reads
// back to the same 64-bit value, never with an exponent (0.1, 2400, 0, 0.0000001).
// Negative zero is written "0". Only finite numbers have a protocol form; callers check
// with IsFinite first (a non-finite value is written "0").
std::string PlainNumber(double v);

// What an error or a log line quotes of a value that came from the peer: the value itself
// when it has at most kExcerptBytes bytes, else its first kExcerptBytes bytes (cut at a
// character boundary) followed by "...". Peer values may be 64 KB long.
inline constexpr size_t kExcerptBytes = 40;
std::string Excerpt(std::string_view s);

// Base's ParseInt and ParseFloat for values from the peer: the same results and failure
// texts, quoting an Excerpt of a long value.
Result<std::int64_t> ReadInt(std::string_view s);
Result<double> ReadFloat(std::string_view s);

// An unsigned decimal integer (tickets): digits only, no sign, within 64 bits.
// Failures: `strconv.ParseUint: parsing "<s>": invalid syntax` / `... value out of range`,
// with s as Excerpt gives it.
Result<std::uint64_t> ParseUint(std::string_view s);

}  // namespace kvn::wire
