/*
 * Drives the arrival pipeline end to end through the PipelineTest fixture. Each test stores a
 * message with keep and hands it to HandleArrival, either directly or through arrive. It then
 * checks the per-arrival steps, the signal records, the notices, the terminal's ORDER log and
 * which arrivals remain open. A scripted reader supplies read answers, and a controllable clock
 * lets a test release retry and live-terminal waits at exact moments, with HandleArrival on its
 * own thread whenever it would block. The Resumption tests write steps by hand to stand for a
 * handling cut short by a restart, then drive TakeUpArrivals through an Intake to check that no
 * order goes out twice.
 */
#include "listen/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "api/errors.h"
#include "bridge/server.h"
#include "executor/executor.h"
#include "listen/intake.h"
#include "listen/test_fixture.h"
#include "parse/parser.h"

namespace kvn::listen {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a reader answer holding the given signals; once pushed, the next read returns them.
ScriptedReader::Answer signals(std::vector<signal::Signal> s) {
  ScriptedReader::Answer a;
  a.got = std::move(s);
  return a;
}
// Builds a reader answer whose read fails with the given error instead of returning signals.
ScriptedReader::Answer failure(Error e) {
  ScriptedReader::Answer a;
  a.got = std::move(e);
  return a;
}
// Wraps an API error with a status and retry hint; below, 503 stands for a failure retried with
// backoff and 429 with RetryAfter for throttling.
Error apiError(int status, std::chrono::seconds retry = std::chrono::seconds(0)) {
  api::APIError e;
  e.Status = status;
  e.Message = "service says no";
  e.RetryAfter = retry;
  return api::MakeAPIError(e);
}

// --- the outcome words ---

TEST_F(PipelineTest, AMessageThatEndsWithoutASignalWritesItsOutcomeWord) {
  // One case per path that ends without a placed signal: word is the value stored under the
  // outcome step, action the Action of the newest record.
  struct Case {
    const char* name;
    std::function<void(PipelineTest&)> setup;
    std::string text;
    MessageRef ref;
    Duration age;
    std::string word;
    std::string action;  // the record's word, empty when none
  };
  // A caught-up reference with a six-minute age ends as away, while the same age on a plain
  // reference ends as stale.
  MessageRef caught;
  caught.CaughtUp = true;
  std::vector<Case> cases = {
      {"away", nullptr, kCall, caught, std::chrono::minutes(6), "away", "away_too_old"},
      {"phrase",
       [](PipelineTest& t) {
         auto cfg = Settings();
         cfg.sources[0].exclude_phrases = {"VIP promo"};
         t.build(cfg);
       },
       "VIP promo BUY XAUUSD 2000",
       {},
       Duration{0},
       "prefiltered",
       "prefiltered"},
      {"stale", nullptr, kCall, {}, std::chrono::minutes(6), "stale", "stale"},
      {"read failed",
       [](PipelineTest& t) { t.reader->Push(failure(parse::Unusable("side"))); },
       kCall,
       {},
       Duration{0},
       "read_failed",
       "parse_failed"},
      {"not a signal",
       nullptr,
       "Good morning, gold 2390 and 2410 today",
       {},
       Duration{0},
       "not_a_signal",
       "not_a_signal"},
  };
  // Message ids run from 11 to 15, one per case, so each case's steps stay apart from the others'.
  std::int64_t id = 10;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the phrase and read-failed cases need setup: one rebuilds with an excluded phrase, the
    // other queues a failing read.
    if (c.setup) c.setup(*this);
    ++id;
    keep(id, c.text);
    c.ref.ID = id;
    // Received is shifted by the case's age while the handling time stays Now; that gap alone
    // separates away and stale from the rest.
    c.ref.Received = clock.Now() + c.age;
    p->HandleArrival(Context::Background(), "listener-1", c.text, clock.Now(), c.ref, kPeer);
    EXPECT_EQ(steps(id)["outcome"], c.word);
    auto recs = records();
    ASSERT_FALSE(recs.empty());
    // front() is the newest record, as the ordering check in the live-wait test confirms.
    EXPECT_EQ(recs.front().Action, c.action);
    // Rebuilding with default settings drops the phrase exclusion so it cannot end the later cases
    // early.
    build(Settings());
    clock.Advance(std::chrono::seconds(1));
  }
  // Each case ended with an outcome, so none of the five arrivals is left open.
  EXPECT_TRUE(open().empty()) << "every one of them is done";
}

