// The trading day at the server's date: rollover, priming from the journal after a restart,
// the account window and the entry windows.
#include <gtest/gtest.h>

#include <future>

#include "executor/executor.h"
#include "executor/test_peers.h"

namespace kvn::executor {
namespace {

// Builds a time point from calendar fields, read as UTC.
TimePoint at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours(hh) + minutes(mm) + seconds(ss);
}

class TradingDay : public ::testing::Test {
 protected:
  // Local 18:59:59 is 23:59:59 on the server with the offset set in SetUp, one second before the
  // server's midnight.
  ManualClock clock{at(2026, 1, 5, 18, 59, 59)};
  fake::FakeTerminal term{clock};
  std::vector<TimePoint> ledgerAsked;
  std::vector<std::pair<std::string, std::string>> linesAsked;
  Replay replay;
  double lossHit = 0;
  std::unique_ptr<Executor> ex;

  void SetUp() override {
    term.PushAccount();
    term.SetServerOffset(std::chrono::hours(5));  // the server is five hours ahead
    term.AddSymbol(testpeer::Gold(), 2000, 2000.5);
  }
  void build(config::Config cfg = testpeer::Settings()) {
    Hooks h;
    h.Ledger = [this](TimePoint since) {
      ledgerAsked.push_back(since);
      return replay;
    };
    // Only the "loss" line returns a held value, so a test can preload it through lossHit.
    h.DayLine = [this](const std::string& key, const std::string& line, double) {
      linesAsked.emplace_back(key, line);
      return line == "loss" ? lossHit : 0.0;
    };
    // Passes the equity through unchanged, so the start-of-day equity is the account's own.
    h.DayOpen = [](const std::string&, double equity) { return equity; };
    Build b;
    b.Term = &term;
    b.Clock = &clock;
    b.Config = std::move(cfg);
    b.Hooks = std::move(h);
    ex = std::make_unique<Executor>(std::move(b));
  }
  Handled place() {
    return ex->Handle(Context::Background(), testpeer::Call("buy", "XAUUSD", {}, 1990, {2010}));
  }
};

TEST_F(TradingDay, TurnsOverAtTheServersMidnightAndPrimesTheNewDay) {
  build();
  ASSERT_TRUE(place().Err.ok());
  // 23:59:59 on the server is 18:59:59 here: its day began at 19:00 local the evening before.
  EXPECT_EQ(ex->DayStart(), at(2026, 1, 4, 19, 0, 0));
  // No source in the default settings carries daily caps, so only the day-wide loss and profit
  // lines are asked.
  ASSERT_EQ(linesAsked.size(), 2u);
  EXPECT_EQ(linesAsked[0], (std::pair<std::string, std::string>{"2026-01-05", "loss"}));
  // The journal is empty on the first day, so the count is just the placement made above.
  EXPECT_EQ(std::get<1>(ex->Snapshot()), 1);
  replay.Trades = 2;  // what the journal holds since the new day began
  // Two seconds carry the server past its midnight into the next date.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(place().Err.ok());
  EXPECT_EQ(ex->DayStart(), at(2026, 1, 5, 19, 0, 0));
  EXPECT_EQ(linesAsked.back().first, "2026-01-06");
  EXPECT_EQ(ledgerAsked.back(), at(2026, 1, 5, 19, 0, 0));
  // The journal's two trades replace the counter, and this placement then adds one.
  EXPECT_EQ(std::get<1>(ex->Snapshot()), 3);
  // Day().Start is dayStart_ in whole seconds, rounded to the minute.
  EXPECT_EQ(ex->Day().Start, 1767639600);  // 2026-01-05 19:00 UTC on the computer's clock
}

TEST_F(TradingDay, ARestartMidDayBringsBackTheTradesAndTheHeldLossLine) {
  config::Config cfg = testpeer::Settings();
  cfg.risk.max_daily_loss = 40;
  build(cfg);
  replay.Trades = 3;
  // The held loss line returned by DayLine for this day is what stops the next placement.
  lossHit = 50;
  Handled h = place();
  ASSERT_TRUE(h.Err.ok());
  EXPECT_EQ(h.Outcome.Decision.Action, "skip");
  EXPECT_EQ(h.Outcome.Decision.Reasons.at(0).Key, "reason.daily_loss");
  // The skipped signal placed nothing, so the count stays at the journal's three.
  EXPECT_EQ(std::get<1>(ex->Snapshot()), 3);
}

TEST_F(TradingDay, TheAccountWindowBoundsTheLedgerAndNamesTheDayKey) {
  build();
  // Noon local is later than the day's local start at 19:00 the evening before, so the account
  // window bounds the ledger.
  TimePoint bound = at(2026, 1, 5, 12, 0, 0);  // later than the server's midnight
  ex->SetAccount("51234@Sim-Demo", bound);
  ASSERT_TRUE(place().Err.ok());
  EXPECT_EQ(ledgerAsked.front(), bound);
  EXPECT_EQ(linesAsked.front().first, "2026-01-05|51234@Sim-Demo");
}

TEST_F(TradingDay, TheEntryWindowsArePrimedOnceFromTheLongestWindow) {
  config::Config cfg = testpeer::Settings();
  cfg.risk.dedupe_minutes = 15;
  cfg.risk.cooldown_seconds = 60;
  cfg.sources[0].override = config::RiskOverride{};
  cfg.sources[0].override->cooldown_seconds = 1800;
  build(cfg);
  PlacedSignal p;
  p.Signal = "sig-earlier";
  p.Source = "listener-1";
  p.Symbol = "XAUUSD";
  p.Side = "buy";
  p.SL = 1990;
  p.TPs = {2010};
  p.At = clock.Now() - std::chrono::minutes(10);
  replay.Placed = {p};
  Handled h = place();
  ASSERT_TRUE(h.Err.ok());
  // The first ledger call primes the day's counters and the second primes the entry windows.
  ASSERT_EQ(ledgerAsked.size(), 2u);
  // The windows reach back 30 minutes, the longest of the 15-minute dedupe, the 60 s global
  // cooldown and the source's 1800 s.
  EXPECT_EQ(ledgerAsked[1], clock.Now() - std::chrono::minutes(30));
  // The listener's own cooldown of 30 minutes counts from the entry ten minutes ago.
  EXPECT_EQ(h.Outcome.Decision.Reasons.at(0).Key, "reason.source_cooldown");
  // The near-duplicate window knows the earlier signal.
  signal::Signal again = testpeer::Call("buy", "XAUUSD", {}, 1990, {2010});
  EXPECT_EQ(ex->NearDupe(Context::Background(), again),
            (std::pair<std::string, bool>{"sig-earlier", true}));
  // A later day does not prime the windows again.
  clock.Advance(std::chrono::hours(24));
  (void)place();
  // The new day asks the ledger once, for its counters; the windows are primed only on the first
  // rollover.
  EXPECT_EQ(ledgerAsked.size(), 3u);
}

TEST_F(TradingDay, NoWindowsAreOpenWithoutDedupeOrCooldown) {
  config::Config cfg = testpeer::Settings();
  cfg.risk.dedupe_minutes = 0;
  cfg.risk.cooldown_seconds = 0;
  build(cfg);
  ASSERT_TRUE(place().Err.ok());
  // Only the counters' call is made; with both windows at zero the priming returns before asking.
  EXPECT_EQ(ledgerAsked.size(), 1u);
}

TEST_F(TradingDay, ServerOffsetIsKnownOnceTheAccountIs) {
  fake::FakeTerminal silent(clock);
  Build b;
  b.Term = &silent;
  b.Clock = &clock;
  b.Config = testpeer::Settings();
  Executor quiet(std::move(b));
  // A terminal with no account pushed knows no server time.
  EXPECT_EQ(quiet.ServerOffset(), (std::pair<Duration, bool>{Duration{0}, false}));
  build();
  auto [offset, known] = ex->ServerOffset();
  EXPECT_TRUE(known);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(offset), std::chrono::hours(5));
}

TEST_F(TradingDay, NothingMovesWhileTheLedgerGateIsPending) {
  Hooks h;
  h.Ledger = [this](TimePoint since) {
    ledgerAsked.push_back(since);
    return replay;
  };
  Build b;
  b.Term = &term;
  b.Clock = &clock;
  b.Config = testpeer::Settings();
  b.Hooks = h;
  b.AwaitLedger = true;
  ex = std::make_unique<Executor>(std::move(b));
  // The gate's wait ends after 20 s; the day stays unmoved until the gate opens.
  auto done = std::async(std::launch::async, [&] { return place(); });
  // Makes sure the placing thread is already blocked on the gate before the clock moves, so the
  // advance ends its wait.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(done.get().Err.ok());
  // The wait gave up after 20 s, but the 120 s gate window is still open, so the rollover was
  // skipped.
  EXPECT_TRUE(ledgerAsked.empty());
  EXPECT_EQ(ex->DayStart(), TimePoint{});
  ex->LedgerFilled();
  ASSERT_TRUE(place().Err.ok());
  EXPECT_FALSE(ledgerAsked.empty());
}

}  // namespace
}  // namespace kvn::executor
