/*
 * Listener routing works by comparing chat keys, topic lists and base-symbol sets. ChatKey maps
 * the different spellings of one chat to one key. SharesChat adds topic overlap, SplitsWith
 * decides from base-symbol sets and usual symbols, and Clashes is sharing without splitting.
 * ChatClashes and ReadersOf both build a list of admitted readers in list order, but with
 * different tests. ChatClashes compares each newcomer only with the readers admitted before it and
 * does not admit a listener that clashes. ReadersOf admits a listener only when it splits with
 * every reader admitted so far.
 */
#include "config/routing.h"

#include <algorithm>

#include "base/numbers.h"
#include "base/unicode.h"
#include "config/overrides.h"

namespace kvn::config {

namespace {

// Used when a listener's limit_ttl_minutes is 0 or negative.
constexpr std::int64_t kDefaultRestMinutes = 30;

// Chat texts are Telegram usernames ("@name") or numeric chat ids, both ASCII, so ASCII
// trimming and lower-casing are the whole rule.
bool startsWith(std::string_view s, std::string_view prefix) {
  // substr(0, n) clamps to the string's length, so a string shorter than the prefix simply
  // compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool blank(std::string_view s) {
  // Unicode trimming makes pasted no-break or ideographic spaces count as blank.
  return TrimUnicodeSpace(s).empty();
}

bool hasUsualSymbol(const Source& s) {
  return !blank(s.usual_symbol);
}

bool isBan(const Source& s) {
  return s.symbols_mode == "ban";
}

bool includes(const std::set<std::string>& outer, const std::set<std::string>& inner) {
  // std::includes needs sorted ranges, which std::set iteration gives. An empty `inner` is always
  // included.
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

bool intersects(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return b.contains(x); });
}

// A listener that may read messages of another listener's chat.
bool takesPart(const Source& s) {
  return s.enabled && s.platform == "telegram" && !blank(s.chat);
}

}  // namespace

std::string ChatKey(std::string_view chat) {
  // Worked examples: "-10055" gives "c55", the same as "55". "-4567" gives "g4567". "-100" gives
  // "c" because only the prefix is cut. The "@" branch must come first so usernames keep their
  // text.
  std::string c = ToLower(TrimUnicodeSpace(chat));
  if (startsWith(c, "@")) return c;
  if (c.size() >= 4 && startsWith(c, "-100")) return "c" + c.substr(4);
  if (startsWith(c, "-")) return "g" + c.substr(1);
  return "c" + c;
}

bool SharesTopics(const Source& a, const Source& b) {
  // An empty topic list means the listener reads every topic, so it overlaps any list.
  if (a.topics.empty() || b.topics.empty()) return true;
  for (const Topic& x : a.topics) {
    for (const Topic& y : b.topics) {
      if (x.id == y.id) return true;
    }
  }
  return false;
}

bool SharesChat(const Source& a, const Source& b) {
  return ChatKey(a.chat) == ChatKey(b.chat) && SharesTopics(a, b);
}

bool SplitsWith(const Source& a, const Source& b) {
  // When both listeners have a usual symbol they never split, whatever their lists.
  if (hasUsualSymbol(a) && hasUsualSymbol(b)) return false;
  const std::set<std::string> as = symbolSet(a.symbols);
  const std::set<std::string> bs = symbolSet(b.symbols);
  // An empty allow list is not an allow list here, so a listener with no symbols cannot take part
  // in a split.
  const bool aAllow = !isBan(a) && !as.empty();
  const bool bAllow = !isBan(b) && !bs.empty();
  if (aAllow && bAllow) return !intersects(as, bs);
  // Example: a allows {XAUUSD} and b bans {XAUUSD, XAGUSD}, so includes(bs, as) holds and they
  // split. If a allowed US30 as well, they would not split.
  if (aAllow && isBan(b)) return includes(bs, as);
  if (bAllow && isBan(a)) return includes(as, bs);
  // Two ban lists, or any empty allow list, never split.
  return false;
}

bool Clashes(const Source& a, const Source& b) {
  return SharesChat(a, b) && !SplitsWith(a, b);
}

std::vector<ChatClash> ChatClashes(const Config& cfg) {
  std::vector<ChatClash> out;
  std::vector<const Source*> readers;
  for (const Source& l : cfg.sources) {
    // Disabled listeners, non-Telegram listeners and listeners with a blank chat are neither
    // checked nor admitted.
    if (!takesPart(l)) continue;
    auto r = std::find_if(readers.begin(), readers.end(),
                          [&](const Source* reader) { return Clashes(*reader, l); });
    // A clashing listener is recorded but not admitted, so no later listener is ever named as
    // clashing with it.
    if (r != readers.end()) {
      out.push_back(ChatClash{l, **r});
    } else {
      readers.push_back(&l);
    }
  }
  return out;
}

std::vector<Source> ReadersOf(std::span<const Source> listeners, std::int64_t topic,
                              const Source& arrived) {
  // `arrived` is admitted unconditionally, so the result is never empty.
  std::vector<Source> out{arrived};
  const std::string key = ChatKey(arrived.chat);
  for (const Source& l : listeners) {
    // Skipping by id also drops any other entry that has the id of `arrived`.
    if (l.id == arrived.id || !l.enabled || l.platform != "telegram" || ChatKey(l.chat) != key ||
        !ReadsTopic(l, topic)) {
      continue;
    }
    // Checking against every admitted reader, `arrived` included, means no two readers share an
    // instrument.
    const bool splitsWithAll = std::all_of(
        out.begin(), out.end(), [&](const Source& reader) { return SplitsWith(l, reader); });
    if (splitsWithAll) out.push_back(l);
  }
  return out;
}

std::string Label(const Source& s) {
  return s.name.empty() ? s.id : s.name;
}

bool ReadsTopic(const Source& s, std::int64_t topic) {
  if (s.topics.empty()) return true;
  return std::any_of(s.topics.begin(), s.topics.end(),
                     [&](const Topic& t) { return t.id == topic; });
}

std::int64_t RestMinutes(const Source& s) {
  // Example: 45 gives 45, while 0 or -5 gives 30.
  return s.limit_ttl_minutes > 0 ? s.limit_ttl_minutes : kDefaultRestMinutes;
}

bool IsTradingView(const Source& s) {
  return s.platform == "tradingview";
}

bool RepeatsAlerts(const Source& s) {
  return s.alert_repeat == "add";
}

// Names are reduced to base symbols, so "EURUSD.m" and "eurusd" collapse into one entry. An empty
// base symbol is dropped.
std::set<std::string> symbolSet(std::span<const std::string> names) {
  std::set<std::string> out;
  for (const std::string& n : names) {
    std::string b = BaseSymbol(n);
    if (!b.empty()) out.insert(std::move(b));
  }
  return out;
}

}  // namespace kvn::config