// A stored outcome step makes HandleArrival stop before reading: the queued signal is never read,
// placed or recorded.
TEST_F(PipelineTest, AnOutcomeWrittenBeforeARestartMeansNothingHappens) {
  keep(7);
  // Writes the outcome directly, as a run before the restart would have left it.
  ASSERT_TRUE(sigs->ArrivalStep(Context::Background(), kPeer, 7, "outcome", "not_a_signal").ok());
  reader->Push(signals({GoldBuy()}));
  p->HandleArrival(Context::Background(), "listener-1", kCall, clock.Now(), MessageRef{7}, kPeer);
  EXPECT_EQ(reader->Calls(), 0);
  EXPECT_TRUE(term.Log("ORDER").empty());
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(open().empty());
}

// --- reading ---

TEST_F(PipelineTest, ThreeTransientReadFailuresEndAsReadFailedAfterTheTwoAndFourSecondWaits) {
  // Three 503 answers, so the first try and both retries fail.
  for (int i = 0; i < 3; ++i) reader->Push(failure(apiError(503)));
  keep(1);
  TimePoint start = clock.Now();
  // HandleArrival blocks on the clock between tries, so it runs on its own thread while the test
  // moves time.
  std::thread th([&] {
    p->HandleArrival(Context::Background(), "listener-1", kCall, start, MessageRef{1}, kPeer);
  });
  ASSERT_TRUE(reader->AwaitCalls(1));
  // Waiting for the backoff wait to exist first makes the advance below count from its start.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // 1999 ms is one millisecond short of the 2 s backoff.
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(reader->Calls(), 1) << "no second try before 2 s";
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(reader->AwaitCalls(2));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // The second backoff is 4 s; 3999 ms stops just short of it.
  clock.Advance(std::chrono::milliseconds(3999));
  EXPECT_EQ(reader->Calls(), 2) << "no third try before 4 s more";
  clock.Advance(std::chrono::milliseconds(1));
  th.join();
  EXPECT_EQ(reader->Calls(), 3);
  // 2 s plus 4 s gives 6 s of clock time; no wait follows the third failure.
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(6));
  EXPECT_EQ(steps(1)["outcome"], "read_failed");
  // The step says read_failed, while the record's action for the same end is parse_failed.
  EXPECT_EQ(records().front().Action, "parse_failed");
}

TEST_F(PipelineTest, AThrottledReadWaitsWithinItsBudgetAndFailsAtOnceBeyondIt) {
  // 200 s is beyond the 180-s budget: no wait at all.
  reader->Push(failure(apiError(429, std::chrono::seconds(200))));
  // Runs on the test thread, because RetryAfter over budget means there is no wait to release.
  arrive(1);
  EXPECT_EQ(reader->Calls(), 1);
  EXPECT_EQ(steps(1)["outcome"], "read_failed");

  // 60 s is within it: one wait, then the reading goes on.
  reader->Push(failure(apiError(429, std::chrono::seconds(60))));
  // An empty answer is a read with no signals, which ends as not_a_signal.
  reader->Push(ScriptedReader::Answer{});
  // Unlike the plain greeting in the prefilter test, this text gets past the prefilter to the
  // reader.
  keep(2, "Good morning, gold 2390 2410");
  TimePoint start = clock.Now();
  std::thread th([&] {
    p->HandleArrival(Context::Background(), "listener-1", "Good morning, gold 2390 2410", start,
                     MessageRef{2}, kPeer);
  });
  // The second call is message 2's throttled read; its 60 s wait follows.
  ASSERT_TRUE(reader->AwaitCalls(2));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(60));
  th.join();
  // Three calls in all: one for message 1 and two for message 2.
  EXPECT_EQ(reader->Calls(), 3);
  EXPECT_EQ(steps(2)["outcome"], "not_a_signal");
}

TEST_F(PipelineTest, AReadWhileSignedOutIsCutShortAndReadAgainLater) {
  // The failure wraps ErrSessionExpired; handling stops without an outcome step, so the arrival
  // can be read again.
  reader->Push(
      failure(Error::Wrapping("parse: session expired — log in again", api::ErrSessionExpired)));
  arrive(1);
  EXPECT_FALSE(steps(1).contains("outcome"));
  EXPECT_TRUE(records().empty()) << "no record, no report";
  auto left = open();
  ASSERT_EQ(left.size(), 1u) << "the arrival stays open";

  // Signed in again: the take-up reads it and handles it.
  reader->Push(ScriptedReader::Answer{});
  // A fresh Intake on the pipeline and test clock re-handles the open arrival, as a later take-up
  // would.
  Intake intake(Intake::For(*p, [this] { return clock.Now(); }), {.Clock = &clock});
  ASSERT_TRUE(intake.Offer(left.front()));
  intake.Drain();
  EXPECT_EQ(steps(1)["outcome"], "not_a_signal");
}

