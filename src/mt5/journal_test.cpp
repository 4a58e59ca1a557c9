/*
 * Exercises the MetaTrader journal readers against journal files written into a temporary tree
 * under today's date. The helpers build tab-separated journal lines, run-start lines and Network
 * answers. The tests cover how answer texts are classified, which run of a day's journal counts,
 * refusals and the machine line, incremental reading through Said, and LogSaid's output into a
 * logger.
 */
#include "mt5/journal.h"

#include <gtest/gtest.h>

#include "mt5/test_tree.h"
#include "platform/local_time.h"

namespace kvn::mt5 {
namespace {

using testing::Tree;
using testing::WriteText;

std::string line(const std::string& time, const std::string& source, const std::string& msg) {
  // Every test line has five tab-separated fields with the first two fixed, so only the time,
  // source and message differ between lines.
  return "KO\t0\t" + time + "\t" + source + "\t" + msg;
}
std::string start(const std::string& time) {
  // A Terminal line with this message marks the start of a run; the tests use it to split one
  // day's journal into runs, as JournalStarts counts them.
  return line(time, "Terminal", "MetaTrader 5 x64 build 4620 started for MetaQuotes Ltd.");
}
std::string answer(const std::string& time, const std::string& account, const std::string& text) {
  // Answers quote the account before a colon, e.g. answer(t, "5123", "x") gives the message
  // "'5123': x".
  return line(time, "Network", "'" + account + "': " + text);
}

// Today at a local time of day.
TimePoint at(int hour, int minute) {
  // Keeps today's local date and replaces only the time of day, so every timestamp falls on the
  // same day as now and therefore in the same journal file.
  auto lt = platform::LocalAt(std::chrono::system_clock::now());
  lt.hour = hour;
  lt.minute = minute;
  lt.second = 0;
  lt.millisecond = 0;
  return platform::LocalMoment(lt);
}

TEST(Journal, AnswerTexts) {
  struct Case {
    std::string text;
    bool is_answer;
    LoginOutcome want;
  };
  // Each case pairs a text with whether answerOf treats it as an answer and the outcome it should
  // give. "service is NOT available", "no connection" and "connection lost" set the last flag and
  // leave the reason empty. A bare "authorization on" without "failed", and a capitalised
  // "Authorized", are not answers at all.
  const Case cases[] = {
      {"authorized on Sim-Demo through Access Server #2 (ping: 30 ms)",
       true,
       {true, "Sim-Demo", "", false}},
      {"authorization on Sim-Demo failed (Invalid account)",
       true,
       {false, "Sim-Demo", "Invalid account", false}},
      {"authorization on Sim-Demo failed (service is NOT available)",
       true,
       {false, "Sim-Demo", "", true}},
      {"authorization on Sim-Demo", false, {}},
      {"no connection to Sim-Demo", true, {false, "Sim-Demo", "", true}},
      {"connection to Sim-Demo lost", true, {false, "Sim-Demo", "", true}},
      {"Authorized on Sim-Demo", false, {}},
  };
  for (const auto& c : cases) {
    // answerOf returns the outcome first and the is-answer flag second.
    auto [got, is] = answerOf(c.text);
    EXPECT_EQ(is, c.is_answer) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// The first file holds two runs and the account's answer belongs to the 09:00 run, so the 10:00
// run, which only logged "broken", gives an empty outcome.
TEST(Journal, OnlyTheLastRunCountsAndTheLaterAnswerWins) {
  Tree t;
  const fs::path data = t.root / "data-folder";
  const TimePoint now = at(12, 0);
  WriteText(journalPath(data, now),
            {start("09:00:00.000"), answer("09:00:01.000", "5123", "authorized on Sim-Demo"),
             start("10:00:00.000"), line("10:00:00.500", "Network", "broken"), ""});
  EXPECT_TRUE(LoginOutcomeOf(data, "5123", now).Empty()) << "the last run gave no answer";

  // With no start line, the whole file is one run and the later 08:00:02 answer outweighs the
  // earlier refusal; an empty account still yields the server from these answers.
  WriteText(journalPath(data, now),
            {answer("08:00:00.000", "5123", "authorization on Sim-Demo failed (Invalid account)"),
             answer("08:00:01.000", "777", "authorized on Other-Live"),
             answer("08:00:02.000", "5123", "no connection to Sim-Demo")});
  EXPECT_TRUE(LoginOutcomeOf(data, "5123", now).Unreachable) << "no start: the whole file";
  EXPECT_EQ(LoginOutcomeOf(data, "", now).Server, "Sim-Demo");
  // answerIn works on lines already read and returns the matched account as the pair's first
  // member.
  EXPECT_EQ(answerIn(*readUTF16(journalPath(data, now)), "777").first, "777");
}

TEST(Journal, RefusalsAfterALaunchAndTheMachine) {
  Tree t;
  const fs::path data = t.root / "data-folder";
  const TimePoint now = at(12, 0);
  WriteText(journalPath(data, now),
            {start("09:00:00.000"),
             line("09:00:00.100", "Terminal", "Intel Xeon, 8 x 2.4 GHz, AVX2, 16 GB memory"),
             start("11:00:00.000"),
             line("11:00:00.100", "Terminal", "Celeron, 2 x 1.1 GHz, SSE4, 4 GB memory"),
             answer("11:00:01.000", "5123", "authorization on Sim-Demo failed (Invalid account)")});
  // Two start lines give two runs; SystemLine below takes the machine line of the later run, not
  // the Xeon one.
  EXPECT_EQ(JournalStarts(data, now), 2);
  // With a count of 1, the run that began after that start holds the refusal; with 2, every start
  // is already counted and nothing is returned.
  EXPECT_EQ(RefusedAfter(data, "5123", now, 1), "Invalid account");
  EXPECT_EQ(RefusedAfter(data, "5123", now, 2), "");
  EXPECT_EQ(SystemLine(data, now), "Celeron, 2 x 1.1 GHz, SSE4, 4 GB memory");
  // A machine line without AVX is flagged, while a line with AVX2 and a text that is not a machine
  // line are not.
  EXPECT_TRUE(NoAVX(SystemLine(data, now)));
  EXPECT_FALSE(NoAVX("Intel Xeon, 8 x 2.4 GHz, AVX2, 16 GB memory"));
  EXPECT_FALSE(NoAVX("no machine here"));
  // The 11:00 run began after the since time of 10:30, so it counts as ended, and its refusal
  // supplies both the account and the reason.
  auto [account, ended] = EndedRun(data, "", at(10, 30), now);
  EXPECT_EQ(account, "5123");
  EXPECT_EQ(ended.Reason, "Invalid account");
  EXPECT_TRUE(EndedRun(data, "", at(11, 30), now).second.Empty()) << "the run began before since";
}

TEST(Journal, NewLinesOnceFromTheRunGoingOnAtSince) {
  Tree t;
  const fs::path data = t.root / "data-folder";
  const TimePoint now = at(12, 0);
  Lines journal = {start("09:00:00.000"),
                   line("09:00:01.000", "Network", "early"),
                   start("10:00:00.000"),
                   line("10:00:01.000", "LiveUpdate", "ignored"),
                   line("10:00:02.000", "Network", "in the run"),
                   "short\tline",
                   line("11:00:00.000", "Servers", "later"),
                   ""};
  WriteText(journalPath(data, now), journal);
  WriteText(data / "MQL5" / "Logs" / (DayName(now) + ".log"),
            {line("10:30:00.000", "KorvaneBridge (KVN_BRIDGE,M1)", "connected"), ""});
  Said said;
  // The 09:00 run ended before 10:30, so its lines are left out. The 10:00 run's start line is
  // kept, while the LiveUpdate line and the line with too few fields are dropped. Experts log
  // lines follow the Journal lines, with the source taken from the log line.
  EXPECT_EQ(said.New(data, at(10, 30), now, 30),
            (std::vector<std::string>{
                "Journal 10:00:00.000 Terminal: MetaTrader 5 x64 build 4620 "
                "started for MetaQuotes Ltd.",
                "Journal 10:00:02.000 Network: in the run", "Journal 11:00:00.000 Servers: later",
                "Experts 10:30:00.000 KorvaneBridge (KVN_BRIDGE,M1): connected"}));
  EXPECT_TRUE(said.New(data, at(10, 30), now, 30).empty()) << "a second look gives nothing new";
  // The new line goes in before the final empty entry, after the existing lines, so only it is new
  // to said.
  journal.insert(journal.end() - 1, line("11:30:00.000", "Network", "fresh"));
  WriteText(journalPath(data, now), journal);
  EXPECT_EQ(said.New(data, at(10, 30), now, 30),
            std::vector<std::string>{"Journal 11:30:00.000 Network: fresh"});
  // Without the mark the file is passed over silently.
  testing::Write(journalPath(data, now), "plain text\n");
  EXPECT_TRUE(said.New(data, at(10, 30), now, 30).empty());
}

TEST(Journal, LogSaidWritesIntoTheLogger) {
  Tree t;
  const fs::path exe = t.Install("MetaTrader 5");
  fs::create_directories(exe.parent_path() / "logs");  // portable: its data is its own
  const TimePoint now = std::chrono::system_clock::now();
  WriteText(journalPath(exe.parent_path(), now), {line(TimeOfDay(now), "Network", "hello"), ""});
  log::Logger logger;
  auto sink = std::make_shared<log::MemorySink>();
  logger.SetSinks({sink});
  // Since a minute ago covers the hello line; the second and third arguments appear as the
  // profile= and at= fields.
  LogSaid(&logger, exe.string(), "gold", "repair", now - std::chrono::minutes(1));
  EXPECT_TRUE(sink->Has({"MetaTrader said", "profile=gold", "at=repair", "Network: hello"}));
  // A second call over the same span has nothing new to report and logs that instead.
  LogSaid(&logger, exe.string(), "gold", "repair", now - std::chrono::minutes(1));
  EXPECT_TRUE(sink->Has({"MetaTrader wrote nothing new in its Journal or Experts log"}));
}

}  // namespace
}  // namespace kvn::mt5
