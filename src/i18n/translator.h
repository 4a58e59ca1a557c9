// The translator and the message catalogs.
//
// This module owns every text the program shows to the user: the message catalogs of the
// 13 languages (locales/<code>.json, built into the program), the translator `T` that
// renders a catalog key with arguments in one language with English as the fallback, and
// the explanations shown by the window's help. Everything that words a message for the
// user calls it: the configuration checks, the risk engine, the executor, the notices, the
// pipeline, the commands and the window.
//
//   const i18n::T& en = i18n::English();
//   en.S("cmd.placed", 3)                  -> "Traded: 3 orders placed."
//   auto fr = i18n::Load("fr");            // Result<T>
//   fr->Line("cmd.placed", 1)              -> Line{Text: French text, EN: English text}
//   t.S("reason.outside_days", i18n::Word{"day.mon"})   // the word is translated first
//
// Texts are formatted with kvn::Format (Go-style verbs, %[n] picks argument n).
//
// Threads: a `T` never changes once made and may be used from any number of threads at
// once; copies share the catalogs. `English()` builds the shared English translator exactly
// once, whichever thread asks first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/result.h"

namespace kvn::i18n {

// A catalog: key to format text.
using Catalog = std::map<std::string, std::string, std::less<>>;

// A catalog key passed as an argument: S replaces it by its own translation (with no
// arguments) before formatting, e.g. Word{"day.mon"} -> "Monday" / "lundi".
struct Word {
  std::string key;
  friend bool operator==(const Word&, const Word&) = default;
};

// One argument of S. Holds its own copy of the value (texts included), so an argument
// list may outlive the values it was built from. Anything kvn::Format prints can be an
// argument, and a Word.
//
// Only an argument made from `int`, `long` or `long long` is a count for the plural
// forms; other integer types, enums, unsigned and floating-point numbers never are.
class Arg {
 public:
  Arg(const Word& w) : v_(w) {}                    // NOLINT: implicit by design
  Arg(Word&& w) : v_(std::move(w)) {}              // NOLINT
  Arg(const char* s) : v_(std::string(s)) {}       // NOLINT
  Arg(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Arg(const std::string& s) : v_(s) {}             // NOLINT
  Arg(std::string&& s) : v_(std::move(s)) {}       // NOLINT
  template <class V>
  requires(!std::is_convertible_v<const V&, std::string_view> &&
           !std::is_same_v<std::remove_cvref_t<V>, Word> &&
           !std::is_same_v<std::remove_cvref_t<V>, Arg> &&
           std::is_constructible_v<FormatArg, const V&>)
      Arg(const V& v)  // NOLINT: implicit by design
      : v_(own(FormatArg(v).value())),
        count_(std::is_same_v<V, int> || std::is_same_v<V, long> || std::is_same_v<V, long long>) {}

  // Whether this argument gives the count of the plural forms.
  bool IsCount() const { return count_; }
  // The count; only meaningful when IsCount().
  std::int64_t Count() const;
  // The word, or nullptr when the argument is not a Word.
  const Word* AsWord() const { return std::get_if<Word>(&v_); }
  // The value as kvn::Format takes it; refers to this argument's own storage, so the
  // argument must outlive the result. A Word prints as its key.
  FormatArg ToFormatArg() const;

 private:
  using Owned = std::variant<FormatArg::Nil, bool, std::int64_t, std::uint64_t, double, std::string,
                             Error, Word>;
  static Owned own(const FormatArg::Value& v);
  Owned v_;
  bool count_ = false;
};

using Args = std::vector<Arg>;

class T;

// A rendered message: `Text` in the translator's language and `EN` its English form,
// empty when the language is English or the two are equal.
struct Line {
  std::string Text;
  std::string EN;

  // `EN` when it is not empty and `t` is absent or English; otherwise `Text`.
  std::string In(const T* t) const;

  friend bool operator==(const Line&, const Line&) = default;
};

// Renders one message through the given translator.
using RenderFn = std::function<std::string(const T&)>;
// Renders a list of texts through the given translator.
using RenderListFn = std::function<std::vector<std::string>(const T&)>;

// One explained message of the window's help: the message text (argument verbs shown as
// "…"), its kind ("skip", "info", "error", "adjust", "hold") and the longer explanation.
// JSON keys: "key", "kind", "text", "explain".
struct Explained {
  std::string Key;
  std::string Kind;
  std::string Text;
  std::string Explain;

  friend bool operator==(const Explained&, const Explained&) = default;
};

// A translator for one language, with English as its fallback. Immutable once made.
class T {
 public:
  // The language code ("en", "pt-BR", ...).
  const std::string& Lang() const { return lang_; }