TEST_F(PipelineTest, TheSameMessageHandedInTwiceAtOnceIsHandledOnce) {
  // Hold keeps the first read from returning, so the second call for the same message runs while
  // the first is still in flight.
  reader->Push(ScriptedReader::Answer{});
  reader->Hold();
  keep(1, "hello, gold 2390 2410");
  std::thread first([&] {
    p->HandleArrival(Context::Background(), "listener-1", "hello, gold 2390 2410", clock.Now(),
                     MessageRef{1}, kPeer);
  });
  ASSERT_TRUE(reader->AwaitCalls(1));
  // Runs on the test thread and has to return while the first call is held, since Open is reached
  // only afterwards.
  p->HandleArrival(Context::Background(), "listener-1", "hello, gold 2390 2410", clock.Now(),
                   MessageRef{1}, kPeer);
  // Still empty: the first call sits inside its held read, and the duplicate call added nothing.
  EXPECT_EQ(steps(1).size(), 0u) << "the second call wrote nothing";
  reader->Open();
  first.join();
  EXPECT_EQ(reader->Calls(), 1);
  EXPECT_EQ(records().size(), 1u);
}

// With the prefilter on, a plain greeting ends without a read; turning it off for the source sends
// the same text to the reader.
TEST_F(PipelineTest, AListenerWithThePrefilterOffHasEveryMessageRead) {
  const std::string chat = "Good morning everyone";
  arrive(1, chat);
  EXPECT_EQ(reader->Calls(), 0);
  EXPECT_EQ(steps(1)["outcome"], "prefiltered");

  auto cfg = Settings();
  cfg.sources[0].prefilter = "off";
  build(cfg);
  arrive(2, chat);
  EXPECT_EQ(reader->Calls(), 1);
  EXPECT_EQ(steps(2)["outcome"], "not_a_signal");
}

// --- judgement and placement ---

TEST_F(PipelineTest, ALiveSignalIsPlacedBetweenItsStepsAndNoticed) {
  reader->Push(signals({GoldBuy()}));
  arrive(1);
  auto st = steps(1);
  EXPECT_TRUE(st.contains("read"));
  // The placing step carries the id that the record later takes, checked below.
  auto placing = DecodePlacing(st["signal/0/placing"]);
  ASSERT_TRUE(placing);
  EXPECT_TRUE(st.contains("signal/0/recorded"));
  int legs = 0;
  // Leg steps are named signal/0/leg/ followed by the ticket, one per order sent; three orders
  // give three steps.
  for (const auto& [name, value] : st) legs += name.starts_with("signal/0/leg/");
  EXPECT_EQ(legs, 3);
  EXPECT_EQ(term.Log("ORDER").size(), 3u);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Action, "open");
  EXPECT_EQ(recs[0].ID, placing->ID);
  EXPECT_EQ(recs[0].Legs.size(), 3u);
  ASSERT_FALSE(notices().empty());
  EXPECT_EQ(notices().front().Text, "XAUUSD BUY opened · 0.03 lots");
  EXPECT_TRUE(open().empty());
}

TEST_F(PipelineTest, WithoutALiveTerminalWithinTheLiveWaitTheSignalIsSkippedAndTheMissTold) {
  // connected false means no terminal at all; connected but not live means no login, which gives a
  // different skip key and cause.
  struct Case {
    bool connected;
    std::string key;
    std::string cause;
  };
  std::int64_t id = 0;
  for (const auto& c : {Case{false, "bridge.signal_skipped", "no_terminal"},
                        Case{true, "bridge.signal_skipped_no_login", "no_login"}}) {
    SCOPED_TRACE(c.cause);
    link.live = false;
    link.connected = c.connected;
    reader->Push(signals({GoldBuy()}));
    ++id;
    keep(id);
    TimePoint start = clock.Now();
    std::atomic<bool> done{false};
    std::thread th([&] {
      p->HandleArrival(Context::Background(), "listener-1", kCall, start, MessageRef{id}, kPeer);
      done = true;
    });
    // The pipeline is now waiting for the terminal to come live.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(std::chrono::seconds(59));
    // The short real sleep gives the worker thread time to finish if it wrongly stopped waiting
    // before 60 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "still waiting at 59 s";
    // Moves the clock on so the 60 s live wait can expire and the signal is skipped.
    runClock(th, done, std::chrono::seconds(60));
    EXPECT_GE(clock.Now() - start, std::chrono::seconds(60));
    auto rec = records().front();
    EXPECT_EQ(rec.Action, "skip");
    std::lock_guard lk(mu);
    // Each skip reports the source and the cause, joined by a colon.
    EXPECT_EQ(missed.back(), "listener-1:" + c.cause);
    EXPECT_TRUE(term.Log("ORDER").empty());
  }
  // Records come newest first: recs[0] is the no_login case and recs[1] the no_terminal case.
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].Reasons,
            signal::List<std::string>({i18n::English().S("bridge.signal_skipped")}));
  EXPECT_EQ(recs[0].Reasons,
            signal::List<std::string>({i18n::English().S("bridge.signal_skipped_no_login")}));
}

