/*
 * Loads the catalogs of one language and English through a source of JSON texts, and renders
 * catalog keys: SArgs picks a plural key, looks it up in the own catalog and then in English,
 * translates Word arguments and formats the result. Arguments whose number is only known at run
 * time reach kvn::FormatArgs through a table of fixed-length calls. Say, EN, ENs and Join pair a
 * rendering with its English one, made by an English translator over the same fallback catalog.
 * English() keeps the one shared English translator.
 */
#include "i18n/translator.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace kvn::i18n {

namespace {

// kvn::FormatArgs takes an initializer list; a list of run-time length is passed through
// a table of fixed-length calls. No catalog text comes near this many arguments.
constexpr std::size_t kMaxArgs = 24;

// Expands a[0] to a[N-1] into an initializer list; a must hold at least N items, which formatList
// ensures by choosing N as the smaller of a.size() and kMaxArgs.
template <std::size_t... I>
std::string formatFixed(std::string_view f, const std::vector<FormatArg>& a,
                        std::index_sequence<I...>) {
  return FormatArgs(f, {a[I]...});
}

using FormatFn = std::string (*)(std::string_view, const std::vector<FormatArg>&);

// Entry N is a captureless lambda turned into a plain function pointer by the unary +, and formats
// the first N arguments.
template <std::size_t... N>
constexpr std::array<FormatFn, sizeof...(N)> formatTable(std::index_sequence<N...>) {
  return {+[](std::string_view f, const std::vector<FormatArg>& a) {
    return formatFixed(f, a, std::make_index_sequence<N>{});
  }...};
}

// kMaxArgs + 1 entries, so each length from 0 to kMaxArgs has its own entry.
constexpr auto kFormatters = formatTable(std::make_index_sequence<kMaxArgs + 1>{});

std::string formatList(std::string_view f, const std::vector<FormatArg>& a) {
  // Beyond kMaxArgs the extra arguments are left out of the formatting.
  return kFormatters[std::min(a.size(), kMaxArgs)](f, a);
}

// The plural suffix for count n in language `lang`: ".one", ".few" or none. The
// remainders are those of truncating division, so a negative n never gets ".few".
std::string_view pluralSuffix(std::string_view lang, std::int64_t n) {
  // With n = 22: mod10 is 2 and mod100 is 22, so few holds; with n = 12, mod100 is 12, so it does
  // not. With n = -2, mod10 is -2, so few fails.
  const std::int64_t mod10 = n % 10;
  const std::int64_t mod100 = n % 100;
  const bool few =
      (mod10 == 2 || mod10 == 3 || mod10 == 4) && !(mod100 == 12 || mod100 == 13 || mod100 == 14);
  // French and Hindi take ".one" for both 0 and 1.
  if (lang == "fr" || lang == "hi") return (n == 0 || n == 1) ? ".one" : "";
  if (lang == "ru") {
    // 21 has mod10 1 and mod100 21, so ".one"; 11 and 111 have mod100 11 and get the plain key.
    if (n == 1 || (mod10 == 1 && mod100 != 11)) return ".one";
    return few ? ".few" : "";
  }
  if (lang == "pl") {
    // In Polish only 1 itself is ".one": 21 takes the plain key, 22 ".few".
    if (n == 1) return ".one";
    return few ? ".few" : "";
  }
  // Every other language, English included, uses ".one" only for exactly 1.
  return n == 1 ? ".one" : "";
}

// The pointer stays valid as long as the catalog lives; std::less<> lets a string_view key be
// looked up without building a string.
const std::string* find(const Catalog& c, std::string_view key) {
  auto it = c.find(key);
  return it == c.end() ? nullptr : &it->second;
}

bool isEnglish(const T* t) {
  return t == nullptr || t->Lang() == "en";
}

}  // namespace

// --- Arg ---

Arg::Owned Arg::own(const FormatArg::Value& v) {
  return std::visit(
      [](const auto& x) -> Owned {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string_view>) {
          return std::string(x);
        } else {
          return x;
        }
      },
      v);
}

// 0 for any argument that holds no int64_t.
std::int64_t Arg::Count() const {
  const auto* n = std::get_if<std::int64_t>(&v_);
  return n ? *n : 0;
}

// A Word prints as its key; texts are viewed in v_, not copied.
FormatArg Arg::ToFormatArg() const {
  return std::visit(
      [](const auto& x) -> FormatArg {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, FormatArg::Nil>) {
          return FormatArg(nullptr);
        } else if constexpr (std::is_same_v<X, Word>) {
          return FormatArg(std::string_view(x.key));
        } else if constexpr (std::is_same_v<X, std::string>) {
          return FormatArg(std::string_view(x));
        } else {
          return FormatArg(x);
        }
      },
      v_);
}

// --- Line, Say, EN, ENs, Join ---

std::string Line::In(const T* t) const {
  if (!EN.empty() && isEnglish(t)) return EN;
  return Text;
}

