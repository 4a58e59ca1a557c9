// Symbol resolution: a signal's symbol word to the broker's name for one listener, the allow
// and ban lists of the profile and of the listener, the alias table, the search words of the
// window and the filter that skips messages about symbols off every list.
#include <algorithm>
#include <cctype>

#include <re2/re2.h>

#include "base/numbers.h"
#include "base/unicode.h"
#include "bridge/server.h"
#include "config/overrides.h"
#include "executor/executor.h"
#include "executor/internal.h"

namespace kvn::executor {

namespace {

using AliasMap = std::map<std::string, std::string>;

const AliasMap& builtinAliases() {
  // Built once on first call, the table maps upper-case words to tickers. Some tickers map to
  // themselves, as US30 does. Lookups use canonWord's output, which keeps '&', so "S&P500" can
  // match.
  static const AliasMap m = [] {
    AliasMap a;
    auto add = [&](std::initializer_list<const char*> words, const char* ticker) {
      for (const char* w : words) a[w] = ticker;
    };
    add({"GOLD", "AUR", "XAU", "GOLDSPOT"}, "XAUUSD");
    add({"SILVER", "ARGINT", "XAG"}, "XAGUSD");
    add({"BITCOIN", "BTC"}, "BTCUSD");
    add({"ETHEREUM", "ETH"}, "ETHUSD");
    add({"DOW", "DOWJONES", "DJ30", "US30"}, "US30");
    add({"NASDAQ", "NAS", "NDX", "US100", "USTEC"}, "NAS100");
    add({"SP500", "S&P500", "SPX"}, "US500");
    add({"OIL", "WTI", "CRUDE", "PETROL", "USOIL"}, "XTIUSD");
    return a;
  }();
  return m;
}

using TickerWords = std::vector<std::pair<std::string, std::vector<std::string>>>;

const TickerWords& tickerWords() {
  // Unlike the alias table, these search words may hold spaces, as "WALL STREET" does. The vector
  // keeps its listed order, which WordsFor's output follows.
  static const TickerWords t = {
      {"NAS100", {"USTEC", "US100", "NDX", "NASDAQ", "TECH 100", "TECH100"}},
      {"US30", {"DJ30", "WS30", "DOW", "WALL STREET", "DJI"}},
      {"US500", {"SPX", "SP500", "S&P", "US 500"}},
      {"GER40", {"DE40", "DAX", "GERMANY", "DE30", "GER30"}},
      {"UK100", {"FTSE", "UK 100"}},
      {"FRA40", {"CAC", "FR40", "FRANCE"}},
      {"EU50", {"STOXX", "EUSTX", "EURO 50"}},
      {"JP225", {"NIKKEI", "JPN225", "JAPAN"}},
      {"HK50", {"HANG SENG", "HSI"}},
      {"AUS200", {"ASX", "AUSTRALIA"}},
      {"XAUUSD", {"GOLD", "XAU"}},
      {"XAGUSD", {"SILVER", "XAG"}},
      {"XTIUSD", {"WTI", "USOIL", "CRUDE", "CL-OIL"}},
      {"XBRUSD", {"BRENT", "UKOIL"}},
      {"BTCUSD", {"BITCOIN", "BTC"}},
      {"ETHUSD", {"ETHEREUM", "ETH"}},
  };
  return t;
}

const RE2& timeframeWord() {
  // Matches a whole word such as M5, H4, D1, W1, MN, MN1 or THEORY. namedIn uses it to tell chart
  // talk like "DOW H4" from the index.
  static const RE2 re(R"(^(?:M\d{1,2}|H\d{1,2}|D1|W1|MN1?|THEORY)$)");
  return re;
}

std::string upperTrim(std::string_view s) {
  return ToUpper(TrimUnicodeSpace(s));
}

bool equalFold(std::string_view a, std::string_view b) {
  return ToUpper(a) == ToUpper(b);
}

std::string joinList(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& w : list) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

// 3 to 15 characters, a letter A to Z first, then letters, digits or ".".
bool symbolShaped(std::string_view t) {
  // Only upper-case letters pass, so callers upper-case first. "EU" fails on length and "XAU/USD"
  // on its slash.
  if (t.size() < 3 || t.size() > 15) return false;
  if (t[0] < 'A' || t[0] > 'Z') return false;
  for (char c : t.substr(1)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool hasLower(std::string_view t) {
  // Looks only at ASCII a to z.
  return std::any_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Trims '.', '&', '/' and '-' from the ends only, so "XAU/USD." becomes "XAU/USD".
std::string stripEnds(std::string_view w) {
  auto strip = [](char c) { return c == '.' || c == '&' || c == '/' || c == '-'; };
  while (!w.empty() && strip(w.front())) w.remove_prefix(1);
  while (!w.empty() && strip(w.back())) w.remove_suffix(1);
  return std::string(w);
}

// A word with no alias stands for itself. Two words therefore compare equal when they alias to the
// same ticker, or when they are the same unaliased word.
std::string aliasOf(const AliasMap& table, const std::string& canon) {
  auto it = table.find(canon);
  return it == table.end() ? canon : it->second;
}

}  // namespace

// Trims, upper-cases and drops spaces, tabs, '-', '_' and '/', but keeps '.' and '&'. So " xau/usd
// " gives "XAUUSD" and "s&p.500" gives "S&P.500".
std::string canonWord(std::string_view word) {
  std::string up = upperTrim(word);
  std::string out;
  for (char c : up) {
    if (c == ' ' || c == '\t' || c == '-' || c == '_' || c == '/') continue;
    out += c;
  }
  return out;
}

// Gives the six-letter base only when both three-letter halves are currency codes, else an empty
// string. "eurusd.pro" gives "EURUSD", and "US30" fails the length check.
std::string pairOf(std::string_view word) {
  std::string b = config::BaseSymbol(word);
  if (b.size() != 6) return "";
  for (char c : b) {
    if (c < 'A' || c > 'Z') return "";
  }
  if (!config::IsCurrencyCode(b.substr(0, 3)) || !config::IsCurrencyCode(b.substr(3))) return "";
  return b;
}

bool unknownSymbol(const Error& err) {
  const auto* te = As<bridge::TradeError>(err);
  // The rfind at position 0 is a prefix test: only a bridge TradeError whose message begins with
  // "unknown symbol" counts.
  return te != nullptr && te->Msg.rfind("unknown symbol", 0) == 0;
}

// An empty map keeps the table in force. Otherwise keys are canonicalised and values upper-trimmed
// into a new table, which replaces the built-in one whole in a single store.
void Executor::SetAliases(const std::map<std::string, std::string>& aliases) {
  if (aliases.empty()) return;
  auto m = std::make_shared<AliasMap>();
  for (const auto& [k, v] : aliases) (*m)[canonWord(k)] = upperTrim(v);
  aliases_.store(std::move(m));
}

std::shared_ptr<const AliasMap> Executor::aliasTable() const {
  auto a = aliases_.load();
  if (a) return a;
  // The built-in table is wrapped with a deleter that does nothing. Callers hold a shared pointer
  // either way, and the static table is never freed.
  return std::shared_ptr<const AliasMap>(&builtinAliases(), [](const AliasMap*) {});
}

// Tries in turn an exact key of the profile's map, then any map key that aliases to the same
// ticker as the word, then the alias table. Failing all three, it returns the upper-trimmed word
// with found false. With GOLD mapped to xauusd.m, the word XAU aliases to XAUUSD, as GOLD does, so
// it resolves to xauusd.m.
std::pair<std::string, bool> Executor::tickerIn(const config::Symbols& s,
                                                std::string_view word) const {
  std::string key = upperTrim(word);
  if (auto it = s.map.find(key); it != s.map.end()) {
    return {std::string(TrimSpace(it->second)), true};
  }
  auto table = aliasTable();
  std::string canon = canonWord(key);
  if (!s.map.empty()) {
    std::string want = aliasOf(*table, canon);
    for (const auto& [k, v] : s.map) {
      if (aliasOf(*table, canonWord(k)) == want) return {std::string(TrimSpace(v)), true};
    }
  }
  if (auto it = table->find(canon); it != table->end()) return {it->second, true};
  return {key, false};
}

std::pair<std::string, std::optional<risk::Reason>> Executor::resolveSymbol(
    const Context& ctx, std::string_view word, const config::Source& src) {
  // Checks run in order, each with its own refusal: an unmapped word must be symbol-shaped, then
  // the profile's list, then the listener's list. An empty ticker with a reason means refusal. An
  // accepted ticker may take the listener's usual spelling, and a lower-case name the broker
  // doesn't know is upper-cased.
  std::string up = upperTrim(word);
  auto [t, found] = tickerIn(symbols_, up);
  if (!found && !symbolShaped(t)) {
    // The refusal carries the word as given, not its upper form.
    return {"", risk::MakeReason("reason.symbol_unrecognised", std::string(word))};
  }
  if (!takes(ctx, symbols_.whitelist, symbols_.mode, up, t)) {
    if (symbols_.mode == "ban") return {"", risk::MakeReason("reason.symbol_banned", t)};
    // The refusal lists the allow list joined with ", ", such as "EURUSD, GBPUSD".
    return {"", risk::MakeReason("reason.symbol_not_whitelisted", t, joinList(symbols_.whitelist))};
  }
  if (!takes(ctx, src.symbols, src.symbols_mode, up, t)) {
    if (src.symbols_mode == "ban") {
      return {"", risk::MakeReason("reason.symbol_banned_in_listener", t)};
    }
    return {"", risk::MakeReason("reason.symbol_not_in_listener", t, joinList(src.symbols))};
  }
  std::string usual(TrimSpace(src.usual_symbol));
  // A usual symbol equal to the ticker in all but case replaces it, so the spelling XAUUSDm wins
  // over XAUUSDM.
  if (!usual.empty() && equalFold(usual, t)) t = usual;
  if (hasLower(t)) {
    auto sp = spec(ctx, t);
    // Only an unknown-symbol error leads to upper-casing; any other spec error keeps the spelling.
    if (!sp.ok() && unknownSymbol(sp.error())) t = ToUpper(t);
  }
  return {t, std::nullopt};
}

bool Executor::takes(const Context& ctx, const std::vector<std::string>& list,
                     std::string_view mode, const std::string& up, const std::string& t) {
  // An empty list takes every ticker in both modes. Otherwise the ticker counts as named when
  // onList or listed finds it, and ban mode inverts that.
  if (list.empty()) return true;
  // onList maps list entries through the profile's map even when the list is a listener's.
  bool named = onList(symbols_, t, list) || listed(ctx, list, up, t);
  return mode == "ban" ? !named : named;
}

bool Executor::onList(const config::Symbols& s, const std::string& t,
                      const std::vector<std::string>& list) const {
  // Matches by base symbol three ways per entry: the entry itself, the ticker the entry maps to,
  // and its canonical form. This is how an allow entry of XAUUSD.m takes the ticker XAUUSD.
  if (list.empty()) return true;
  std::string b = config::BaseSymbol(t);
  for (const auto& w : list) {
    if (config::BaseSymbol(w) == b) return true;
    if (config::BaseSymbol(tickerIn(s, w).first) == b) return true;
    if (config::BaseSymbol(canonWord(w)) == b) return true;
  }
  return false;
}

bool Executor::listed(const Context& ctx, const std::vector<std::string>& list,
                      const std::string& up, const std::string& t) {
  // Compares the word and the ticker case-blind with each entry, with the entry's mapped ticker
  // and with its canonical form. Only when none match does it ask the broker's spec for the ticker
  // and compare the spec's symbol name with the entries.
  if (list.empty()) return true;
  for (const auto& w : list) {
    std::string u = upperTrim(w);
    std::string tu = tickerIn(symbols_, u).first;
    std::string cu = canonWord(u);
    for (const std::string* x : {&up, &t}) {
      if (equalFold(*x, u) || equalFold(*x, tu) || equalFold(*x, cu)) return true;
    }
  }
  auto sp = spec(ctx, t);
  if (!sp.ok() || sp->Symbol.empty()) return false;
  for (const auto& w : list) {
    if (equalFold(TrimSpace(w), sp->Symbol)) return true;
  }
  return false;
}

bool Executor::Takes(const Context& ctx, std::string_view word, const config::Source& listener) {
  // Routes by the listener's own list only; the profile's list is not consulted.
  std::lock_guard g(mu_);
  std::string up = upperTrim(word);
  std::string t = tickerIn(symbols_, up).first;
  return takes(ctx, listener.symbols, listener.symbols_mode, up, t);
}

std::string Executor::LedgerSymbol(const Context& ctx, std::string_view word,
                                   const std::string& listener) {
  // An unknown listener or a refused word gives the word back unchanged. Otherwise it returns the
  // broker's spec name when there is one, else the resolved ticker.
  std::lock_guard g(mu_);
  auto it = sources_.find(listener);
  if (it == sources_.end()) return std::string(word);
  auto [t, why] = resolveSymbol(ctx, word, it->second);
  if (why) return std::string(word);
  auto sp = spec(ctx, t);
  if (sp.ok() && !sp->Symbol.empty()) return sp->Symbol;
  return t;
}

std::vector<std::string> Executor::WordsFor(std::string_view word) {
  // Words come in a fixed order: the base ticker, the word, the ticker's search words as listed,
  // the alias keys for the base sorted, then the base without trailing digits. For GOLD this gives
  // XAUUSD, GOLD, XAU, then AUR and GOLDSPOT from the keys, while the repeats GOLD and XAU are
  // dropped.
  std::lock_guard g(mu_);
  auto table = aliasTable();
  std::string canon = canonWord(word);
  std::string base;
  if (auto it = table->find(canon); it != table->end()) {
    base = ToUpper(it->second);
  } else {
    base = ToUpper(tickerIn(symbols_, word).first);
  }
  std::vector<std::string> out;
  auto add = [&](std::string_view w) {
    std::string u = upperTrim(w);
    // One-letter words are dropped, and so is any word already in the list.
    if (u.size() <= 1) return;
    if (std::find(out.begin(), out.end(), u) != out.end()) return;
    out.push_back(u);
  };
  add(base);
  add(word);
  for (const auto& [ticker, words] : tickerWords()) {
    if (ticker != base) continue;
    for (const auto& w : words) add(w);
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : *table) {
    if (v == base) keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) add(k);
  std::string stem = base;
  while (!stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back()))) stem.pop_back();
  // For NAS100 the stem NAS qualifies (and is a repeat there). For US30 the stem US has only two
  // characters and is skipped.
  if (stem.size() > 2 && stem.size() < base.size()) add(stem);
  return out;
}

std::set<std::string> Executor::knownTickers() const {
  // Holds the canonical alias targets and the search-word tickers, but not the alias keys.
  std::set<std::string> out;
  for (const auto& [k, v] : *aliasTable()) out.insert(canonWord(v));
  for (const auto& [ticker, words] : tickerWords()) out.insert(ticker);
  return out;
}

std::vector<std::string> Executor::namedIn(const config::Symbols& s, std::string_view text) const {
  // Splits the upper-cased text on anything but letters, digits, '.', '&', '/', '-' and bytes of
  // 0x80 or more, then trims end punctuation. Each word is read as a mapped or aliased ticker, a
  // currency pair or a known ticker, keeping the first of each. "DOW" before a timeframe word is
  // skipped, so "DOW H4" names nothing while "DOW 38500" names US30.
  std::string up = ToUpper(text);
  std::vector<std::string> words;
  std::string cur;
  auto wordChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '&' || c == '/' ||
           c == '-' || (static_cast<unsigned char>(c) >= 0x80);
  };
  for (char c : up) {
    if (wordChar(c)) {
      cur += c;
    } else if (!cur.empty()) {
      words.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(cur);
  for (auto& w : words) w = stripEnds(w);
  std::set<std::string> known = knownTickers();
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty()) continue;
    if (canonWord(w) == "DOW") {
      size_t j = i + 1;
      while (j < words.size() && words[j].empty()) ++j;
      if (j < words.size() && RE2::FullMatch(words[j], timeframeWord())) continue;
    }
    std::string ticker;
    if (auto [t, found] = tickerIn(s, w); found) {
      ticker = ToUpper(t);
    } else if (std::string p = pairOf(canonWord(w)); !p.empty()) {
      ticker = p;
    } else if (known.count(canonWord(w))) {
      ticker = canonWord(w);
    }
    if (ticker.empty()) continue;
    if (std::find(out.begin(), out.end(), ticker) == out.end()) out.push_back(ticker);
  }
  return out;
}

bool Executor::readable(const config::Symbols& s, const std::set<std::string>& known,
                        const std::string& entry) const {
  // An entry reads when it maps or aliases to a ticker, when its base is a currency pair, or when
  // its canonical base is a known ticker. "DAX" is only a search word, so it does not read.
  if (tickerIn(s, entry).second) return true;
  if (!pairOf(config::BaseSymbol(entry)).empty()) return true;
  return known.count(canonWord(config::BaseSymbol(entry))) > 0;
}

std::pair<std::vector<std::string>, bool> Executor::OffList(
    std::string_view text, const std::vector<std::string>& listeners) {
  // The text is off-list only when all of these hold: some list is set, every entry of the
  // profile's and the listeners' lists reads, the text names a symbol, and no named symbol passes
  // the profile's list together with any one listener's list. Otherwise it returns no names and
  // false.
  auto lists = lists_.load();
  if (!lists) return {{}, false};
  std::vector<config::Source> srcs;
  for (const auto& id : listeners) {
    auto it = lists->sources.find(id);
    // An id with no listener counts as one with default settings.
    srcs.push_back(it == lists->sources.end() ? config::Source{} : it->second);
  }
  bool any = !lists->symbols.whitelist.empty();
  for (const auto& s : srcs) any = any || !s.symbols.empty();
  if (!any) return {{}, false};
  std::set<std::string> known = knownTickers();
  auto allReadable = [&](const std::vector<std::string>& list) {
    return std::all_of(list.begin(), list.end(),
                       [&](const std::string& e) { return readable(lists->symbols, known, e); });
  };
  // A single entry that does not read is enough to keep the text.
  if (!allReadable(lists->symbols.whitelist)) return {{}, false};
  for (const auto& s : srcs) {
    if (!allReadable(s.symbols)) return {{}, false};
  }
  std::vector<std::string> names = namedIn(lists->symbols, text);
  if (names.empty()) return {{}, false};
  auto passes = [&](const std::vector<std::string>& list, std::string_view mode,
                    const std::string& t) {
    if (list.empty()) return true;
    // Uses onList only, so no broker spec is asked for.
    bool named = onList(lists->symbols, t, list);
    return mode == "ban" ? !named : named;
  };
  for (const auto& n : names) {
    if (!passes(lists->symbols.whitelist, lists->symbols.mode, n)) continue;
    for (const auto& s : srcs) {
      if (passes(s.symbols, s.symbols_mode, n)) return {{}, false};
    }
  }
  // With no listener ids a name the profile allows still finds no listener, so "GOLD buy" with no
  // ids is off.
  return {names, true};
}

}  // namespace kvn::executor
