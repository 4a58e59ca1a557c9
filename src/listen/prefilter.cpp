/*
 * Decides whether a chat message looks like a trade call, whether it is a call with no number,
 * whether it holds a follow-up word, and whether it holds one of a listener's left-out phrases.
 * The word lists and patterns are compiled once into one static Expressions object. Each public
 * word test reads that object through expressions() and runs over every string that forms(text)
 * gives, holding as soon as one form matches. Prefilter and BareCall first split texts by whether
 * the received text has a digit, so no text passes both. PrefilterWhy replays BareCall and the
 * digit test to name a reason.
 */
#include "listen/prefilter.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "signal/text.h"

namespace kvn::listen {
namespace {

// The word lists, in NFC and lower case. A word of a word-start list begins at a word start
// and may go on ("compr" meets comprar); a word of a whole-word list also ends at a word
// end; a word of a list for scripts without spaces meets anywhere.

constexpr std::array<std::string_view, 115> kTradeWords{
    "buy",       "sell",     "long",     "short",       "entry",        "target",   "tgt",
    "stop",      "runner",   "close",    "cancel",      "breakeven",    "cumpar",   "cumpăr",
    "vinde",     "vand",     "vând",     "vânz",        "vanz",         "intrare",  "țint",
    "tinta",     "închide",  "inchide",  "anulea",      "compr",        "vend",     "entrada",
    "alvo",      "objetivo", "achat",    "achet",       "achète",       "vente",    "objectif",
    "entrée",    "entree",   "kauf",     "verkauf",     "ziel",         "einstieg", "acquist",
    "obiettivo", "ingresso", "kupno",    "kupuj",       "kupi",         "sprzeda",  "mua",
    "bán",       "vào lệnh", "vao lenh", "lệnh",        "lenh",         "chốt lời", "chot loi",
    "cắt lỗ",    "cat lo",   "dừng lỗ",  "dung lo",     "điểm vào",     "diem vao", "покуп",
    "куп",       "прода",    "лонг",     "шорт",        "вход",         "цель",     "тейк",
    "стоп",      "купів",    "ціль",     "вхід",        "شراء",         "بيع",      "هدف",
    "الهدف",     "دخول",     "ستوب",     "وقف الخسارة", "جني الأرباح",  "خرید",     "فروش",
    "تارگت",     "حد ضرر",   "حد سود",   "استاپ",       "alış",         "alis",     "satış",
    "satis",     "hedef",    "giriş",    "giris",       "zarar durdur", "kar al",   "kâr al",
    "beli",      "jual",     "खरीद",     "बेच",          "लक्ष्य",         "स्टॉप",     "فروخت",
    "קנייה",     "קניה",     "מכירה",    "יעד",         "סטופ",         "매수",     "매도",
    "손절",      "익절",     "진입"};

// Joined by wholeWords, so each word must be followed by a non-letter or the end: "venta 2" holds
// "venta", "ventana" does not.
constexpr std::array<std::string_view, 4> kWholeTradeWords{"venta", "ventas", "cel", "kup"};

// Matched by anywhereRegexp as plain substrings, with no word-start test and no case folding.
constexpr std::array<std::string_view, 37> kSpacelessTradeWords{
    "买入", "卖出",   "做多",       "做空", "多单", "空单",    "多單",     "空單", "挂单",   "掛單",
    "止损", "止盈",   "止赢",       "入场", "进场", "進場",    "目标",     "目標", "现价",   "買入",
    "賣出", "停損",   "停利",       "買い", "売り", "ロング",  "ショート", "損切", "損切り", "利確",
    "指値", "逆指値", "エントリー", "ซื้อ",   "ขาย",  "ตัดขาดทุน", "ทำกำไร"};

// The direction words for BareCall, matched from a word start and free to go on, like the trade
// list.
constexpr std::array<std::string_view, 50> kSideWords{
    "buy",   "sell",  "long", "short",   "cumpar", "cumpăr", "vinde", "vand",  "vând",    "vânz",
    "vanz",  "compr", "vend", "achat",   "achet",  "achète", "vente", "kauf",  "verkauf", "acquist",
    "kupno", "kupuj", "kupi", "sprzeda", "mua",    "bán",    "покуп", "куп",   "прода",   "лонг",
    "шорт",  "купів", "شراء", "بيع",     "خرید",   "فروش",   "alış",  "alis",  "satış",   "satis",
    "beli",  "jual",  "खरीद", "बेच",      "فروخت",  "קנייה",  "קניה",  "מכירה", "매수",    "매도"};

// Each must end at a non-letter or the text's end; "kup" holds in "kup 2" but not in "kupa".
constexpr std::array<std::string_view, 3> kWholeSideWords{"venta", "ventas", "kup"};

// Matched anywhere, like the other lists for scripts without spaces.
constexpr std::array<std::string_view, 12> kSpacelessSideWords{"买入",   "卖出",     "做多", "做空",
                                                               "買入",   "賣出",     "買い", "売り",
                                                               "ロング", "ショート", "ซื้อ",   "ขาย"};

// Word-start list for FollowupWord. QuoteMeta makes every character literal, so "break even" needs
// exactly one space there and "risk-free" needs the hyphen. Both apostrophes of "we're out" are
// listed because each is matched as written.
constexpr std::array<std::string_view, 158> kFollowupWords{"close",
                                                           "cancel",
                                                           "delete",
                                                           "remove",
                                                           "exit",
                                                           "stop",
                                                           "breakeven",
                                                           "break even",
                                                           "secure",
                                                           "partial",
                                                           "half",
                                                           "risk free",
                                                           "risk-free",
                                                           "cost to cost",
                                                           "book",
                                                           "take",
                                                           "cut",
                                                           "trail",
                                                           "lock",
                                                           "modify",
                                                           "adjust",
                                                           "get out",
                                                           "we are out",
                                                           "we're out",
                                                           "we’re out",
                                                           "închide",
                                                           "inchide",
                                                           "anula",
                                                           "anulea",
                                                           "șterge",
                                                           "sterge",
                                                           "ieși",
                                                           "iesi",
                                                           "ieșim",
                                                           "iesim",
                                                           "opreș",
                                                           "opres",
                                                           "oprim",
                                                           "opriți",
                                                           "opriti",
                                                           "mută",
                                                           "muta",
                                                           "securiz",
                                                           "parțial",
                                                           "jumătate",
                                                           "jumatate",
                                                           "fech",
                                                           "encerr",
                                                           "sair",
                                                           "saia",
                                                           "saída",
                                                           "saida",
                                                           "zer",
                                                           "parcial",
                                                           "metade",
                                                           "realiz",
                                                           "proteg",
                                                           "cerr",
                                                           "cierr",
                                                           "anul",
                                                           "salir",
                                                           "salida",
                                                           "salimos",
                                                           "mitad",
                                                           "asegur",
                                                           "equilibrio",
                                                           "đóng lệnh",
                                                           "dong lenh",
                                                           "hủy",
                                                           "huy",
                                                           "thoát",
                                                           "thoat",
                                                           "chốt",
                                                           "chot",
                                                           "hòa vốn",
                                                           "hoa von",
                                                           "một nửa",
                                                           "mot nua",
                                                           "bảo toàn",
                                                           "bao toan",
                                                           "закр",
                                                           "отмен",
                                                           "выход",
                                                           "выйт",
                                                           "безуб",
                                                           "половин",
                                                           "частичн",
                                                           "фикс",
                                                           "стоп",
                                                           "перенос",
                                                           "скасув",
                                                           "вихід",
                                                           "беззбит",
                                                           "إغلاق",
                                                           "اغلاق",
                                                           "إلغاء",
                                                           "الغاء",
                                                           "خروج",
                                                           "نصف",
                                                           "ستوب",
                                                           "الستوب",
                                                           "تعادل",
                                                           "التعادل",
                                                           "ببند",
                                                           "بستن",
                                                           "لغو",
                                                           "سیو",
                                                           "ریسک فری",
                                                           "kapat",
                                                           "iptal",
                                                           "yarı",
                                                           "yari",
                                                           "çık",
                                                           "cik",
                                                           "başabaş",
                                                           "basabas",
                                                           "tutup",
                                                           "batal",
                                                           "setengah",
                                                           "keluar",
                                                           "amankan",
                                                           "ferm",
                                                           "clôtur",
                                                           "clotur",
                                                           "sort",
                                                           "annul",
                                                           "moitié",
                                                           "moitie",
                                                           "sécuris",
                                                           "securis",
                                                           "partiel",
                                                           "schließ",
                                                           "schliess",
                                                           "storn",
                                                           "halb",
                                                           "absicher",
                                                           "ausstieg",
                                                           "glattstell",
                                                           "gewinnmitnahme",
                                                           "gewinne sichern",
                                                           "chiud",
                                                           "annull",
                                                           "metà",
                                                           "parzial",
                                                           "uscir",
                                                           "zamkn",
                                                           "anuluj",
                                                           "połow",
                                                           "polow",
                                                           "बंद",
                                                           "रद्द",
                                                           "بند",
                                                           "סגירה",
                                                           "סגור",
                                                           "ביטול",
                                                           "청산",
                                                           "취소",
                                                           "본절"};

// Matched anywhere by spacelessFollowup, with no word boundary.
constexpr std::array<std::string_view, 20> kSpacelessFollowupWords{
    "平仓", "平倉", "保本", "减仓", "取消", "止损",       "止損", "上移", "移动止损", "离场",
    "離場", "出场", "出場", "一半", "決済", "キャンセル", "建値", "ปิด",   "ยกเลิก",    "กันทุน"};

// Only a view for prefilterWordLists; Expressions builds from the arrays directly, so a list added
// here changes no matching, and a list added to Expressions is not seen here.
constexpr std::array<WordList, 8> kWordLists{{
    {"tradeWords", kTradeWords},
    {"wholeTradeWords", kWholeTradeWords},
    {"spacelessTradeWords", kSpacelessTradeWords},
    {"sideWords", kSideWords},
    {"wholeSideWords", kWholeSideWords},
    {"spacelessSideWords", kSpacelessSideWords},
    {"followupWords", kFollowupWords},
    {"spacelessFollowupWords", kSpacelessFollowupWords},
}};

// "tp" or "sl" not followed by a Latin letter, "тп" or "сл" not followed by a letter.
constexpr std::string_view kTpSlTail =
    R"(|tp(?:[^a-z]|$)|sl(?:[^a-z]|$)|тп(?:[^\p{L}]|$)|сл(?:[^\p{L}]|$))";

// The tp/sl tail, "BE" in capitals as a word, "b/e", "b.e", and "be" after set, move or put,
// after sl or stop, white space and to, or after sl, white space and at.
constexpr std::string_view kBreakevenTail =
    R"(|(?-i:BE)(?:[^\p{L}]|$)|b/e|b\.e|(?:set|move|put|sl\s+to|stop\s+to|sl\s+at)\s+be(?:[^\p{L}]|$))";

// Instrument names written with spaces between words: each begins at a word start.
constexpr std::string_view kSpacedInstruments =
    "(?:eur|usd|gbp|jpy|aud|nzd|cad|chf|xau|xag|sgd|hkd|nok|sek|zar|mxn|pln|cnh|try)/?"
    "(?:eur|usd|gbp|jpy|aud|nzd|cad|chf|xau|xag|sgd|hkd|nok|sek|zar|mxn|pln|cnh|try|usdt)"
    "|xau|xag|gold|silver|us30|us100|us500|us2000|nas100|nasdaq|nas|ustec|spx500|sp500|spx"
    "|dow|dj30|ger40|ger30|de40|dax|uk100|fra40|eu50|hk50|jp225|oil|crude|wti|brent|usoil"
    "|ukoil|xti|xbr|natgas|xng|btc|eth|sol|xrp|ltc|bnb|ouro|oro|aur|złoto|zloto|золото|vàng"
    "|vang|ذهب|الذهب|طلا|انس|altın|altin|emas|सोना|זהב|골드";

// Instrument names of scripts without spaces: they meet anywhere.
constexpr std::string_view kSpacelessInstruments =
    "|黄金|黃金|金价|ゴールド|ドル円|ユーロドル|ユーロ円|ポンド円|ポンドドル|ทองคำ|ทอง";

// Opens case-insensitive mode, needs the text start or a non-letter before the word, and leaves a
// group open that the caller closes with ")". Digits are non-letters, so "1buy" holds "buy" but
// "rebuy" does not. (?i) covers everything after it, which is why kBreakevenTail turns it off for
// "BE".
constexpr std::string_view kWordStart = R"((?i)(?:^|[^\p{L}])(?:)";

// Digits, a decimal separator (".", "," or the Arabic one) and digits; or three digits.
constexpr std::string_view kPricePattern = R"(\p{Nd}+[.,٫]\p{Nd}+|\p{Nd}{3,})";

// QuoteMeta makes ".", "/", "-" and spaces in words literal. An empty word would add an empty
// alternative that matches every text. A std::array declared larger than its entries fills the
// rest with empty views, so each declared size must equal the count of its words.
std::string joinQuoted(std::span<const std::string_view> words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += '|';
    out += RE2::QuoteMeta(w);
  }
  return out;
}

// An alternative of whole words, to append to a word-start expression.
std::string wholeWords(std::span<const std::string_view> words) {
  // Starts with "|" so it continues the alternation left open by kWordStart and keeps its
  // word-start test. The result looks like "|(?:venta|ventas)(?:[^\p{L}]|$)".
  return "|(?:" + joinQuoted(words) + R"()(?:[^\p{L}]|$))";
}

// A pattern is fixed in the program: one that does not compile is a fault of the build, and
// the program stops at start rather than let every message through unread.
std::unique_ptr<const RE2> mustCompile(std::string_view name, const std::string& pattern) {
  // Compile errors are not printed by RE2 itself; the only report is the log line below.
  RE2::Options opts;
  opts.set_log_errors(false);
  // 64 << 20 is 67,108,864 bytes per expression.
  opts.set_max_mem(int64_t{64} << 20);  // room for the word lists' automaton on long texts
  auto re = std::make_unique<const RE2>(pattern, opts);
  // Logging comes first so the reason is recorded before abort ends the process.
  if (!re->ok()) {
    log::Error("stopping", {{"error", "prefilter: expression " + std::string(name) +
                                          " does not compile: " + re->error()}});
    std::abort();
  }
  return re;
}

std::unique_ptr<const RE2> wordsRegexp(std::string_view name,
                                       std::span<const std::string_view> words,
                                       std::string_view tail) {
  // The tail must be empty or start with "|", as kTpSlTail, kBreakevenTail and wholeWords do. The
  // trade expression thus reads start (buy|...|tp(...)|...|(venta|...)(non-letter|$)).
  return mustCompile(name, std::string(kWordStart) + joinQuoted(words) + std::string(tail) + ")");
}

std::unique_ptr<const RE2> anywhereRegexp(std::string_view name,
                                          std::span<const std::string_view> words) {
  // No (?i) and no boundary: a word holds wherever its exact bytes appear.
  return mustCompile(name, joinQuoted(words));
}

// Each member is built by its default initialiser in declaration order, and one instance exists.
// Matching only reads a const RE2, so tasks share these expressions without a lock.
struct Expressions {
  // In the tp/sl tail, [a-z] under (?i) also covers capitals: "TP1" and "SL 2340" hold, while
  // "tps" does not.
  std::unique_ptr<const RE2> trade =
      wordsRegexp("tradeRe", kTradeWords, std::string(kTpSlTail) + wholeWords(kWholeTradeWords));
  // "BE" holds only in capitals. Lower-case "be" holds only after set, move, put, "sl to", "stop
  // to" or "sl at", so "we will be fine" does not match. "move SL to be" matches, and its "sl "
  // already matches the tp/sl tail.
  std::unique_ptr<const RE2> followup = wordsRegexp(
      "followupRe", kFollowupWords, std::string(kTpSlTail) + std::string(kBreakevenTail));
  std::unique_ptr<const RE2> spacelessTrade =
      anywhereRegexp("spacelessTradeRe", kSpacelessTradeWords);
  // The tp/sl tail is absent here, so "sl" alone never counts as a side.
  std::unique_ptr<const RE2> side = wordsRegexp("sideRe", kSideWords, wholeWords(kWholeSideWords));
  std::unique_ptr<const RE2> spacelessSide = anywhereRegexp("spacelessSideRe", kSpacelessSideWords);
  std::unique_ptr<const RE2> spacelessFollowup =
      anywhereRegexp("spacelessFollowupRe", kSpacelessFollowupWords);
  // Spaced names need only a word start, not a word end: "solid" holds "sol" and "golden" holds
  // "gold". "eur/?usd" accepts both "EURUSD" and "EUR/USD". The spaceless names are appended after
  // the closing ")", so they stand as top-level alternatives outside the word-start test.
  std::unique_ptr<const RE2> instrument =
      mustCompile("instrumentRe", std::string(kWordStart) + std::string(kSpacedInstruments) + ")" +
                                      std::string(kSpacelessInstruments));
  // One optional letter may sit between the instrument and the side: "XAUUSDBUY" and "goldbuy"
  // hold, "gold buy" does not. Spaceless instrument names are not part of this expression.
  std::unique_ptr<const RE2> gluedCall =
      mustCompile("gluedCallRe", std::string(kWordStart) + std::string(kSpacedInstruments) +
                                     ")[a-z]?(?:buy|sell|long|short)");
  // Unanchored and without word boundaries. "1.0850" and "2350" each give one match, "12" gives
  // none, and "12:30" gives none.
  std::unique_ptr<const RE2> price = mustCompile("priceRe", std::string(kPricePattern));
};

// The function-local static is built once even if several threads arrive together. The
// namespace-scope kBuiltAtStart initialiser calls this during static initialisation, so a bad
// pattern aborts at start. Any earlier caller also gets a built object.
const Expressions& expressions() {
  static const Expressions e;
  return e;
}

// The expressions are built when the program starts, before any message is handled.
[[maybe_unused]] const bool kBuiltAtStart = (expressions(), true);

// Unanchored search: the pattern may match anywhere in s unless it anchors itself with ^ or $.
bool holds(const RE2& re, std::string_view s) {
  return RE2::PartialMatch(s, re);
}

// The engine's own view of a text, as its consuming calls take it.
template <class F>
struct textOf;
// Extracts T from a function pointer type R(*)(T*, A...). Applied to the static FindAndConsumeN,
// it gives the string type this RE2 consumes without naming it. The primary template has no body,
// so any other signature fails to compile.
template <class R, class T, class... A>
struct textOf<R (*)(T*, A...)> {
  using type = T;
};
using EngineText = textOf<decltype(&RE2::FindAndConsumeN)>::type;

// At least two non-overlapping matches, searched left to right; stops at the second.
bool twice(const RE2& re, std::string_view s) {
  // FindAndConsume moves `in` past each match, so matches never overlap. "2350 2360" gives two.
  // "1.2345" gives one. "1,234,567" gives two: "1,234", then "567".
  EngineText in(s);
  int found = 0;
  while (found < 2 && RE2::FindAndConsume(&in, re)) ++found;
  return found == 2;
}

// The code point at s[i] and its length in bytes; a byte that does not start a valid UTF-8
// character gives -1 and length 1.
std::pair<utf8proc_int32_t, std::size_t> codePointAt(std::string_view s, std::size_t i) {
  // The length passed is the bytes left from i, so a sequence cut off at the end fails instead of
  // reading past the text. On failure the caller steps one byte and tries again.
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

// Any character of the Unicode category Nd, in the text as received.
bool hasDigit(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are tested directly. Bytes 0x80 and above are decoded and checked against
    // category Nd, so Arabic-Indic "٣" and full-width "３" count, and superscript "²" does not.
    if (c < 0x80) {
      if (c >= '0' && c <= '9') return true;
      ++i;
      continue;
    }
    auto [cp, n] = codePointAt(s, i);
    if (cp >= 0 && utf8proc_category(cp) == UTF8PROC_CATEGORY_ND) return true;
    // An invalid byte gives -1 with length 1, so it is skipped alone and never counts as a digit.
    i += n;
  }
  return false;
}

// Whether the text has more than `limit` code points; a byte that is not valid UTF-8
// counts as one. Stops counting past the limit.
bool longerThan(std::string_view s, std::size_t limit) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Counting happens before stepping, so this fires on code point limit + 1. With limit 100, a
    // 100-code-point text gives false and 101 gives true; an empty text gives false.
    if (++count > limit) return true;
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : codePointAt(s, i).second;
  }
  return false;
}

