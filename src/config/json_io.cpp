// JSON reading and writing of the configuration records: one generic walker over the
// field tables, with the two records that read in their own way (Profile, Source).

#include "config/json_io.h"
#include "base/json_depth.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/numbers.h"
#include "config/codec_util.h"
#include "config/fields.h"

namespace kvn::config {

using fields::IsOptional;
using fields::IsVector;
using fields::kEmbed;
using fields::kJsonOmitEmpty;
using fields::Record;
using Json = nlohmann::ordered_json;

namespace {

// The descriptor arrives as `const auto&`, so cvref is stripped before `::Member` is taken. Every
// field visitor uses this to get the type of the member it points at.
template <class M>
using FieldMember = typename std::remove_cvref_t<M>::Member;

// Builds the dotted paths used in error texts: ("", "risk") gives "risk" and ("risk",
// "risk_percent") gives "risk.risk_percent".
std::string joinKey(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// Signed and unsigned integers share one name, so a message never shows how the parser stored a
// whole number.
const char* jsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "text";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a number";
    default:
      return "an unknown value";
  }
}

// An optional reports its inner type. Any other vector is taken to hold records ("an array of
// objects"), and every remaining type to be a record ("an object").
template <class M>
constexpr const char* wantName() {
  if constexpr (std::is_same_v<M, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return "an integer";
  } else if constexpr (std::is_same_v<M, double>) {
    return "a number";
  } else if constexpr (std::is_same_v<M, Time>) {
    return "an RFC 3339 time";
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return "an array of text";
  } else if constexpr (IsOptional<M>::value) {
    return wantName<typename M::value_type>();
  } else if constexpr (IsVector<M>::value) {
    return "an array of objects";
  } else {
    return "an object";
  }
}

template <class M>
Status wrongType(const Json& j, const std::string& path) {
  // With an empty path (a top-level value) the message reads "value: expected an object, found an
  // array".
  return Error::Wrapping(Format("%s: expected %s, found %s", path.empty() ? "value" : path,
                                wantName<M>(), jsonTypeName(j)),
                         ErrWrongType);
}

// ---------------------------------------------------------------------------------------
// Reading

template <class M>
Status readValue(const Json& j, M& out, const std::string& path);

template <Record R>
Status readFields(const Json& obj, R& rec, const std::string& path, bool embeds) {
  Status st;
  // The walk cannot be stopped from inside the lambda, so each later field returns at once after
  // the first error. Fields read before the error keep their new values.
  fields::ForEachField<R>([&](const auto& f) {
    if (!st.ok()) return;
    using M = FieldMember<decltype(f)>;
    if constexpr (Record<M>) {
      if (f.Has(kEmbed)) {
        // An embedded record's keys sit in the same object and are read under the same path.
        // Profile's first pass passes `embeds` false, so its settings are skipped there.
        if (embeds) st = readFields(obj, rec.*(f.member), path, true);
        return;
      }
    }
    // A field with no JSON key is never read, even when the object has a key equal to its name.
    if (f.json.empty()) return;
    // The loop does not break on a match. If two keys reach the same field, both are decoded and
    // the later one wins.
    for (auto it = obj.begin(); it != obj.end() && st.ok(); ++it) {
      if (EqualFold(it.key(), f.json) || EqualFold(it.key(), f.name)) {
        st = readValue(it.value(), rec.*(f.member), joinKey(path, f.json));
      }
    }
  });
  return st;
}

template <Record R>
Status readRecord(const Json& obj, R& rec, const std::string& path) {
  // A non-object in a record's place is refused with "expected an object".
  if (!obj.is_object()) return wrongType<R>(obj, path);
  if constexpr (std::is_same_v<R, Profile>) {
    // The identity keys replace the profile's whole identity; the settings merge.
    Profile fresh;
    // If the fresh read fails, the error returns before anything is copied, so `rec` keeps its
    // identity unchanged.
    KVN_RETURN_IF_ERROR(readFields(obj, fresh, path, false));
    fields::ForEachField<Profile>([&](const auto& f) {
      // Every non-embedded field with a JSON key is overwritten from `fresh`, so a key the object
      // lacks becomes that field's default rather than keeping the old value.
      if (!f.json.empty() && !f.Has(kEmbed)) rec.*(f.member) = fresh.*(f.member);
    });
    // The same object is read again, this time over the existing settings, so their absent keys
    // keep their values.
    return readRecord(obj, rec.settings, path);
  } else {
    KVN_RETURN_IF_ERROR(readFields(obj, rec, path, true));
    // Runs only after a successful read, since the macro returns earlier on error.
    if constexpr (std::is_same_v<R, Source>) rec.foldLegacyOverrides();
    return OkStatus();
  }
}

template <class M>
Status readValue(const Json& j, M& out, const std::string& path) {
  // Null is accepted for every type. It clears an optional and leaves any other value as it was.
  if (j.is_null()) {
    if constexpr (IsOptional<M>::value) out.reset();
    return OkStatus();
  }
  if constexpr (std::is_same_v<M, std::string>) {
    if (!j.is_string()) return wrongType<M>(j, path);
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!j.is_boolean()) return wrongType<M>(j, path);
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    // nlohmann's `is_number_integer` is also true for unsigned numbers, so these are excluded here
    // and range-checked in the next branch.
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      out = j.get<std::int64_t>();
    } else if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      // 9223372036854775808 parses as unsigned and is refused, while 9223372036854775807 fits.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return wrongType<M>(j, path);
      out = static_cast<std::int64_t>(u);
    } else if (j.is_number_float()) {
      double d = j.get<double>();
      // A whole number written with a point (2.0) is still an integer.
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) {
        return wrongType<M>(j, path);
      }
      out = static_cast<std::int64_t>(d);
    } else {
      return wrongType<M>(j, path);
    }
  } else if constexpr (std::is_same_v<M, double>) {
    if (!j.is_number()) return wrongType<M>(j, path);
    double d = j.get<double>();
    if (!std::isfinite(d)) {
      return Error::Wrapping(Format("%s: %v is not a finite number", path, d), ErrNotFinite);
    }
    out = d;
  } else if constexpr (std::is_same_v<M, Time>) {
    if (!j.is_string()) return wrongType<M>(j, path);
    auto t = codec::ParseRFC3339(j.get_ref<const std::string&>());
    if (!t.ok()) return Wrap(t.error(), "%s", path);
    out = *t;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    if (!j.is_array()) return wrongType<M>(j, path);
    std::vector<std::string> list;
    list.reserve(j.size());
    for (const Json& e : j) {
      if (!e.is_string()) return wrongType<M>(e, path);
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    // Only an empty array is taken as a map, and it merges nothing. A non-empty array is a type
    // error.
    if (j.is_array() && j.empty()) return OkStatus();  // `[]` stands for an empty map
    if (!j.is_object()) return wrongType<M>(j, path);
    for (auto it = j.begin(); it != j.end(); ++it) {
      // Null entries are skipped, so an existing entry with that key stays. Other entries are
      // added or replace, and keys the object lacks are kept.
      if (it.value().is_null()) continue;
      if (!it.value().is_string())
        return wrongType<std::string>(it.value(), joinKey(path, it.key()));
      out[it.key()] = it.value().template get<std::string>();
    }
  } else if constexpr (IsOptional<M>::value) {
    // An absent optional gets a default value before reading; a present one is read over its
    // current value.
    if (!out) out.emplace();
    return readValue(j, *out, path);
  } else if constexpr (IsVector<M>::value) {
    using E = typename M::value_type;
    if (!j.is_array()) return wrongType<M>(j, path);
    // Elements that exist are read over; new ones start empty.
    out.resize(j.size());
    // `resize` keeps the first elements, so each array element is read over the record already at
    // its index. Extra elements are dropped and new ones start default.
    for (std::size_t i = 0; i < j.size(); ++i) {
      static_assert(Record<E>);
      KVN_RETURN_IF_ERROR(readValue(j[i], out[i], Format("%s[%d]", path, i)));
    }
  } else {
    static_assert(Record<M>);
    return readRecord(j, out, path);
  }
  return OkStatus();
}

