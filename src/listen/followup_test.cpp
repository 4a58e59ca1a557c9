// Follow-ups through the arrival entry, against a real signal journal in a temporary folder,
// a real executor over the fake terminal, an in-memory notice centre and the manual clock
// (the pipeline's test fixture).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "i18n/translator.h"
#include "listen/test_fixture.h"

namespace kvn::listen {
namespace {

using namespace std::chrono_literals;

const Context kBg = Context::Background();

// Every follow-up built here carries ParseID 77, and the tests check that this ID comes back on
// the journal's follow-up records.
parse::Followup action(std::string word, std::string symbol = "") {
  parse::Followup f;
  f.Action = std::move(word);
  f.Symbol = std::move(symbol);
  f.ParseID = 77;
  return f;
}

// English text for a key, so that expectations follow the translation tables and are not copied
// into the tests.
std::string en(std::string_view key) {
  return i18n::English().S(key);
}

class FollowupTest : public PipelineTest {
 public:
  void SetUp() override {
    // The base fixture comes first, then a build with the default listener and modes, so each test
    // starts from the same pipeline.
    PipelineTest::SetUp();
    configure();
  }

  // Builds the executor and the pipeline again with these listeners and follow-up settings.
  void configure(std::vector<config::Source> sources = {GoldRoom()},
                 config::Followups modes = {"follow", "follow", 50}) {
    cfg = Settings(std::move(sources));
    // The third field is the share a partial close uses when the message gives none: with 50, a
    // 0.04-lot position closes 0.02.
    cfg.risk.followups = modes;
    build(cfg);
  }
  // An empty journal of its own, and the pipeline built again over it.
  void freshStore(std::int64_t n) {
    // The pipeline and executor are dropped before the old journal is closed. The close status is
    // ignored, since only the new journal matters.
    p.reset();
    ex.reset();
    (void)sigs->Close();
    store::Options o;
    o.clock = &clock;
    // The folder is named after `n`, so each table row gets a journal of its own. The store runs
    // on the manual clock, so its times follow `Advance`.
    auto s = store::SignalStore::OpenSignals(kBg, dir / ("row-" + std::to_string(n)), o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    sigs = std::shared_ptr<store::SignalStore>(std::move(*s));
    // The rebuild makes the new pipeline and executor run over the new journal.
    configure();
  }

  // A position on the paper account.
  std::uint64_t position(std::string side, double lots = 0.02, double sl = 0) {
    wire::Position p;
    p.Symbol = "XAUUSD";
    p.Side = side;
    p.Lots = lots;
    // The open price depends on the side. The returned ticket is whatever number the fake terminal
    // gives the position.
    p.OpenPrice = side == "buy" ? 2000.5 : 2000;
    p.SL = sl;
    return term.AddPosition(p);
  }

  // An "open" record of message `msg` whose legs hold these positions.
  void record(const std::string& id, std::int64_t msg, const std::string& side,
              const std::vector<std::uint64_t>& positions, std::vector<std::uint64_t> closed = {}) {
    store::Signal s;
    s.ID = id;
    s.Source = "listener-1";
    s.Symbol = "XAUUSD";
    s.Side = side;
    s.Action = "open";
    s.MsgID = msg;
    auto leg = [&](std::uint64_t ticket, bool is_closed) {
      store::Leg l;
      l.Ticket = ticket;
      l.Position = ticket;
      l.Type = "market";
      // Roles are numbered from the legs so far, open legs first: positions {p1, p2} with closed
      // {9001} give tp1, tp2 and tp3, and only tp3 is closed.
      l.Role = "tp" + std::to_string(s.Legs.size() + 1);
      l.Lots = 0.02;
      l.Entry = 2000.5;
      l.Closed = is_closed;
      s.Legs.push_back(l);
    };
    for (auto p : positions) leg(p, false);
    for (auto p : closed) leg(p, true);
    ASSERT_TRUE(sigs->RecordSignal(kBg, s).ok());
    // Each record moves the clock one second, so records written one after another carry distinct,
    // ordered times.
    clock.Advance(1s);
  }

  // Chat message `msg`, answering `reply_to`, read as the follow-up `f`. The texts hold a
  // number and a trade word, so that the prefilter lets them through to the reader.
  void handle(std::int64_t msg, std::int64_t reply_to, const parse::Followup& f,
              std::string text = "close 1 now") {
    ScriptedReader::Answer a;
    a.followup = f;
    // The scripted answer is queued before the message arrives, so the reader hands back `f` for
    // this message.
    reader->Push(a);
    MessageRef ref;
    ref.ReplyTo = reply_to;
    arrive(msg, text, ref);
  }
  // The same message taken up again after a restart, with the steps written so far.
  void again(std::int64_t msg, std::int64_t reply_to, std::string text = "close 1 now") {
    // No answer is queued here, so the handling has to go by the steps the journal already holds
    // for `msg`.
    MessageRef ref;
    ref.ReplyTo = reply_to;
    arrive(msg, text, ref);
  }
  // The steps an interrupted handling of `msg` left: its reading of `f`, and `more`.
  void leftOver(std::int64_t msg, const parse::Followup& f,
                const std::vector<std::string>& more = {}) {
    keep(msg, "close 1 now");
    readResult r;
    r.followup = f;
    // The "read" step is written in the pipeline's own encoding, so a resumption takes it as an
    // earlier reading of `f`.
    ASSERT_TRUE(sigs->ArrivalStep(kBg, kPeer, msg, "read", EncodeRead(r)).ok());
    for (const auto& name : more) {
      // Each entry is "name=value", split at the first '='. "followup/0/sig-a/sending=" gives that
      // step name with an empty value.
      auto eq = name.find('=');
      ASSERT_TRUE(sigs->ArrivalStep(kBg, kPeer, msg, name.substr(0, eq), name.substr(eq + 1)).ok());
    }
  }

  std::vector<store::SignalLog> followupLogs() {
    store::ActivityQuery q;
    q.Kinds = {"followup"};
    // Oldest first, so records follow the order they were written. The table test relies on this
    // when it reads from `logs_before` onward.
    q.Oldest = true;
    return sigs->ActivityList(kBg, q);
  }
  // The trade requests the terminal received, leaving out reads.
  std::vector<std::string> trades() {
    std::vector<std::string> out;
    for (const auto& r : term.Log()) {
      if (r.Kind == "CLOSE" || r.Kind == "CLOSE_PART" || r.Kind == "MODIFY" || r.Kind == "CANCEL" ||
          r.Kind == "ORDER") {
        // Only requests that change the account are kept, each shown as "KIND ticket". Reads and
        // other kinds are left out.
        out.push_back(r.Kind + " " + r.Args.at("ticket"));
      }
    }
    return out;
  }

  config::Config cfg;
};

TEST_F(FollowupTest, ACloseReplyClosesExactlyTheAnsweredMessagesSignals) {
  const auto a1 = position("buy"), a2 = position("buy"), b1 = position("sell");
  const auto other = position("buy");
  record("sig-a", 100, "buy", {a1, a2});
  record("sig-b", 100, "sell", {b1});
  record("sig-c", 200, "buy", {other});  // the same symbol, another message

  // The reply goes to message 100, so both of its signals are targets and sig-c is not, though it
  // is on the same symbol.
  handle(300, 100, action("close"));

  std::vector<std::string> sent = trades();
  std::sort(sent.begin(), sent.end());
  std::vector<std::string> want = {"CLOSE " + std::to_string(a1), "CLOSE " + std::to_string(a2),
                                   "CLOSE " + std::to_string(b1)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent, want);
  ASSERT_EQ(term.OpenPositions().size(), 1u);
  EXPECT_EQ(term.OpenPositions()[0].Ticket, other);

  auto logs = followupLogs();
  ASSERT_EQ(logs.size(), 2u);
  // There is one record per signal, compared as a set because the two may be written in either
  // order.
  std::set<std::string> ids{logs[0].Signal, logs[1].Signal};
  EXPECT_EQ(ids, (std::set<std::string>{"sig-a", "sig-b"}));
  for (const auto& l : logs) {
    EXPECT_EQ(l.Message, "close");
    EXPECT_EQ(l.MsgID, 300);
    EXPECT_EQ(l.ReplyTo, 100);
    EXPECT_EQ(l.ParseID, 77);
    EXPECT_EQ(l.Text, "close 1 now");
  }
  // The done count is the number of legs sent: two for sig-a and one for sig-b.
  EXPECT_EQ(steps(300).at("followup/0/sig-a/done"), "2");
  EXPECT_EQ(steps(300).at("followup/0/sig-b/done"), "1");

  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Level, "info");
  // The notice sums the trades over every target: 2 + 1 = 3.
  EXPECT_EQ(n[0].Text, "The group’s follow-up — close the trade: applied to 3 trades");
}

TEST_F(FollowupTest, ASidedCloseLeavesTheOtherSideUntouchedAndUnrecorded) {
  const auto a1 = position("buy"), b1 = position("sell");
  record("sig-a", 100, "buy", {a1});
  record("sig-b", 100, "sell", {b1});
  parse::Followup f = action("close");
  f.Side = "sell";

  handle(300, 100, f);

  EXPECT_EQ(trades(), (std::vector<std::string>{"CLOSE " + std::to_string(b1)}));
  auto logs = followupLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Signal, "sig-b");
  // The buy signal was filtered out before any step, so it has no "sending" step at all.
  EXPECT_EQ(steps(300).count("followup/0/sig-a/sending"), 0u);
}

TEST_F(FollowupTest, AStopEditMovesTheStopOnTheOpenLegsOnly) {
  const auto p1 = position("buy", 0.02, 1980), p2 = position("buy", 0.02, 1980);
  // Ticket 9001 is a closed leg, so only p1 and p2 get a MODIFY. The message is not a reply
  // (reply_to 0), so the named symbol picks sig-a.
  record("sig-a", 100, "buy", {p1, p2}, {9001});
  parse::Followup f = action("sl", "XAUUSD");
  f.Price = 1990;

  handle(300, 0, f, "move SL to 1990");

  std::vector<std::string> sent = trades();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"MODIFY " + std::to_string(p1),
                                            "MODIFY " + std::to_string(p2)}));
  for (const auto& p : term.OpenPositions()) EXPECT_DOUBLE_EQ(p.SL, 1990) << p.Ticket;
  auto logs = followupLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Signal, "sig-a");
  EXPECT_EQ(logs[0].Reached.size(), 2u);
  EXPECT_EQ(steps(300).at("followup/0/sig-a/done"), "2");
}