Line Say(const T* t, const RenderFn& render) {
  // With no translator the shared English one renders; EN stays empty.
  if (isEnglish(t)) return Line{render(t ? *t : English()), ""};
  // Built over t's own fallback, so a translator loaded from test catalogs renders its English
  // form from those catalogs too.
  const T en = t->englishOf();
  Line l{render(*t), render(en)};
  if (l.EN == l.Text) l.EN.clear();
  return l;
}

std::string EN(const T* t, std::string_view text, const RenderFn& render) {
  if (isEnglish(t)) return "";
  std::string en = render(t->englishOf());
  if (en == text) return "";
  return en;
}

std::vector<std::string> ENs(const T* t, const RenderListFn& render) {
  if (isEnglish(t)) return {};
  return render(t->englishOf());
}

// With lines {"un", "one"} and {"OK", ""}, Text is "un; OK" and EN is "one; OK": the second line's
// Text takes the place of its empty EN.
Line Join(std::string_view sep, std::span<const Line> lines) {
  Line out;
  bool anyEN = false;
  std::string en;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out.Text += sep;
      en += sep;
    }
    out.Text += lines[i].Text;
    en += lines[i].EN.empty() ? lines[i].Text : lines[i].EN;
    anyEN = anyEN || !lines[i].EN.empty();
  }
  if (anyEN) out.EN = std::move(en);
  return out;
}

// --- T ---

T T::englishOf() const {
  // Both catalogs are the fallback, so every lookup only sees English.
  return T("en", fallback_, fallback_);
}

std::string T::SArgs(std::string_view key, std::span<const Arg> args) const {
  std::string suffixed;
  // Only the first count decides: the loop stops at it whether or not a suffix applies, and the
  // suffixed key is kept only when this language's own catalog has it, so Polish 1 without
  // "t.count.one" gets the plain key.
  for (const Arg& a : args) {
    if (!a.IsCount()) continue;
    std::string_view suffix = pluralSuffix(lang_, a.Count());
    if (!suffix.empty()) {
      std::string k = std::string(key) + std::string(suffix);
      if (find(*messages_, k) != nullptr) suffixed = std::move(k);
    }
    break;
  }
  // key now views suffixed, which lives until the function returns.
  if (!suffixed.empty()) key = suffixed;

  const std::string* text = find(*messages_, key);
  if (text == nullptr) text = find(*fallback_, key);
  // An unknown key comes back as it stands and its arguments are dropped.
  if (text == nullptr) return std::string(key);
  if (args.empty()) return *text;

  // Words become their translations in a copy; the caller's list stays as it was.
  std::vector<std::string> words(args.size());
  std::vector<FormatArg> list;
  list.reserve(args.size());
  // words is sized before any view is taken, so the views into words[i] stay valid; a Word is
  // translated by S with no arguments, in this language with English as fallback.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (const Word* w = args[i].AsWord()) {
      words[i] = S(w->key);
      list.emplace_back(std::string_view(words[i]));
    } else {
      // The view refers to the caller's Arg, which outlives this call.
      list.push_back(args[i].ToFormatArg());
    }
  }
  return formatList(*text, list);
}

::kvn::i18n::Line T::LineArgs(std::string_view key, Args args) const {
  std::string k(key);
  // The lambda runs twice, once for this translator and once for its English one, each time over
  // the same key and arguments.
  return Say([&](const T& t) { return t.SArgs(k, args); });
}

::kvn::i18n::Line T::Say(const RenderFn& render) const {
  return i18n::Say(this, render);
}

std::string T::EN(std::string_view text, const RenderFn& render) const {
  return i18n::EN(this, text, render);
}

std::vector<std::string> T::ENs(const RenderListFn& render) const {
  return i18n::ENs(this, render);
}

// --- Load, English ---

Result<T> LoadWith(std::string_view code,
                   const std::function<Result<std::string_view>(std::string_view)>& source) {
  auto decode = [&](std::string_view c) -> Result<Catalog> {
    KVN_ASSIGN_OR_RETURN(std::string_view text, source(c));
    return DecodeCatalog(text);
  };
  // English is decoded first for every code, so a broken English catalog fails the load of any
  // language.
  Result<Catalog> en = decode("en");
  if (!en.ok()) return Errorf("i18n: embedded English catalog broken: %w", en.error());
  auto english = std::make_shared<const Catalog>(std::move(*en));
  // For English one catalog serves as both own catalog and fallback.
  if (code == "en") return T("en", english, english);
  Result<Catalog> own = decode(code);
  // %w keeps the cause, so Is(error, ErrNoCatalog) still holds after wrapping.
  if (!own.ok()) return Errorf("i18n: language %q: %w", code, own.error());
  return T(std::string(code), std::make_shared<const Catalog>(std::move(*own)), std::move(english));
}

Result<T> Load(std::string_view code) {
  return LoadWith(code, EmbeddedCatalog);
}

const T& English() {
  // A function-local static is built once even under concurrent first calls; a failed load logs
  // the error and aborts.
  static const T english = [] {
    Result<T> t = Load("en");
    if (!t.ok()) {
      log::Error("stopping", {{"error", t.error()}});
      std::abort();
    }
    return std::move(*t);
  }();
  return english;
}

}  // namespace kvn::i18n
