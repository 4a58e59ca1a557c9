// The explanations of the window's help: longer texts for some catalog keys, in every
// language, built into the program (locales/explanations.json).
//
// The file is one JSON object: catalog key -> {"kind": "skip" | "info" | "error" |
// "adjust" | "hold", "<code>": explanation in that language, ...}.
#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "i18n/translator.h"

namespace kvn::i18n {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Skips "[digits]" at i, when present.
std::size_t skipIndex(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != '[') return i;
  std::size_t j = i + 1;
  while (j < s.size() && isDigit(s[j])) ++j;
  if (j == i + 1 || j >= s.size() || s[j] != ']') return i;
  return j + 1;
}

// The length of the argument verb that starts with the '%' at i, or 0 when none does:
// '%', [n], flags among "-+ #0", width, .precision, [n], a letter.
std::size_t verbLength(std::string_view s, std::size_t i) {
  std::size_t j = skipIndex(s, i + 1);
  while (j < s.size() && (s[j] == '-' || s[j] == '+' || s[j] == ' ' || s[j] == '#' || s[j] == '0'))
    ++j;
  while (j < s.size() && isDigit(s[j])) ++j;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && isDigit(s[j])) ++j;
  }
  j = skipIndex(s, j);
  if (j < s.size() && isLetter(s[j])) return j + 1 - i;
  return 0;
}

}  // namespace

std::string ElideVerbs(std::string_view text) {
  // A "%%" is an escaped percent sign, never the start of a verb: "%.1f%% of" keeps its
  // " of" instead of reading "% o" as a verb with a blank flag.
  std::string elided;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      elided += "%%";
      i += 2;
      continue;
    }
    if (text[i] == '%') {
      if (std::size_t n = verbLength(text, i); n > 0) {
        elided += "\u2026";
        i += n;
        continue;
      }
    }
    elided += text[i++];
  }
  std::string out;
  for (std::size_t i = 0; i < elided.size(); ++i) {
    out += elided[i];
    if (elided[i] == '%' && i + 1 < elided.size() && elided[i + 1] == '%') ++i;
  }
  return out;
}

Result<std::vector<Explained>> ExplanationsFrom(const T& t, std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& ex) {
    return Errorf("invalid JSON: %s", ex.what());
  }
  if (!doc.is_object()) return Error("not a JSON object");
  std::vector<Explained> out;
  out.reserve(doc.size());
  for (const auto& [key, entry] : doc.items()) {
    if (!entry.is_object()) return Errorf("entry %q: not an object", key);
    auto textOf = [&](std::string_view member) -> Result<std::string> {
      auto it = entry.find(member);
      if (it == entry.end()) return std::string();
      if (!it->is_string()) return Errorf("entry %q: %s is not a text", key, member);
      return it->get<std::string>();
    };
    Explained e;
    e.Key = key;
    KVN_ASSIGN_OR_RETURN(e.Kind, textOf("kind"));
    KVN_ASSIGN_OR_RETURN(e.Explain, textOf(t.Lang()));
    if (e.Explain.empty()) {
      KVN_ASSIGN_OR_RETURN(e.Explain, textOf("en"));
    }
    std::string message;
    if (auto own = t.messages_->find(key); own != t.messages_->end()) message = own->second;
    if (message.empty()) {
      if (auto en = t.fallback_->find(key); en != t.fallback_->end()) message = en->second;
    }
    e.Text = ElideVerbs(message);
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(),
            [](const Explained& a, const Explained& b) { return a.Key < b.Key; });
  return out;
}

std::vector<Explained> T::Explanations() const {
  Result<std::vector<Explained>> r = ExplanationsFrom(*this, EmbeddedExplanations());
  if (!r.ok()) {
    log::Error("stopping", {{"error", "i18n: embedded explanations broken: " + r.error().Text()}});
    std::abort();
  }
  return std::move(*r);
}

}  // namespace kvn::i18n
