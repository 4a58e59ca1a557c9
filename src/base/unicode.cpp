#include "base/unicode.h"

#include <utf8proc.h>

namespace kvn {
namespace {

// The white space character that ends `s`: its length in bytes, or 0 when the last
// character is not white space or not valid UTF-8.
std::size_t spaceAtEnd(std::string_view s) {
  const std::size_t end = s.size();
  std::size_t start = end;
  // A UTF-8 character has at most three continuation bytes before its lead byte.
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + start),
                                  static_cast<utf8proc_ssize_t>(end - start), &cp);
  if (n != static_cast<utf8proc_ssize_t>(end - start)) return 0;
  return IsUnicodeSpace(static_cast<char32_t>(cp)) ? end - start : 0;
}

// The white space character that begins at `i`: its length in bytes, or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return 0;
  return IsUnicodeSpace(static_cast<char32_t>(cp)) ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (cp < 0x100 || cp > 0x10FFFF) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t n = spaceAtEnd(s.substr(begin, end - begin));
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace kvn
