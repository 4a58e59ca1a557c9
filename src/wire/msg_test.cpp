/*
 * Checks Msg's line form: Encode's key order and its blanking of bars and line ends, and round
 * trips through Decode with "=" and empty values. It also covers which lines Decode takes or
 * refuses and how the number readers refuse missing, nan, inf and empty values. PlainNumber's
 * output without an exponent and ParseUint's 64-bit limit are tested too.
 */
#include "wire/msg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kvn::wire {
namespace {

TEST(MsgEncode, SortsKeysAndBlanksBarsAndLineEnds) {
  Msg m;
  m.Kind = "T";
  m.Set("b", "x|y").Set("a", "1\r\n2");
  // "b" is set first, but the map puts "a" first; "\r\n" turns into two spaces.
  EXPECT_EQ(m.Encode(), "T|a=1  2|b=x y");
  EXPECT_EQ((Msg{"PING", {}}.Encode()), "PING");
}

TEST(MsgEncode, ValueWithEqualsSurvivesTheRoundTrip) {
  Msg m;
  m.Kind = "T";
  m.Set("msg", "a=b=c").Set("empty", "");
  // The appended CRLF checks that Decode strips the line end the reader leaves on.
  auto back = Decode(m.Encode() + "\r\n");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Kind, "T");
  EXPECT_EQ(back->Str("msg"), "a=b=c");
  EXPECT_TRUE(back->Has("empty"));
  EXPECT_EQ(back->Str("empty"), "");
}

TEST(MsgDecode, Lines) {
  struct Case {
    std::string line;
    std::string err;  // empty: decodes
    std::string key, value;
  } cases[] = {
      {"T|a=1=2", "", "a", "1=2"},
      {"T|a=", "", "a", ""},
      {"T|a=1|a=2", "", "a", "2"},
      {"T|", "malformed field \"\" in \"T\"", "", ""},
      {"|a=1", "missing message kind", "", ""},
      {"T|=1", "malformed field \"=1\" in \"T\"", "", ""},
      {"T|noequals|a=1", "malformed field \"noequals\" in \"T\"", "", ""},
      {"\r\n\r\n", "empty line", "", ""},
      {"", "empty line", "", ""},
  };
  // Each case either decodes and gives `value` under `key`, or fails with exactly `err`; "T|"
  // fails on its empty part rather than decoding as a bare "T".
  for (const auto& c : cases) {
    auto m = Decode(c.line);
    if (c.err.empty()) {
      ASSERT_TRUE(m.ok()) << c.line << ": " << m.error().Text();
      EXPECT_EQ(m->Str(c.key), c.value) << c.line;
    } else {
      ASSERT_FALSE(m.ok()) << c.line;
      EXPECT_EQ(m.error().Text(), c.err) << c.line;
    }
  }
}

TEST(MsgFields, NumbersRefuseMissingNanAndInf) {
  // Decode keeps every value as text, so this line decodes despite "nan" and "inf"; those values
  // fail only when read as numbers.
  auto m = *Decode("ACCOUNT|a=12|b=-3.5|n=nan|i=inf|e=|x=1e3");
  EXPECT_EQ(*m.Int("a"), 12);
  EXPECT_EQ(*m.Float("b"), -3.5);
  // Float accepts the exponent form on input, though PlainNumber never writes it.
  EXPECT_EQ(*m.Float("x"), 1000);
  EXPECT_EQ(m.Str("missing"), "");
  EXPECT_EQ(m.Int("missing").error().Text(),
            "ACCOUNT: field \"missing\": strconv.ParseInt: parsing \"\": invalid syntax");
  for (const char* key : {"n", "i", "e", "missing"}) {
    // An empty value and a missing key fail just as "nan" and "inf" do.
    EXPECT_FALSE(m.Float(key).ok()) << key;
  }
  EXPECT_EQ(m.Float("n").error().Text(),
            "ACCOUNT: field \"n\": strconv.ParseFloat: parsing \"nan\": invalid syntax");
}

TEST(PlainNumber, ShortestWithoutExponent) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.1, "0.1"},
               {2400, "2400"},
               {0, "0"},
               {-0.0, "0"},
               {1e-7, "0.0000001"},
               {0.05, "0.05"},
               {2, "2"},
               {1.23456789012, "1.23456789012"},
               {-1.5, "-1.5"},
               {1e21, "1000000000000000000000"}};
  // Each case checks the exact text; 1e21 comes out as all 22 digits and -0.0 as "0".
  for (const auto& c : cases) EXPECT_EQ(PlainNumber(c.v), c.text) << c.v;
  EXPECT_EQ(PlainNumber(std::numeric_limits<double>::quiet_NaN()), "0");
}

TEST(ParseUint, Tickets) {
  // 2^64 - 1 is the largest ticket accepted; one more is out of range.
  EXPECT_EQ(*ParseUint("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(ParseUint("18446744073709551616").error().Text(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  for (const char* bad : {"", "-1", "+1", "1x", " 1"}) EXPECT_FALSE(ParseUint(bad).ok()) << bad;
}

}  // namespace
}  // namespace kvn::wire
