#include "signal/text.h"

#include <utf8proc.h>

#include "base/unicode.h"

namespace kvn::signal {
namespace {

template <class Map>
std::string mapCase(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out.push_back(s[i]);  // not valid UTF-8: kept as it is
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(map(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

std::string UnicodeLower(std::string_view s) {
  return mapCase(s, utf8proc_tolower);
}
std::string UnicodeUpper(std::string_view s) {
  return mapCase(s, utf8proc_toupper);
}

std::vector<std::string_view> SplitWords(std::string_view s) {
  std::vector<std::string_view> words;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t n = 1;
    bool space = false;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      space = IsUnicodeSpace(c);
    } else {
      utf8proc_int32_t cp = 0;
      utf8proc_ssize_t len =
          utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
      if (len > 0) {
        n = static_cast<std::size_t>(len);
        space = IsUnicodeSpace(static_cast<char32_t>(cp));
      }
    }
    if (space) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string_view CutAtCharBoundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the lead byte of the character at the cut.
  std::size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80 && end - lead < 4) {
    --lead;
  }
  // s[end] is where the cut falls; when it is a continuation byte, the character that owns
  // it started at `lead` and does not fit: cut before it.
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = lead;
  return s.substr(0, end);
}

}  // namespace kvn::signal