// Cancelling while the signal waits for the terminal leaves no record, no skip report and no
// recorded step.
TEST_F(PipelineTest, TheAppEndingWhileASignalWaitsForTheTerminalCutsTheHandlingShort) {
  link.live = false;
  reader->Push(signals({GoldBuy()}));
  keep(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread th([&, ctx = ctx] {
    p->HandleArrival(ctx, "listener-1", kCall, clock.Now(), MessageRef{1}, kPeer);
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  cancel();
  th.join();
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(steps(1).contains("signal/0/recorded"));
  // The read step survives the cancel, so a later start can continue without a second read.
  EXPECT_TRUE(steps(1).contains("read")) << "the reading is kept for the next start";
  EXPECT_EQ(open().size(), 1u);
  std::lock_guard lk(mu);
  EXPECT_TRUE(missed.empty());
}

// The terminal comes live 10 s into the 60 s wait, so the signal is placed rather than skipped.
TEST_F(PipelineTest, TheTerminalComingUpWithinTheWaitGetsTheSignalPlaced) {
  link.live = false;
  reader->Push(signals({GoldBuy()}));
  keep(1);
  std::atomic<bool> done{false};
  std::thread th([&] {
    p->HandleArrival(Context::Background(), "listener-1", kCall, clock.Now(), MessageRef{1}, kPeer);
    done = true;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(10));
  link.live = true;
  runClock(th, done, std::chrono::seconds(5));
  EXPECT_EQ(term.Log("ORDER").size(), 3u);
  EXPECT_EQ(records().front().Action, "open");
}

TEST_F(PipelineTest, ThePlacedNoticeSumsTheEntryLotsAndWarnsOfAMissingStop) {
  executor::Outcome out;
  out.Decision.Action = "open";
  // Entry lots are 0.10 plus 0.05 from the two market orders, giving 0.15; the level order's 0.05
  // is left out. The second market order has a zero stop.
  out.Placed = {executor::Placement{11, "market", 0.10, 2000, 1990, 2010, "tp1", 11},
                executor::Placement{12, "market", 0.05, 2000, 0, 2020, "tp2", 12},
                executor::Placement{0, "level", 0.05, 2030, 0, 2030, "tp3", 11}};
  signal::Signal s = GoldBuy();
  s.SourceID = "listener-1";
  for (bool require : {false, true}) {
    SCOPED_TRACE(require);
    hub.Clear();
    config::Risk r = Settings().risk;
    // The missing-stop warning appears only when require_stop_loss is set.
    r.require_stop_loss = require;
    out.Settings = r;
    // Separate IDs per pass keep the two records apart; the warning's About carries the ID.
    s.ID = require ? "sig-b" : "sig-a";
    ASSERT_TRUE(PipelineProbe::emitSignal(*p, "open", std::nullopt, s, out));
    auto n = notices();
    // With require set, the error notice comes first and the usual opened notice follows it.
    ASSERT_EQ(n.size(), require ? 2u : 1u);
    EXPECT_EQ(n.back().Text, "XAUUSD BUY opened · 0.15 lots");
    EXPECT_EQ(n.back().Level, "info");
    if (require) {
      EXPECT_EQ(n.front().Level, "error");
      EXPECT_EQ(n.front().About, "sig-b");
      EXPECT_THAT(n.front().Text, HasSubstr("opened with NO stop-loss"));
    }
  }
}

TEST_F(PipelineTest, APlacingErrorBeforeAnyOrderWentOutIsNoticedAndRetryable) {
  // Refuse makes the terminal reject ORDER with this code and text, so no order goes out.
  term.Refuse("ORDER", 10019, "No money");
  reader->Push(signals({GoldBuy()}));
  arrive(1);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  auto rec = &recs[0];
  EXPECT_EQ(rec->Error, i18n::English().S("trade.hint_10019"));
  // Retryable because the refusal came before any order went out.
  EXPECT_TRUE(rec->Retryable);
  ASSERT_FALSE(notices().empty());
  EXPECT_EQ(notices().front().Level, "error");
  EXPECT_EQ(notices().front().Text,
            "XAUUSD BUY could not be placed — " + i18n::English().S("trade.hint_10019"));
  EXPECT_TRUE(steps(1).contains("signal/0/recorded"));
}

// A trigger that raises on insert makes every write to the signals table fail, while the orders
// still go out.
TEST_F(PipelineTest, ARecordThatCannotBeWrittenDoesNotCountAsRecorded) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "signals.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON signals BEGIN "
                           "SELECT RAISE(FAIL, 'disk says no'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  reader->Push(signals({GoldBuy()}));
  arrive(1);
  EXPECT_EQ(term.Log("ORDER").size(), 3u);
  auto st = steps(1);
  EXPECT_TRUE(st.contains("signal/0/placing"));
  // Orders are out but there is no recorded step, so a later take-up must record them from the leg
  // steps.
  EXPECT_FALSE(st.contains("signal/0/recorded"));
  auto n = notices();
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.front().Level, "error");
  EXPECT_THAT(n.front().Text, HasSubstr("could not be written"));
  auto left = open();
  ASSERT_EQ(left.size(), 1u) << "the arrival stays open";

  // The journal writes again: the next take-up records the orders from the steps, with
  // nothing placed again.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "signals.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Clearing the log lets the next check show that the take-up sent no order.
  term.ClearLog();
  Intake intake(Intake::For(*p, [this] { return clock.Now(); }), {.Clock = &clock});
  ASSERT_TRUE(intake.Offer(left.front()));
  intake.Drain();
  EXPECT_TRUE(term.Log("ORDER").empty());
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Action, "open");
  EXPECT_EQ(recs[0].Legs.size(), 3u);
  EXPECT_TRUE(steps(1).contains("signal/0/recorded"));
}

// --- resumption ---

class Resumption : public PipelineTest {
 protected:
  // An arrival whose handling began placing `sig` under `id` before a restart, with the
  // given orders written down as gone out.
  void cutAfterPlacing(std::int64_t msg, const std::string& id,
                       const std::vector<executor::Placement>& legs, int of) {
    // Writes the steps a handling would have left: the read, the placing id, and one leg step per
    // order sent, each carrying of, the number of orders planned.
    keep(msg);
    signal::Signal sig = GoldBuy();
    sig.SourceID = "listener-1";
    // An ASSERT inside this void lambda returns only from the lambda, not the test, so the later
    // steps are still written.
    auto put = [&](const std::string& step, const std::string& value) {
      ASSERT_TRUE(sigs->ArrivalStep(Context::Background(), kPeer, msg, step, value).ok());
    };
    put("read", EncodeRead(readResult{{sig}, std::nullopt, std::nullopt}));
    put("signal/0/placing", EncodePlacing(placingStep{id, clock.Now()}));
    for (const auto& l : legs)
      put("signal/0/leg/" + std::to_string(l.Ticket), EncodeLeg(legStep{l, of}));
  }
  // Mimics a start: TakeUpArrivals offers the arrivals it takes up to a fresh Intake, and Drain
  // lets them be handled before the checks.
  void takeUp() {
    Intake intake(Intake::For(*p, [this] { return clock.Now(); }), {.Clock = &clock});
    p->TakeUpArrivals(Context::Background(), [&](const store::Arrival& a) { intake.Offer(a); });
    intake.Drain();
  }
  // Adds an open 0.01-lot XAUUSD buy at 2000.5 with stop 1990 to the terminal and returns its
  // ticket; tp tells the positions apart.
  std::uint64_t position(double tp) {
    wire::Position pos;
    pos.Symbol = "XAUUSD";
    pos.Side = "buy";
    pos.Lots = 0.01;
    pos.OpenPrice = 2000.5;
    pos.SL = 1990;
    pos.TP = tp;
    pos.Opened = clock.Now();
    return term.AddPosition(pos);
  }
};

// Two positions exist, and two leg steps name them out of three planned. Take-up records them with
// no new order and reports 2 of 3.
TEST_F(Resumption, TwoOfThreeOrdersOutGiveOneOpenRecordAndNoNewOrder) {
  std::uint64_t t1 = position(2010), t2 = position(2020);
  cutAfterPlacing(1, "grp-1",
                  {executor::Placement{t1, "market", 0.01, 2000.5, 1990, 2010, "tp1", t1},
                   executor::Placement{t2, "market", 0.01, 2000.5, 1990, 2020, "tp2", t2}},
                  3);
  clock.Advance(std::chrono::seconds(30));
  takeUp();
  EXPECT_TRUE(term.Log("ORDER").empty());
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  auto rec = &recs[0];
  EXPECT_EQ(rec->ID, "grp-1");
  EXPECT_EQ(rec->Action, "open");
  EXPECT_EQ(rec->Reasons, signal::List<std::string>({i18n::English().S(
                              "reason.placed_before_restart", std::int64_t{2}, std::int64_t{3})}));
  ASSERT_EQ(rec->Legs.size(), 2u);
  for (const auto& l : rec->Legs) EXPECT_EQ(l.FillPrice, 2000.5) << l.Ticket;
  std::lock_guard lk(mu);
  EXPECT_THAT(reclaimed, ElementsAre("grp-1"));
}

// The position at tp 2050 already belongs to the recorded signal other. With no leg steps, take-up
// adopts only the unclaimed position.
TEST_F(Resumption, AnOrderOutThatNoStepNamedIsAdoptedButAnotherSignalsIsNot) {
  std::uint64_t mine = position(2010);
  std::uint64_t theirs = position(2050);
  signal::Signal other = GoldBuy({2050});
  other.ID = "other";
  other.SourceID = "listener-1";
  executor::Outcome out;
  out.Decision.Action = "open";
  out.Placed = {executor::Placement{theirs, "market", 0.01, 2000.5, 1990, 2050, "tp1", theirs}};
  ASSERT_TRUE(PipelineProbe::emitSignal(*p, "open", std::nullopt, other, out));
  cutAfterPlacing(1, "grp-1", {}, 0);
  takeUp();
  auto rec = sigs->LoadSignal(Context::Background(), "grp-1");
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->Legs.size(), 1u);
  EXPECT_EQ(rec->Legs[0].Ticket, mine);
}

