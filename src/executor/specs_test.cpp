// Symbol details and prices: the 2-second cache, the re-asks for priced symbol details, past
// prices and the pages of bars. The cases that count requests on the wire run over the fake
// terminal and again over the real bridge with the simulated expert.
#include <gtest/gtest.h>

#include <future>

#include "executor/executor.h"
#include "executor/test_peers.h"

namespace kvn::executor {
namespace {

using testpeer::ExecutorOver;
using testpeer::Peer;

class OverPeers : public ::testing::TestWithParam<testpeer::PeerMaker> {
 protected:
  ManualClock clock;
  std::unique_ptr<Peer> peer = GetParam()(clock);
};

using SpecsOverPeers = OverPeers;

TEST_P(SpecsOverPeers, SymbolDetailsAreAskedOnceInTwoSeconds) {
  peer->AddSymbol(testpeer::Gold(), 2000, 2000.5);
  ExecutorOver ex(*peer, clock);
  peer->ClearLog();
  ASSERT_TRUE(ex->SpecOf(Context::Background(), "XAUUSD").ok());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(ex->SpecOf(Context::Background(), "XAUUSD").ok());
  EXPECT_EQ(peer->Of("GET_SPEC").size(), 1u);
  clock.Advance(std::chrono::seconds(2));
  auto sp = ex->SpecOf(Context::Background(), "XAUUSD");
  ASSERT_TRUE(sp.ok());
  EXPECT_EQ(sp->Digits, 2);
  EXPECT_EQ(peer->Of("GET_SPEC").size(), 2u);
}

TEST_P(SpecsOverPeers, AFailedAskIsNotCached) {
  ExecutorOver ex(*peer, clock);
  auto missing = ex->SpecOf(Context::Background(), "XAUUSD");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(unknownSymbol(missing.error())) << missing.error().Text();
  peer->AddSymbol(testpeer::Gold(), 2000, 2000.5);
  EXPECT_TRUE(ex->SpecOf(Context::Background(), "XAUUSD").ok());
}

TEST_P(SpecsOverPeers, HistoryReadsPagesOfFourHundredBars) {
  peer->AddSymbol(testpeer::Gold(), 2000, 2000.5);
  const std::int64_t t0 = 1767600000;
  std::vector<wire::Bar> bars;
  for (int i = 0; i < 800; ++i) bars.push_back(wire::Bar{t0 + 300 * i, 1, 2, 0.5, 1.5, 10});
  peer->SetBars("XAUUSD", bars);
  ExecutorOver ex(*peer, clock);
  peer->ClearLog();
  auto [got, err] =
      ex->History(Context::Background(), "XAUUSD", serverTime(t0), serverTime(t0 + 700 * 300));
  ASSERT_FALSE(err.has_value()) << err->Text();
  ASSERT_EQ(got.size(), 700u);  // bars at or after the end are left out
  EXPECT_EQ(got.back().Time, t0 + 699 * 300);
  auto pages = peer->Of("GET_BARS");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].Str("from"), std::to_string(t0));
  EXPECT_EQ(pages[0].Str("max"), "400");
  // The second page starts one bar after the last bar of the first.
  EXPECT_EQ(pages[1].Str("from"), std::to_string(t0 + 400 * 300));
}

TEST_P(SpecsOverPeers, AShortPageEndsTheReadingAndAnEmptySpanAsksNothing) {
  peer->AddSymbol(testpeer::Gold(), 2000, 2000.5);
  const std::int64_t t0 = 1767600000;
  std::vector<wire::Bar> bars;
  for (int i = 0; i < 399; ++i) bars.push_back(wire::Bar{t0 + 300 * i, 1, 2, 0.5, 1.5, 10});
  peer->SetBars("XAUUSD", bars);
  ExecutorOver ex(*peer, clock);
  peer->ClearLog();
  auto [got, err] =
      ex->History(Context::Background(), "XAUUSD", serverTime(t0), serverTime(t0 + 100000 * 300));
  EXPECT_EQ(got.size(), 399u);
  EXPECT_EQ(peer->Of("GET_BARS").size(), 1u);
  auto [none, err2] = ex->History(Context::Background(), "XAUUSD", serverTime(t0), serverTime(t0));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(peer->Of("GET_BARS").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Peers, SpecsOverPeers,
                         ::testing::Values(&testpeer::MakeFake, &testpeer::MakeSim),
                         [](const auto& i) { return i.index == 0 ? "fake" : "sim"; });

// Runs fn on a task of its own and advances the manual clock by `step` each time the task
// waits on it after one more request of `kind` reached the fake terminal (each wait follows
// one request), until fn returns.
template <class F>
auto advancing(ManualClock& clock, fake::FakeTerminal& term, const char* kind, Duration step,
               F fn) {
  auto done = std::async(std::launch::async, fn);
  size_t last = 0;
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    size_t now = term.Log(kind).size();
    if (clock.Waiters() > 0 && now != last) {
      last = now;
      clock.Advance(step);
    }
  }
  return done.get();
}

class PricedSpec : public ::testing::Test {
 protected:
  ManualClock clock;
  fake::FakeTerminal term{clock};
  std::unique_ptr<Executor> ex;

  void SetUp() override {
    term.PushAccount();
    wire::SymbolSpec noValue = testpeer::Gold();
    noValue.TickValue = 0;
    term.AddSymbol(noValue, 2000, 2000.5);
    Build b;
    b.Term = &term;
    b.Clock = &clock;
    b.Config = testpeer::Settings();
    ex = std::make_unique<Executor>(std::move(b));
  }
  Handled place() {
    return ex->Handle(Context::Background(), testpeer::Call("buy", "XAUUSD", {}, 1990, {2010}));
  }
};

