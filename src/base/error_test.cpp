/*
 * Tests the Error chain and its helpers: Wrap and Errorf build prefixed texts while Is and As
 * still find wrapped errors by identity or detail type. The KVN_ macros add context only when the
 * call they check fails. Half, Quarter and Check form a three-level call chain, and their error
 * texts show which layer added a prefix.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace kvn {
namespace {

inline const Error ErrGone = Error::Fixed("expert gone");
inline const Error ErrOther = Error::Fixed("expert gone");  // same text, other identity

struct TradeCode {
  int code;
};

Result<int> Half(int v) {
  // Odd input fails; for example Half(3) gives "odd value 3".
  if (v % 2 != 0) return Errorf("odd value %d", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // With a format, a failure of the first Half gets a prefix: Quarter(5) gives "first half of 5:
  // odd value 5".
  KVN_ASSIGN_OR_RETURN(int h, Half(v), "first half of %d", v);
  // Without a format the error passes through unchanged: Quarter(6) halves to 3, then fails with
  // just "odd value 3".
  KVN_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status Check(int v) {
  // So Check(6) gives "check quarter: odd value 3", with one prefix from this layer only.
  KVN_RETURN_IF_ERROR(Quarter(v), "check %s", "quarter");
  return OkStatus();
}

TEST(Error, ReturnIfErrorLeavesANamedResultsErrorInPlace) {
  Status mine = Errorf("kept");
  auto pass = [&]() -> Status {
    // The prefixed error is returned from the lambda, and mine, checked afterwards, keeps its own
    // text.
    KVN_RETURN_IF_ERROR(mine, "passed");
    return OkStatus();
  };
  Status got = pass();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "passed: kept");
  ASSERT_FALSE(mine.ok());
  EXPECT_EQ(mine.error().Text(), "kept") << "the caller's own error is still there";
  Status temp = Check(6);
  ASSERT_FALSE(temp.ok());
  EXPECT_EQ(temp.error().Text(), "check quarter: odd value 3");
}

TEST(Error, WrapPrefixesAndKeepsIdentity) {
  Error e = Wrap(ErrGone, "bridge request %s", "OPEN");
  EXPECT_EQ(e.Text(), "bridge request OPEN: expert gone");
  EXPECT_TRUE(Is(e, ErrGone));
  EXPECT_FALSE(Is(e, ErrOther)) << "identity, not text, decides";
  Error twice = Wrap(e, "placing");
  EXPECT_EQ(twice.Text(), "placing: bridge request OPEN: expert gone");
  EXPECT_TRUE(Is(twice, ErrGone));
}

TEST(Error, PercentWWrapsInErrorf) {
  // %w both prints the error's text and records the error as wrapped.
  Error e = Errorf("reading %s: %w", "config.toml", ErrGone);
  EXPECT_EQ(e.Text(), "reading config.toml: expert gone");
  EXPECT_TRUE(Is(e, ErrGone));
  Error plain = Errorf("reading %s: %v", "config.toml", ErrGone);
  EXPECT_FALSE(Is(plain, ErrGone)) << "%v prints but does not wrap";
}

TEST(Error, SeveralPercentWWrapEveryOne) {
  Error t = Error::Typed("refused", TradeCode{10016});
  // With two %w, Is and As must reach both: t with its TradeCode detail, and ErrGone.
  Error e = Errorf("bridge request %s: %w (%w)", "ORDER", t, ErrGone);
  EXPECT_EQ(e.Text(), "bridge request ORDER: refused (expert gone)");
  EXPECT_TRUE(Is(e, ErrGone));
  ASSERT_NE(As<TradeCode>(e), nullptr);
  Error outer = Wrap(e, "placing");
  EXPECT_TRUE(Is(outer, ErrGone))
      << "the second wrapped error stays findable through more wrapping";
  EXPECT_FALSE(Is(outer, ErrOther));
}

TEST(Error, TypedDetailFoundThroughWrapping) {
  Error t = Error::Typed("trade refused: code 10016", TradeCode{10016});
  // The detail sits two wrapping levels below w.
  Error w = Wrap(Errorf("order: %w", t), "placing %s", "EURUSD");
  const TradeCode* c = As<TradeCode>(w);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 10016);
  // ErrGone carries no detail, so As finds nothing.
  EXPECT_EQ(As<TradeCode>(ErrGone), nullptr);
}

TEST(Error, MacrosWrapOnlyOnTheErrorPath) {
  auto ok = Quarter(8);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  auto bad = Quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "odd value 3");
  auto first = Quarter(5);
  EXPECT_EQ(first.error().Text(), "first half of 5: odd value 5");
  Status s = Check(5);
  EXPECT_EQ(s.error().Text(), "check quarter: first half of 5: odd value 5");
  EXPECT_TRUE(Check(4).ok());
}

}  // namespace
}  // namespace kvn
