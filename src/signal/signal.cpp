#include "signal/signal.h"

#include <array>

#include "signal/text.h"

namespace kvn::signal {
namespace {

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Characters skipped between the side word and the order word, and after it.
bool isJoiner(char c) {
  return c == ' ' || c == '-' || c == '_';
}

// The status words that, after a plural order word, tell a report ("buy stops hit") from an
// order ("sell stops 1.2000").
constexpr std::array<std::string_view, 21> kStatusWords = {
    "reached", "hit", "triggered", "filled", "got",   "are",       "were",
    "was",     "is",  "for",       "today",  "taken", "cancelled", "canceled",
    "closed",  "out", "moved",     "at",     "to",    "on",        "and"};

bool isStatusWord(std::string_view w) {
  for (auto s : kStatusWords) {
    if (s == w) return true;
  }
  return false;
}

// Whether the lower-cased text words an order of kind `order` right after the side word,
// unless what follows begins with one of `exclusions`.
bool orderWordingLower(std::string_view text, std::string_view side, std::string_view order,
                       std::initializer_list<std::string_view> exclusions) {
  if (side.empty()) return false;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(side, from);
    if (at == std::string_view::npos) return false;
    from = at + side.size();
    if (at > 0 && isWordChar(text[at - 1])) continue;
    std::size_t i = from;
    while (i < text.size() && isJoiner(text[i])) ++i;
    if (text.substr(i, order.size()) != order) continue;
    i += order.size();
    bool plural = false;
    if (i < text.size() && text[i] == 's' && (i + 1 == text.size() || !isWordChar(text[i + 1]))) {
      plural = true;
      ++i;
    }
    if (i < text.size() && isWordChar(text[i])) continue;  // "buy stopped"
    while (i < text.size() && isJoiner(text[i])) ++i;
    std::string_view rest = text.substr(i);
    bool excluded = false;
    for (auto ex : exclusions) {
      if (rest.starts_with(ex)) excluded = true;
    }
    if (excluded) continue;
    if (plural) {
      std::size_t n = 0;
      while (n < rest.size() && isWordChar(rest[n])) ++n;
      if (isStatusWord(rest.substr(0, n))) continue;
    }
    return true;
  }
}

bool marketWordingLower(std::string_view text, std::string_view side) {
  if (side.empty()) return false;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(side, from);
    if (at == std::string_view::npos) return false;
    from = at + side.size();
    std::size_t end = at + side.size();
    if (at > 0 && isWordChar(text[at - 1])) continue;
    if (end < text.size() && isWordChar(text[end])) continue;
    // The rest of the line: only as far as the first three words are read, so a long line
    // with many side words is not scanned to its end once per occurrence.
    std::string_view line = text.substr(end);
    int seen = 0;
    std::size_t i = 0;
    while (seen < 3 && i < line.size() && line[i] != '\n') {
      if (!isWordChar(line[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < line.size() && isWordChar(line[j])) ++j;
      std::string_view w = line.substr(i, j - i);
      i = j;
      ++seen;
      if (w == "limit" || w == "limits" || w == "stop" || w == "stops") break;
      if (w == "now" || w == "market" || w == "cmp") return true;
    }
  }
}

}  // namespace

void Signal::ReadWording(std::string_view text) {
  std::string lower = UnicodeLower(text);
  Stop = orderWordingLower(lower, Side.Text(), "stop", {"loss", "los ", "sl"});
  Limit = orderWordingLower(lower, Side.Text(), "limit", {});
  Market = marketWordingLower(lower, Side.Text());
}

bool MarketWording(std::string_view text, const ::kvn::signal::Side& side) {
  return marketWordingLower(UnicodeLower(text), side.Text());
}

std::optional<::kvn::signal::Manage> Signal::Manage() const {
  if (!(BETriggerPips > 0) && !(TrailDistancePips > 0)) return std::nullopt;
  ::kvn::signal::Manage m;
  m.BETrigger = BETriggerPips;
  m.BEOffset = BEOffsetPips;
  m.TrailStart = TrailTriggerPips;
  m.TrailDistance = TrailDistancePips;
  m.TrailStep = TrailStepPips;
  m.PipPoints = PipPoints;
  return m;
}

std::string CutAI(std::string_view reading) {
  if (reading.size() <= kAIMaxBytes) return std::string(reading);
  std::string out(CutAtCharBoundary(reading, kAIMaxBytes));
  out += "\u2026";
  return out;
}

}  // namespace kvn::signal
