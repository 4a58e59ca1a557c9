/*
 * Tests the MetaTrader 5 set-up writer: configure run against a temporary portable install, and
 * the helpers it relies on for patching common.ini, naming charts, building and stripping the
 * expert block, querying chart files and laying the custom host symbol. The Terminal fixture
 * builds an install inside a Tree whose data folder is the install folder itself. It sends the
 * logger to an in-memory sink so tests can check which messages were written and that a password
 * never appears. Each test writes its own files with WriteText before calling, so no state is
 * shared between tests.
 */
#include "mt5/setup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/test_tree.h"

namespace kvn::mt5 {
namespace {

using testing::ModeOf;
using testing::ReadText;
using testing::Tree;
using testing::WriteText;

// Two distinct 32-character tokens, so a test can tell which configure call wrote a chart.
const std::string kToken1 = "0123456789abcdef0123456789abcdef";
const std::string kToken2 = "fedcba9876543210fedcba9876543210";

// Port and link can be overridden so a test can pass port 0 or an unknown link; the token is the
// only required argument.
ExpertInputs inputs(const std::string& token, int port = 47812, std::string link = "socket") {
  return ExpertInputs{port, token, std::move(link), 9, 42};
}

// Compares each line after Trim, so an indented chart line still counts; used to check that a
// block appears exactly once.
long count(const Lines& lines, std::string_view line) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return Trim(l) == line; });
}

// A portable install (its data folder is its own) with a chart profile "Default".
struct Terminal {
  // Declared before exe because exe's initializer calls tree.Install, and members are initialized
  // in declaration order.
  Tree tree;
  fs::path exe = tree.Install("MetaTrader 5");
  fs::path data = exe.parent_path();
  // The profile folder read by configure: common.ini names ProfileLast=Default, and profileLast
  // also falls back to "Default" when no [Charts] value is set.
  fs::path charts = data / "MQL5" / "Profiles" / "Charts" / "Default";
  log::Logger logger;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();

  Terminal() {
    fs::create_directories(data / "logs");
    logger.SetSinks({sink});
  }
  // Credentials default to none; passing some makes configure rewrite Login= and Server= under
  // [Common].
  Status Configure(const std::string& token, std::optional<Credentials> c = std::nullopt) {
    return configure(exe, data, c, inputs(token), logger);
  }
  // Returns the chart files' contents in the order chartFiles lists them.
  std::vector<Lines> Charts() const {
    std::vector<Lines> out;
    for (const auto& c : chartFiles(charts)) out.push_back(ReadText(c));
    return out;
  }
};

// The first run attaches the expert with kToken1 and the second with kToken2 and a login;
// afterwards there must be exactly one block, holding the second token.
TEST(Configure, TwiceLeavesOneBlockWithTheSecondInputs) {
  Terminal t;
  WriteText(t.data / "config" / "common.ini",
            {"[Common]", "Login=111", "Server=Old-Demo", "[Experts]", "Enabled=0",
             "AllowDllImport=0", "[Charts]", "ProfileLast=Default", "[News]", "Enabled=0", ""});
  WriteText(t.charts / "chart01.chr",
            {"<chart>", "symbol=EURUSD", "<window>", "</window>", "</chart>", ""});

  ASSERT_TRUE(t.Configure(kToken1).ok());
  ASSERT_TRUE(
      t.Configure(kToken2, Credentials{"5123", "Broker-Pass-7731", "Sim-Demo", "", false}).ok());

  // The host chart is new (chart02.chr beside chart01.chr), not the EURUSD chart.
  const auto charts = chartFiles(t.charts);
  // The user's chart01 plus one host chart: the second run reuses the host chart made by the
  // first, so a third file would mean a duplicate host.
  ASSERT_EQ(charts.size(), 2u);
  EXPECT_EQ(charts[1].filename(), "chart02.chr");
  const Lines eurusd = ReadText(charts[0]);
  // The user's EURUSD chart is never used as the host, so it gains no expert block.
  EXPECT_EQ(count(eurusd, "<expert>"), 0);
  const Lines host = ReadText(charts[1]);
  EXPECT_EQ(count(host, "name=KorvaneBridge"), 1);
  EXPECT_TRUE(hasLine(host, "InpToken=" + kToken2));
  EXPECT_FALSE(hasLine(host, "InpToken=" + kToken1));
  EXPECT_TRUE(hasLine(host, "symbol=KVN_BRIDGE"));
  // The block stands before <window>.
  const auto block = std::find(host.begin(), host.end(), "<expert>");
  const auto window = std::find(host.begin(), host.end(), "<window>");
  EXPECT_LT(block, window);
  EXPECT_EQ(ModeOf(charts[1]), 0600u) << "chart files carry the token";

  const Lines ini = ReadText(t.data / "config" / "common.ini");
  // Login and Server are replaced in place under [Common]; under [Experts], Enabled becomes 1 and
  // Account=0 and Profile=0 are added after it; the [News] Enabled=0 stays because only [Experts]
  // is patched.
  EXPECT_EQ(ini, (Lines{"[Common]", "Login=5123", "Server=Sim-Demo", "[Experts]", "Enabled=1",
                        "Account=0", "Profile=0", "AllowDllImport=0", "[Charts]",
                        "ProfileLast=Default", "[News]", "Enabled=0", ""}));
  EXPECT_TRUE(EAInstalled(t.data));
  EXPECT_EQ(testing::Read(t.data / "MQL5" / "Experts" / "KorvaneBridge.ex5"), EmbeddedExpert());
  EXPECT_TRUE(t.sink->Has({"wrote the MetaTrader 5 setup", "host=KVN_BRIDGE", "link=socket"}));
  // The password is given in the credentials but must not reach any log line.
  EXPECT_FALSE(t.sink->Has({"Broker-Pass-7731"}));
}