// utf8proc's mapping of the whole text under `options`; nullopt when the text is not valid
// UTF-8.
std::optional<std::string> normalised(std::string_view s, int options) {
  // An empty text returns an empty string without calling utf8proc_map.
  if (s.empty()) return std::string();
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(options));
  // A negative result is utf8proc's error code; `out` is not read in that case.
  if (n < 0) return std::nullopt;
  // utf8proc_map hands back a buffer the caller owns; it is copied into the string and then
  // released with std::free.
  std::string r(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return r;
}

// Lower case by the Turkish and Azeri rules: "I" becomes "ı" and "İ" becomes "i", every
// other character takes its simple lower-case mapping. Bytes that are not valid UTF-8 are
// kept.
std::string turkishLower(std::string_view s) {
  std::string dotted;
  dotted.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // In UTF-8 the byte 0x49 is only ever "I" itself, since every byte of a multi-byte character
    // is 0x80 or above. "ALIŞ" becomes "alış", the list's spelling.
    if (s[i] == 'I') {
      dotted += "\xC4\xB1";  // ı
    } else if (s[i] == '\xC4' && i + 1 < s.size() && s[i + 1] == '\xB0') {
      dotted += 'i';  // İ
      ++i;
    } else {
      dotted += s[i];
    }
  }
  // The special letters are already replaced, so UnicodeLower never sees "I" or "İ".
  return signal::UnicodeLower(dotted);
}

