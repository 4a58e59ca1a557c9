/*
 * Converts between MetaTrader's UTF-16 LE files and lists of UTF-8 lines, and supplies the case,
 * trimming and path rules applied to their contents. Reading checks the FF FE mark, turns code
 * units into UTF-8 text, then splits that text at LF. Writing decodes each line's UTF-8 and emits
 * code units, with CR LF only between lines, then hands the bytes to an atomic write. Case mapping
 * sends every decoded character through utf8proc and re-encodes it. No function keeps state
 * between calls.
 */
#include "mt5/text.h"

#include <utf8proc.h>

#include <cctype>

namespace kvn::mt5 {
namespace {

// Decodes one UTF-8 character at s[i]; advances i. Invalid bytes give U+FFFD.
char32_t nextChar(std::string_view s, std::size_t& i) {
  // utf8proc_iterate returns the byte count it consumed, or a value below one for a bad sequence.
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    // Skipping exactly one bad byte keeps the callers' loops moving; a lone 0xC3 at the end
    // becomes U+FFFD and i advances by 1.
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

void appendUTF8(std::string& out, char32_t cp) {
  // A UTF-8 character needs at most four bytes.
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Invalid input bytes come out as three-byte U+FFFD, so the output can be longer than the reserved
// size.
template <class F>
std::string mapChars(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    appendUTF8(out, static_cast<char32_t>(f(static_cast<utf8proc_int32_t>(nextChar(s, i)))));
  }
  return out;
}

// Low byte first makes the unit little-endian: '\r' becomes 0D 00.
void appendUnit(std::string& out, std::uint16_t u) {
  out.push_back(static_cast<char>(u & 0xFF));
  out.push_back(static_cast<char>(u >> 8));
}

}  // namespace

Lines decodeUTF16(std::string_view b) {
  std::string text;
  text.reserve(b.size() / 2);
  // Integer division drops a trailing odd byte.
  const std::size_t units = b.size() / 2;
  auto unit = [&](std::size_t k) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[2 * k]) |
                                      (static_cast<unsigned char>(b[2 * k + 1]) << 8));
  };
  for (std::size_t k = 0; k < units; ++k) {
    const std::uint16_t u = unit(k);
    // The k + 1 < units test keeps a high surrogate in the last unit from reading past the end.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const std::uint16_t lo = unit(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // For D83D DE00: (0x3D << 10) + 0x200 + 0x10000 gives U+1F600.
        appendUTF8(text, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    // An unpaired high or low surrogate becomes U+FFFD.
    appendUTF8(text, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  Lines lines;
  std::size_t start = 0;
  // At least one line is always pushed, so empty input gives one empty line and a trailing LF
  // gives a final empty line; a CR not followed by LF stays in the text.
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    std::string segment =
        text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!segment.empty() && segment.back() == '\r') segment.pop_back();
    lines.push_back(std::move(segment));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::string encodeUTF16(const Lines& lines) {
  // With no lines, only the mark is written.
  std::string out = "\xFF\xFE";
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (n > 0) {
      appendUnit(out, '\r');
      appendUnit(out, '\n');
    }
    const std::string& s = lines[n];
    for (std::size_t i = 0; i < s.size();) {
      char32_t cp = nextChar(s, i);
      // This is the reverse of the pairing in decodeUTF16: U+1F600 gives 0xF600, so D83D then
      // DE00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        appendUnit(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
        appendUnit(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        appendUnit(out, static_cast<std::uint16_t>(cp));
      }
    }
  }
  return out;
}

Result<Lines> readUTF16(const fs::path& path, platform::FileSystem& fsys) {
  auto data = fsys.ReadFile(path);
  if (!data.ok()) {
    // A missing file gives no lines, unlike a mark-only file, which gives one empty line.
    if (Is(data.error(), platform::ErrNotExist)) return Lines{};
    return data.error();
  }
  if (data->size() < 2 || static_cast<unsigned char>((*data)[0]) != 0xFF ||
      static_cast<unsigned char>((*data)[1]) != 0xFE) {
    return Errorf("unexpected encoding in %s", path.string());
  }
  return decodeUTF16(std::string_view(*data).substr(2));
}

Status writeUTF16(const fs::path& path, const Lines& lines, std::uint32_t mode,
                  platform::FileSystem& fsys) {
  // A temporary left by a crash may carry wider permission bits; start afresh.
  const std::string tmp = path.filename().string() + ".kvn-tmp";
  (void)fsys.Remove(path.parent_path() / tmp);  // usually there is none
  // The same temporary name is passed on, so the atomic write reuses the file just removed.
  return platform::WriteFileAtomic(fsys, path, encodeUTF16(lines), mode, tmp);
}

std::string UpperCase(std::string_view s) {
  return mapChars(s, utf8proc_toupper);
}

std::string FoldCase(std::string_view s) {
  return mapChars(s, utf8proc_tolower);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return FoldCase(a) == FoldCase(b);
}

// This works byte by byte without decoding UTF-8, unlike FoldCase.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only ASCII white space is removed.
std::string_view Trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool hasLine(const Lines& lines, std::string_view line) {
  for (const auto& l : lines) {
    // Only the stored lines are trimmed; `line` and `prefix` must already be trimmed to match.
    if (Trim(l) == line) return true;
  }
  return false;
}

bool hasPrefixLine(const Lines& lines, std::string_view prefix) {
  for (const auto& l : lines) {
    if (Trim(l).starts_with(prefix)) return true;
  }
  return false;
}

fs::path CleanPath(const fs::path& p) {
  if (p.empty()) return p;
  // lexically_normal can keep a trailing separator: "/x/../y/" becomes "/y/", and the loop below
  // cuts it to "/y".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

bool SamePathFold(const fs::path& a, const fs::path& b) {
  return EqualFold(CleanPath(a).string(), CleanPath(b).string());
}

std::string CleanWindowsPath(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  std::string volume;
  // Any two characters ending in a colon count as the volume and are kept as written.
  if (s.size() >= 2 && s[1] == ':') {
    volume = s.substr(0, 2);
    s.erase(0, 2);
  }
  const bool rooted = !s.empty() && s[0] == '\\';
  std::vector<std::string> parts;
  std::size_t i = 0;
  // Using <= lets the text after the last separator be handled; empty parts are skipped, which
  // joins repeated separators.
  while (i <= s.size()) {
    const std::size_t j = s.find('\\', i);
    std::string part = s.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (part.empty() || part == ".") {
      // skipped
    } else if (part == "..") {
      // A ".." removes a real part. On a rooted path a surplus ".." is dropped; on a relative path
      // it is kept, so "..\a\..\.." gives "..\..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  // Happens for "" or "a\..". "C:" alone keeps the volume and stays "C:".
  if (out.empty()) return ".";
  return out;
}

}  // namespace kvn::mt5