TEST_F(FollowupTest, ARestartDuringAPartialCloseSendsNothingAgain) {
  const auto p1 = position("buy", 0.04);
  record("sig-a", 100, "buy", {p1});
  // The earlier handling was about to send the partial close when the app stopped.
  parse::Followup f = action("close_partial");
  f.Fraction = 0.5;
  // The step shows the partial close was being sent but has no "done", so whether it went out
  // cannot be told.
  leftOver(300, f, {"followup/0/sig-a/sending="});

  again(300, 100);

  // Nothing is sent again, the lots stay at 0.04, done is "0", and the record gives
  // followup.cut_partial.
  EXPECT_EQ(trades(), std::vector<std::string>{});
  EXPECT_DOUBLE_EQ(term.OpenPositions().at(0).Lots, 0.04);
  EXPECT_EQ(steps(300).at("followup/0/sig-a/done"), "0");
  auto logs = followupLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Reasons, std::vector<std::string>{en("followup.cut_partial")});

  // A plain close cut short in the same spot is sent again.
  leftOver(301, action("close"), {"followup/0/sig-a/sending="});
  // The same interrupted step on a plain close leads to a new CLOSE and done "1".
  again(301, 100);
  EXPECT_EQ(trades(), (std::vector<std::string>{"CLOSE " + std::to_string(p1)}));
  EXPECT_EQ(steps(301).at("followup/0/sig-a/done"), "1");
}

