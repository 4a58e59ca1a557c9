// The JSON forms of Signal, Note and Manage, and the shared value readers of json_fields.h.
#include <chrono>
#include <cmath>

#include "base/json_depth.h"
#include "base/numbers.h"
#include "base/unicode.h"
#include "signal/json_fields.h"
#include "signal/signal.h"

namespace kvn::signal {
namespace json {

Result<double> ReadNumber(std::string_view key, const Value& v) {
  // Integers, unsigned ones included, are read as a double as well.
  if (!v.is_number()) return Errorf("json: %s: want a number", key);
  double d = v.get<double>();
  // The finite check refuses any value that converts to infinity or NaN.
  if (!IsFinite(d)) return Errorf("json: %s: number is not finite", key);
  return d;
}

Result<std::int64_t> ReadInteger(std::string_view key, const Value& v) {
  // nlohmann marks non-negative integers as unsigned, so a plain positive number takes the second
  // branch. Only values above INT64_MAX are refused there. A number with a fraction, even 3.0,
  // fails as not an integer.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return Errorf("json: %s: out of range", key);
    return static_cast<std::int64_t>(u);
  }
  return Errorf("json: %s: want an integer", key);
}

Result<std::string> ReadText(std::string_view key, const Value& v) {
  if (!v.is_string()) return Errorf("json: %s: want a text", key);
  return v.get<std::string>();
}

Result<bool> ReadBool(std::string_view key, const Value& v) {
  if (!v.is_boolean()) return Errorf("json: %s: want true or false", key);
  return v.get<bool>();
}

Result<TimePoint> ReadTime(std::string_view key, const Value& v) {
  if (!v.is_string()) return Errorf("json: %s: want a time text", key);
  auto t = ParseTime(v.get_ref<const std::string&>());
  // ParseTime's own error is kept, with "json:" and the key in front of it, so the message names
  // the field.
  if (!t.ok()) return Wrap(t.error(), "json: %s", key);
  return *t;
}

Result<List<double>> ReadNumbers(std::string_view key, const Value& v) {
  if (!v.is_array()) return Errorf("json: %s: want a list of numbers", key);
  List<double> out;
  // Marking the list present before filling it makes [] read back as empty but present, not as
  // null. This matches what the List writer produces.
  out.MarkPresent();
  for (const auto& e : v) {
    if (e.is_null()) {
      out.push_back(0);  // null in a list of numbers reads as 0
      continue;
    }
    KVN_ASSIGN_OR_RETURN(double d, ReadNumber(key, e));
    out.push_back(d);
  }
  return out;
}

Result<Value> WriteNumber(double v) {
  // The check runs before the whole-number test, so NaN never reaches the integer cast.
  if (!std::isfinite(v)) return Errorf("json: unsupported value: %v", v);
  // Whole numbers are written without a fraction ("10", not "10.0"), as other JSON writers
  // of these records do.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // Below 2^53 every whole double converts to int64 exactly. For example, 10.0 becomes the integer
  // 10 and dumps as "10", while 1e20 stays a double.
  if (v == std::trunc(v) && std::fabs(v) < kExact) return Value(static_cast<std::int64_t>(v));
  return Value(v);
}

Result<Value> Parse(std::string_view text) {
  // JsonTooDeep screens the raw text before nlohmann sees it. The library's parse errors arrive as
  // exceptions and become Errors carrying its message.
  if (JsonTooDeep(text)) return Error("json: nested too deeply");
  try {
    return Value::parse(text);
  } catch (const std::exception& e) {
    return Errorf("json: %s", e.what());
  }
}

Result<Value> ParseObject(std::string_view text) {
  KVN_ASSIGN_OR_RETURN(Value v, Parse(text));
  if (!v.is_object()) return Errorf("json: want an object");
  return v;
}

std::string Dump(const Value& v) {
  // Indent -1 gives compact text, and ensure_ascii false keeps non-ASCII as UTF-8. The replace
  // handler turns invalid UTF-8 into U+FFFD instead of throwing.
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

Status WriteValue(const std::string& x, Value& out, bool& empty) {
  out = x;
  empty = x.empty();
  return OkStatus();
}
Status WriteValue(bool x, Value& out, bool& empty) {
  out = x;
  empty = !x;
  return OkStatus();
}
// empty is tested on x itself, so a stored 0, or -0.0, counts as empty for omit_empty.
Status WriteValue(double x, Value& out, bool& empty) {
  KVN_ASSIGN_OR_RETURN(out, WriteNumber(x));
  empty = x == 0;
  return OkStatus();
}
Status WriteValue(std::int64_t x, Value& out, bool& empty) {
  out = x;
  empty = x == 0;
  return OkStatus();
}
Status WriteValue(const std::optional<double>& x, Value& out, bool& empty) {
  // Only absence counts as empty, so a present 0 is written as 0 even under omit_empty.
  empty = !x;
  if (!x) {
    out = nullptr;
    return OkStatus();
  }
  KVN_ASSIGN_OR_RETURN(out, WriteNumber(*x));
  return OkStatus();
}
Status WriteValue(const List<double>& x, Value& out, bool& empty) {
  // The JSON is null only for a list never marked present; a present empty list is written as []
  // so the reader can tell the two apart.
  empty = x.empty();
  if (x.IsNull()) {
    out = nullptr;
    return OkStatus();
  }
  out = Value::array();
  for (double d : x) {
    KVN_ASSIGN_OR_RETURN(Value n, WriteNumber(d));
    out.push_back(std::move(n));
  }
  return OkStatus();
}
Status WriteValue(TimePoint x, Value& out, bool& empty) {
  // FormatTime writes the zero TimePoint as the zero-time text, and that same value is what counts
  // as empty.
  out = FormatTime(x);
  empty = x == TimePoint{};
  return OkStatus();
}
Status WriteValue(const ::kvn::signal::Side& x, Value& out, bool& empty) {
  out = x.Text();
  empty = x.Text().empty();
  return OkStatus();
}

Status ReadValue(std::string_view key, const Value& in, std::string& x) {
  // ReadFields never passes null here, so each reader only checks the type and converts.
  KVN_ASSIGN_OR_RETURN(x, ReadText(key, in));
  return OkStatus();
}
Status ReadValue(std::string_view key, const Value& in, bool& x) {
  KVN_ASSIGN_OR_RETURN(x, ReadBool(key, in));
  return OkStatus();
}
Status ReadValue(std::string_view key, const Value& in, double& x) {
  KVN_ASSIGN_OR_RETURN(x, ReadNumber(key, in));
  return OkStatus();
}
Status ReadValue(std::string_view key, const Value& in, std::int64_t& x) {
  KVN_ASSIGN_OR_RETURN(x, ReadInteger(key, in));
  return OkStatus();
}
Status ReadValue(std::string_view key, const Value& in, std::optional<double>& x) {
  // Any number read, 0 included, makes the optional present.
  KVN_ASSIGN_OR_RETURN(x, ReadNumber(key, in));
  return OkStatus();
}
Status ReadValue(std::string_view key, const Value& in, List<double>& x) {
  KVN_ASSIGN_OR_RETURN(x, ReadNumbers(key, in));
  return OkStatus();
}
Status ReadValue(std::string_view key, const Value& in, TimePoint& x) {
  KVN_ASSIGN_OR_RETURN(x, ReadTime(key, in));
  return OkStatus();
}
Status ReadValue(std::string_view key, const Value& in, ::kvn::signal::Side& x) {
  KVN_ASSIGN_OR_RETURN(std::string t, ReadText(key, in));
  // Any text is kept as the side; whether it is buy or sell is checked later by
  // CheckSideAndSymbol.
  x = ::kvn::signal::Side(std::move(t));
  return OkStatus();
}

}  // namespace json

namespace {

using json::Field;
using json::Member;
using json::Value;

Result<Value> noteArgValue(const NoteArg& a) {
  // A double goes through WriteNumber, so 2.0 is written as 2 and a non-finite value fails. A
  // NoteArgJSON is parsed back, so a list or object is written as a value rather than as quoted
  // text. Bool, int64 and string are written as they are.
  return std::visit(
      [](const auto& x) -> Result<Value> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Value(nullptr);
        } else if constexpr (std::is_same_v<T, double>) {
          return json::WriteNumber(x);
        } else if constexpr (std::is_same_v<T, NoteArgJSON>) {
          return json::Parse(x.text);
        } else {
          return Value(x);
        }
      },
      a);
}