  // The message of `key` in this language:
  //  - the first argument that is a count picks the plural form: the key with ".one" or
  //    ".few" when this language's own catalog has it (English is not asked for the
  //    suffixed key);
  //  - the key is looked up in this language's catalog, then in English; a key found in
  //    neither is returned as it stands, unformatted;
  //  - with no arguments the text is returned unchanged ("%%" stays doubled);
  //  - otherwise every Word argument is replaced by its translation and the text is
  //    formatted with kvn::Format. The caller's arguments are never changed.
  template <class... A>
  std::string S(std::string_view key, const A&... args) const {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return SArgs(key, list);
  }
  std::string SArgs(std::string_view key, std::span<const Arg> args) const;

  // Say of rendering `key` with S: the message in this language and in English.
  template <class... A>
  ::kvn::i18n::Line Line(std::string_view key, const A&... args) const {
    Args list{Arg(args)...};
    return LineArgs(key, std::move(list));
  }
  ::kvn::i18n::Line LineArgs(std::string_view key, Args args) const;

  // The render function's text for this translator and for English (see the free Say).
  ::kvn::i18n::Line Say(const RenderFn& render) const;
  // The English rendering when it differs from `text` and this translator is not English;
  // otherwise empty.
  std::string EN(std::string_view text, const RenderFn& render) const;
  // The English list when this translator is not English; otherwise an empty list.
  std::vector<std::string> ENs(const RenderListFn& render) const;

  // Every explained message, sorted by key in byte order. Decodes the built-in
  // explanations on every call; when they are broken the program stops with
  // "i18n: embedded explanations broken: " and the error.
  std::vector<Explained> Explanations() const;

 private:
  friend Result<T> LoadWith(std::string_view code,
                            const std::function<Result<std::string_view>(std::string_view)>&);
  friend Result<std::vector<Explained>> ExplanationsFrom(const T& t, std::string_view json);
  T(std::string lang, std::shared_ptr<const Catalog> messages,
    std::shared_ptr<const Catalog> fallback)
      : lang_(std::move(lang)), messages_(std::move(messages)), fallback_(std::move(fallback)) {}

  // The English translator over this translator's fallback: the shared English one in
  // the program, the fake one in tests that load other catalogs.
  T englishOf() const;
  friend ::kvn::i18n::Line Say(const T* t, const RenderFn& render);
  friend std::string EN(const T* t, std::string_view text, const RenderFn& render);
  friend std::vector<std::string> ENs(const T* t, const RenderListFn& render);

  std::string lang_;
  std::shared_ptr<const Catalog> messages_;  // this language's catalog
  std::shared_ptr<const Catalog> fallback_;  // the English catalog
};

// A translator for `code` ("en", "ro", "pt-BR", "es", "vi", "ru", "fr", "tr", "id", "ar",
// "th", "hi", "pl") with English as its fallback. Reads the built-in catalogs anew.
// Fails with "i18n: embedded English catalog broken: %w" when the English catalog does not
// decode, and with "i18n: language %q: %w" for a code without a catalog (ErrNoCatalog) or a
// catalog that does not decode. Callers use English() when it fails.
Result<T> Load(std::string_view code);

// The one shared English translator, made on first use. A broken English catalog stops
// the program with Load's error.
const T& English();

// `Say`, `EN`, `ENs` for a translator that may be absent (nullptr counts as English).
//  Say: with no translator or an English one, Text = render(English) and EN is empty;
//  otherwise Text = render(*t), EN = render(English), and EN is emptied when equal.
Line Say(const T* t, const RenderFn& render);
std::string EN(const T* t, std::string_view text, const RenderFn& render);
std::vector<std::string> ENs(const T* t, const RenderListFn& render);

// The lines' texts joined by `sep`. When at least one line has an English form, EN joins
// each line's EN, or its Text when its EN is empty; otherwise EN is empty.
Line Join(std::string_view sep, std::span<const Line> lines);

// The error wrapped by Load for a code that has no catalog.
inline const Error ErrNoCatalog = Error::Fixed("no catalog for this language");

// --- internals, exposed for the catalog checks ---

// Decodes one catalog: a JSON object of key to text, keys unique, nothing else. Fails with
// "invalid JSON: ...", "duplicate key %q", "key %q: not a text" or "not a JSON object".
Result<Catalog> DecodeCatalog(std::string_view json);

// Load over another source of catalog texts (tests give broken ones). `source` gives the
// JSON text of a language code's catalog, or an error.
Result<T> LoadWith(std::string_view code,
                   const std::function<Result<std::string_view>(std::string_view)>& source);

// The language codes that have a built-in catalog, English first.
std::span<const std::string_view> Codes();

// The built-in text of locales/<code>.json, or ErrNoCatalog.
Result<std::string_view> EmbeddedCatalog(std::string_view code);

// The built-in explanations JSON.
std::string_view EmbeddedExplanations();

// Explanations decoded from `json` against the catalogs of `t`, sorted by key. Fails with
// the decoding error.
Result<std::vector<Explained>> ExplanationsFrom(const T& t, std::string_view json);

// A message text as the help shows it: every argument verb replaced by "…", then every
// "%%" by "%".
std::string ElideVerbs(std::string_view text);

}  // namespace kvn::i18n
