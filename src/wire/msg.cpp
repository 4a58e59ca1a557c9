/*
 * Builds and reads single protocol lines. Encode joins Kind and the sorted Fields into one line,
 * and Decode splits a line back into a Msg. Int and Float read field values through ReadInt and
 * ReadFloat. These wrap base's ParseInt and ParseFloat so that error texts quote only an Excerpt
 * of a long peer value. PlainNumber writes prices and lots, and ParseUint reads tickets.
 */
#include "wire/msg.h"

#include <charconv>
#include <cmath>

#include "base/numbers.h"

namespace kvn::wire {

std::string Msg::Encode() const {
  std::string out = Kind;
  for (const auto& [key, value] : Fields) {
    out += '|';
    out += key;
    out += '=';
    // A "|" would start a new field and a line end a new line, so both are blanked; "=" is kept
    // because Decode splits a part only at its first "=".
    for (char c : value) out += (c == '|' || c == '\n' || c == '\r') ? ' ' : c;
  }
  return out;
}

std::string Msg::Str(std::string_view key) const {
  auto it = Fields.find(key);
  return it == Fields.end() ? std::string() : it->second;
}

bool Msg::Has(std::string_view key) const {
  return Fields.find(key) != Fields.end();
}

std::string Excerpt(std::string_view s) {
  if (s.size() <= kExcerptBytes) return std::string(s);
  size_t n = kExcerptBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // a UTF-8 tail
  return std::string(s.substr(0, n)) + "...";
}

namespace {

// The number reader's failure for `value`, quoting only an excerpt of a long value. The
// reader's own text is "strconv.<fn>: parsing <quoted value>: <reason>".
Error numberError(std::string_view fn, std::string_view value, const Error& err) {
  // A short value is already quoted in full by the reader, so its error is returned unchanged.
  if (value.size() <= kExcerptBytes) return err;
  std::string head = Format("strconv.%s: parsing %q: ", fn, value);
  const std::string& text = err.Text();
  // Rebuilding the prefix the reader wrote with the full value lets the reason after it be
  // recovered; text that does not start with that prefix falls back to "invalid syntax".
  std::string reason = text.size() > head.size() && text.compare(0, head.size(), head) == 0
                           ? text.substr(head.size())
                           : "invalid syntax";
  return Errorf("strconv.%s: parsing %q: %s", fn, Excerpt(value), reason);
}

template <class T>
Result<T> field(const Msg& m, std::string_view key, Result<T> (*read)(std::string_view)) {
  auto it = m.Fields.find(key);
  // A missing key is read as the empty string, so it fails with the reader's "invalid syntax" like
  // any empty value.
  auto v = read(it == m.Fields.end() ? std::string_view() : std::string_view(it->second));
  if (!v.ok()) return Errorf("%s: field %q: %w", Excerpt(m.Kind), Excerpt(key), v.error());
  return *v;
}

}  // namespace

Result<std::int64_t> ReadInt(std::string_view s) {
  auto v = ParseInt(s);
  if (!v.ok()) return numberError("ParseInt", s, v.error());
  return *v;
}

Result<double> ReadFloat(std::string_view s) {
  auto v = ParseFloat(s);
  if (!v.ok()) return numberError("ParseFloat", s, v.error());
  return *v;
}

Result<std::int64_t> Msg::Int(std::string_view key) const {
  return field<std::int64_t>(*this, key, &ReadInt);
}

Result<double> Msg::Float(std::string_view key) const {
  return field<double>(*this, key, &ReadFloat);
}
Msg& Msg::Set(std::string key, std::string value) {
  Fields.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

Result<Msg> Decode(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return Error("empty line");
  Msg m;
  size_t bar = line.find('|');
  // With no "|", bar is npos and Kind takes the whole line; the loop below then never runs and the
  // message has no fields.
  m.Kind = std::string(line.substr(0, bar));
  if (m.Kind.empty()) return Error("missing message kind");
  while (bar != std::string_view::npos) {
    size_t start = bar + 1;
    bar = line.find('|', start);
    std::string_view part =
        line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    size_t eq = part.find('=');
    // find gives the first "=", so "a=1=2" becomes key "a" with value "1=2"; eq == 0 refuses an
    // empty key such as "=1".
    if (eq == std::string_view::npos || eq == 0) {
      return Errorf("malformed field %q in %q", Excerpt(part), Excerpt(m.Kind));
    }
    // insert_or_assign lets a later duplicate overwrite an earlier one: "T|a=1|a=2" keeps "2".
    m.Fields.insert_or_assign(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
  }
  return m;
}

std::string PlainNumber(double v) {
  // The test v == 0 is also true for -0.0, so negative zero comes out as "0" rather than "-0".
  if (!std::isfinite(v) || v == 0) return "0";
  // Fixed notation without a precision is the shortest text that reads back exactly.
  char buf[400];
  // The buffer holds the longest fixed forms: about 309 digits for the largest double and about
  // 326 characters for the smallest subnormal.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

Result<std::uint64_t> ParseUint(std::string_view s) {
  // Checking the first character refuses "", "+1", "-1" and " 1" before from_chars runs.
  if (s.empty() || s[0] < '0' || s[0] > '9') {
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", Excerpt(s));
  }
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Range is checked before trailing text, so "18446744073709551616" reports "value out of range"
  // and not "invalid syntax".
  if (r.ec == std::errc::result_out_of_range) {
    return Errorf("strconv.ParseUint: parsing %q: value out of range", Excerpt(s));
  }
  // A stop before the end means trailing non-digits, as in "1x".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", Excerpt(s));
  }
  return v;
}

}  // namespace kvn::wire
