// Field tables for the JSON forms of records: each record is described once, as a list of
// (key, member, omitted-when-empty) entries, and one writer and one reader walk that list.
//
// This header pulls in nlohmann/json: include it from .cpp files only. Used by the signal
// record here and by the records of the parsers and the approval queue.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "signal/signal.h"

namespace kvn::signal::json {

using Value = nlohmann::ordered_json;

// One entry of a record's table. `write` sets `out` to the value's JSON and `empty` to
// whether it counts as empty; `read` takes a value that is not null.
template <class R>
struct Field {
  std::string_view key;
  Status (*write)(const R& r, Value& out, bool& empty);
  Status (*read)(const Value& in, R& r, std::string_view key);
  bool omit_empty = false;  // left out when false, 0, empty text or empty list
};

// Value readers: each fails with "json: <key>: <what>" for a value of the wrong type or a
// number that is not finite or not an integer where one belongs. null is never passed.
Result<double> ReadNumber(std::string_view key, const Value& v);
Result<std::int64_t> ReadInteger(std::string_view key, const Value& v);
Result<std::string> ReadText(std::string_view key, const Value& v);
Result<bool> ReadBool(std::string_view key, const Value& v);
Result<TimePoint> ReadTime(std::string_view key, const Value& v);
Result<List<double>> ReadNumbers(std::string_view key, const Value& v);

// A number as JSON (whole numbers without a fraction); fails with "json: unsupported value: <v>"
// when it is not finite.
Result<Value> WriteNumber(double v);

// The text parsed as one JSON value, and as a JSON object (else "json: want an object").
Result<Value> Parse(std::string_view text);
Result<Value> ParseObject(std::string_view text);
// Compact JSON text; invalid UTF-8 in texts comes out as U+FFFD.
std::string Dump(const Value& v);

// The JSON of one member value, and its reading back; `empty` is what omit_empty tests.
Status WriteValue(const std::string& x, Value& out, bool& empty);
Status WriteValue(bool x, Value& out, bool& empty);
Status WriteValue(double x, Value& out, bool& empty);
Status WriteValue(std::int64_t x, Value& out, bool& empty);
Status WriteValue(const std::optional<double>& x, Value& out, bool& empty);
Status WriteValue(const List<double>& x, Value& out, bool& empty);
Status WriteValue(TimePoint x, Value& out, bool& empty);
Status WriteValue(const ::kvn::signal::Side& x, Value& out, bool& empty);
Status ReadValue(std::string_view key, const Value& in, std::string& x);
Status ReadValue(std::string_view key, const Value& in, bool& x);
Status ReadValue(std::string_view key, const Value& in, double& x);
Status ReadValue(std::string_view key, const Value& in, std::int64_t& x);
Status ReadValue(std::string_view key, const Value& in, std::optional<double>& x);
Status ReadValue(std::string_view key, const Value& in, List<double>& x);
Status ReadValue(std::string_view key, const Value& in, TimePoint& x);
Status ReadValue(std::string_view key, const Value& in, ::kvn::signal::Side& x);

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};

template <auto M>
Status writeMember(const typename MemberOf<decltype(M)>::Record& r, Value& out, bool& empty) {
  return WriteValue(r.*M, out, empty);
}
template <auto M>
Status readMember(const Value& in, typename MemberOf<decltype(M)>::Record& r,
                  std::string_view key) {
  return ReadValue(key, in, r.*M);
}

// A table entry for the data member M: Member<&Signal::Symbol>("symbol").
template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::Record> Member(std::string_view key,
                                                               bool omit_empty = false) {
  return {key, &writeMember<M>, &readMember<M>, omit_empty};
}

// Writes the fields in table order into a new object; an entry marked omit_empty is left out
// when empty.
template <class R, std::size_t N>
Status WriteFields(const R& r, const std::array<Field<R>, N>& fields, Value& out) {
  out = Value::object();
  for (const auto& f : fields) {
    Value v;
    bool empty = false;
    KVN_RETURN_IF_ERROR(f.write(r, v, empty));
    if (f.omit_empty && empty) continue;
    out[std::string(f.key)] = std::move(v);
  }
  return OkStatus();
}

// Reads the listed keys of an object; missing keys and null leave the member unchanged.
template <class R, std::size_t N>
Status ReadFields(const Value& in, const std::array<Field<R>, N>& fields, R& r) {
  if (!in.is_object()) return Errorf("json: want an object");
  for (const auto& f : fields) {
    auto it = in.find(std::string(f.key));
    if (it == in.end() || it->is_null()) continue;
    KVN_RETURN_IF_ERROR(f.read(*it, r, f.key));
  }
  return OkStatus();
}

// The record's JSON value and back, for records that hold a Signal (the approval rows).
Result<Value> SignalValue(const Signal& s);
Result<Signal> SignalFromValue(const Value& v);

}  // namespace kvn::signal::json