TEST_F(FollowupTest, AResumedHandlingWithEveryTargetDoneNoticesOnceWithTheRecordedCounts) {
  const auto p1 = position("buy");
  record("sig-a", 100, "buy", {p1});
  // Done is recorded as 2 while sig-a holds one position, so the notice below can only come from
  // the recorded count.
  leftOver(300, action("close"), {"followup/0/sig-a/done=2"});

  again(300, 100);

  EXPECT_EQ(trades(), std::vector<std::string>{});
  EXPECT_TRUE(followupLogs().empty());
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Level, "info");
  EXPECT_EQ(n[0].Text, "The group’s follow-up — close the trade: applied to 2 trades");

  // The second resumption finds the notice step already written and raises no second notice.
  again(300, 100);  // the notice step is found now
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(FollowupTest, ATrailSetsTheSignalsGroupTrail) {
  const auto p1 = position("buy"), p2 = position("buy");
  record("sig-a", 100, "buy", {p1, p2});
  parse::Followup f = action("trail");
  f.Pips = 15;

  handle(300, 100, f, "trail 15 pips");

  auto s = sigs->LoadSignal(kBg, "sig-a");
  ASSERT_TRUE(s);
  // The trail is stored on the signal itself. The record's line is built from the English text
  // with the values shown.
  EXPECT_DOUBLE_EQ(s->GroupTrail, 15);
  auto logs = followupLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Reasons,
            std::vector<std::string>{i18n::English().S("followup.trail_set", 15.0, 2)});
}

