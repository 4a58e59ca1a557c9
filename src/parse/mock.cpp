/*
 * Reads signals from a chat message by fixed keywords, with no outside service. Parse lowercases
 * the text, splits it into words and treats each side word followed by a symbol-like word as the
 * start of a signal whose body runs up to the next side word. buildSignal turns each body into a
 * Signal by pairing keywords with the word after them and reading values through readNumbers or
 * readBand. It then sets Runner from readsRunner and sorts the target lists. Nothing is kept
 * between calls.
 */
#include "parse/mock.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "base/numbers.h"
#include "signal/text.h"

namespace kvn::parse {
namespace {

using signal::Signal;

// Pairs a lowercase side word with the side value stored in the signal.
struct SideWord {
  std::string_view word;
  std::string_view side;
};
constexpr std::array<SideWord, 4> kSideWords = {{
    {"long", signal::kBuy},
    {"buy", signal::kBuy},
    {"short", signal::kSell},
    {"sell", signal::kSell},
}};

// Words that, after a target, ask to keep that part of the position open.
constexpr std::array<std::string_view, 7> kRunnerWords = {
    "hold", "open", "runner", "run", "menține" /* U+021B */, "mentine", "menţine" /* U+0163 */};

// Exact match against kSideWords; Parse lowercases words first, so case never matters.
std::optional<std::string_view> sideOf(std::string_view word) {
  for (const auto& s : kSideWords) {
    if (s.word == word) return s.side;
  }
  return std::nullopt;
}

// Exact match; the three spellings of the last word differ only in the letter their comments mark,
// so each way of writing it counts.
bool isRunnerWord(std::string_view w) {
  return std::find(kRunnerWords.begin(), kRunnerWords.end(), w) != kRunnerWords.end();
}

// "@" is another way to write entry; every other word in a body is skipped unless it directly
// follows one of these.
bool isKeyword(std::string_view w) {
  return w == "entry" || w == "@" || w == "sl" || w == "tp";
}

// Strips any of chars from the two ends only, e.g. trim("run.", ".,!") gives "run".
std::string_view trim(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A value read as comma-separated numbers, sorted into its three kinds.
struct Numbers {
  std::vector<double> prices;    // as written, sign and zero included
  std::vector<double> percents;  // absolute values above 0
  std::vector<double> pips;      // absolute values above 0
};

// Splits at every comma and sorts each part by its suffix; e.g. "1%,40p,1990" gives percents {1},
// pips {40}, prices {1990}. Setting from to size()+1 after the last part ends the loop, so a value
// with no comma is read once. Empty parts are skipped, so ",," yields nothing and fails as holding
// no numbers.
Result<Numbers> readNumbers(std::string_view value) {
  Numbers out;
  std::size_t from = 0;
  while (from <= value.size()) {
    std::size_t comma = value.find(',', from);
    std::string_view part =
        value.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    from = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    if (part.empty()) continue;
    if (part.ends_with('%')) {
      auto n = ParseFloat(part.substr(0, part.size() - 1));
      if (!n.ok()) return Errorf("%q is not a percent", part);
      // The sign is dropped and zero is discarded, so "-2%" gives 2 and "0%" gives nothing.
      if (std::fabs(*n) > 0) out.percents.push_back(std::fabs(*n));
      continue;
    }
    std::string_view rest;
    bool pip = false;
    // "pip" must be tried before "p": with "p" first, "20pip" would leave "20pi", which does not
    // parse.
    for (std::string_view suffix : {"pips", "pip", "p"}) {
      if (part.ends_with(suffix)) {
        rest = part.substr(0, part.size() - suffix.size());
        pip = true;
        break;
      }
    }
    if (pip) {
      auto n = ParseFloat(rest);
      if (!n.ok()) return Errorf("%q is not a pip distance", part);
      if (std::fabs(*n) > 0) out.pips.push_back(std::fabs(*n));
      continue;
    }
    auto n = ParseFloat(part);
    if (!n.ok()) return Errorf("%q is not a number", part);
    // Prices keep their sign and zero, so "entry -5" and "entry 0" are valid.
    out.prices.push_back(*n);
  }
  if (out.prices.empty() && out.percents.empty() && out.pips.empty()) {
    return Errorf("%q holds no numbers", value);
  }
  return out;
}

// A lo-hi band: split at the first '-' into two non-empty numbers.
std::optional<std::pair<double, double>> readBand(std::string_view value) {
  // The first '-' decides, so "-5" has an empty low side and is read later as a plain price, while
  // "1-2-3" fails here and then fails again as not a number. The pair is ordered, so "2010-2000"
  // gives 2000 and 2010.
  std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = value.substr(0, dash), b = value.substr(dash + 1);
  if (a.empty() || b.empty()) return std::nullopt;
  auto x = ParseFloat(a);
  auto y = ParseFloat(b);
  if (!x.ok() || !y.ok()) return std::nullopt;
  return std::make_pair(std::min(*x, *y), std::max(*x, *y));
}

// A word containing "runner" is enough. Otherwise a word beginning "tp" counts when the text after
// its colon, or the next word, is a runner word once punctuation is trimmed. E.g. "tp3: menține!"
// matches through the next word and "tp3:open" through the colon. "hold tp 2400" does not match,
// since hold comes before tp.
bool readsRunner(std::span<const std::string_view> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.find("runner") != std::string_view::npos) return true;
    // With no colon, before is the whole word and only the next word is checked.
    std::size_t colon = w.find(':');
    std::string_view before = w.substr(0, colon);
    if (!before.starts_with("tp")) continue;
    if (colon != std::string_view::npos && isRunnerWord(trim(w.substr(colon + 1), ".,!"))) {
      return true;
    }
    if (i + 1 < words.size() && isRunnerWord(trim(words[i + 1], ".,!:"))) return true;
  }
  return false;
}

// Each keyword takes the next word as its value, whatever it is; a later entry or sl overwrites an
// earlier one, while tp values add up.
Result<Signal> buildSignal(std::string_view source_id, std::string_view text, std::string_view side,
                           std::string symbol, std::span<const std::string_view> words) {
  Signal s;
  s.SourceID = std::string(source_id);
  s.Symbol = std::move(symbol);
  s.Side = signal::Side(std::string(side));
  s.Raw = std::string(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view key = words[i];
    if (!isKeyword(key)) continue;
    if (i + 1 == words.size()) return Errorf("mock parse: %q without a value", key);
    std::string_view value = words[++i];
    if (key == "entry" || key == "@") {
      if (auto band = readBand(value)) {
        s.EntryLow = band->first;
        s.EntryHigh = band->second;
        continue;
      }
      auto nums = readNumbers(value);
      if (!nums.ok()) return Errorf("mock parse: %s: %w", key, nums.error());
      // A value with only percents or pips, such as "1%", gives no entry.
      if (nums->prices.empty()) return Errorf("mock parse: entry must be a price or a lo-hi band");
      s.Entry = nums->prices.front();
    } else if (key == "sl") {
      auto nums = readNumbers(value);
      if (!nums.ok()) return Errorf("mock parse: %s: %w", key, nums.error());
      // A percent wins over a pip distance, which wins over a price, so "1%,1.08" sets SLPercent
      // only.
      if (!nums->percents.empty()) {
        s.SLPercent = nums->percents.front();
      } else if (!nums->pips.empty()) {
        s.SLPips = nums->pips.front();
      } else {
        // readNumbers never returns all three lists empty, so with no percent and no pip, prices
        // has a first element.
        s.SL = nums->prices.front();
      }
    } else {  // "tp": values accumulate
      auto nums = readNumbers(value);
      if (!nums.ok()) return Errorf("mock parse: %s: %w", key, nums.error());
      s.TPs.insert(s.TPs.end(), nums->prices.begin(), nums->prices.end());
      s.TPPercents.insert(s.TPPercents.end(), nums->percents.begin(), nums->percents.end());
      s.TPPips.insert(s.TPPips.end(), nums->pips.begin(), nums->pips.end());
    }
  }
  s.Runner = readsRunner(words);
  // Price targets ascend for a buy and descend otherwise; e.g. a sell's "1990,1980" stays 1990,
  // 1980.
  if (s.Side.IsBuy()) {
    std::sort(s.TPs.begin(), s.TPs.end());
  } else {
    std::sort(s.TPs.begin(), s.TPs.end(), std::greater<>());
  }
  // Percent and pip targets ascend whatever the side.
  std::sort(s.TPPercents.begin(), s.TPPercents.end());
  std::sort(s.TPPips.begin(), s.TPPips.end());
  return s;
}

}  // namespace

