#include "base/json_depth.h"

#include <string>

namespace kvn {

bool JsonTooDeep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool KeyTooDeep(std::string_view key, std::size_t limit) {
  std::size_t parts = 1;
  for (char c : key) {
    if (c == '.' && ++parts > limit) return true;
  }
  return false;
}

namespace {

// Moves i past the string that opens at text[i] (a quote: basic, literal, or either
// written three times for multi-line).
void skipTomlString(std::string_view text, std::size_t& i) {
  const char q = text[i];
  const bool multi = text.substr(i, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''");
  i += multi ? 3 : 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (q == '"' && c == '\\') {
      ++i;  // the escaped character
      continue;
    }
    if (!multi && c == '\n') return;  // an unclosed one-line string: the parser refuses it
    if (c != q) continue;
    if (!multi) {
      ++i;
      return;
    }
    if (text.substr(i, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''")) {
      i += 3;
      while (i < text.size() && text[i] == q) ++i;  // up to two quotes of the content
      return;
    }
  }
}

}  // namespace

bool TomlKeysTooDeep(std::string_view text, std::size_t limit) {
  std::string open;   // the arrays and inline tables of the value being read, innermost last
  bool inKey = true;  // reading a key: at a line's start, or after "{" or "," in a table
  std::size_t parts = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      skipTomlString(text, i);
      continue;
    }
    ++i;
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      if (open.empty()) inKey = true, parts = 1;
      continue;
    }
    if (inKey) {
      if (c == '.' && ++parts > limit) return true;
      if (c == '=') inKey = false, parts = 1;
      if (c == '}' && !open.empty() && open.back() == '{') {  // "{}" or a trailing ","
        open.pop_back();
        inKey = false, parts = 1;
      }
      continue;  // "[" and "]" of a table header belong to the key
    }
    if (c == '[' || c == '{') {
      open.push_back(c);
      if (c == '{') inKey = true, parts = 1;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back() == '{') {
      inKey = true, parts = 1;
    }
  }
  return false;
}

}  // namespace kvn