TEST_F(FollowupTest, APartialCloseWithoutAShareClosesTheConfiguredShare) {
  const auto p1 = position("buy", 0.04);
  record("sig-a", 100, "buy", {p1});

  handle(300, 100, action("close_partial"), "close some");

  auto part = term.Log("CLOSE_PART");
  ASSERT_EQ(part.size(), 1u);
  // The message gave no share, so the configured 50% applies: 0.04 × 0.5 = 0.02 lots.
  EXPECT_EQ(part[0].Args.at("lots"), "0.02");
  auto logs = followupLogs();
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_FALSE(logs[0].Reasons.empty());
  EXPECT_EQ(
      logs[0].Reasons[0].rfind("The message gave no share to close: 50% was closed, as set in", 0),
      0u)
      << logs[0].Reasons[0];
  // The record keeps the fraction exactly as parsed, zero, not the share that was applied.
  EXPECT_EQ(logs[0].Fraction, 0);  // as the message gave it
}

// Instructions that are refused or skipped: nothing is sent, each action is noted once
// (and not again when the handling is taken up again), and a notice only where one is due.
TEST_F(FollowupTest, RefusalsAndSkipsAreNotedOnceAndSendNothing) {
  // Each row sets up the world, gives the follow-up and what it answers, the one English line
  // every action should record, and whether a warning notice is expected.
  struct Row {
    std::string name;
    std::function<void(FollowupTest&)> arrange;
    parse::Followup f;
    std::int64_t reply_to;
    std::string line;  // the English line of every action
    bool notice;
    parse::Followup then = action("cancel");  // a second action, refused or skipped alike
  };
  parse::Followup pips = action("sl");
  pips.Pips = 20;
  parse::Followup tp_pips = action("tp");
  tp_pips.Pips = 40;
  // Two listeners on one chat, told apart by symbol, make the shared-chat row.
  config::Source other = GoldRoom("listener-2", "Silver room");
  other.symbols = {"XAGUSD"};
  config::Source mine = GoldRoom();
  mine.symbols = {"XAUUSD"};
  const std::vector<Row> rows = {
      {"two live signals and nothing named",
       [](FollowupTest& t) {
         t.record("sig-a", 100, "buy", {t.position("buy")});
         t.record("sig-b", 101, "buy", {t.position("buy")});
       },
       action("close"), 0, i18n::English().S("followup.ambiguous_any", 2), true},
      {"nothing live", [](FollowupTest&) {}, action("close"), 0, en("followup.nothing_live"), true},
      {"no signal on the symbol named",
       [](FollowupTest& t) { t.record("sig-a", 100, "buy", {t.position("buy")}); },
       action("close", "EURUSD"), 0, i18n::English().S("followup.no_match", "EURUSD"), true},
      {"a stop in pips",
       [](FollowupTest& t) { t.record("sig-a", 100, "buy", {t.position("buy")}); }, pips, 100,
       en("followup.pips_ignored"), true, tp_pips},
      {"exits left to the settings",
       [](FollowupTest& t) {
         // "ignore" in the first mode field gives the followup.ignored_exits line for a close.
         t.configure({GoldRoom()}, {"ignore", "follow", 50});
         t.record("sig-a", 100, "buy", {t.position("buy")});
       },
       action("close"), 100, en("followup.ignored_exits"), true},
      {"a listener on watch",
       [](FollowupTest& t) {
         config::Source s = GoldRoom();
         s.mode = "watch";
         t.configure({s});
         t.record("sig-a", 100, "buy", {t.position("buy")});
       },
       action("close"), 100, en("followup.watch_only"), false},
      {"a chat shared by symbol",
       [mine, other](FollowupTest& t) {
         t.configure({mine, other});
         t.record("sig-a", 100, "buy", {t.position("buy")});
       },
       action("close"), 100, en("followup.shared_chat"), false},
      {"the account on hold",
       [](FollowupTest& t) {
         t.p->SetAccountHold("reason.account_login");
         t.record("sig-a", 100, "buy", {t.position("buy")});
       },
       action("close"), 100, en("reason.account_login"), false},
  };
  // `freshStore(msg)` runs before the increment, so the folders are row-500, row-501 and so on,
  // and the handled messages are 501, 502 and so on.
  std::int64_t msg = 500;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    freshStore(msg);
    r.arrange(*this);
    // The terminal log is cleared after the arranging, so `trades()` sees only what the handling
    // asked for.
    term.ClearLog();
    // Notices carry over between rows because freshStore does not replace the notice centre, so
    // counts are measured from here.
    const auto notices_before = notices().size();
    const auto logs_before = followupLogs().size();
    parse::Followup f = r.f;
    // A second action is attached, so every row checks that both actions are noted, at indexes 0
    // and 1.
    f.Then = {r.then};

    handle(++msg, r.reply_to, f);
    again(msg, r.reply_to);  // taken up again: nothing is noted twice

    EXPECT_EQ(trades(), std::vector<std::string>{});
    auto logs = followupLogs();
    // There are exactly two records, one per action, even after the resumption. Neither names a
    // signal.
    ASSERT_EQ(logs.size(), logs_before + 2);
    for (std::size_t i = logs_before; i < logs.size(); ++i) {
      EXPECT_EQ(logs[i].Reasons, std::vector<std::string>{r.line});
      EXPECT_EQ(logs[i].Signal, "");
    }
    EXPECT_EQ(steps(msg).count("followup/0/noted"), 1u);
    EXPECT_EQ(steps(msg).count("followup/1/noted"), 1u);
    // At most one notice for the two actions and two handlings, and only for rows that expect one.
    EXPECT_EQ(notices().size(), notices_before + (r.notice ? 1 : 0));
    if (r.notice) {
      EXPECT_EQ(notices().back().Level, "warn");
    }
  }
}

