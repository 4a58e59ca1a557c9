/*
 * Table tests of the strict number readers and of version comparison. The cases cover underflow to
 * zero, refused NaN and infinity spellings, refused signs and white space, and the exact error
 * texts.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include "base/semver.h"

namespace kvn {
namespace {

TEST(Numbers, ParseFloatTable) {
  struct Case {
    const char* in;
    bool ok;
    double want;
  };
  const Case cases[] = {
      {"1.085", true, 1.085}, {"-2", true, -2},    {"+3.5", true, 3.5},  {".5", true, 0.5},
      {"5.", true, 5},        {"1e3", true, 1000}, {"2E-2", true, 0.02}, {"1e-400", true, 0},
      {"nan", false, 0},      {"NaN", false, 0},   {"inf", false, 0},    {"-Inf", false, 0},
      {"infinity", false, 0}, {"1e400", false, 0}, {"", false, 0},       {" 1", false, 0},
      {"1 ", false, 0},       {"0x10", false, 0},  {"1,5", false, 0},    {"e5", false, 0},
      {"1e", false, 0},       {"-", false, 0},     {".", false, 0},      {"+-5", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // A value is read only when both sides agree the parse succeeded; a mismatch has already
    // failed the EXPECT above.
    if (c.ok && r.ok()) {
      EXPECT_DOUBLE_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_EQ(ParseFloat("nan").error().Text(),
            R"(strconv.ParseFloat: parsing "nan": invalid syntax)");
  EXPECT_EQ(ParseFloat("1e400").error().Text(),
            R"(strconv.ParseFloat: parsing "1e400": value out of range)");
}

TEST(Numbers, ParseInt) {
  EXPECT_EQ(*ParseInt("-42"), -42);
  EXPECT_EQ(*ParseInt("+7"), 7);
  EXPECT_FALSE(ParseInt("4.2").ok());
  EXPECT_FALSE(ParseInt("+-5").ok());
  EXPECT_FALSE(ParseInt("").ok());
  EXPECT_EQ(ParseInt("99999999999999999999").error().Text(),
            R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)");
}

TEST(Semver, CompareVersionsTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0}, {"v1.2.3", "1.2.3", 0},
      {" 1.2 ", "1.2.0", 0}, {"1.10.0", "1.9.9", 1},
      {"1.2.3", "1.3", -1},  {"2", "1.99.99", 1},
      {"x", "y", 0},         {"x", "1.0.0", -1},
      {"1.0.0", "1.0.x", 1}, {"1.2.3.4", "1.2.3", -1},
      {"1..2", "1.0.2", -1}, {"1. 2 .3", "1.2.3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_TRUE(OlderVersion("0.9.0", "1.0.0"));
  EXPECT_FALSE(OlderVersion("1.0.0", "1.0.0"));
}

}  // namespace
}  // namespace kvn
