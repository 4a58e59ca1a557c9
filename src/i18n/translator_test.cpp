/*
 * Tests the translator over hand-made catalogs and over the built-in ones: the plural form each
 * language picks, lookup in the own catalog then English, formatting with reordered arguments and
 * translated Words, Line, Say, EN, ENs, In and Join, Load's errors, and that English() gives one
 * object to every thread. fake() builds translators from fakeFiles, so most tests do not depend on
 * the wording of the shipped catalogs; shipped() loads the built-in ones for the few tests that
 * check real texts and real plural keys.
 */
#include "i18n/translator.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace kvn::i18n {
namespace {

// A translator over hand-made catalogs, so the tests do not depend on the wording of the
// shipped ones.
Result<T> loadFake(std::string_view code, const std::map<std::string, std::string>& files) {
  // The returned view points into the map, which must outlive the LoadWith call; the decoded
  // catalogs hold their own strings.
  return LoadWith(code, [&](std::string_view c) -> Result<std::string_view> {
    auto it = files.find(std::string(c));
    if (it == files.end()) return ErrNoCatalog;
    return std::string_view(it->second);
  });
}

// English has every key; Russian lacks "t.only_en" and any ".few" key; Polish has only "t.count"
// and "t.count.few"; French reorders its arguments with %[n].
const std::map<std::string, std::string>& fakeFiles() {
  static const std::map<std::string, std::string> files = {
      {"en", R"({
        "t.count": "%d things", "t.count.one": "%d thing",
        "t.countv": "%v things", "t.countv.one": "%v thing",
        "t.only_en": "only %s in English",
        "t.same": "OK",
        "t.pair": "%s has %d",
        "t.day": "closed on %s",
        "t.order": "%s then %s",
        "t.pct": "100%% sure",
        "t.prec": "%.3[2]f lots, not %.2[1]f",
        "day.mon": "Monday"
      })"},
      {"ru", R"({
        "t.count": "%d штук", "t.count.one": "%d штука",
        "t.same": "OK",
        "t.day": "закрыто: %s",
        "day.mon": "понедельник"
      })"},
      {"pl", R"({"t.count": "%d rzeczy", "t.count.few": "%d rzeczy, few"})"},
      {"fr", R"({
        "t.order": "%[2]s puis %[1]s",
        "t.pair": "%[2]d pour %[1]s",
        "t.day": "fermé le %s",
        "day.mon": "lundi"
      })"},
  };
  return files;
}

// A failed load marks the test failed without stopping it.
T fake(std::string_view code) {
  Result<T> t = loadFake(code, fakeFiles());
  EXPECT_TRUE(t.ok()) << t.error().Text();
  return *t;
}

}  // namespace

// Defined in kvn::i18n, outside the unnamed namespace, so gtest finds it by argument-dependent
// lookup and prints a Line as its two quoted texts.
void PrintTo(const Line& l, std::ostream* os) {
  *os << "Line{" << Quote(l.Text) << ", " << Quote(l.EN) << "}";
}

