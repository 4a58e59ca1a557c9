/*
 * Converts between RFC 3339 text and the configuration's Time, and repairs text into valid UTF-8.
 * ParseRFC3339 checks the fixed-width layout, reads an optional fraction and a required zone, then
 * passes the fields to TimeFromCivil. TimeFromCivil validates them and counts nanoseconds from the
 * epoch in UTC. FormatTime writes the zero Time as year 1, which reads back through
 * TimeFromCivil's special case.
 */
#include "config/codec_util.h"

#include <chrono>
#include <limits>

#include "base/format.h"

namespace kvn::config::codec {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly n digits at s[pos..].
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Positions past the end give nullopt instead of reading out of range, so callers may probe
  // fixed offsets without checking the length first.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<Time> TimeFromCivil(int year, int month, int day, int hour, int minute, int second,
                                  std::int64_t nanos, int offset_minutes) {
  using namespace std::chrono;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60 || nanos < 0 || nanos > 999'999'999) {
    return std::nullopt;
  }
  // Year 1 lies far outside the range checked below, so the zero Time's written form is matched
  // here; FormatTime relies on this for a round trip.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
      nanos == 0 && offset_minutes == 0) {
    return Time{};
  }
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Rejects days the month lacks, such as February 30.
  if (!ymd.ok()) return std::nullopt;
  std::int64_t days = sys_days(ymd).time_since_epoch().count();
  // Subtracting the offset yields UTC: 09:00+02:00 (offset 120) becomes 07:00. A leap second of 60
  // rolls into the next minute.
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second -
                      static_cast<std::int64_t>(offset_minutes) * 60;
  // Keeps secs * 1e9 + nanos within int64.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMax || secs < -kMax) return std::nullopt;
  return Time(duration_cast<Time::duration>(nanoseconds(secs * 1'000'000'000 + nanos)));
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() -> Result<Time> {
    return Error::Wrapping(Format("bad time %q", s), ErrBadTime);
  };
  // YYYY-MM-DDTHH:MM:SS
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2), h = digits(s, 11, 2),
       mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  // All six reads succeeding proves the text has at least 19 characters, so indexing the
  // separators is in range.
  if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' || s[13] != ':' ||
      s[16] != ':') {
    return bad();
  }
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Each digit is worth a tenth of the one before: ".5" gives 500,000,000 ns. Once scale reaches
    // 0, further digits add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && isDigit(s[pos])) {
      nanos += (s[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return bad();
    offset = (*oh * 60 + *om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  auto t = TimeFromCivil(*y, *mo, *d, *h, *mi, *sec, nanos, offset);
  if (!t) return bad();
  return *t;
}

std::string FormatTime(Time t) {
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339(t);
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    }
    // n stays 0 for a continuation byte or a lead byte of 0xF8 or above. The bound also rejects a
    // sequence cut short by the end.
    bool ok = n > 0 && i + n < s.size();
    if (ok) {
      for (std::size_t k = 1; k <= n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    if (ok) {
      // Overlong forms, surrogates and values above U+10FFFF are not valid.
      static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
      // C0 80 decodes to 0, below kMin[1] = 0x80, so it is an overlong form.
      ok = cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, n + 1));
      i += n + 1;
    } else {
      // Only the lead byte is skipped; the bytes after it are examined again, each stray one
      // getting its own replacement.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace kvn::config::codec