// ---------------------------------------------------------------------------------------
// Writing

template <class M>
bool isZero(const M& v) {
  // Used only for fields marked `kJsonOmitEmpty`. Records and times never reach it (see
  // `writeFields`), so the `empty()` branch covers strings, lists and maps.
  if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<M, std::int64_t> || std::is_same_v<M, double>) {
    return v == 0;
  } else {
    return v.empty();
  }
}

template <class M>
Result<Json> writeValue(const M& v, const std::string& path);

template <Record R>
Status writeFields(const R& rec, Json& obj, const std::string& path) {
  Status st;
  fields::ForEachField<R>([&](const auto& f) {
    if (!st.ok()) return;
    using M = FieldMember<decltype(f)>;
    const M& v = rec.*(f.member);
    // An embedded record writes its keys into the parent object at its own place in the field
    // order.
    if constexpr (Record<M>) {
      if (f.Has(kEmbed)) {
        st = writeFields(v, obj, path);
        return;
      }
    }
    if (f.json.empty()) return;
    if constexpr (IsOptional<M>::value) {
      // An absent optional is left out entirely rather than written as null.
      if (!v) return;
    } else if constexpr (!Record<M> && !std::is_same_v<M, Time>) {
      if (f.Has(kJsonOmitEmpty) && isZero(v)) return;
    }
    auto j = writeValue(v, joinKey(path, f.json));
    if (!j.ok()) {
      st = j.error();
      return;
    }
    // `ordered_json` keeps insertion order, so keys appear in field order. A repeated key would
    // overwrite its earlier slot.
    obj[std::string(f.json)] = std::move(*j);
  });
  return st;
}

