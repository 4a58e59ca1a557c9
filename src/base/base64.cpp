/*
 * Encodes bytes in 4-character groups of 6 bits each over two alphabets, and decodes only the
 * standard one. encode packs three bytes into 24 bits and emits four characters, then handles a
 * one- or two-byte tail; Base64Decode drops line ends, keeps each character's input offset for
 * error messages, and turns each group of four back into up to three bytes.
 */
#include "base/base64.h"

#include <array>

namespace kvn {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  // A 1-byte tail gives two characters and, padded, "=="; a 2-byte tail gives three and "=". For
  // "f" (0x66): v = 0x660000, giving "Zg" and then "==".
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) {
      out.push_back(alphabet[(v >> 6) & 63]);
    } else if (pad) {
      out.push_back('=');
    }
    if (pad) out.push_back('=');
  }
  return out;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Only the standard alphabet decodes: '-' and '_' give -1 and fail.
int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error illegal(std::size_t at) {
  return Errorf("illegal base64 data at input byte %d", at);
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> in) {
  return encode(in, kStd, true);
}
std::string Base64Encode(std::string_view in) {
  return encode(bytesOf(in), kStd, true);
}
std::string Base64URLEncode(std::span<const std::uint8_t> in) {
  return encode(in, kURL, false);
}
std::string Base64URLEncode(std::string_view in) {
  return encode(bytesOf(in), kURL, false);
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view in) {
  // The characters that count, each with its place in the input.
  std::vector<std::pair<char, std::size_t>> chars;
  chars.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\r' && in[i] != '\n') chars.emplace_back(in[i], i);
  }
  std::vector<std::uint8_t> out;
  out.reserve(chars.size() / 4 * 3);
  for (std::size_t g = 0; g < chars.size(); g += 4) {
    // A cut group is reported at the end of the input: "Zg" fails at byte 2.
    if (g + 4 > chars.size()) return illegal(in.size());
    bool last = g + 4 == chars.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      auto [c, at] = chars[g + k];
      if (c == '=') {
        // Padding stands only in the last one or two places of the last group.
        if (!last || k < 2) return illegal(at);
        ++pad;
        continue;
      }
      // A character after "=" in the same group, as in "Zg=x", fails at that character.
      if (pad > 0) return illegal(at);
      v[k] = valueOf(c);
      if (v[k] < 0) return illegal(at);
    }
    std::uint32_t x = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                      (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(static_cast<std::uint8_t>(x >> 16));
    // One padding character drops the last byte, two drop the last two.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(x >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(x));
  }
  return out;
}

}  // namespace kvn
