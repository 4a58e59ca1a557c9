// The executor's frame: the trade-ledger gate on a manual clock, group ids, the half-success
// error, settings and the day read-outs.
#include "executor/executor.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "executor/test_peers.h"

namespace kvn::executor {
namespace {

using testpeer::ExecutorOver;

// A signal whose listener the executor does not know: it passes the gate and is refused at
// once, so the tests below measure only the wait.
signal::Signal stranger() {
  signal::Signal s;
  s.SourceID = "nobody";
  s.Symbol = "XAUUSD";
  s.Side = signal::Side::Buy();
  return s;
}

class LedgerGate : public ::testing::Test {
 protected:
  ManualClock clock;
  fake::FakeTerminal term{clock};
  std::unique_ptr<Executor> ex = make(false);

  std::unique_ptr<Executor> make(bool armed) {
    Build b;
    b.Term = &term;
    b.Clock = &clock;
    b.Config = testpeer::Settings();
    b.AwaitLedger = armed;
    return std::make_unique<Executor>(std::move(b));
  }
  // Handles a signal on a task of its own; returns how long the manual clock ran until done.
  std::future<Duration> handleLater(Context ctx = Context::Background()) {
    TimePoint start = clock.Now();
    return std::async(std::launch::async, [this, ctx, start] {
      (void)ex->Handle(ctx, stranger());  // skipped as an unknown listener
      return clock.Now() - start;
    });
  }
};

TEST_F(LedgerGate, NeverArmedPlacesAtOnceAndFillingDoesNothing) {
  ex->LedgerFilled();
  auto h = ex->Handle(Context::Background(), stranger());
  EXPECT_EQ(h.Outcome.Decision.Reasons.at(0).Key, "reason.unknown_source");
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST_F(LedgerGate, ArmedWaitsTwentySecondsAtMost) {
  ex = make(true);
  auto done = handleLater();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(19));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(done.get(), std::chrono::seconds(20));
}

TEST_F(LedgerGate, NearTheWindowsEndWaitsOnlyWhatIsLeftAndAfterItNotAtAll) {
  ex = make(true);
  clock.Advance(std::chrono::seconds(119));
  auto done = handleLater();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(done.get(), std::chrono::seconds(1));
  clock.Advance(std::chrono::seconds(1));
  (void)ex->Handle(Context::Background(), stranger());  // returns without any wait
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST_F(LedgerGate, FillingOpensTheGateOnceForEveryWaiter) {
  ex = make(true);
  auto done = handleLater();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  ex->LedgerFilled();
  ex->LedgerFilled();
  EXPECT_EQ(done.get(), Duration{0});
  (void)ex->Handle(Context::Background(), stranger());
}

TEST_F(LedgerGate, ACancelledCallerEndsTheWaitAndGoesOn) {
  ex = make(true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = handleLater(ctx);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  cancel();
  EXPECT_EQ(done.get(), Duration{0});
}

TEST(GroupID, TimeThenUnpaddedRandomPart) {
  TimePoint at = TimePoint{} + std::chrono::nanoseconds(36 * 36);
  EXPECT_EQ(groupIDFrom(at, 5), "1005");
  EXPECT_EQ(groupIDFrom(at, 0), "1000");
  EXPECT_EQ(groupIDFrom(at, 0xffffff), "100" + std::string("9zldr"));
  ManualClock clock;
  EXPECT_NE(groupID(clock), "");
}

TEST(TargetsErrorTest, CarriesTheWrappedErrorsTextAndIdentity) {
  const Error gone = Error::Fixed("no such position");
  Error e = NewTargetsError(Wrap(gone, "take-profit levels for position %d", 7));
  EXPECT_EQ(e.Text(), "take-profit levels for position 7: no such position");
  EXPECT_TRUE(Is(e, gone));
  ASSERT_NE(As<TargetsError>(e), nullptr);
  EXPECT_EQ(As<TargetsError>(e)->Err.Text(), e.Text());
}

TEST(Settings, ALaterListenerWithTheSameIdIsTheOneUsed) {
  ManualClock clock;
  auto peer = testpeer::MakeFake(clock);
  peer->AddSymbol(testpeer::Gold(), 2000, 2000.5);
  config::Source first = testpeer::Listener();
  first.symbols = {"EURUSD"};
  config::Source second = testpeer::Listener();  // same id, no list of its own
  ExecutorOver ex(*peer, clock, testpeer::Settings({first, second}));
  auto h = ex->Handle(Context::Background(), testpeer::Call("buy", "XAUUSD", {}, 1990, {2010}));
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  EXPECT_EQ(h.Outcome.Decision.Action, "open");
}

// The day read-out from the day's closes and the settings: a table of cases.
TEST(DayReadout, LostLimitAndTarget) {
  struct Case {
    const char* name;
    const char* counts;
    double net, loss;
    double maxLoss;
    const char* unit;
    double target;
    double lost, lossLimit, wantTarget;
  };
  const Case cases[] = {
      {"losses counted, win 30 and loss 20", "losses", 10, -20, 5, "money", 0, 20, 5, 0},
      {"net counted, the day is up", "net", 10, -20, 5, "money", 0, 0, 5, 0},
      {"net counted, a loss of 20", "net", -20, -20, 5, "percent", -3, 20, 500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    fake::FakeTerminal term(clock);
    term.PushAccount();
    term.AddSymbol(testpeer::Gold(), 2000, 2000.5);
    config::Config cfg = testpeer::Settings();
    cfg.risk.max_daily_loss_counts = c.counts;
    cfg.risk.max_daily_loss = c.maxLoss;
    cfg.risk.max_daily_loss_unit = c.unit;
    cfg.risk.daily_profit_target = c.target;
    Hooks hooks;
    hooks.Ledger = [&](TimePoint) {
      Replay r;
      r.Net = c.net;
      r.Loss = c.loss;
      return r;
    };
    Build b;
    b.Term = &term;
    b.Clock = &clock;
    b.Config = cfg;
    b.Hooks = hooks;
    Executor ex(std::move(b));
    // The first placement rolls the day over and primes it from the journal (the day's line
    // may then refuse it); the account's equity of 10,000 is the day's starting equity.
    auto h = ex.Handle(Context::Background(), testpeer::Call("buy", "XAUUSD", {}, 1990, {2010}));
    ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
    Day d = ex.Day();
    EXPECT_EQ(d.Net, c.net);
    EXPECT_EQ(d.Lost, c.lost);
    EXPECT_DOUBLE_EQ(d.LossLimit, c.lossLimit);
    EXPECT_EQ(d.Target, c.wantTarget);
    auto [waiting, trades, lost] = ex.Snapshot();
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(lost, c.lost);
  }
}

TEST(DayReadout, PercentLineWithoutAStartingEquityIsNone) {
  ManualClock clock;
  fake::FakeTerminal term(clock);
  config::Config cfg = testpeer::Settings();
  cfg.risk.max_daily_loss = 5;
  cfg.risk.max_daily_loss_unit = "percent";
  Build b;
  b.Term = &term;
  b.Clock = &clock;
  b.Config = cfg;
  Executor ex(std::move(b));
  EXPECT_EQ(ex.Day().LossLimit, 0);
  EXPECT_EQ(ex.Day().Start, 0);
}

}  // namespace
}  // namespace kvn::executor