template <class M>
Result<Json> writeValue(const M& v, const std::string& path) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                std::is_same_v<M, std::int64_t>) {
    return Json(v);
  } else if constexpr (std::is_same_v<M, double>) {
    if (!std::isfinite(v)) {
      return Error::Wrapping(Format("%s: %v is not a finite number", path, v), ErrUnwritable);
    }
    return Json(v);
  } else if constexpr (std::is_same_v<M, Time>) {
    return Json(codec::FormatTime(v));
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    Json o = Json::object();
    for (const auto& [k, s] : v) o[k] = s;
    return o;
  } else if constexpr (IsOptional<M>::value) {
    // Reached through `writeFields` only when the optional holds a value.
    return writeValue(*v, path);
  } else if constexpr (IsVector<M>::value) {
    Json a = Json::array();
    for (std::size_t i = 0; i < v.size(); ++i) {
      KVN_ASSIGN_OR_RETURN(Json e, writeValue(v[i], Format("%s[%d]", path, i)));
      a.push_back(std::move(e));
    }
    return a;
  } else {
    static_assert(Record<M>);
    Json o = Json::object();
    KVN_RETURN_IF_ERROR(writeFields(v, o, path));
    return o;
  }
}

}  // namespace

// The order of checks matters. The depth check runs first, then parsing, then the record walk with
// an empty path.
template <class T>
Status ReadJson(std::string_view bytes, T& out) {
  Json j;
  // The depth check comes before parsing, so deeply nested input never reaches the recursive
  // parser and gets a fixed, short message.
  if (JsonTooDeep(bytes)) return Error::Wrapping("invalid json: nested too deeply", ErrSyntax);
  try {
    // Parser exceptions are caught and reported as ErrSyntax; none escape to the caller.
    j = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    return Error::Wrapping(Format("invalid json: %s", e.what()), ErrSyntax);
  }
  return readRecord(j, out, "");
}

template <class T>
Result<std::string> WriteJson(const T& rec) {
  KVN_ASSIGN_OR_RETURN(Json j, writeValue(rec, ""));
  // Produces compact output without ASCII escaping. Invalid UTF-8 in a string is replaced with
  // U+FFFD instead of making `dump` throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The templates are defined only in this file, so `ReadJson` and `WriteJson` link only for the
// record types listed below.
#define KVN_CONFIG_JSON(T)                           \
  template Status ReadJson<T>(std::string_view, T&); \
  template Result<std::string> WriteJson<T>(const T&);

KVN_CONFIG_JSON(Config)
KVN_CONFIG_JSON(App)
KVN_CONFIG_JSON(Server)
KVN_CONFIG_JSON(Bridge)
KVN_CONFIG_JSON(Remote)
KVN_CONFIG_JSON(Profile)
KVN_CONFIG_JSON(Shared)
KVN_CONFIG_JSON(Risk)
KVN_CONFIG_JSON(Symbols)
KVN_CONFIG_JSON(Source)
KVN_CONFIG_JSON(RiskOverride)
KVN_CONFIG_JSON(RunnerOverride)
KVN_CONFIG_JSON(FollowupsOverride)
KVN_CONFIG_JSON(MT5Account)
KVN_CONFIG_JSON(AccountHold)

#undef KVN_CONFIG_JSON

}  // namespace kvn::config