// The record under grp-1 already lists t1, so take-up keeps that order and queues no approval.
TEST_F(Resumption, AnOrderItsOwnEarlierRecordHoldsIsKept) {
  // A take-up recorded the order and was cut short before its step "recorded".
  std::uint64_t t1 = position(2010);
  signal::Signal sig = GoldBuy();
  sig.ID = "grp-1";
  sig.SourceID = "listener-1";
  executor::Outcome out;
  out.Decision.Action = "open";
  out.Placed = {executor::Placement{t1, "market", 0.01, 2000.5, 1990, 2010, "", t1}};
  ASSERT_TRUE(PipelineProbe::emitSignal(*p, "open", std::nullopt, sig, out));
  cutAfterPlacing(1, "grp-1", {}, 0);
  takeUp();
  auto rec = sigs->LoadSignal(Context::Background(), "grp-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Action, "open");
  ASSERT_EQ(rec->Legs.size(), 1u);
  EXPECT_EQ(rec->Legs[0].Ticket, t1);
  EXPECT_TRUE(p->Queue().List().empty());
}

// No positions and no leg steps mean nothing went out, so the signal is queued for approval
// instead of being placed late.
TEST_F(Resumption, NothingOutMeansTheSignalWaitsForApproval) {
  cutAfterPlacing(1, "grp-1", {}, 0);
  takeUp();
  EXPECT_TRUE(term.Log("ORDER").empty());
  auto q = p->Queue().List();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Signal.ID, "grp-1");
  auto rec = sigs->LoadSignal(Context::Background(), "grp-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Action, "awaiting_approval");
  EXPECT_EQ(rec->Reasons, signal::List<std::string>(
                              {i18n::English().S("reason.picked_up_late", std::int64_t{1})}));
}

// The read and parking steps plus a queued approval stand for a parking cut short; take-up must
// find that approval rather than add another.
TEST_F(Resumption, AParkingResumedFindsItsApprovalAndAddsNoSecond) {
  keep(1);
  signal::Signal sig = GoldBuy();
  sig.SourceID = "listener-1";
  ASSERT_TRUE(sigs->ArrivalStep(Context::Background(), kPeer, 1, "read",
                                EncodeRead(readResult{{sig}, std::nullopt, std::nullopt}))
                  .ok());
  parkStep park{"park-1", "", false, 3, "reason.picked_up_late", false};
  ASSERT_TRUE(
      sigs->ArrivalStep(Context::Background(), kPeer, 1, "signal/0/parking", EncodePark(park))
          .ok());
  sig.ID = "park-1";
  p->Queue().Add(sig, "", false, 3);
  takeUp();
  EXPECT_EQ(p->Queue().List().size(), 1u);
  auto rec = sigs->LoadSignal(Context::Background(), "park-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Action, "awaiting_approval");
  EXPECT_TRUE(term.Log("ORDER").empty());
}

TEST_F(Resumption, AnUnreachableTerminalLeavesTheArrivalOpenForTheNextTakeUp) {
  std::uint64_t t1 = position(2010);
  cutAfterPlacing(1, "grp-1", {}, 0);
  link.live = false;
  {
    Intake intake(Intake::For(*p, [this] { return clock.Now(); }), {.Clock = &clock});
    p->TakeUpArrivals(Context::Background(), [&](const store::Arrival& a) { intake.Offer(a); });
    // Steps the clock in 250 ms slices, waiting up to 200 ms real time for a waiter each time, so
    // each wait the take-up starts over 61 s is released; 61 s passes the 60 s live wait.
    TimePoint until = clock.Now() + std::chrono::seconds(61);
    while (clock.Now() < until) {
      clock.AwaitWaiters(1, std::chrono::milliseconds(200));
      clock.Advance(std::chrono::milliseconds(250));
    }
    intake.Drain();
  }
  EXPECT_FALSE(steps(1).contains("signal/0/recorded"));
  EXPECT_TRUE(records().empty());
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Level, "warn");
  EXPECT_THAT(n[0].Text, HasSubstr("Gold room"));

  // With the terminal back, the next take-up adopts position t1 and closes the arrival.
  link.live = true;
  takeUp();
  auto rec = sigs->LoadSignal(Context::Background(), "grp-1");
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->Legs.size(), 1u);
  EXPECT_EQ(rec->Legs[0].Ticket, t1);
  EXPECT_TRUE(open().empty());
}

