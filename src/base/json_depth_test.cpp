/*
 * Checks the bracket and dotted-key depth limits at exactly the limit and one past it. It also
 * checks that brackets, dots and quotes inside strings, comments and values do not count.
 */
#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace kvn {
namespace {

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

std::string dotted(std::size_t parts) {
  std::string k = "a";
  for (std::size_t i = 1; i < parts; ++i) k += ".a";
  return k;
}

TEST(JsonTooDeep, CountsBracketsOutsideStrings) {
  EXPECT_FALSE(JsonTooDeep(nested(kMaxJsonDepth)));
  EXPECT_TRUE(JsonTooDeep(nested(kMaxJsonDepth + 1)));
  // 5,500 nested pairs inside an object make 11,000 bytes of brackets; the scan returns true as
  // soon as the depth passes the limit.
  EXPECT_TRUE(JsonTooDeep("{\"zzz\": " + nested(5500) + ", \"y\": 1}"));
  // Each opener here is "{"a":", so the depth is 3 against a limit of 2; the quoted keys in
  // between do not count.
  EXPECT_TRUE(JsonTooDeep(nested(3, "{\"a\":", "}"), 2));
  // Brackets in strings, escaped quotes included, are text.
  EXPECT_FALSE(JsonTooDeep("[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]"));
  // Closers beyond the openers never let a later deep run through.
  EXPECT_TRUE(JsonTooDeep(std::string(1000, ']') + nested(kMaxJsonDepth + 1)));
}

TEST(KeyTooDeep, CountsDottedParts) {
  EXPECT_FALSE(KeyTooDeep("risk.runner.max_hours", 3));
  EXPECT_TRUE(KeyTooDeep("risk.runner.max_hours", 2));
  EXPECT_FALSE(KeyTooDeep(dotted(kMaxKeyParts)));
  EXPECT_TRUE(KeyTooDeep(dotted(100000)));
}

TEST(TomlKeysTooDeep, KeysHeadersAndInlineTables) {
  const std::string deep = dotted(kMaxKeyParts + 1);
  const std::string fine = dotted(kMaxKeyParts);
  // A newline inside an open array does not return the scan to key reading, so the dots in 1.5 and
  // 2.5 are not key parts; after the array closes, the next line's key is counted again. In the
  // triple-quoted case, the escaped quote leaves only two quotes, which do not close the string.
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {fine + " = 1\n", false},
      {deep + " = 1\n", true},
      {"[" + deep + "]\n", true},
      {"[[" + deep + "]]\n", true},
      {"x = { " + deep + " = 1 }\n", true},
      {"x = { a = 1, " + deep + " = 1 }\n", true},
      {"x = {}\n" + deep + " = 1\n", true},
      {"x = [\n 1.5,\n 2.5 ]\n" + deep + " = 1\n", true},
      // Dots in values, quoted keys, strings and comments are not key parts.
      {"x = [" + std::string(2000, '1') + "]\ny = [" +
           [] {
             std::string v;
             for (int i = 0; i < 300; ++i) v += "1.5, ";
             return v;
           }() +
           "2.5]\n",
       false},
      {"\"" + deep + "\" = 1\n", false},
      {"x = \"" + deep + "\"\n", false},
      {"x = '''\n" + deep + " = 1\n'''\n", false},
      {"x = \"\"\"\n\\\"\"\" " + deep + " = 1\n\"\"\"\n", false},
      {"# " + deep + " = 1\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TomlKeysTooDeep(c.text), c.want) << c.text.substr(0, 60);
  }
}

}  // namespace
}  // namespace kvn
