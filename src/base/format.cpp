/*
 * Formats text from a format string and a list of FormatArg variant values, with printf-style
 * verbs, flags, width, precision, `*` arguments and [n] argument indexes. Run walks the format
 * once, parsing each directive into a Spec, picking its argument, formatting it with One and
 * padding it with Pad. A verb that does not suit its argument, a missing argument, a bad index or
 * an unused argument is written into the output as a %!... marker instead of failing. Run also
 * collects each %w error, and ErrorFromFormat turns these into a wrapping Error.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace kvn {
namespace {

// One directive's flags, width and precision; -1 in width or prec means not given, and the padding
// and number code test for that.
struct Spec {
  bool plus = false, minus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// The index follows the variant's order: 0 nil, 1 bool, 2 signed, 3 unsigned, 4 double, 5 and 6
// the two text forms, and any later index an Error.
const char* TypeName(const FormatArg::Value& v) {
  switch (v.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "uint";
    case 4:
      return "float64";
    case 5:
    case 6:
      return "string";
    default:
      return "error";
  }
}

std::string_view AsText(const FormatArg::Value& v) {
  // One text form is a view and the other an owned string; both are read as a view.
  if (auto* s = std::get_if<std::string_view>(&v)) return *s;
  return std::get<std::string>(v);
}

// Digits and decimal point position of the shortest text that reads back: value =
// 0.d1d2d3... * 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

Digits ShortestDigits(double v) {
  char buf[64];
  // to_chars with no precision gives the shortest scientific text that reads back to the same
  // double, e.g. 1234.5 as "1.2345e+03"; the sign is dropped here and added back by the callers.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  auto e = s.find('e');
  Digits out;
  for (char c : s.substr(0, e)) {
    if (c != '.') out.d.push_back(c);
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; "e+03" reads as 3.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  // The 0.d1d2... form puts the point one place right of the scientific exponent: digits "12345"
  // with exponent 3 give dp 4, that is 0.12345 × 10^4.
  out.dp = exp + 1;
  return out;
}

// The exponent has at least two digits: 5 gives "e+05", and -12 gives "e-12".
std::string ExpPart(int exp) {
  std::string s = exp < 0 ? "e-" : "e+";
  int a = exp < 0 ? -exp : exp;
  if (a < 10) s.push_back('0');
  s += std::to_string(a);
  return s;
}

// %v / %g with the shortest digits (Go's strconv 'g' with precision -1).
std::string ShortestG(double v, int eprec_limit = 6) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string sign = std::signbit(v) ? "-" : "";
  // Zero keeps its sign bit, so -0.0 prints "-0".
  if (v == 0) return sign + "0";
  Digits dg = ShortestDigits(v);
  int exp = dg.dp - 1;
  // Scientific form is used outside the exponent range -4 to eprec_limit-1. For example, 1234567
  // has digits "1234567", dp 7 and exp 6, giving "1.234567e+06"; 0.00012 has exp -4 and stays
  // fixed.
  if (exp < -4 || exp >= eprec_limit) {
    std::string s = sign;
    s.push_back(dg.d[0]);
    if (dg.d.size() > 1) {
      s.push_back('.');
      s.append(dg.d, 1, std::string::npos);
    }
    return s + ExpPart(exp);
  }
  std::string s = sign;
  // When dp ≤ 0, zeros follow the point: 0.00012 has digits "12" and dp -3, giving "0." + "000" +
  // "12".
  if (dg.dp <= 0) {
    s += "0.";
    s.append(static_cast<size_t>(-dg.dp), '0');
    s += dg.d;
  } else if (static_cast<size_t>(dg.dp) >= dg.d.size()) {
    s += dg.d;
    s.append(dg.dp - dg.d.size(), '0');
  } else {
    // When the point is inside the digits, 12.5 ("125", dp 2) splits as "12" "." "5".
    s.append(dg.d, 0, dg.dp);
    s.push_back('.');
    s.append(dg.d, dg.dp, std::string::npos);
  }
  return s;
}

std::string Printf(const char* fmt, double v) {
  char buf[512];
  // A stack buffer comes first; snprintf returns the full length it needs, so a longer text is
  // made by a second call into a string of that length plus the terminator, which is then trimmed.
  int n = std::snprintf(buf, sizeof buf, fmt, v);
  // A negative return means snprintf failed; the result is then empty.
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string big(n + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt, v);
  big.resize(n);
  return big;
}

std::string FloatWithSpec(double v, const Spec& sp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  std::string out;
  char verb = sp.verb;
  // %v and %g with no precision use the shortest digits; the + and space flags add a sign only for
  // non-negative values, since ShortestG already writes '-'.
  if ((verb == 'v' || verb == 'g') && sp.prec < 0) {
    out = ShortestG(v);
    if (sp.plus && !std::signbit(v))
      out = "+" + out;
    else if (sp.space && !std::signbit(v))
      out = " " + out;
    return out;
  }
  // %v with a precision behaves as %g.
  if (verb == 'v') verb = 'g';
  // Width and the 0 and - flags are left out of the C format, because Pad applies them to the text
  // that comes back.
  std::string f = "%";
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.sharp) f += '#';
  if (sp.prec >= 0)
    f += "." + std::to_string(sp.prec);
  else if (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E')
    f += ".6";
  f += verb;
  return Printf(f.c_str(), v);
}

void QuoteInto(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII: named escapes for the usual control characters, \xNN for other controls and DEL, and
    // everything else as it is.
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence: copy it when well formed, else escape the byte.
    int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The sequence also fails when it would run past the end of the text.
    bool good = len > 0 && i + len <= s.size();
    for (int k = 1; good && k < len; ++k) {
      // Each following byte must match 10xxxxxx.
      good = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (good) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      ++i;
    }
  }
  out.push_back('"');
}

std::string IntText(std::int64_t v, const Spec& sp, bool is_unsigned, std::uint64_t u) {
  std::string digits;
  bool neg = false;
  // Negating through uint64 gives the magnitude even for the most negative int64, whose negation
  // does not fit in int64.
  std::uint64_t mag = is_unsigned ? u : (v < 0 ? 0 - static_cast<std::uint64_t>(v) : v);
  neg = !is_unsigned && v < 0;
  int base = (sp.verb == 'x' || sp.verb == 'X') ? 16
             : (sp.verb == 'o')                 ? 8
             : (sp.verb == 'b')                 ? 2
                                                : 10;
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  digits.assign(buf, r.ptr);
  if (sp.verb == 'X') {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision is a minimum number of digits: %.5d of 42 gives "00042".
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec)) {
    digits.insert(0, sp.prec - digits.size(), '0');
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  // The 0 flag fills to the width with zeros after the sign, but only when not left-justified and
  // with no precision. For %05d of -42: sign "-", digits "42", have 3, so two zeros give "-0042",
  // which Pad leaves as it is because it already fills the width.
  if (sp.zero && !sp.minus && sp.width > 0 && sp.prec < 0) {
    const size_t have = sign.size() + digits.size();
    if (static_cast<size_t>(sp.width) > have) digits.insert(0, sp.width - have, '0');
  }
  return sign + digits;
}

std::string HexText(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* h = upper ? up : lo;
  std::string out;
  for (unsigned char c : s) {
    // Each byte becomes two hex digits, high four bits first.
    out.push_back(h[c >> 4]);
    out.push_back(h[c & 15]);
  }
  return out;
}

void Pad(std::string& out, std::string s, const Spec& sp) {
  const size_t n = s.size();
  // A width no larger than the text leaves the text unchanged.
  if (sp.width > 0 && static_cast<size_t>(sp.width) > n) {
    if (sp.minus) {
      out += s;
      out.append(sp.width - n, ' ');
      return;
    }
    // Zeros are used here only for the float verbs and v; integers under %d were already
    // zero-filled in IntText.
    bool zero_pad =
        sp.zero && (sp.verb == 'f' || sp.verb == 'g' || sp.verb == 'e' || sp.verb == 'v');
    // Zeros go between the sign and the digits: "-1.5" at width 6 becomes "-001.5".
    if (zero_pad && !s.empty() && (s[0] == '-' || s[0] == '+')) {
      out.push_back(s[0]);
      out.append(sp.width - n, '0');
      out.append(s, 1, std::string::npos);
      return;
    }
    out.append(sp.width - n, zero_pad ? '0' : ' ');
  }
  out += s;
}

std::string BadVerb(const Spec& sp, const FormatArg::Value& v);

// Formats one argument under one verb, or returns nullopt when the verb does not fit.
std::optional<std::string> One(const Spec& sp, const FormatArg::Value& v) {
  char verb = sp.verb;
  switch (v.index()) {
    case 0:  // nil
      if (verb == 'v' || verb == 's') return std::string("<nil>");
      return std::nullopt;
    case 1: {  // bool
      if (verb == 'v' || verb == 't') return std::string(std::get<bool>(v) ? "true" : "false");
      return std::nullopt;
    }
    case 2:
    case 3: {  // integers
      // For an unsigned value i stays 0, for a signed one uu stays 0; IntText picks the one to use
      // by u.
      bool u = v.index() == 3;
      std::int64_t i = u ? 0 : std::get<std::int64_t>(v);
      std::uint64_t uu = u ? std::get<std::uint64_t>(v) : 0;
      switch (verb) {
        case 'v':
        case 'd': {
          Spec s2 = sp;
          // %v on an integer is %d; the copied Spec changes the verb so that IntText uses base 10.
          s2.verb = 'd';
          return IntText(i, s2, u, uu);
        }
        case 'x':
        case 'X':
        case 'o':
        case 'b':
          return IntText(i, sp, u, uu);
        case 'c': {
          std::string out;
          // %c writes the value as 1 to 4 UTF-8 bytes by range; for example 0xE9 is below 0x800
          // and gives bytes 0xC3 0xA9.
          std::uint32_t cp = static_cast<std::uint32_t>(u ? uu : i);
          if (cp < 0x80)
            out.push_back(static_cast<char>(cp));
          else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
          } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
          } else {
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
          }
          return out;
        }
        case 'f':
        case 'e':
        case 'g':
          return std::nullopt;
        default:
          return std::nullopt;
      }
    }
    case 4: {  // float
      double d = std::get<double>(v);
      switch (verb) {
        case 'v':
        case 'g':
        case 'G':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
          return FloatWithSpec(d, sp);
        default:
          return std::nullopt;
      }
    }
    case 5:
    case 6: {  // text
      std::string_view s = AsText(v);
      switch (verb) {
        case 'v':
        case 's': {
          // Precision cuts the text to that many bytes: %.2s of "abcd" gives "ab".
          if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, sp.prec);
          return std::string(s);
        }
        case 'q': {
          std::string out;
          QuoteInto(out, s);
          return out;
        }
        case 'x':
        case 'X':
          return HexText(s, verb == 'X');
        default:
          return std::nullopt;
      }
    }
    default: {  // error
      const Error& e = std::get<Error>(v);
      switch (verb) {
        case 'v':
        case 's':
        case 'w':
          // An error prints its full text, wrapped parts included, under v, s and w.
          return e.Text();
        case 'q': {
          std::string out;
          QuoteInto(out, e.Text());
          return out;
        }
        default:
          return std::nullopt;
      }
    }
  }
}

std::string PlainV(const FormatArg::Value& v) {
  Spec sp;
  sp.verb = 'v';
  // Every alternative in One accepts 'v', so this dereference always finds a value.
  return *One(sp, v);
}

// %d of "x" gives "%!d(string=x)"; a nil argument gives "%!d(<nil>)".
std::string BadVerb(const Spec& sp, const FormatArg::Value& v) {
  std::string out = "%!";
  out.push_back(sp.verb);
  out += "(";
  if (v.index() == 0) return out + "<nil>)";
  out += TypeName(v);
  out += "=";
  out += PlainV(v);
  out += ")";
  return out;
}

// The largest width or precision a verb takes; larger ones are refused, so that no format
// or argument makes the formatter pad without bound.
constexpr std::int64_t kMaxWidth = 1'000'000;

// The digits at f[i...] into `n` (unchanged when there are none), moving i past them.
// False when the number exceeds kMaxWidth.
bool readNumber(std::string_view f, size_t& i, int& n) {
  std::int64_t v = 0;
  bool any = false;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    v = v * 10 + (f[i] - '0');
    any = true;
    ++i;
    // Reading stops as soon as the value passes the limit, leaving i among the digits; the caller
    // then gives up on the rest of the format.
    if (v > kMaxWidth) return false;
  }
  // With no digits n keeps its default, which is -1 for a width.
  if (any) n = static_cast<int>(v);
  return true;
}

// A `*` argument as a width or precision: an integer within ±kMaxWidth, else nothing.
std::optional<std::int64_t> starArg(const FormatArg::Value& v) {
  // Only integer arguments are accepted for *; a float or a string leads to BADWIDTH or BADPREC.
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    if (*i >= -kMaxWidth && *i <= kMaxWidth) return *i;
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    if (*u <= static_cast<std::uint64_t>(kMaxWidth)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

struct Formatted {
  std::string text;
  std::vector<Error> wrapped;  // every %w argument, in order
};

Formatted Run(std::string_view f, std::span<const FormatArg> list) {
  std::vector<const FormatArg::Value*> args;
  args.reserve(list.size());
  for (const auto& a : list) args.push_back(&a.value());
  // used[k] marks each argument taken as a value, width or precision, for the EXTRA report.
  std::vector<bool> used(args.size(), false);
  Formatted res;
  std::string& out = res.text;
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  // Once any [n] index appears, arguments may be skipped or reused, so the EXTRA report is left
  // out.
  bool reordered = false;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      // Literal text up to the next % is copied in one append.
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // flags
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '+')
        sp.plus = true;
      else if (fl == '-')
        sp.minus = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '0')
        sp.zero = true;
      else if (fl == '#')
        sp.sharp = true;
      else
        break;
    }
    // [n] sets next to n-1, so "%[2]d" formats the second argument; an index outside
    // 1..args.size() moves next past the end so that the verb reports BADINDEX.
    auto read_index = [&]() -> bool {
      if (i < f.size() && f[i] == '[') {
        reordered = true;
        size_t close = f.find(']', i);
        if (close == std::string_view::npos) return false;
        int n = 0;
        auto r = std::from_chars(f.data() + i + 1, f.data() + close, n);
        if (r.ec != std::errc() || r.ptr != f.data() + close || n < 1 ||
            static_cast<size_t>(n) > args.size()) {
          i = close + 1;
          next = args.size() + 1;  // forces BADINDEX below
          return false;
        }
        next = static_cast<size_t>(n - 1);
        reordered = true;
        i = close + 1;
      }
      return true;
    };
    // An index may come before a * width and again before the verb: "%[2]*[1]d" takes the width
    // from argument 2 and the value from argument 1.
    bool good_index = read_index();
    // width and precision: an argument's (`*`) or written digits, each at most kMaxWidth
    bool bad_width = false, bad_prec = false, overlong = false;
    if (i < f.size() && f[i] == '*') {
      ++i;
      auto w = next < args.size() ? starArg(*args[next]) : std::nullopt;
      if (next < args.size()) used[next] = true;
      if (w) {
        // A negative * width left-justifies by its magnitude, so -4 acts as "%-4".
        sp.width = static_cast<int>(*w < 0 ? -*w : *w);
        if (*w < 0) sp.minus = true;
      } else {
        bad_width = true;
      }
      // A * takes up its argument even when it cannot be used, so the next verb does not reuse it.
      ++next;
    } else if (!readNumber(f, i, sp.width)) {
      overlong = true;
    }
    if (!overlong && i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        ++i;
        auto p = next < args.size() ? starArg(*args[next]) : std::nullopt;
        if (next < args.size()) used[next] = true;
        if (p) {
          // A negative * precision counts as no precision.
          sp.prec = *p < 0 ? -1 : static_cast<int>(*p);
        } else {
          bad_prec = true;
        }
        ++next;
      } else {
        // A "." with no digits after it means precision 0.
        sp.prec = 0;
        if (!readNumber(f, i, sp.prec)) overlong = true;
      }
    }
    if (overlong) {
      // A written width or precision of more than kMaxWidth: the rest of the format is
      // taken as its digits (as Go's fmt does).
      out += "%!(NOVERB)";
      break;
    }
    if (bad_width) out += "%!(BADWIDTH)";
    if (bad_prec) out += "%!(BADPREC)";
    // The second index is read only when the first one was good.
    if (good_index) good_index = read_index();
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // "%%" prints a percent sign and uses no argument.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    // next exceeds the count only after a bad index has pushed it there.
    if (!good_index || next > args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(BADINDEX)";
      continue;
    }
    // "%d %d" with one argument ends in "%!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    const FormatArg::Value& v = *args[next];
    used[next] = true;
    ++next;
    // %w records the error for wrapping and then prints it like %s; a value that is not an Error
    // gets a marker and is not recorded.
    if (sp.verb == 'w') {
      if (const Error* e = std::get_if<Error>(&v)) {
        res.wrapped.push_back(*e);
      } else {
        out += BadVerb(sp, v);
        continue;
      }
    }
    auto s = One(sp, v);
    if (!s) {
      out += BadVerb(sp, v);
      continue;
    }
    Pad(out, std::move(*s), sp);
  }
  // Unused arguments are added as "%!(EXTRA int=1, string=x)".
  if (!reordered) {
    bool extra = false;
    for (size_t k = 0; k < args.size(); ++k) {
      if (used[k]) continue;
      out += extra ? ", " : "%!(EXTRA ";
      extra = true;
      out += TypeName(*args[k]);
      out += "=";
      out += PlainV(*args[k]);
    }
    if (extra) out += ")";
  }
  return res;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  return Run(format, std::span<const FormatArg>(args.begin(), args.size())).text;
}

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args) {
  return Run(format, args).text;
}

std::string FormatNumber(double v) {
  // Values from 1e+06 up and below 1e-04 in magnitude come out in exponent form.
  return ShortestG(v);
}

std::string Quote(std::string_view s) {
  std::string out;
  QuoteInto(out, s);
  return out;
}

namespace internal {
Error ErrorFromFormat(std::string_view format, std::initializer_list<FormatArg> args) {
  Formatted f = Run(format, std::span<const FormatArg>(args.begin(), args.size()));
  // One %w uses the single-wrap form; several use the list form, whose first entry is what Unwrap
  // returns; none gives a plain Error.
  if (f.wrapped.size() == 1) return Error::Wrapping(std::move(f.text), f.wrapped[0]);
  if (!f.wrapped.empty()) return Error::Wrapping(std::move(f.text), f.wrapped);
  return Error(std::move(f.text));
}
}  // namespace internal

}  // namespace kvn
