/*
 * Strict readers that turn outside text into finite numbers, plus ASCII trimming and case helpers.
 * ParseFloat checks the whole text against a plain decimal grammar before handing it to
 * std::from_chars, so spellings such as "nan" or "inf" never reach it; ParseInt relies on
 * from_chars alone. Both strip one leading '+' themselves, since from_chars refuses it.
 */
#include "base/numbers.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace kvn {
namespace {
// Both helpers quote the caller's untouched text, so ParseFloat("+x") reports parsing "+x", not
// "x".
Error SyntaxError(std::string_view fn, std::string_view s) {
  return Errorf("strconv.%s: parsing %q: invalid syntax", fn, s);
}
Error RangeError(std::string_view fn, std::string_view s) {
  return Errorf("strconv.%s: parsing %q: value out of range", fn, s);
}
}  // namespace

bool IsFinite(double v) {
  return std::isfinite(v);
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body[0] == '-') return SyntaxError("ParseFloat", s);  // "+-5"
  }
  // Only a plain decimal form is accepted: digits, one point, an exponent.
  size_t i = 0;
  if (i < body.size() && body[i] == '-') ++i;
  bool digits = false;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, digits = true;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, digits = true;
  }
  // A mantissa digit is needed on at least one side of the point: ".5" and "5." pass, while "."
  // and "e5" fail here.
  if (!digits) return SyntaxError("ParseFloat", s);
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    bool exp_digits = false;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))
      ++i, exp_digits = true;
    if (!exp_digits) return SyntaxError("ParseFloat", s);
  }
  // Leftover text is refused, so "0x10" stops at i = 1, and a trailing space also fails here.
  if (i != body.size()) return SyntaxError("ParseFloat", s);
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // For example, "1e-400" is too small for a double, so the "e-" search sets tiny and 0.0 is
  // returned; "1e400" has no "e-" and becomes a range error.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is out of range.
    bool tiny = false;
    for (char c : body) {
      if (c == 'e' || c == 'E') {
        tiny =
            body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
        break;
      }
    }
    if (tiny) return 0.0;
    return RangeError("ParseFloat", s);
  }
  if (r.ec != std::errc() || r.ptr != body.data() + body.size())
    return SyntaxError("ParseFloat", s);
  if (!std::isfinite(v)) return RangeError("ParseFloat", s);
  return v;
}

Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body[0] == '-') return SyntaxError("ParseInt", s);  // "+-5"
  }
  if (body.empty() || body == "-") return SyntaxError("ParseInt", s);
  std::int64_t v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) return RangeError("ParseInt", s);
  // A partial read is a syntax error: "4.2" stops at the point.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return SyntaxError("ParseInt", s);
  return v;
}

// The result views the caller's buffer and must not outlive it; text made only of white space
// becomes empty.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast keeps bytes above 0x7F from being passed as negative values, which
  // std::tolower does not accept.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace kvn