// How deep a note argument may nest. Arguments are display values; the limit keeps the
// recursive writer (and the copies of the value) off a stack overflow on hostile input.
constexpr std::size_t kMaxArgDepth = 64;

// Whether the value nests lists or objects more than `limit` levels deep, found without
// recursion.
bool nestedDeeperThan(const Value& v, std::size_t limit) {
  // Depth starts at 1 for the top value, and scalars are skipped before the test, so only lists
  // and objects count. Example with limit 1 and [[1]]: the outer list at depth 1 passes, and the
  // inner list at depth 2 gives true.
  std::vector<std::pair<const Value*, std::size_t>> todo = {{&v, 1}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    if (!at->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& e : *at) todo.push_back({&e, depth + 1});
  }
  return false;
}

Result<NoteArg> noteArgFromValue(const Value& v) {
  if (v.is_null()) return NoteArg(std::monostate{});
  if (v.is_boolean()) return NoteArg(v.get<bool>());
  // nlohmann counts unsigned numbers as integers too, hence the signed test excludes them. An
  // unsigned value above INT64_MAX falls through to is_number and is kept as a double.
  if (v.is_number_integer() && !v.is_number_unsigned()) return NoteArg(v.get<std::int64_t>());
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return NoteArg(static_cast<std::int64_t>(v.get<std::uint64_t>()));
  }
  if (v.is_number()) {
    KVN_ASSIGN_OR_RETURN(double d, json::ReadNumber("args", v));
    return NoteArg(d);
  }
  if (v.is_string()) return NoteArg(v.get<std::string>());
  // The depth check runs before Dump, so an overly nested argument is refused instead of being
  // stored as text.
  if (nestedDeeperThan(v, kMaxArgDepth)) return Errorf("json: args: nested too deeply");
  return NoteArg(NoteArgJSON{json::Dump(v)});
}

