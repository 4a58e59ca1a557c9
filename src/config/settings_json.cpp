/*
 * Helpers over the Json type for settings: parsing and dumping text, writing and reading dotted
 * paths, and comparing values. Put and Lookup treat a key such as "risk.runner.start" as a path
 * through nested objects. Same treats absent, null and empty containers as equal and compares
 * numbers by value. WholeNumbers rewrites floats that hold whole values as integers.
 */
#include "config/settings_json.h"
#include "base/json_depth.h"

#include <cmath>

namespace kvn::config::settings_json {

std::optional<Json> Parse(std::string_view raw) {
  // Empty text and text the depth check rejects are refused before parsing; a parse error gives a
  // discarded value instead of an exception, so every failure returns nullopt.
  if (raw.empty() || JsonTooDeep(raw)) return std::nullopt;
  Json j = Json::parse(raw.begin(), raw.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string Dump(const Json& j) {
  // Compact output; invalid UTF-8 in strings is replaced instead of throwing.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Put(Json& tree, std::string_view key, Json value) {
  // Keys the depth check rejects are dropped without any report.
  if (KeyTooDeep(key)) return;
  if (!tree.is_object()) tree = Json::object();
  Json* at = &tree;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key.find('.', start);
    std::string part(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) {
      (*at)[part] = std::move(value);
      return;
    }
    Json& next = (*at)[part];
    // A non-object on the path is replaced by an object: Put(t, "a.b", 1) on {"a": 3} gives {"a":
    // {"b": 1}}.
    if (!next.is_object()) next = Json::object();
    at = &next;
    start = dot + 1;
  }
}

const Json* Lookup(const Json& tree, std::string_view path) {
  const Json* at = &tree;
  std::size_t start = 0;
  while (true) {
    // A step that is not an object, or a missing part, gives nullptr; "a.b" in {"a": 3} gives
    // nullptr.
    if (!at->is_object()) return nullptr;
    std::size_t dot = path.find('.', start);
    std::string part(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    auto it = at->find(part);
    if (it == at->end()) return nullptr;
    if (dot == std::string_view::npos) return &*it;
    at = &*it;
    start = dot + 1;
  }
}

bool IsEmpty(const Json* j) {
  if (j == nullptr || j->is_null()) return true;
  // Zero, false and "" count as values, not as empty.
  if (j->is_object() || j->is_array()) return j->empty();
  return false;
}

bool DeepEqual(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // If either side is a float, both compare as doubles, so 2 equals 2.0.
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      // One side may not fit the other's kind: compare through the signed side's sign.
      const Json& s = a.is_number_unsigned() ? b : a;
      const Json& u = a.is_number_unsigned() ? a : b;
      std::int64_t sv = s.get<std::int64_t>();
      // A negative signed value never equals an unsigned one; without the sign test, -1 would cast
      // to the largest unsigned value.
      return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Objects match by key in any order; arrays below match by position.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !DeepEqual(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!DeepEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool Same(const Json* a, const Json* b) {
  // Two empty sides count as the same, so absent, null, {} and [] all match one another.
  if (IsEmpty(a) && IsEmpty(b)) return true;
  if (a == nullptr || b == nullptr) return false;
  return DeepEqual(*a, *b);
}

Json WholeNumbers(Json j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    // Only finite whole floats below this magnitude become integers: 3.0 becomes 3, while 2.5 and
    // NaN stay floats.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
      return Json(static_cast<std::int64_t>(d));
    }
    return j;
  }
  if (j.is_object() || j.is_array()) {
    for (auto& e : j) e = WholeNumbers(std::move(e));
  }
  return j;
}

}  // namespace kvn::config::settings_json
