/*
 * Runs the `history` command through the fixture's run() and checks its exact output and exit
 * codes, as well as FormatLog and FigureText on their own. HistoryTest writes journal entries
 * directly into "profiles/<key>" and sets a fixed local zone, so journal times convert to
 * predictable local lines. dataFiles() lists the whole data folder to prove that read-only paths
 * create nothing. The cases cover empty journals, a missing configuration, the -n limit and its
 * ordering, the summary over all time, refused flags and profile keys, and one line layout per
 * entry kind.
 */
#include "app/history.h"

#include <stdlib.h>
#include <time.h>

#include <optional>

#include "app/app_test_fixture.h"
#include "app/token.h"
#include "store/store.h"
#include "testing/local_zone/local_zone.h"

namespace kvn::app {
namespace {

TimePoint at(const char* text) {
  // Dereferences without checking, so every text passed in must parse.
  return *store::ParseTimeText(text);
}

using testzone::LocalZone;

class HistoryTest : public AppTest {
 protected:
  // The journal of the profile `key`, as run would have left it.
  std::unique_ptr<store::SignalStore> journal(const std::string& key) {
    // Opens the journal straight at the profile folder, making it as a real run would, without
    // going through ProfileDir.
    auto s = store::SignalStore::OpenSignals(Context::Background(), data_ / "profiles" / key);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(*s) : nullptr;
  }
  static store::SignalLog note(TimePoint t, std::string message, std::string level = "info") {
    return {.Time = t,
            .Level = std::move(level),
            .Source = "listener-1",
            .Kind = "note",
            .Message = std::move(message)};
  }
  // Every file and folder under the data folder.
  std::vector<std::string> dataFiles() const {
    // Paths are relative to the data folder, so an untouched folder gives an empty list.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data_)) {
      out.push_back(std::filesystem::relative(e.path(), data_).string());
    }
    return out;
  }

