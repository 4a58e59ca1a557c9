/*
 * Checks two guarantees of the wire helpers. Integer members that do not fit an int64 or are not
 * whole numbers are refused, and the target is left untouched. Decode refuses text nested too
 * deeply, whether by brackets or by dotted member names, while brackets and dots inside string
 * values do not count.
 */
#include "api/json_internal.h"

#include <gtest/gtest.h>

namespace kvn::api::wire {
namespace {

TEST(WireRead, IntegersOutsideTheRangeAreRefusedNotWrapped) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t want;
  };
  // 18446744073709551615 is the largest uint64; it must fail rather than wrap to a negative
  // number. 3.0 is whole, so it reads as 3, while 2.5 and the ±1e300 values do not fit and fail.
  const Case cases[] = {
      {R"({"n": 42})", true, 42},
      {R"({"n": -7})", true, -7},
      {R"({"n": 9223372036854775807})", true, INT64_MAX},
      {R"({"n": 18446744073709551615})", false, 0},
      {R"({"n": 3.0})", true, 3},
      {R"({"n": 2.5})", false, 0},
      {R"({"n": 1e300})", false, 0},
      {R"({"n": -1e300})", false, 0},
      {R"({"n": "5"})", false, 0},
  };
  for (const auto& c : cases) {
    auto obj = Decode(c.text);
    ASSERT_TRUE(obj.ok()) << c.text;
    // -99 is not the wanted value of any case, so a refused read that still wrote the target would
    // show up here.
    std::int64_t out = -99;
    Status s = Read(*obj, "n", out);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.text;
    } else {
      EXPECT_EQ(out, -99) << c.text << ": a refused value leaves the target as it was";
    }
  }
}

TEST(WireDecode, DeepNestingIsRefusedShallowTextKept) {
  // 100000 opening brackets are far beyond the 128-level limit, so the whole text is refused with
  // the fixed message.
  std::string deep = R"({"args": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = Decode(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "json: nested too deeply");
  std::string brackets_in_text = R"({"t": ")" + std::string(1000, '[') + R"("})";
  EXPECT_TRUE(Decode(brackets_in_text).ok()) << "brackets inside a string do not count";
  EXPECT_TRUE(Decode(R"({"a": [[1, 2], {"b": "x\"[["}]})").ok());
}

// A member name of many dotted parts nests a settings tree as deep as brackets would.
TEST(WireDecode, DottedMemberNamesCountAsDepth) {
  // dotted(n) builds a key of n parts, so n-1 dots, inside two objects. For 100 parts that is
  // about 101 levels, under 128. For 200 parts it is about 201 levels, over the limit.
  auto dotted = [](int parts) {
    std::string key = "k";
    for (int i = 1; i < parts; ++i) key += ".k";
    return R"({"settings": {")" + key + R"(": 1}})";
  };
  EXPECT_TRUE(Decode(dotted(100)).ok());
  for (int parts : {200, 100000}) {
    auto r = Decode(dotted(parts));
    ASSERT_FALSE(r.ok()) << parts;
    EXPECT_EQ(r.error().Text(), "json: nested too deeply");
  }
  // Dots in values (addresses, versions, message text) are no depth.
  std::string dots_in_value = R"({"text": ")" + std::string(100000, '.') + R"("})";
  EXPECT_TRUE(Decode(dots_in_value).ok());
  EXPECT_TRUE(Decode(R"({"list": [")" + std::string(1000, '.') + R"(", "a"]})").ok());
}

}  // namespace
}  // namespace kvn::api::wire