// A side word starts a signal only when the next word, after an optional stop or limit, begins
// with an ASCII letter a-z; that word becomes the upper-case Symbol. The body search stops at any
// side word, even one that starts no signal itself.
Result<std::vector<Signal>> Mock::Parse(const Context& /*ctx*/, std::string_view source_id,
                                        std::string_view text) {
  const std::string lower = signal::UnicodeLower(text);
  const std::vector<std::string_view> words = signal::SplitWords(lower);
  std::vector<Signal> out;
  std::size_t i = 0;
  while (i < words.size()) {
    auto side = sideOf(words[i]);
    if (!side) {
      ++i;
      continue;
    }
    std::size_t b = i + 1;
    if (b < words.size() && (words[b] == "stop" || words[b] == "limit")) ++b;
    // E.g. "short 30" and "long @ 1.1" start nothing, and "buy limit" runs out of words.
    if (b >= words.size() || !(words[b][0] >= 'a' && words[b][0] <= 'z')) {
      ++i;
      continue;
    }
    std::size_t end = b + 1;
    while (end < words.size() && !sideOf(words[end])) ++end;
    // Each signal keeps the whole text as Raw: bounding their number keeps the copies
    // linear in the message.
    if (out.size() == kMaxMockSignals) {
      return Errorf("mock parse: more than %d signals in one message", kMaxMockSignals);
    }
    // The body leaves out the side word, the optional stop or limit and the symbol, and stops
    // before the next side word.
    std::span<const std::string_view> body(words.data() + b + 1, end - b - 1);
    KVN_ASSIGN_OR_RETURN(Signal s,
                         buildSignal(source_id, text, *side, signal::UnicodeUpper(words[b]), body));
    out.push_back(std::move(s));
    i = end;
  }
  return out;
}

}  // namespace kvn::parse