Result<Value> noteValue(const Note& n) {
  Value out = Value::object();
  out["key"] = n.Key;
  if (n.Args.empty()) {
    // Empty Args are written as null, not []; the reader turns both null and [] into empty Args.
    out["args"] = nullptr;
  } else {
    Value args = Value::array();
    for (const auto& a : n.Args) {
      KVN_ASSIGN_OR_RETURN(Value v, noteArgValue(a));
      args.push_back(std::move(v));
    }
    out["args"] = std::move(args);
  }
  return out;
}

Result<Note> noteFromValue(const Value& v) {
  if (!v.is_object()) return Errorf("json: note: want an object");
  Note n;
  // A missing or null "key" leaves Key empty, and a missing or null "args" leaves Args empty.
  if (auto it = v.find("key"); it != v.end() && !it->is_null()) {
    KVN_ASSIGN_OR_RETURN(n.Key, json::ReadText("key", *it));
  }
  if (auto it = v.find("args"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Errorf("json: args: want a list");
    for (const auto& e : *it) {
      KVN_ASSIGN_OR_RETURN(NoteArg a, noteArgFromValue(e));
      n.Args.push_back(std::move(a));
    }
  }
  return n;
}

// Neither entry is omit_empty, so "n" and "price" are written in every element, even when 0.
const auto kDroppedTPFields = std::to_array<Field<DroppedTP>>({
    Member<&DroppedTP::N>("n"),
    Member<&DroppedTP::Price>("price"),
});

// Every entry is omit_empty, so a Manage of all zeros is written as {}.
const auto kManageFields = std::to_array<Field<Manage>>({
    Member<&Manage::BETrigger>("be_trigger", true),
    Member<&Manage::BEOffset>("be_offset", true),
    Member<&Manage::TrailStart>("trail_start", true),
    Member<&Manage::TrailDistance>("trail_distance", true),
    Member<&Manage::TrailStep>("trail_step", true),
    Member<&Manage::PipPoints>("pip_points", true),
});

Status writeDroppedTPs(const Signal& s, Value& out, bool& empty) {
  // The list is built even when empty; the table marks this entry omit_empty, so WriteFields drops
  // the [] afterwards.
  empty = s.DroppedTPs.empty();
  out = Value::array();
  for (const auto& d : s.DroppedTPs) {
    Value v;
    KVN_RETURN_IF_ERROR(json::WriteFields(d, kDroppedTPFields, v));
    out.push_back(std::move(v));
  }
  return OkStatus();
}

Status readDroppedTPs(const Value& in, Signal& s, std::string_view) {
  if (!in.is_array()) return Errorf("json: dropped_tps: want a list");
  // Clearing first makes the read replace, not extend, the targets the record already held.
  s.DroppedTPs.clear();
  for (const auto& e : in) {
    if (e.is_null()) continue;  // a null element holds nothing to keep
    DroppedTP d;
    // An element's error comes back with "json: dropped_tps" as its context.
    KVN_RETURN_IF_ERROR(json::ReadFields(e, kDroppedTPFields, d), "json: dropped_tps");
    s.DroppedTPs.push_back(d);
  }
  return OkStatus();
}

Status writeNotes(const Signal& s, Value& out, bool& empty) {
  empty = s.Notes.empty();
  out = Value::array();
  for (const auto& n : s.Notes) {
    KVN_ASSIGN_OR_RETURN(Value v, noteValue(n));
    out.push_back(std::move(v));
  }
  return OkStatus();
}

Status readNotes(const Value& in, Signal& s, std::string_view) {
  if (!in.is_array()) return Errorf("json: notes: want a list");
  // As for dropped targets, the read replaces the notes, and null elements are skipped.
  s.Notes.clear();
  for (const auto& e : in) {
    if (e.is_null()) continue;  // a null element holds nothing to keep
    KVN_ASSIGN_OR_RETURN(Note n, noteFromValue(e), "json: notes");
    s.Notes.push_back(std::move(n));
  }
  return OkStatus();
}

// The record's one description: every JSON key in the order it is written.
const auto kSignalFields = std::to_array<Field<Signal>>({
    Member<&Signal::SourceID>("source_id"),
    Member<&Signal::Symbol>("symbol"),
    Member<&Signal::Side>("side"),
    Member<&Signal::Entry>("entry"),
    Member<&Signal::SL>("sl"),
    Member<&Signal::TPs>("tps"),
    Member<&Signal::EntryLow>("entry_low"),
    Member<&Signal::EntryHigh>("entry_high"),
    Member<&Signal::SLPercent>("sl_percent"),
    Member<&Signal::TPPercents>("tp_percents"),
    Member<&Signal::SLPips>("sl_pips"),
    Member<&Signal::TPPips>("tp_pips"),
    Member<&Signal::Runner>("runner"),
    {"dropped_tps", writeDroppedTPs, readDroppedTPs, true},
    {"notes", writeNotes, readNotes, true},
    Member<&Signal::Stop>("stop", true),
    Member<&Signal::Limit>("limit", true),
    Member<&Signal::Market>("market", true),
    Member<&Signal::Analysis>("analysis", true),
    Member<&Signal::Lots>("lots", true),
    Member<&Signal::RiskPercent>("risk_percent", true),
    Member<&Signal::BETriggerPips>("be_trigger_pips", true),
    Member<&Signal::BEOffsetPips>("be_offset_pips", true),
    Member<&Signal::TrailTriggerPips>("trail_trigger_pips", true),
    Member<&Signal::TrailDistancePips>("trail_distance_pips", true),
    Member<&Signal::TrailStepPips>("trail_step_pips", true),
    Member<&Signal::PipPoints>("pip_points", true),
    Member<&Signal::MaxSpread>("max_spread", true),
    Member<&Signal::Comment>("comment", true),
    Member<&Signal::Ref>("ref", true),
    Member<&Signal::CloseOpposite>("close_opposite", true),
    Member<&Signal::Raw>("raw"),
    Member<&Signal::MsgID>("MsgID"),
    Member<&Signal::Posted>("posted"),
    Member<&Signal::Received>("received"),
    Member<&Signal::TopicID>("topic_id", true),
    Member<&Signal::Topic>("topic", true),
    Member<&Signal::AI>("ai"),
    Member<&Signal::ID>("id"),
});

// --- times ---

// Days since 1970-01-01 of a civil date (proleptic Gregorian), valid for any year.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March so that the leap day falls last; January and February belong to
  // the year before. Worked example for 1970-01-01: y=1969, era 4, yoe 369, doy 306, doe 135080.
  // Then 4*146097+135080 = 719468, and subtracting 719468 gives day 0.
  y -= m <= 2;
  // Subtracting 399 from a negative year makes the truncating division round toward minus
  // infinity.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Go's zero time, 0001-01-01T00:00:00Z, in seconds since 1970.
const std::int64_t kZeroTimeSeconds = daysFromCivil(1, 1, 1) * 86400;

// Fails when fewer than n characters remain or any of them is not a digit; out may hold a partial
// value after a failure.
bool digitsAt(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatTime(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339(t);
}

Result<TimePoint> ParseTime(std::string_view s) {
  auto bad = [&]() { return Errorf("parsing time %q: not an RFC 3339 time", s); };
  int year, month, day, hour, minute, second;
  // digitsAt guards its own length, and the s.size() < 19 test then keeps the fixed-position
  // indexing of the remaining fields in range.
  if (!digitsAt(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digitsAt(s, 5, 2, month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digitsAt(s, 11, 2, hour) || s[13] != ':' || !digitsAt(s, 14, 2, minute) || s[16] != ':' ||
      !digitsAt(s, 17, 2, second)) {
    return bad();
  }
  std::size_t i = 19;
  std::int64_t nanos = 0;
  // Fraction digits beyond nine are read but dropped, which truncates rather than rounds. Shorter
  // fractions are padded, so ".5" gives 500000000 ns.
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0'), ++digits;
      ++i;
    }
    if (i == start) return bad();
    while (digits < 9) nanos *= 10, ++digits;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The offset must be exactly ±HH:MM; the i + 3 >= s.size() test keeps s[i + 3] in range.
    if (!digitsAt(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digitsAt(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // For example, "+02:00" gives 7200 seconds, which is subtracted below, so 12:00+02:00 becomes
    // 10:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // Field ranges are checked only after the whole text has matched; a second of 60 is refused.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return bad();
  static constexpr std::array<int, 12> kMonthDays = {31, 29, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  // February is listed with 29 days and its 29th is then allowed only in leap years. For example,
  // 1900-02-29 is refused, since 1900 divides by 100 but not by 400.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kMonthDays[month - 1] || (month == 2 && day == 29 && !leap)) return bad();

  std::int64_t secs =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  // The zero-time text maps back to the zero TimePoint, matching FormatTime. With a fraction it
  // goes on to the range check, which year 1 fails.
  if (secs == kZeroTimeSeconds && nanos == 0) return TimePoint{};
  // TimePoint counts nanoseconds in 64 bits: about 1678 to 2262.
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit) return Errorf("parsing time %q: year out of range", s);
  auto d = std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(d));
}

namespace json {

Result<Value> SignalValue(const Signal& s) {
  Value out;
  KVN_RETURN_IF_ERROR(WriteFields(s, kSignalFields, out));
  return out;
}

Result<Signal> SignalFromValue(const Value& v) {
  // Reading starts from a default Signal, so missing or null keys keep their zero values. ParseID
  // has no table entry and is never read. Unlike SignalFromJSON, this does not run
  // CheckSideAndSymbol.
  Signal s;
  KVN_RETURN_IF_ERROR(ReadFields(v, kSignalFields, s));
  return s;
}

}  // namespace json

Result<std::string> SignalToJSON(const Signal& s) {
  KVN_ASSIGN_OR_RETURN(Value v, json::SignalValue(s));
  return json::Dump(v);
}

Result<Signal> SignalFromJSON(std::string_view text) {
  // Parse and read errors get "signal" as context. The side and symbol check runs only once the
  // whole record has been read, and its errors start with "signal:" themselves.
  KVN_ASSIGN_OR_RETURN(Value v, json::ParseObject(text), "signal");
  KVN_ASSIGN_OR_RETURN(Signal s, json::SignalFromValue(v), "signal");
  KVN_RETURN_IF_ERROR(CheckSideAndSymbol(s));
  return s;
}

Status CheckSideAndSymbol(const Signal& s) {
  if (!s.Side.Valid()) {
    // The side text is cut to 32 bytes before quoting, which bounds the length of the message.
    return Errorf("signal: side %q is not buy or sell",
                  std::string_view(s.Side.Text()).substr(0, 32));
  }
  // Only the check trims; a symbol of nothing but spaces counts as none, while the stored Symbol
  // stays untrimmed.
  if (TrimUnicodeSpace(s.Symbol).empty()) return Error("signal: no symbol");
  return OkStatus();
}

Result<std::string> NoteToJSON(const Note& n) {
  KVN_ASSIGN_OR_RETURN(Value v, noteValue(n));
  return json::Dump(v);
}

Result<Note> NoteFromJSON(std::string_view text) {
  // Unlike the other readers this uses Parse, not ParseObject; noteFromValue then refuses a
  // non-object with its own message.
  KVN_ASSIGN_OR_RETURN(Value v, json::Parse(text), "note");
  KVN_ASSIGN_OR_RETURN(Note n, noteFromValue(v), "note");
  return n;
}

Result<std::string> ManageToJSON(const Manage& m) {
  Value v;
  KVN_RETURN_IF_ERROR(json::WriteFields(m, kManageFields, v));
  return json::Dump(v);
}

Result<Manage> ManageFromJSON(std::string_view text) {
  // Unknown keys are ignored and missing ones stay 0, so {} reads as a Manage of all zeros, the
  // same value ManageToJSON writes as {}.
  KVN_ASSIGN_OR_RETURN(Value v, json::ParseObject(text), "manage");
  Manage m;
  KVN_RETURN_IF_ERROR(json::ReadFields(v, kManageFields, m), "manage");
  return m;
}

}  // namespace kvn::signal
