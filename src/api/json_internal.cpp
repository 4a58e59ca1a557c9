#include "api/json_internal.h"

#include <openssl/evp.h>

#include <cstdint>

#include "base/format.h"

namespace kvn::api::wire {

namespace {

// nlohmann's exception texts begin with "[json.exception.kind.N] "; the rest is the reason.
std::string reason(const std::exception& e) {
  std::string_view w = e.what();
  if (w.starts_with("[")) {
    std::size_t end = w.find("] ");
    if (end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return std::string(w);
}

const char* typeName(const json& v) {
  return v.type_name();
}

Error wrongType(std::string_view key, const json& v, std::string_view want) {
  return Errorf("json: member %q is %s, not %s", key, typeName(v), want);
}

const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<std::string> Encode(const json& v) {
  try {
    return v.dump();
  } catch (const std::exception& e) {
    return Errorf("json: %s", reason(e));
  }
}

namespace {
// Answers are shallow; a deeper text would only overflow the stack of the recursive
// readers and writers that walk it. A dotted member name ("a.b.c") becomes that many
// levels of a settings tree once the configuration reads it, so each dot of a member name
// counts as one more level.
constexpr int kMaxDepth = 128;

bool tooDeep(std::string_view text) {
  int depth = 0;
  int dots = 0;          // in the string being read
  int pending_dots = 0;  // of the string just closed, until we know whether it was a name
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '.')
        ++dots;
      else if (c == '"') {
        in_string = false;
        pending_dots = dots;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':' && depth + pending_dots > kMaxDepth) return true;
    pending_dots = 0;
    if (c == '"') {
      in_string = true;
      dots = 0;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}
}  // namespace

Result<json> Decode(std::string_view text) {
  // nlohmann skips a byte-order mark in silence, while the raw readers of the answer's
  // text (RawMember, RawElements) would then find no object: refuse it here, once.
  if (text.starts_with("\xEF\xBB\xBF"))
    return Error("json: the text begins with a byte-order mark");
  if (tooDeep(text)) return Error("json: nested too deeply");
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return Errorf("json: %s", reason(e));
  }
}

Result<json> AnswerObject(std::string_view text) {
  KVN_ASSIGN_OR_RETURN(json v, Decode(text));
  if (!v.is_object()) return Errorf("json: the answer is %s, not an object", typeName(v));
  return v;
}

Status DecodeObject(std::string_view text) {
  KVN_RETURN_IF_ERROR(AnswerObject(text));
  return OkStatus();
}

Status Read(const json& obj, std::string_view key, std::string& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_string()) return wrongType(key, *v, "a string");
  out = v->get<std::string>();
  return OkStatus();
}

Status Read(const json& obj, std::string_view key, std::int64_t& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return OkStatus();
  // nlohmann counts an unsigned value as an integer too: test it first, so a value above
  // the int64 range is refused instead of wrapping to a negative number.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return Errorf("json: member %q is out of range", key);
    }
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return OkStatus();
  }
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return OkStatus();
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Only a whole number inside the int64 range converts (beyond it the cast is undefined).
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
        d == static_cast<double>(static_cast<std::int64_t>(d))) {
      out = static_cast<std::int64_t>(d);
      return OkStatus();
    }
  }
  return wrongType(key, *v, "an integer");
}

Status Read(const json& obj, std::string_view key, bool& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_boolean()) return wrongType(key, *v, "a boolean");
  out = v->get<bool>();
  return OkStatus();
}

Status Read(const json& obj, std::string_view key, double& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_number()) return wrongType(key, *v, "a number");
  out = v->get<double>();
  return OkStatus();
}

Status Read(const json& obj, std::string_view key, std::optional<double>& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_number()) return wrongType(key, *v, "a number");
  out = v->get<double>();
  return OkStatus();
}

Status Read(const json& obj, std::string_view key, std::vector<double>& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_array()) return wrongType(key, *v, "a list");
  std::vector<double> got;
  for (const json& e : *v) {
    if (!e.is_number()) return wrongType(key, e, "a list of numbers");
    got.push_back(e.get<double>());
  }
  out = std::move(got);
  return OkStatus();
}

namespace {

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The index just past the JSON value that starts at i.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = skipValue(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

}  // namespace

std::vector<std::string_view> RawElements(std::string_view a) {
  std::vector<std::string_view> out;
  std::size_t i = skipSpace(a, 0);
  if (i >= a.size() || a[i] != '[') return out;
  i = skipSpace(a, i + 1);
  while (i < a.size() && a[i] != ']') {
    std::size_t end = skipValue(a, i);
    out.push_back(a.substr(i, end - i));
    i = skipSpace(a, end);
    if (i < a.size() && a[i] == ',') i = skipSpace(a, i + 1);
  }
  return out;
}

std::optional<std::string_view> RawMember(std::string_view o, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t i = skipSpace(o, 0);
  if (i >= o.size() || o[i] != '{') return found;
  i = skipSpace(o, i + 1);
  while (i < o.size() && o[i] == '"') {
    std::size_t key_end = skipValue(o, i);
    std::string_view key_text = o.substr(i, key_end - i);
    bool match = false;
    if (key_text.find('\\') == std::string_view::npos) {
      match = key_text.substr(1, key_text.size() - 2) == key;
    } else {
      try {
        match = json::parse(key_text).get<std::string>() == key;
      } catch (const std::exception&) {
        match = false;
      }
    }
    i = skipSpace(o, key_end);
    if (i < o.size() && o[i] == ':') i = skipSpace(o, i + 1);
    std::size_t end = skipValue(o, i);
    if (match) found = o.substr(i, end - i);
    i = skipSpace(o, end);
    if (i < o.size() && o[i] == ',') i = skipSpace(o, i + 1);
  }
  return found;
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

Result<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return Error("base64: the length is not a multiple of 4");
  // EVP_DecodeBlock takes an int length; answers are bounded far below it.
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 2)) return Error("base64: too long");
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Error("base64: invalid text");
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as bytes: drop one byte per "=".
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with("=")) {
    len -= 1;
  }
  out.resize(len);
  return out;
}

}  // namespace kvn::api::wire
