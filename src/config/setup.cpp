// The guided set-up questions: when a question is asked, which option an answer picks,
// typed values checked and converted, and the listener own values a guide can set.
#include "config/setup.h"
#include "base/json_depth.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/numbers.h"
#include "base/unicode.h"
#include "config/overrides.h"

namespace kvn::config {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kOwnPrefix = "override.";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// hh:mm with hh 00-23 and mm 00-59, starting at s[at].
bool isClock(std::string_view s, std::size_t at) {
  const char h1 = s[at], h2 = s[at + 1], m1 = s[at + 3], m2 = s[at + 4];
  if (!isDigit(h1) || !isDigit(h2) || s[at + 2] != ':' || !isDigit(m1) || !isDigit(m2)) {
    return false;
  }
  if (h1 > '2' || (h1 == '2' && h2 > '3')) return false;
  return m1 <= '5';
}

// ^([01]\d|2[0-3]):[0-5]\d-([01]\d|2[0-3]):[0-5]\d$
bool isTimeRange(std::string_view s) {
  return s.size() == 11 && isClock(s, 0) && s[5] == '-' && isClock(s, 6);
}

// A JSON value in the form the error texts print it: a number in its shortest form, a
// text unchanged, a list as its elements separated by blanks in square brackets, an
// object as map[key:value …] with the keys sorted, nothing as <nil>.
std::string valueText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return FormatNumber(v.get<double>());
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += valueText(v[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann keeps object keys sorted
        if (!first) out += ' ';
        first = false;
        out += k + ":" + valueText(e);
      }
      return out + "]";
    }
    default:
      return v.dump();
  }
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// The JSON value of raw text; nullopt when it does not read. Empty text is null.
std::optional<Json> parseRaw(std::string_view raw) {
  if (TrimSpace(raw).empty()) return Json(nullptr);
  if (JsonTooDeep(raw)) return std::nullopt;
  try {
    return Json::parse(raw.begin(), raw.end());
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// A text value, or the empty text for a value of another kind.
std::string textOf(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string dump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool GuideQuestion::Shown(const std::map<std::string, std::string>& chosen) const {
  for (const GuideWhen& w : When) {
    auto it = chosen.find(w.Q);
    const std::string& got = it == chosen.end() ? std::string() : it->second;
    bool any = false;
    for (const std::string& in : w.In) {
      if (in == got) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return true;
}

GuideOption GuideQuestion::Option(std::string_view answer) const {
  for (const GuideOption& o : Options) {
    if (o.ID == answer) return o;
  }
  for (const GuideOption& o : Options) {
    if (o.ID == Default) return o;
  }
  return GuideOption{};
}

Result<RawJSON> GuideInput::Value(std::optional<std::string_view> typed) const {
  std::optional<Json> got = parseRaw(typed.value_or(std::string_view()));
  if (!got) return Errorf("%s: %v is not a value", ID, *typed);
  Json v = std::move(*got);
  if (v.is_null()) {
    std::optional<Json> def = parseRaw(Default);
    if (!def) return Errorf("%s: %v is not a value", ID, Default);
    v = std::move(*def);
  }

  auto withinBounds = [&](double f) { return !(Min && f < *Min) && !(Max && f > *Max); };

  if (Type == "int") {
    if (!v.is_number() || !withinBounds(v.get<double>())) {
      return Errorf("%s: %v is not an allowed number", ID, valueText(v));
    }
    const double f = v.get<double>();
    if (f != std::trunc(f)) return Errorf("%s: %v is not a whole number", ID, valueText(v));
    // A whole number beyond what an integer setting holds cannot be written as one.
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
      return Errorf("%s: %v is not an allowed number", ID, valueText(v));
    }
    return dump(Json(static_cast<std::int64_t>(f)));
  }
  if (Type == "num") {
    if (!v.is_number() || !withinBounds(v.get<double>())) {
      return Errorf("%s: %v is not an allowed number", ID, valueText(v));
    }
    return dump(Json(v.get<double>()));
  }
  if (Type == "hours") {
    const std::string s = textOf(v);
    if (!isTimeRange(s)) return Errorf("%s: %q is not a from-to time range", ID, s);
    return dump(Json(s));
  }
  if (Type == "select") {
    const std::string s = textOf(v);
    for (const std::string& o : Options) {
      if (o == s) return dump(Json(s));
    }
    return Errorf("%s: %q is not one of %v", ID, s, listText(Options));
  }
  if (Type == "shares") {
    const std::string s = textOf(v);
    auto shares = ParseTPShares(s);
    if (!shares.ok()) return Wrap(shares.error(), "%s", ID);
    return dump(Json(std::string(TrimSpace(s))));
  }
  if (Type == "symbols") {
    if (!v.is_array()) return Errorf("%s: a list of symbols is expected", ID);
    Json out = Json::array();
    for (const Json& e : v) {
      if (!e.is_string()) continue;
      std::string sym = ToUpper(TrimUnicodeSpace(e.get<std::string>()));
      if (!sym.empty()) out.push_back(std::move(sym));
    }
    return dump(out);
  }
  return Errorf("%s: unknown input type %q", ID, Type);
}

std::vector<std::string> OwnPaths(std::span<const GuideQuestion> questions) {
  std::set<std::string> paths;
  auto take = [&](std::string_view path) {
    if (path.starts_with(kOwnPrefix)) paths.emplace(path.substr(kOwnPrefix.size()));
  };
  for (const GuideQuestion& q : questions) {
    for (const GuideOption& o : q.Options) {
      for (const auto& [path, value] : o.Set) take(path);
      for (const GuideInput& in : o.Inputs) take(in.Path);
    }
  }
  return {paths.begin(), paths.end()};
}

}  // namespace kvn::config