namespace {

T shipped(std::string_view code) {
  Result<T> t = Load(code);
  EXPECT_TRUE(t.ok()) << code << ": " << t.error().Text();
  return *t;
}

// --- plural forms, on the shipped catalogs ---

struct PluralCase {
  std::string lang;
  int n;
  std::string key;  // the catalog key whose text must come out
};

// The expected text is the named key's own text formatted with n, so the test checks which key was
// chosen, not its wording. Russian 21 takes ".one" while Polish 21 takes the plain key; negative
// counts never get ".one" or ".few".
TEST(Plural, CmdPlacedPicksTheFormOfTheLanguage) {
  const PluralCase cases[] = {
      {"en", 1, "cmd.placed.one"}, {"en", 2, "cmd.placed"},      {"en", 0, "cmd.placed"},
      {"fr", 0, "cmd.placed.one"}, {"fr", 1, "cmd.placed.one"},  {"fr", 2, "cmd.placed"},
      {"pl", 1, "cmd.placed.one"}, {"pl", 2, "cmd.placed.few"},  {"pl", 5, "cmd.placed"},
      {"pl", 12, "cmd.placed"},    {"pl", 21, "cmd.placed"},     {"pl", 22, "cmd.placed.few"},
      {"ru", 1, "cmd.placed.one"}, {"ru", 2, "cmd.placed.few"},  {"ru", 5, "cmd.placed"},
      {"ru", 11, "cmd.placed"},    {"ru", 21, "cmd.placed.one"}, {"ru", 111, "cmd.placed"},
      {"ru", 12, "cmd.placed"},    {"ru", 24, "cmd.placed.few"}, {"hi", 0, "cmd.placed.one"},
      {"ro", 0, "cmd.placed"},     {"ro", 1, "cmd.placed.one"},  {"pl", -1, "cmd.placed"},
      {"ru", -2, "cmd.placed"},    {"ru", -21, "cmd.placed"},
  };
  for (const auto& c : cases) {
    T t = shipped(c.lang);
    Result<std::string_view> file = EmbeddedCatalog(c.lang);
    ASSERT_TRUE(file.ok());
    Result<Catalog> cat = DecodeCatalog(*file);
    ASSERT_TRUE(cat.ok());
    ASSERT_TRUE(cat->contains(c.key)) << c.lang << " lacks " << c.key;
    EXPECT_EQ(t.S("cmd.placed", c.n), Format(cat->at(c.key), c.n))
        << c.lang << " n=" << c.n << " wants " << c.key;
  }
}

TEST(Plural, EnglishTexts) {
  EXPECT_EQ(English().S("cmd.placed", 1), "Traded: 1 order placed.");
  EXPECT_EQ(English().S("cmd.placed", 2), "Traded: 2 orders placed.");
}

// Only int, long and long long arguments are counts, so the double, the unsigned and the short
// keep the plain key.
TEST(Plural, OnlySignedIntsCount) {
  T en = fake("en");
  EXPECT_EQ(en.S("t.countv", 1.0), "1 things");  // a float never picks a form
  EXPECT_EQ(en.S("t.countv", 1u), "1 things");   // nor does an unsigned number
  EXPECT_EQ(en.S("t.countv", short{1}), "1 things");
  EXPECT_EQ(en.S("t.countv", 1), "1 thing");
  EXPECT_EQ(en.S("t.count", 1L), "1 thing");
  EXPECT_EQ(en.S("t.count", std::int64_t{1}), "1 thing");
  // The first count decides, wherever it stands.
  EXPECT_EQ(en.S("t.pair", "x", 1), "x has 1");
}

// Russian 3 asks for "t.count.few", which only Polish has, so Russian falls back to its plain
// "t.count".
TEST(Plural, SuffixedKeyIsNotTakenFromEnglish) {
  // Russian has no "t.count.few"; Polish does. 3 gives the plain Russian text.
  EXPECT_EQ(fake("ru").S("t.count", 3), "3 штук");
  EXPECT_EQ(fake("pl").S("t.count", 3), "3 rzeczy, few");
  // Polish has no "t.count.one" of its own; English's is not asked for.
  EXPECT_EQ(fake("pl").S("t.count", 1), "1 rzeczy");
}

// --- lookup and formatting ---

TEST(S, FallsBackToEnglishKeyByKey) {
  T ru = fake("ru");
  EXPECT_EQ(ru.S("t.only_en", "x"), "only x in English");
  EXPECT_EQ(ru.S("t.count", 5), "5 штук");
}

// The key's verb stays as it is and both arguments are ignored.
TEST(S, UnknownKeyIsReturnedUnformatted) {
  EXPECT_EQ(fake("ru").S("t.nowhere %d", 3, "x"), "t.nowhere %d");
  EXPECT_EQ(English().S("no.such_key", 1), "no.such_key");
}

TEST(S, NoArgumentsLeavesTheTextAsItStands) {
  EXPECT_EQ(fake("en").S("t.pct"), "100%% sure");
}

// French "t.pair" is "%[2]d pour %[1]s", so 3 comes before "gold".
TEST(S, TranslationReordersArguments) {
  T fr = fake("fr");
  EXPECT_EQ(fr.S("t.order", "A", "B"), "B puis A");
  EXPECT_EQ(fr.S("t.pair", "gold", 3), "3 pour gold");
  EXPECT_EQ(fake("en").S("t.order", "A", "B"), "A then B");
}

// The same Args serve three languages; each translator replaces the Word in its own copy.
TEST(S, WordIsTranslatedAndTheCallersListKept) {
  Args args{Arg(Word{"day.mon"})};
  EXPECT_EQ(fake("fr").SArgs("t.day", args), "fermé le lundi");
  EXPECT_EQ(fake("ru").SArgs("t.day", args), "закрыто: понедельник");
  ASSERT_NE(args[0].AsWord(), nullptr);
  EXPECT_EQ(args[0].AsWord()->key, "day.mon");
  // The same arguments rendered for English give the English word.
  EXPECT_EQ(fake("en").SArgs("t.day", args), "closed on Monday");
  // At any position.
  EXPECT_EQ(fake("fr").S("t.order", "x", Word{"day.mon"}), "lundi puis x");
}

TEST(S, ShippedTranslationReorders) {
  EXPECT_EQ(shipped("tr").S("followup.ambiguous", 3, "GOLD"),
            "Bu dinleyiciden GOLD üzerinde 3 açık işlem var — hangisi olduğu tahmin edilmiyor, "
            "hiçbir şey değiştirilmedi.");
}

// "%.3[2]f" formats argument 2 with precision 3, and "%.2[1]f" argument 1 with precision 2.
TEST(S, IndexAfterPrecisionAndShippedWords) {
  EXPECT_EQ(fake("en").S("t.prec", 0.5, 0.123), "0.123 lots, not 0.50");
  EXPECT_EQ(shipped("fr").S("day.mon"), "lundi");
  EXPECT_EQ(English().S("cfg.range", "Risk", 0.5, 10), "Risk must be between 0.5 and 10.");
}

// --- Line, Say, EN, ENs, In, Join ---

TEST(Line, CarriesTheEnglishFormWhenItDiffers) {
  // French and English differ here, so the Line carries both.
  T fr = fake("fr");
  Line l = fr.Line("t.order", "A", "B");
  EXPECT_EQ(l, (Line{"B puis A", "A then B"}));
  // Equal texts give an empty English form.
  EXPECT_EQ(fake("ru").Line("t.same"), (Line{"OK", ""}));
  // With the English translator the English form is always empty.
  EXPECT_EQ(fake("en").Line("t.order", "A", "B"), (Line{"A then B", ""}));
}

// In gives EN for English or no translator, and Text for French.
TEST(Line, InPicksTheFormForTheTranslator) {
  T fr = fake("fr");
  Line l = fr.Line("t.day", Word{"day.mon"});
  ASSERT_EQ(l.EN, "closed on Monday");
  EXPECT_EQ(l.In(&English()), "closed on Monday");
  EXPECT_EQ(l.In(nullptr), "closed on Monday");
  EXPECT_EQ(l.In(&fr), "fermé le lundi");
  EXPECT_EQ((Line{"only", ""}).In(&English()), "only");
}

// The render adds the language code, so Text and EN differ even where the words would match.
TEST(Say, AbsentTranslatorIsEnglish) {
  RenderFn render = [](const T& t) { return t.Lang() + ":" + t.S("day.mon"); };
  EXPECT_EQ(Say(nullptr, render), (Line{"en:Monday", ""}));
  T ru = shipped("ru");
  EXPECT_EQ(ru.Say(render), (Line{"ru:понедельник", "en:Monday"}));
}

// EN is empty when the text given already equals the English rendering.
TEST(Say, ENAndENs) {
  T fr = fake("fr");
  RenderFn day = [](const T& t) { return t.S("t.day", Word{"day.mon"}); };
  EXPECT_EQ(fr.EN("fermé le lundi", day), "closed on Monday");
  EXPECT_EQ(fr.EN("closed on Monday", day), "");  // already English
  EXPECT_EQ(EN(nullptr, "x", day), "");
  EXPECT_EQ(English().EN("x", day), "");

  RenderListFn list = [](const T& t) {
    return std::vector<std::string>{t.S("day.mon"), t.S("t.same")};
  };
  EXPECT_EQ(fr.ENs(list), (std::vector<std::string>{"Monday", "OK"}));
  EXPECT_TRUE(ENs(nullptr, list).empty());
  EXPECT_TRUE(English().ENs(list).empty());
}

// An empty list gives two empty texts.
TEST(Join, EnglishFormFromEachLine) {
  std::vector<Line> lines = {{"un", "one"}, {"OK", ""}};
  EXPECT_EQ(Join("; ", lines), (Line{"un; OK", "one; OK"}));
  std::vector<Line> plain = {{"a", ""}, {"b", ""}};
  EXPECT_EQ(Join(", ", plain), (Line{"a, b", ""}));
  EXPECT_EQ(Join(", ", {}), (Line{"", ""}));
}

// --- Load and English ---

TEST(Load, LanguagesWithAndWithoutCatalog) {
  // Neither "de" nor "" has a catalog; the error wraps ErrNoCatalog with the quoted code.
  for (std::string_view code : {"de", ""}) {
    Result<T> t = Load(code);
    ASSERT_FALSE(t.ok()) << code;
    EXPECT_TRUE(Is(t.error(), ErrNoCatalog));
    EXPECT_EQ(t.error().Text(), Format("i18n: language %q: %s", code, ErrNoCatalog.Text()));
  }
  for (std::string_view code : Codes()) {
    Result<T> t = Load(code);
    ASSERT_TRUE(t.ok()) << code << ": " << t.error().Text();
    EXPECT_EQ(t->Lang(), code);
  }
  EXPECT_EQ(Codes().size(), 13u);
  EXPECT_TRUE(Load("pt-BR").ok());
}

// Once English is broken, loading Russian fails with the English error, since English is decoded
// first.
TEST(Load, BrokenCatalogs) {
  auto files = fakeFiles();
  files["fr"] = R"({"t.order": 3})";
  Result<T> fr = loadFake("fr", files);
  ASSERT_FALSE(fr.ok());
  EXPECT_EQ(fr.error().Text(), "i18n: language \"fr\": key \"t.order\": not a text");

  files["en"] = "{\"a\": \"x\", \"a\": \"y\"}";
  Result<T> en = loadFake("ru", files);
  ASSERT_FALSE(en.ok());
  EXPECT_EQ(en.error().Text(), "i18n: embedded English catalog broken: duplicate key \"a\"");
}

// Four threads ask at once; clear() joins every jthread before the pointers are compared.
TEST(English, OneSharedTranslator) {
  const T* seen[4] = {};
  std::vector<std::jthread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &English(); });
  threads.clear();
  for (const T* s : seen) EXPECT_EQ(s, &English());
  EXPECT_EQ(English().Lang(), "en");
}

}  // namespace
}  // namespace kvn::i18n
