/*
 * Percent-encodes query text and joins key/value pairs into a form body. QueryEscape maps each
 * byte on its own, so "a b/c" becomes "a+b%2Fc"; EncodeForm sorts the pairs by key and escapes
 * both sides.
 */
#include "base/escape.h"

#include <algorithm>

namespace kvn {

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high and low four bits each index the upper-case digit table.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> pairs) {
  // The sort compares keys only and is stable, so repeated keys keep their values' order; pairs is
  // a by-value copy. An empty list gives an empty string.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace kvn
