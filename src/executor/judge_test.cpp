// Judging without trading: dry runs as of a moment and previews with their exposure.
#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/test_peers.h"

namespace kvn::executor {
namespace {

using testpeer::Call;

class Judging : public testpeer::OverFake {
 protected:
  // The requests that change the account.
  int trades() {
    int n = 0;
    for (const auto& r : term.Log()) {
      n += r.Kind == "ORDER" || r.Kind == "CLOSE" || r.Kind == "CANCEL" || r.Kind == "MODIFY";
    }
    return n;
  }
};

TEST_F(Judging, APreviewReportsTheMoneyAtRiskAndTheMargin) {
  auto [h, e] =
      ex->Preview(Context::Background(), Call("buy", "XAUUSD", {}, 1990, {2010, 2020}), {});
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  ASSERT_EQ(h.Outcome.Decision.Action, "open");
  EXPECT_EQ(trades(), 0);
  // Two orders of 0.01 lots from the ask 2000.5 to the stop 1990: 1050 ticks × 1 × 0.01 each.
  EXPECT_NEAR(e.AtRisk, 21.0, 1e-9);
  EXPECT_FALSE(e.NoStop);
  EXPECT_EQ(e.Currency, "USD");
  EXPECT_EQ(e.Equity, 10000);
  EXPECT_NEAR(e.MarginPct, 0.02 * 1000 / 10000 * 100, 1e-9);
  EXPECT_TRUE(h.Outcome.Group.empty());
  EXPECT_TRUE(h.Outcome.Placed.empty());
}

TEST_F(Judging, APreviewOfASkipHasNoExposureButOffersItsPlans) {
  config::Config cfg = testpeer::Settings();
  cfg.risk.max_lots_per_order = 0.001;
  build(cfg);
  auto [h, e] = ex->Preview(Context::Background(), Call("buy", "XAUUSD", {}, 1990, {2010}), {});
  ASSERT_TRUE(h.Err.ok());
  EXPECT_EQ(h.Outcome.Decision.Action, "skip");
  EXPECT_EQ(e, Exposure{});
}

TEST_F(Judging, ADryRunBeforeAPositionOpenedDoesNotCountIt) {
  ASSERT_TRUE(ex->Handle(Context::Background(), Call("buy", "XAUUSD", {}, 1990, {2010})).Err.ok());
  config::Config cfg = testpeer::Settings();
  cfg.risk.max_open_positions = 1;
  cfg.risk.cooldown_seconds = 3600;
  ex->SetConfig(cfg);
  term.ClearLog();
  signal::Signal s = Call("buy", "XAUUSD", {}, 1990, {2010});
  // Now: the open position fills the limit of one, and the cooldown refuses.
  Handled now = ex->DryRun(Context::Background(), s, ReplayAt{});
  EXPECT_EQ(now.Outcome.Decision.Action, "skip");
  // An hour ago on the server's clock, with that moment's prices: the position did not exist
  // yet and the last entry's time is not looked at.
  auto a = term.Account();
  ReplayAt before{serverTime(a->ServerTime) - std::chrono::hours(1),
                  clock.Now() - std::chrono::hours(1), 1999, 1999.5};
  Handled then = ex->DryRun(Context::Background(), s, before);
  ASSERT_TRUE(then.Err.ok()) << then.Err.error().Text();
  EXPECT_EQ(then.Outcome.Decision.Action, "open")
      << risk::Join(nullptr, then.Outcome.Decision.Reasons);
  EXPECT_EQ(trades(), 0);
  EXPECT_EQ(std::get<1>(ex->Snapshot()), 1);
}

TEST_F(Judging, JudgingSkipsNeitherForAnEnteredStraddleNorRollsTheDay) {
  Handled h =
      ex->DryRun(Context::Background(), Call("buy", "XAUUSD", {}, 1990, {2010}), ReplayAt{});
  ASSERT_TRUE(h.Err.ok());
  EXPECT_EQ(ex->DayStart(), TimePoint{});
  ASSERT_TRUE(h.Outcome.Symbols.has_value());
}

}  // namespace
}  // namespace kvn::executor