TEST(Configure, TerminalWithItsOwnCustomSymbolsUsesAFreeChart) {
  Terminal t;
  // A custom symbols file that is not the embedded one: configure must not replace it, and it
  // makes the existing charts the only possible hosts.
  testing::Write(t.data / "bases" / "symbols.custom.dat", "the user's own");
  WriteText(t.charts / "chart01.chr",
            {"<chart>", "symbol=XAUUSD", "<expert>", "name=Grid", "</expert>", "</chart>"});
  Status s = t.Configure(kToken1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(KindOf(s.error()), kNoChart);
  EXPECT_EQ(s.error().Text(), "mt5: profile \"Default\" has no chart to host the expert");
  // The failing run leaves the user's file byte for byte as it was.
  EXPECT_EQ(testing::Read(t.data / "bases" / "symbols.custom.dat"), "the user's own");

  // A chart with no expert is free, so the second run hosts the bridge there instead of creating a
  // new chart.
  WriteText(t.charts / "chart02.chr", {"<chart>", "symbol=EURUSD", "</chart>"});
  ASSERT_TRUE(t.Configure(kToken1).ok());
  EXPECT_TRUE(hasLine(ReadText(t.charts / "chart02.chr"), "InpToken=" + kToken1));
  EXPECT_TRUE(t.sink->Has({"custom symbols of its own"}));
}

TEST(Configure, RefusesInputsThatWouldBreakTheFiles) {
  Terminal t;
  // A CR LF in the token would start a new line in the chart file; configure rejects it with a
  // kSetup error.
  EXPECT_EQ(
      KindOf(
          configure(t.exe, t.data, std::nullopt, inputs("abc\r\nInpHost=evil"), t.logger).error()),
      kSetup);
  // Port 0 and the link "tcp" are each rejected as well.
  EXPECT_FALSE(configure(t.exe, t.data, std::nullopt, inputs(kToken1, 0), t.logger).ok());
  EXPECT_FALSE(configure(t.exe, t.data, std::nullopt, inputs(kToken1, 1, "tcp"), t.logger).ok());
  Status s = t.Configure(kToken1, Credentials{"5", "x\r\nAllowDllImport=1", "S", "", false});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(KindOf(s.error()), kSetup);
  // common.ini does not exist afterwards, so the inputs are checked before any file is written.
  EXPECT_FALSE(fs::exists(t.data / "config" / "common.ini"));
}

TEST(CommonIni, PatchTable) {
  struct Case {
    const char* name;
    Lines in;
    std::string login, server;
    Lines want;
  };
  // Case three shows that " Login=7", with a leading space, is still recognized, and that the new
  // pair goes directly under [Common]; in the last case both missing sections are appended,
  // [Experts] first.
  const Case cases[] = {
      {"Enabled=0 only changes under [Experts]",
       {"[Common]", "Enabled=0", "[Experts]", "Enabled=0"},
       "",
       "",
       {"[Common]", "Enabled=0", "[Experts]", "Enabled=1", "Account=0", "Profile=0"}},
      {"no login keeps the old pair",
       {"[Common]", "Login=7", "Server=A", "Other=1"},
       "",
       "",
       {"[Common]", "Login=7", "Server=A", "Other=1", "[Experts]", "Enabled=1", "Account=0",
        "Profile=0"}},
      {"a login replaces the pair right after [Common]",
       {"[Common]", "Other=1", " Login=7", "Server=A"},
       "8",
       "B",
       {"[Common]", "Login=8", "Server=B", "Other=1", "[Experts]", "Enabled=1", "Account=0",
        "Profile=0"}},
      {"neither section",
       {"; MetaTrader"},
       "8",
       "B",
       {"; MetaTrader", "[Experts]", "Enabled=1", "Account=0", "Profile=0", "[Common]", "Login=8",
        "Server=B"}},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure so a failing row can be identified.
    EXPECT_EQ(patchCommonLines(c.in, c.login, c.server), c.want) << c.name;
  }
}

TEST(CommonIni, LastAccountAndChartProfile) {
  // Login=0 counts as no account; below, the last Login= under [Common] wins, and a Server=
  // outside [Common] is ignored.
  EXPECT_EQ(lastAccount({"[Common]", "Login=0", "Server=X"}),
            (std::pair<std::string, std::string>{}));
  EXPECT_EQ(lastAccount({"[Common]", "Login=5", "Login=6", "[Other]", "Server=X"}),
            (std::pair<std::string, std::string>{"6", ""}));
  // Only [Charts] is read and empty values are skipped, so "Euro" wins; with no lines the result
  // is "Default".
  EXPECT_EQ(
      profileLast({"[Common]", "ProfileLast=No", "[Charts]", "ProfileLast=", "ProfileLast=Euro"}),
      "Euro");
  EXPECT_EQ(profileLast({}), "Default");
}

TEST(Charts, NamesAndBlocks) {
  // The match ignores case, so Chart07 counts and chartx is skipped; the next name is the highest
  // number plus one, written with at least two digits, so 99 gives chart100.
  EXPECT_EQ(nextChartName({"/c/chart01.chr", "/c/Chart07.chr", "/c/chartx.chr"}), "chart08.chr");
  EXPECT_EQ(nextChartName({}), "chart01.chr");
  EXPECT_EQ(nextChartName({"/c/chart99.chr"}), "chart100.chr");

  const Lines theirs = {
      "<chart>",   "<expert>", "name=Grid",          "</expert>", "<expert>", "name=KorvaneBridge",
      "</expert>", "<expert>", "name=KorvaneBridge", "</chart>"};
  // Only a closed KorvaneBridge block is dropped; the Grid block stays, and so does the trailing
  // KorvaneBridge block because it has no </expert>.
  auto [kept, dropped] = stripExpert(theirs);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(kept, (Lines{"<chart>", "<expert>", "name=Grid", "</expert>", "<expert>",
                         "name=KorvaneBridge", "</chart>"}))
      << "another expert's block and an unclosed block stay";
  EXPECT_EQ(expertBlock(inputs(kToken1)).size(), 16u);
}

// Chart01 hosts the bridge with kToken1 under an old expert mode, and chart02 holds a bridge with
// kToken2 plus another expert called Scalper.
TEST(Queries, ReadyOtherBridgeStaleAndOtherExperts) {
  Terminal t;
  const std::string path = t.exe.string();
  WriteText(t.charts / "chart01.chr",
            {"<chart>", "<expert>", "name=KorvaneBridge", "expertmode=5", "<inputs>",
             "InpToken=" + kToken1, "</inputs>", "</expert>", "</chart>"});
  WriteText(t.charts / "chart02.chr",
            {"<chart>", "<expert>", "name=KorvaneBridge", "InpToken=" + kToken2, "</expert>",
             "<expert>", "name=Scalper", "<inputs>", "name=Hidden", "</inputs>", "</expert>"});
  // Ready needs both a chart with the token and the expert file, which EnsureEA lays down.
  EXPECT_FALSE(Ready(path, kToken1)) << "no expert file yet";
  ASSERT_TRUE(EnsureEA(t.data).ok());
  EXPECT_TRUE(Ready(path, kToken1));
  EXPECT_FALSE(Ready(path, ""));
  EXPECT_FALSE(HostsOtherBridge(path, kToken1)) << "one chart carries this token";
  EXPECT_TRUE(HostsOtherBridge(path, "00000000000000000000000000000000"));
  // expertmode=5 with no InpTransport= line counts as a stale setup.
  EXPECT_TRUE(SetupStale(path)) << "expertmode=5 without InpTransport=";
  // "name=Hidden" is inside <inputs>, so it is not read as an expert name.
  EXPECT_EQ(OtherExperts(path), std::vector<std::string>{"Scalper"});
  EXPECT_FALSE(Ready("off", kToken1));

  // After configure, only a bridge with kToken1 is left; the chart02 block with kToken2 no longer
  // counts.
  ASSERT_TRUE(t.Configure(kToken1).ok());
  EXPECT_FALSE(SetupStale(path));
  EXPECT_EQ(hostedTokens(t.data), std::vector<std::string>{kToken1});
}

TEST(CustomSymbol, LaidOnceAndTakenOutOnlyWhenOurs) {
  Terminal t;
  const TimePoint now = std::chrono::system_clock::now();
  // The first call lays the 4096-byte symbols file and returns true.
  auto first = ensureCustomSymbol(t.data, now);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  EXPECT_EQ(testing::Read(t.data / "bases" / "symbols.custom.dat").size(), 4096u);
  // With the history folder present the symbol counts as there, with or without the file.
  fs::remove(t.data / "bases" / "symbols.custom.dat");
  EXPECT_TRUE(*ensureCustomSymbol(t.data, now));
  EXPECT_FALSE(fs::exists(t.data / "bases" / "symbols.custom.dat"));

  // The file now holds exactly the embedded symbols, so removeCustomSymbol treats it as its own
  // and deletes it, together with the history folder.
  testing::Write(t.data / "bases" / "symbols.custom.dat", std::string(EmbeddedSymbols()));
  removeCustomSymbol(t.data);
  EXPECT_FALSE(fs::exists(t.data / "bases" / "symbols.custom.dat"));
  EXPECT_FALSE(fs::exists(t.data / "bases" / "Custom" / "history" / "KVN_BRIDGE"));
}

}  // namespace
}  // namespace kvn::mt5
