/*
 * Tests that a Fault's kind, cause text and wrapped OS error survive an outer wrap, and checks the
 * texts of the refusal and no-chart errors.
 */
#include "mt5/fault.h"

#include <gtest/gtest.h>

#include "base/result.h"
#include "platform/fs.h"

namespace kvn::mt5 {
namespace {

TEST(Fault, KindAndCauseSurviveWrapping) {
  const Error os = Error::Typed("open C:/x/common.ini: permission denied", platform::OSError{13});
  // %w wraps `os`, so the Fault's Err has a cause that CauseText can show.
  const Error fault = MakeFault(kSetup, Errorf("mt5: writing common.ini: %w", os));
  // Another wrap around the Fault, to show that As and KindOf still find it further down the
  // chain.
  const Error outer = Wrap(fault, "terminal set-up");

  EXPECT_EQ(fault.Text(), "mt5: writing common.ini: open C:/x/common.ini: permission denied");
  const Fault* f = As<Fault>(outer);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Kind, "setup");
  EXPECT_EQ(KindOf(outer), kSetup);
  // The user line of setup takes the cause, not the "mt5: writing common.ini: " prefix.
  EXPECT_EQ(f->CauseText(), "open C:/x/common.ini: permission denied");
  // The OSError is found through both wraps and the Fault.
  ASSERT_NE(As<platform::OSError>(outer), nullptr);
  EXPECT_EQ(As<platform::OSError>(outer)->code, 13);
}

TEST(Fault, FixedCausesAreRecognised) {
  const Error err = MakeFault(kNotFound, ErrTerminalNotFound);
  EXPECT_TRUE(Is(err, ErrTerminalNotFound));
  EXPECT_FALSE(Is(err, ErrEmptyInstallPath));
  EXPECT_EQ(err.Text(), "mt5: terminal not found");
  // A fault around an error that wraps nothing shows that error itself.
  EXPECT_EQ(As<Fault>(err)->CauseText(), "mt5: terminal not found");
  // A plain error with no Fault anywhere in its chain gives the empty kind.
  EXPECT_EQ(KindOf(ErrTerminalNotFound), "");
}

TEST(Fault, RefusalAndNoChartTexts) {
  const Error refused = NotOwnedError("/home/u/MT5/terminal64.exe");
  EXPECT_EQ(refused.Text(),
            "refusing to remove \"/home/u/MT5/terminal64.exe\": not a terminal this app created");
  EXPECT_TRUE(Is(refused, ErrNotOwned));

  const Error no_chart = NoChartFault("Default");
  EXPECT_EQ(no_chart.Text(), "mt5: profile \"Default\" has no chart to host the expert");
  EXPECT_EQ(KindOf(no_chart), kNoChart);
}

}  // namespace
}  // namespace kvn::mt5