// Message 1 has no steps, while message 2 has a placing step but no record.
TEST_F(Resumption, AnArrivalTakenUpThreeTimesIsGivenUpUnlessAPlacementAwaitsItsRecord) {
  keep(1, "hello, gold 2390 2410");
  cutAfterPlacing(2, "grp-2", {}, 0);
  for (int i = 0; i < 3; ++i) (void)open();  // three starts that did not get through
  // Collects the message ids that TakeUpArrivals offers.
  std::vector<std::int64_t> handed;
  p->TakeUpArrivals(Context::Background(),
                    [&](const store::Arrival& a) { handed.push_back(a.MsgID); });
  // Message 1 is given up after three starts; message 2 is still offered because its placing
  // awaits a record.
  EXPECT_THAT(handed, ElementsAre(2));
  auto left = open();
  // The given-up arrival no longer appears among the open ones.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].MsgID, 2);
}

// The JSON arrival is merged and the unparsable one skipped; the approved state removes the queued
// approval, and the waiting state with broken signal data adopts nothing.
TEST_F(PipelineTest, WhatTheAccountsOtherComputersLeftIsMergedOrSkippedOneByOne) {
  signal::Signal sig = GoldBuy();
  sig.ID = "waits-here";
  sig.SourceID = "listener-1";
  p->Queue().Add(sig, "", false, 0);
  // A stored arrival in its JSON form, with an outcome step already set.
  std::string shape =
      R"({"peer":"ch100","msg_id":9,"source":"listener-1","text":"hello 9","posted":"2026-01-05T09:00:00Z","received":"2026-01-05T09:00:00Z","tries":1,"steps":{"outcome":"not_a_signal"}})";
  auto [merged, adopted] =
      p->TakeFromAccount({shape, "not json"}, {api::ApprovalState{"waits-here", "approved", ""},
                                               api::ApprovalState{"other", "waiting", "{broken"}});
  EXPECT_EQ(merged, 1);
  EXPECT_EQ(adopted, 0);
  EXPECT_TRUE(p->Queue().List().empty()) << "a state other than waiting drops the approval";
  EXPECT_EQ(steps(9)["outcome"], "not_a_signal");
}