  // A zone three hours ahead of UTC for the fixture's lifetime, so entries logged at 10:00Z print
  // as 13:00.
  LocalZone zone_{"<+03>-3"};
  const Context ctx_ = Context::Background();
};

// The default profile without a journal: the empty text, and no folder or file made.
TEST_F(HistoryTest, AProfileWithoutAJournalIsEmptyAndNothingIsCreated) {
  EXPECT_EQ(run({"history"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "No trades recorded yet\n");
  // Nothing under the data folder: neither the profile folder nor a journal database was made.
  EXPECT_EQ(dataFiles(), std::vector<std::string>{});

  // An open journal with no entries to show says the same.
  write(data_ / "config.toml", demoConfig(20000));
  // The configuration written above makes "main" the active profile; later tests read this same
  // journal through history.
  auto j = journal("main");
  // Only a debug entry: below the info level, so the list is empty and the empty text shows.
  ASSERT_TRUE(j->Log(ctx_, note(at("2024-03-05T10:00:00Z"), "quiet", "debug")).ok());
  EXPECT_EQ(run({"history"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "No trades recorded yet\n");
}

// A -config file that does not exist is the default configuration: the default profile.
TEST_F(HistoryTest, AMissingConfigFileUsesTheDefaultProfile) {
  auto j = journal("default");
  ASSERT_TRUE(j->Log(ctx_, note(at("2024-03-05T10:00:00Z"), "hello")).ok());
  EXPECT_EQ(run({"history", "-config", (root_ / "absent.toml").string()}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "Recent trades:\n"
            "2024-03-05 13:00:00  note listener-1  hello\n"
            "\n"
            "closed=0 wins=0 losses=0 net=0.00\n");
  // The missing configuration file is only read as the default, never written.
  EXPECT_FALSE(std::filesystem::exists(root_ / "absent.toml"));
}

// -n 3 of ten entries: the three newest, the oldest of them first; the summary is over all
// time and counts no test signal; debug entries and test signals' entries never show.
TEST_F(HistoryTest, TheNewestEntriesOldestFirstThenTheSummary) {
  write(data_ / "config.toml", demoConfig(20000));
  auto j = journal("main");
  store::Signal won{.ID = "s1",
                    .Time = at("2020-01-01T00:00:00Z"),
                    .Source = "listener-1",
                    .Symbol = "XAUUSD",
                    .Side = "buy",
                    .Action = "open"};
  // Legs of 12.5, -2.25 and 4.0 give 3 closed, 2 wins, 1 loss and a net of 14.25.
  for (double pnl : {12.5, -2.25, 4.0}) {
    store::Leg l{.Ticket = static_cast<std::uint64_t>(won.Legs.size() + 1),
                 .Type = "market",
                 .Lots = 0.1,
                 .Closed = true,
                 .PnL = pnl,
                 .CloseReason = "tp",
                 .ClosedAt = at("2020-01-01T01:00:00Z")};
    won.Legs.push_back(l);
  }
  ASSERT_TRUE(j->RecordSignal(ctx_, won).ok());
  // A copy marked as a test signal; the summary of 3 rather than 6 closed legs shows that it is
  // not counted.
  store::Signal test = won;
  test.ID = "t1";
  test.Test = true;
  ASSERT_TRUE(j->RecordSignal(ctx_, test).ok());

  // Ten notes a minute apart; -n 3 keeps m7 to m9, printed at 13:07 to 13:09 local time, oldest
  // first.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(
        j->Log(ctx_, note(at("2024-03-05T10:00:00Z") + std::chrono::minutes(i), Format("m%d", i)))
            .ok());
  }
  // A debug entry and an entry tied to the test signal "t1"; neither may appear in any listing.
  ASSERT_TRUE(j->Log(ctx_, note(at("2024-03-05T11:00:00Z"), "hidden", "debug")).ok());
  store::SignalLog of_test = note(at("2024-03-05T11:00:00Z"), "a test placing");
  of_test.Signal = "t1";
  ASSERT_TRUE(j->Log(ctx_, of_test).ok());

  EXPECT_EQ(run({"history", "-n", "3"}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "Recent trades:\n"
            "2024-03-05 13:07:00  note listener-1  m7\n"
            "2024-03-05 13:08:00  note listener-1  m8\n"
            "2024-03-05 13:09:00  note listener-1  m9\n"
            "\n"
            "closed=3 wins=2 losses=1 net=14.25\n");

  // Twenty by default: all ten.
  EXPECT_EQ(run({"history"}), 0) << err_.str();
  // The default of 20 covers all ten notes, so the oldest, m0, is shown too.
  EXPECT_NE(out_.str().find("m0\n"), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("hidden"), std::string::npos);
  EXPECT_EQ(out_.str().find("a test placing"), std::string::npos);
}

TEST_F(HistoryTest, RefusalsAndFailures) {
  for (const char* n : {"0", "-1"}) {
    // Zero and negative counts are refused by the command itself, with exit code 1.
    EXPECT_EQ(run({"history", "-n", n}), 1) << n;
    EXPECT_EQ(err_.str(), Format("history: -n %s is not a number of events (1 or more)\n", n));
  }
  // A value that is not a number fails flag parsing instead, with exit code 2.
  EXPECT_EQ(run({"history", "-n", "many"}), 2);
  EXPECT_TRUE(err_.str().starts_with("invalid value \"many\" for flag -n: ")) << err_.str();

  // Broken TOML fails with the parsing error, and nothing is printed on standard output.
  write(data_ / "config.toml", "[[profile\n");
  EXPECT_EQ(run({"history"}), 1);
  EXPECT_TRUE(err_.str().starts_with("parsing config: ")) << err_.str();
  EXPECT_EQ(out_.str(), "");

  no_data_dir_ = true;
  EXPECT_EQ(run({"history", "-config", (root_ / "absent.toml").string()}), 1);
  // The data folder error surfaces even though the configuration file is absent.
  EXPECT_EQ(err_.str(), "data dir: no home folder\n");
}

// A key that would leave "profiles" is refused before any folder is made, for the journal
// and for the bridge token alike.
TEST_F(HistoryTest, AProfileKeyThatLeavesTheProfilesIsRefused) {
  const std::string want = "profile key \"../../x\" cannot name a folder";
  // ProfileDir, OpenSignals and BridgeTokenForProfile all give the same refusal, and nothing is
  // created in the data folder or outside it.
  auto dir = ProfileDir(dataDir(), "../../x");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), want);
  auto j = OpenSignals(ctx_, dataDir(), fs(), clock_, "../../x");
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().Text(), want);
  auto token = BridgeTokenForProfile(dataDir(), fs(), "../../x");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Text(), want);
  EXPECT_EQ(dataFiles(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(root_ / "x"));

  auto ok = ProfileDir(dataDir(), "");
  ASSERT_TRUE(ok.ok());
  // An empty key maps to the "default" folder.
  EXPECT_EQ(*ok, data_ / "profiles" / "default");
}

TEST(FormatLog, OneLinePerKind) {
  LocalZone zone("<+03>-3");
  const TimePoint t = at("2024-03-05T21:04:05.900Z");  // 00:04:05 the next day at UTC+3
  auto entry = [&](std::string kind) {
    return store::SignalLog{.Time = t,
                            .Source = "listener-1",
                            .Kind = std::move(kind),
                            .Symbol = "GOLD",
                            .Side = "buy"};
  };
  struct Case {
    store::SignalLog l;
    std::string want;
  };
  std::vector<Case> cases;
  // Every expected line gets the local time and two blanks in front, as FormatLog writes them.
  auto add = [&](std::string kind, auto edit, std::string want) {
    store::SignalLog l = entry(std::move(kind));
    edit(l);
    cases.push_back({l, "2024-03-06 00:04:05  " + want});
  };
  add(
      "closed", [](auto& l) { l.Position = 77, l.Profit = -3.456, l.Reason = "sl"; },
      "closed position 77 GOLD profit -3.46 (sl)");
  add(
      "placed", [](auto& l) { l.Ticket = 1001, l.Message = "limit", l.Price = 2395.5; },
      "placed #1001 limit buy GOLD @ 2395.5");
  add(
      "placed", [](auto& l) { l.Ticket = 1002, l.Message = "market"; },
      "placed #1002 market buy GOLD @ -");
  add(
      "failed", [](auto& l) { l.Side = "", l.Message = "not enough money"; },
      "FAILED listener-1 GOLD: not enough money");
  add(
      "filled", [](auto& l) { l.Ticket = 1001, l.Position = 2002, l.Price = 1e21; },
      "filled #1001 → position 2002 @ 1e+21");
  add(
      "verdict", [](auto& l) { l.Message = "open"; }, "signal listener-1 buy GOLD → open");
  add(
      "verdict",
      [](auto& l) {
        l.Message = "skip", l.Reasons = {"market closed", "spread too wide"};
      },
      "signal listener-1 buy GOLD → skip (market closed; spread too wide)");
  add(
      "laddered", [](auto& l) { l.Position = 2002, l.SL = 2390.25, l.Message = "breakeven"; },
      "laddered position 2002 → sl 2390.25 breakeven");
  add(
      "laddered", [](auto& l) { l.Position = 2002; }, "laddered position 2002 → sl - ");
  add(
      "skipped", [](auto& l) { l.Message = "duplicate"; }, "skipped listener-1 buy GOLD duplicate");
  // The trade is trimmed of white space, a pasted no-break space included; the words of
  // any other kind are joined as they are and only the ends trimmed.
  add(
      "note", [](auto& l) { l.Side = "", l.Symbol = "\u00A0GOLD", l.Message = ""; },
      "note listener-1 GOLD");
  add(
      "note", [](auto& l) { l.Side = "", l.Symbol = "", l.Message = "hello"; },
      "note listener-1  hello");
  add(
      "note", [](auto& l) { l.Source = "", l.Side = "", l.Symbol = "", l.Message = "hello"; },
      "note hello");
  for (const Case& c : cases) EXPECT_EQ(FormatLog(c.l), c.want) << c.l.Kind;
}

TEST(FigureText, ShortestFormOrADash) {
  // Zero gives the dash; a negative value keeps its sign.
  EXPECT_EQ(FigureText(0), "-");
  EXPECT_EQ(FigureText(2390), "2390");
  EXPECT_EQ(FigureText(1.23456789), "1.23456789");
  EXPECT_EQ(FigureText(0.00001), "1e-05");
  EXPECT_EQ(FigureText(-0.5), "-0.5");
}

}  // namespace
}  // namespace kvn::app
