/*
 * Checks both encoders and the decoder on short inputs, and the offsets the decoder reports for
 * bad input.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace kvn {
namespace {

TEST(Base64, RoundTripsInBothAlphabets) {
  struct Case {
    std::string in, std, url;
  };
  // The last case maps only to indices 62 and 63, the two places where the alphabets differ.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64URLEncode(c.in), c.url);
    // Only the padded standard text is decoded back; the URL form has no decoder.
    auto back = Base64Decode(c.std);
    ASSERT_TRUE(back.ok()) << c.std;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.in);
  }
}

TEST(Base64, RefusesWhatIsNotStandardBase64) {
  struct Case {
    std::string in, err;
  };
  // Offsets count input bytes: "Zg==Zg==" fails at 2 because padding may only close the last
  // group.
  const std::vector<Case> cases = {
      {"Zg", "illegal base64 data at input byte 2"},        // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},       // padding cut
      {"Z===", "illegal base64 data at input byte 1"},      // too much padding
      {"Zg==Zg==", "illegal base64 data at input byte 2"},  // padding inside
      {"-_-_", "illegal base64 data at input byte 0"},      // the URL alphabet
      {"Zm9v!", "illegal base64 data at input byte 5"},     // a stray character
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
  }
  EXPECT_TRUE(Base64Decode("Zm9v\r\nYmFy").ok());  // line ends are skipped
}

}  // namespace
}  // namespace kvn
