#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace kvn {
namespace {

TEST(Unicode, WhiteSpaceProperty) {
  // Every code point with the White_Space property.
  for (char32_t cp :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
        char32_t{0x2000}, char32_t{0x2005}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029},
        char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(IsUnicodeSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Zero-width and format characters, letters, and values that are no code point.
  for (char32_t cp : {char32_t{0x200B}, char32_t{0x200C}, char32_t{0x2060}, char32_t{0xFEFF},
                      char32_t{0x180E}, char32_t{0x1C}, char32_t{0}, U'A', char32_t{0xE9},
                      char32_t{0xD800}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    EXPECT_FALSE(IsUnicodeSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Unicode, TrimUnicodeSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"XAUUSD", "XAUUSD"},
      {" \t XAUUSD\r\n", "XAUUSD"},
      {"\u00A0XAUUSD", "XAUUSD"},    // no-break space pasted from a page
      {"\u3000GOLD\u2009", "GOLD"},  // ideographic and thin space
      {"\u202F\u205F\u1680EURUSD\u2028\u2029", "EURUSD"},
      {"\u00A0 \u00A0", ""},  // only white space
      {"", ""},
      {"EUR\u00A0USD", "EUR\u00A0USD"},  // inner white space is kept
      {"\u200BXAUUSD", "\u200BXAUUSD"},  // zero-width: not white space
      {"XAUUSD\uFEFF", "XAUUSD\uFEFF"},
      {"\u00A0\xFF"
       "GOLD",
       "\xFF"
       "GOLD"},                  // a byte that is not UTF-8 ends the trim
      {"GOLD\xC2", "GOLD\xC2"},  // a cut character is kept
      {"\xA0GOLD", "\xA0GOLD"},  // a lone continuation byte
      {"Gold\u00E9\u00A0", "Gold\u00E9"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kvn