// Lower-cases, then rejoins SplitWords's pieces with one space each, so text and phrase are
// compared in the same spelling.
std::string foldedForExclusion(std::string_view s) {
  std::string lower = signal::UnicodeLower(s);
  std::string out;
  for (std::string_view w : signal::SplitWords(lower)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

// The span views a static array and stays valid for the whole program.
std::span<const WordList> prefilterWordLists() {
  return kWordLists;
}

// Each call normalises afresh; Prefilter, BareCall and FollowupWord each call this on their own.
std::vector<std::string> forms(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> nfc = normalised(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
  // Invalid UTF-8 gives only two forms, the raw text and its Turkish lower case, and no NFKC form.
  if (!nfc) {
    out.emplace_back(text);
    out.push_back(turkishLower(text));
    return out;
  }
  std::optional<std::string> nfkc =
      normalised(*nfc, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
  out.push_back(*nfc);
  out.push_back(turkishLower(*nfc));
  // Added only when it differs, so there are at most three forms. The NFKC form is never
  // lower-cased by the Turkish rules.
  if (nfkc && *nfkc != *nfc) out.push_back(std::move(*nfkc));
  return out;
}

bool Prefilter(std::string_view text) {
  // The digit test runs on the received text before any normalising, and a text without a digit is
  // turned away at once.
  if (!hasDigit(text)) return false;
  const Expressions& e = expressions();
  for (const std::string& f : forms(text)) {
    if (holds(*e.trade, f) || holds(*e.spacelessTrade, f) || holds(*e.gluedCall, f)) return true;
    // Instrument and prices must hold in the same form. "EURUSD 1.0850 1.0900" passes. "gold 2350"
    // fails with one price, and "gold 2350 sl 2340" passes on "sl ".
    if (holds(*e.instrument, f) && twice(*e.price, f)) return true;
  }
  return false;
}

bool BareCall(std::string_view text) {
  // The length is bounded first, so the digit scan never walks a long text here.
  if (longerThan(text, 100) || hasDigit(text)) return false;
  const Expressions& e = expressions();
  for (const std::string& f : forms(text)) {
    // Instrument and side need not be adjacent: "gold buy now" holds, while "buy" alone or "gold"
    // alone does not.
    if (holds(*e.instrument, f) && (holds(*e.side, f) || holds(*e.spacelessSide, f))) return true;
    if (holds(*e.gluedCall, f)) return true;
  }
  return false;
}

std::string PrefilterWhy(std::string_view text) {
  // BareCall already requires no digit. A digit-bearing text that Prefilter refused therefore gets
  // "no_trade_word". A text Prefilter accepted also gets "no_trade_word", since BareCall is false
  // for it.
  if (BareCall(text)) return "bare_call";
  if (!hasDigit(text)) return "no_number";
  return "no_trade_word";
}

// No digit gate and no length limit. Through the tp/sl tail, any "tp " or "sl " counts, as in "TP
// hit".
bool FollowupWord(std::string_view text) {
  const Expressions& e = expressions();
  for (const std::string& f : forms(text)) {
    if (holds(*e.followup, f) || holds(*e.spacelessFollowup, f)) return true;
  }
  return false;
}

// Each phrase is folded on every call. The text is folded once, and only when a phrase folds to
// something non-empty. An empty phrase list or all-blank phrases return empty without touching the
// text.
std::string Excluded(std::string_view text, std::span<const std::string> phrases) {
  std::string folded;
  bool foldedYet = false;
  for (const std::string& p : phrases) {
    std::string want = foldedForExclusion(p);
    if (want.empty()) continue;
    if (!foldedYet) {
      folded = foldedForExclusion(text);
      foldedYet = true;
    }
    // Returns the phrase in its given spelling, not its folded form, and stops at the first match
    // in list order.
    if (folded.find(want) != std::string::npos) return p;
  }
  return {};
}

}  // namespace kvn::listen