// --- wording and small functions ---

TEST(TradeWording, KnownCodesGetTheirHintOthersTheGeneralOne) {
  const i18n::T& en = i18n::English();
  struct Case {
    Error err;
    std::string want;
  };
  // Known codes map to their own hint, an unknown code to the general hint naming the code, and a
  // zero code with "no such position" to the no-position hint; a plain error keeps its text.
  std::vector<Case> cases = {
      {bridge::NewTradeError(10019, "No money"), en.S("trade.hint_10019")},
      {bridge::NewTradeError(10040, "too many"), en.S("trade.hint_other", std::int64_t{10040})},
      {bridge::NewTradeError(0, "no such position"), en.S("trade.hint_no_position")},
      {Error("something odd"), "something odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(TradeErrorMsg(en, c.err), c.want) << c.err.Text();
  EXPECT_THAT(en.S("trade.hint_other", std::int64_t{10040}), HasSubstr("10040"));
  // A plain error that carries no trade code gets no hint.
  EXPECT_EQ(TradeHint(en, Error("plain")), "");
}

TEST(SmallFunctions, CutTextCountsCharactersNotBytes) {
  std::string gold = "золото";  // six two-byte letters
  EXPECT_EQ(cutText(gold, 6), gold);
  // Cutting to 3 characters keeps three letters, six bytes, and adds the ellipsis.
  EXPECT_EQ(cutText(gold, 3), "зол…");
  std::string k1000(1000, 'a');
  EXPECT_EQ(cutText(k1000, 1000), k1000);
  // 1001 characters are cut to 1000 plus the ellipsis; exactly 1000 stays as it is.
  EXPECT_EQ(cutText(k1000 + "b", 1000), k1000 + "…");
  // A log text of at most 120 bytes is never cut inside a character.
  std::string euro = std::string(119, 'a') + "€€";  // "€" is three bytes
  // The input is 125 bytes: the first euro would fill bytes 120 to 122, past the limit, so only
  // the 119 letters are kept before the ellipsis.
  EXPECT_EQ(cutBytes(euro, 120), std::string(119, 'a') + "…");
  EXPECT_EQ(cutBytes(std::string(120, 'a'), 120), std::string(120, 'a'));
  // 118 letters plus one euro is exactly 121 bytes, so with a limit of 121 nothing is cut.
  EXPECT_EQ(cutBytes(std::string(118, 'a') + "€", 121), std::string(118, 'a') + "€");
  EXPECT_EQ(priceAt(2, 2390.456), 2390.46);
  // Zero digits leaves the price unrounded rather than rounding it to a whole number.
  EXPECT_EQ(priceAt(0, 2390.456), 2390.456);
}

TEST(StepValues, ReadBackAsWritten) {
  signal::Signal s = GoldBuy();
  s.MsgID = 42;
  parse::Followup f;
  f.Action = "close";
  signal::Note why{"no_call", {}};
  auto r = DecodeRead(EncodeRead(readResult{{s}, f, why}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->signals.size(), 1u);
  EXPECT_EQ(r->signals[0].MsgID, 42);
  EXPECT_EQ(r->followup->Action, "close");
  EXPECT_EQ(r->why->Key, "no_call");
  parkStep park{"id-1", "dupe", true, 3, "reason.picked_up_late", true};
  auto pk = DecodePark(EncodePark(park));
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->ID, "id-1");
  EXPECT_EQ(pk->DupeOf, "dupe");
  EXPECT_TRUE(pk->Exact && pk->Held);
  EXPECT_EQ(pk->Late, 3);
  legStep leg{
      executor::Placement{18446744073709551615ull, "market", 0.05, 2000, 1990, 2010, "tp1", 7}, 3};
  auto lg = DecodeLeg(EncodeLeg(leg));
  ASSERT_TRUE(lg);
  EXPECT_EQ(lg->Placement, leg.Placement);
  EXPECT_EQ(lg->Of, 3);
  // 200 nested brackets must be rejected, not parsed.
  const std::string deep(200, '[');
  // Empty input, an array, an object with a numeric id and deep nesting must each fail every
  // decoder.
  for (std::string_view bad : {std::string_view(""), std::string_view("[]"),
                               std::string_view("{\"id\":5}"), std::string_view(deep)}) {
    EXPECT_FALSE(DecodePark(bad)) << bad;
    EXPECT_FALSE(DecodePlacing(bad)) << bad;
    EXPECT_FALSE(DecodeLeg(bad)) << bad;
  }
}

}  // namespace
}  // namespace kvn::listen
