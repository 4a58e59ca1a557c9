/*
 * Checks the formatter and FormatNumber against fixed expected texts. It covers a table of verbs,
 * flags and argument indexes, the visible error forms for misused verbs, and bounds on widths,
 * precisions and indexes. It also checks Go's spellings of non-finite numbers and that the
 * shortest number text parses back to the same double.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/result.h"

namespace kvn {
namespace {

// Price reaches the formatter only through the ToText below, found by argument-dependent lookup in
// this namespace, so %v of it prints "@" followed by FormatNumber's text.
struct Price {
  double v;
};
std::string ToText(const Price& p) {
  return "@" + FormatNumber(p.v);
}

TEST(Format, VerbsTable) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Rounding follows the stored double, not its decimal spelling: 1.005 is stored just below 1.005
  // and prints "1.00", while 2.25 and 2.5 are exact ties that round to the even digit ("2.2",
  // "2"). After %[2]d the next plain %d takes argument 3.
  const Case cases[] = {
      {Format("%s", "text"), "text"},
      {Format("%d", 42), "42"},
      {Format("%d", -7L), "-7"},
      {Format("%d", 18446744073709551615ULL), "18446744073709551615"},
      {Format("%v", 1.5), "1.5"},
      {Format("%v", 0.1), "0.1"},
      {Format("%v", 1e6), "1e+06"},
      {Format("%v", 1234567.0), "1.234567e+06"},
      {Format("%v", 123456.0), "123456"},
      {Format("%v", 0.0001), "0.0001"},
      {Format("%v", 0.00001), "1e-05"},
      {Format("%v", 1.1 + 2.2), "3.3000000000000003"},
      {Format("%v", -0.5), "-0.5"},
      {Format("%v", 100.0), "100"},
      {Format("%v", 0.0), "0"},
      {Format("%v", 3), "3"},
      {Format("%v", true), "true"},
      {Format("%t", false), "false"},
      {Format("%v", "a b"), "a b"},
      {Format("%q", "say \"hi\"\n"), R"("say \"hi\"\n")"},
      {Format("%q", "tab\there"), R"("tab\there")"},
      {Format("%q", "Müller"), "\"Müller\""},
      {Format("%q", std::string("\xff")), R"("\xff")"},
      {Format("%.2f", 1.005), "1.00"},
      {Format("%.1f", 2.25), "2.2"},
      {Format("%.0f", 2.5), "2"},
      {Format("%+.2f", 3.14159), "+3.14"},
      {Format("%+.2f", -3.14159), "-3.14"},
      {Format("%f", 1.0), "1.000000"},
      {Format("%g", 1e6), "1e+06"},
      {Format("%g", 0.5), "0.5"},
      {Format("%.3g", 1234.5), "1.23e+03"},
      {Format("%.3g", 12.0), "12"},
      {Format("%.4g", 0.000123456), "0.0001235"},
      {Format("%[2]s %[1]s", "a", "b"), "b a"},
      {Format("%[2]d then %d", 1, 2, 3), "2 then 3"},
      {Format("%[1]v%%", 5), "5%"},
      {Format("100%%"), "100%"},
      {Format("%5d|%-4s|", 42, "ab"), "   42|ab  |"},
      {Format("%05.1f", 3.14159), "003.1"},
      {Format("%x", 255), "ff"},
      {Format("%x", "hi"), "6869"},
      {Format("%v", nullptr), "<nil>"},
      {Format("%v", Price{1.1}), "@1.1"},
      {Format("%s", Error("boom")), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MisuseIsVisibleNotFatal) {
  EXPECT_EQ(Format("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(Format("%s %s", "one"), "one %!s(MISSING)");
  EXPECT_EQ(Format("%s", "a", 1), "a%!(EXTRA int=1)");
  EXPECT_EQ(Format("%[3]s", "a"), "%!s(BADINDEX)");
  EXPECT_EQ(Format("%s", 5), "%!s(int=5)");
  // A lone trailing percent sign has no verb, so NOVERB is written in its place.
  EXPECT_EQ(Format("end %"), "end %!(NOVERB)");
}

// Widths, precisions and argument indexes come from catalog texts and callers' arguments:
// none may overflow, pad without bound or read past the arguments.
TEST(Format, HostileWidthsAndIndexes) {
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {Format("%[2]d %[1]d", 1, 2), "2 1"},
      {Format("%99999999999d|", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Format("%99999999d|", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Format("%.99999999999f|", 1.5), "%!(NOVERB)%!(EXTRA float64=1.5)"},
      {Format("%*d", huge, 7), "%!(BADWIDTH)7"},
      {Format("%*d", 2147483648LL, 7), "%!(BADWIDTH)7"},
      {Format("%.*f", huge, 1.5), "%!(BADPREC)1.500000"},
      {Format("%*d", "x", 7), "%!(BADWIDTH)7"},
      {Format("%*d|", -3, 7), "7  |"},
      {Format("%*d", std::uint64_t{3}, 7), "  7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The largest width still pads, to exactly its size.
  EXPECT_EQ(Format("%1000000d", 1).size(), 1000000u);
  // 1,000,000 itself is allowed, whether written or taken from `*`, so each padded text has
  // exactly that many characters.
  EXPECT_EQ(Format("%*d", 1000000, 1).size(), 1000000u);
}

TEST(Format, NonFiniteNumbers) {
  EXPECT_EQ(FormatNumber(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(FormatNumber(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatNumber(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(Format, ShortestTextReadsBack) {
  const double values[] = {0.1,
                           1.0 / 3,
                           1.0850000000000002,
                           96000.0,
                           5e-324,
                           1.7976931348623157e308,
                           123456789.125,
                           0.30000000000000004};
  for (double v : values) {
    std::string s = FormatNumber(v);
    // Each value, including the smallest subnormal 5e-324 and the largest finite double, must come
    // back equal through strtod.
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

}  // namespace
}  // namespace kvn