TEST_F(FollowupTest, NoLiveTerminalNotesEveryActionAndWarnsOnce) {
  record("sig-a", 100, "buy", {position("buy")});
  // The terminal is not logged in, so the handling waits for it to come live.
  link.live = false;
  // Moves the clock on whenever the handling waits for the terminal.
  std::jthread advance([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Whenever one waiter is blocked on the manual clock, the clock moves on a second, so the
      // wait runs out without real time passing.
      if (clock.AwaitWaiters(1, 20ms)) clock.Advance(1s);
    }
  });

  handle(300, 100, action("close"));
  again(300, 100);  // taken up again: noted and told once
  // The thread is stopped and joined before the checks, so it no longer moves the clock.
  advance.request_stop();
  advance.join();

  EXPECT_EQ(trades(), std::vector<std::string>{});
  auto logs = followupLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Reasons, std::vector<std::string>{en("followup.no_terminal_login")});
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Level, "warn");
  EXPECT_EQ(n[0].Text, "The group’s follow-up — " + en("followup.no_terminal_login"));
}

TEST_F(FollowupTest, TheLogLineCutsTheTextAtACharacterBoundary) {
  log::CaptureLog logs;
  // A two-byte character across the 120th byte.
  const std::string head = "close1" + std::string(113, 'a');
  const std::string text = head + "é" + "bbbb";

  handle(300, 0, action("close"), text);

  EXPECT_TRUE(logs.sink().Has({"msg=follow-up", "text=" + head + "…"}))
      << ::testing::PrintToString(logs.sink().Records());
  auto stored = followupLogs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Text, text);  // the journal keeps the whole text
}

}  // namespace
}  // namespace kvn::listen