TEST_F(PricedSpec, AZeroTickValueIsAskedFourTimesMoreThenMarkedForFiveMinutes) {
  TimePoint start = clock.Now();
  Handled h =
      advancing(clock, term, "GET_SPEC", std::chrono::milliseconds(600), [&] { return place(); });
  EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(2400));
  EXPECT_EQ(term.Log("GET_SPEC").size(), 5u);
  // Symbol details without a tick value are the engine's to judge: no error here.
  EXPECT_TRUE(h.Err.ok());
  // Within five minutes: no waits, one more ask once the cache is stale.
  clock.Advance(std::chrono::minutes(4));
  start = clock.Now();
  (void)place();
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(term.Log("GET_SPEC").size(), 6u);
  clock.Advance(std::chrono::minutes(2));
  start = clock.Now();
  (void)advancing(clock, term, "GET_SPEC", std::chrono::milliseconds(600), [&] { return place(); });
  EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(2400));
}

TEST_F(PricedSpec, AValueOnTheThirdReaskEndsTheWaitsWithoutAMark) {
  // The clock moves only while the placing waits after a new answer; once two re-asks went
  // out, the terminal learns the tick value before the clock lets the third one go.
  auto done = std::async(std::launch::async, [&] { return place(); });
  size_t last = 0;
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    size_t now = term.Log("GET_SPEC").size();
    if (clock.Waiters() > 0 && now != last) {
      last = now;
      if (now == 3) term.AddSymbol(testpeer::Gold(), 2000, 2000.5);
      clock.Advance(std::chrono::milliseconds(600));
    }
  }
  Handled h = done.get();
  EXPECT_EQ(term.Log("GET_SPEC").size(), 4u);
  EXPECT_EQ(h.Outcome.Decision.Action, "open") << risk::Join(nullptr, h.Outcome.Decision.Reasons);
}

TEST_F(PricedSpec, ACancelledWaitReturnsTheSymbolDetailsWithoutError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [&, c = ctx] {
    return ex->Handle(c, testpeer::Call("buy", "XAUUSD", {}, 1990, {2010}));
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  cancel();
  Handled h = done.get();
  // The wait gave the symbol details back as they were, without asking again; the price request
  // that follows fails with the cancelled context.
  EXPECT_EQ(term.Log("GET_SPEC").size(), 1u);
  ASSERT_FALSE(h.Err.ok());
  EXPECT_TRUE(Is(h.Err.error(), ErrCanceled)) << h.Err.error().Text();
}

TEST(PastPrices, TriesThreeTimesASecondApart) {
  ManualClock clock;
  fake::FakeTerminal term(clock);
  term.PushAccount();
  term.AddSymbol(testpeer::Gold(), 2000, 2000.5);
  Build b;
  b.Term = &term;
  b.Clock = &clock;
  b.Config = testpeer::Settings();
  Executor ex(std::move(b));
  auto [bid, ask, ok] = ex.PriceAt(Context::Background(), "XAUUSD", clock.Now());
  EXPECT_TRUE(ok);
  EXPECT_EQ(bid, 2000);
  // A moment the terminal has no price for yet: three tries, a second after each.
  TimePoint start = clock.Now();
  term.ClearLog();
  auto r = advancing(clock, term, "GET_TICK_AT", std::chrono::seconds(1), [&] {
    return ex.PriceAt(Context::Background(), "XAUUSD", clock.Now() + std::chrono::hours(1));
  });
  EXPECT_FALSE(std::get<2>(r));
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(3));
  // An expert too old for the request: not ok at once.
  term.SetVersion("1.17");
  term.ClearLog();
  EXPECT_FALSE(std::get<2>(ex.PriceAt(Context::Background(), "XAUUSD", clock.Now())));
  EXPECT_EQ(term.Log("GET_TICK_AT").size(), 1u);
}

TEST(PastPrices, AnEmptyFirstAnswerIsAskedFiveTimes) {
  ManualClock clock;
  fake::FakeTerminal term(clock);
  term.AddSymbol(testpeer::Gold(), 2000, 2000.5);
  Build b;
  b.Term = &term;
  b.Clock = &clock;
  b.Config = testpeer::Settings();
  Executor ex(std::move(b));
  auto [bars, err] = advancing(clock, term, "GET_BARS", std::chrono::seconds(1), [&] {
    return ex.History(Context::Background(), "XAUUSD", clock.Now() - std::chrono::hours(1),
                      clock.Now());
  });
  EXPECT_TRUE(bars.empty());
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(term.Log("GET_BARS").size(), 5u);
}

TEST(PriceOfListener, AnsweredOnlyForAKnownListenerAPassingSymbolAndAPrice) {
  ManualClock clock;
  fake::FakeTerminal term(clock);
  term.AddSymbol(testpeer::Gold(), 2000, 2000.5);
  term.AddSymbol(testpeer::Eurusd(), 0, 1.1);
  config::Source src = testpeer::Listener();
  src.symbols = {"XAUUSD", "EURUSD"};
  src.symbols_mode = "allow";
  Build b;
  b.Term = &term;
  b.Clock = &clock;
  b.Config = testpeer::Settings({src});
  Executor ex(std::move(b));
  auto p = ex.PriceOf(Context::Background(), "listener-1", "gold");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Symbol, "XAUUSD");
  EXPECT_EQ(p->Digits, 2);
  EXPECT_EQ(p->Ask, 2000.5);
  EXPECT_FALSE(ex.PriceOf(Context::Background(), "listener-2", "gold"));
  EXPECT_FALSE(ex.PriceOf(Context::Background(), "listener-1", "GBPUSD"));
  EXPECT_FALSE(ex.PriceOf(Context::Background(), "listener-1", "EURUSD"));  // bid 0
}

}  // namespace
}  // namespace kvn::executor
