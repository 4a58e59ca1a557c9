/*
 * Tests terminal.h against a fake terminal64.exe copied into an app-owned install and started as a
 * real process, so process lookup, stopping, launching with /portable and /config:, and shredding
 * all run for real. The fake writes a record file of its arguments and of the login file it
 * receives, and tests read that file to see what the terminal got. FakeTerminal clears KVN_WINE so
 * the fake starts directly, owns the TaskGroup that launch tasks go to, and stops the process
 * before joining those tasks. eventually polls in real time because the processes do not follow
 * the manual clock.
 */
#include "mt5/terminal.h"

#include <gtest/gtest.h>

#include <thread>

#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/owned.h"
#include "mt5/test_tree.h"

namespace kvn::mt5 {
namespace {

using testing::ModeOf;
using testing::Read;
using testing::ReadText;
using testing::Tree;
using testing::Write;
using testing::WriteText;

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kOtherToken = "fedcba9876543210fedcba9876543210";

// Moves on by one character after each match, so overlapping matches count, e.g. "aa" in "aaa"
// gives 2.
long countOf(const std::string& text, const std::string& part) {
  long n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits (real time, for a real process) until `ready` holds, at most 10 seconds.
template <class F>
bool eventually(F ready) {
  // 1000 looks 10 ms apart make about 10 s, and one more look is made after the loop.
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// An app-owned terminal whose terminal64.exe is the fake, started directly (no Wine).
struct FakeTerminal {
  Tree tree;
  // Under local/terminals, which makes it an app-owned install: launch adds /portable and LogOut
  // accepts it.
  fs::path install = tree.data / "local" / "terminals" / "p_1" / "terminal64.exe";
  // The fake writes its arguments, the login file and "started" here.
  fs::path record = install.parent_path() / "kvn-fake-terminal.txt";
  TaskGroup tasks;
  ManualClock manual;
  log::Logger logger;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();

  // Clearing KVN_FAKE_TERMINAL keeps a mode such as "stubborn", set by one test, from reaching the
  // next.
  FakeTerminal() {
    ::setenv("KVN_WINE", "", 1);
    ::unsetenv("KVN_FAKE_TERMINAL");
    fs::create_directories(install.parent_path() / "logs");
    fs::copy_file(KVN_FAKE_TERMINAL, install);
    // Copying may not keep the execute bit, so it is set explicitly.
    fs::permissions(install, fs::perms(0755));
    logger.SetSinks({sink});
  }
  // Stopping first lets the launch wait tasks end, so Join can return.
  ~FakeTerminal() {
    (void)stopTerminal(install, "at the end of the test", Quick());
    tasks.Join();
  }
  // Real time, short looks: for stopping real processes.
  LaunchOptions Quick() {
    LaunchOptions o;
    o.tasks = &tasks;
    o.logger = &logger;
    o.look_every = std::chrono::milliseconds(20);
    o.polite_looks = 50;
    o.forced_looks = 50;
    return o;
  }
  // True once the record holds "started".
  bool Started() const { return Read(record).find("started") != std::string::npos; }
};

TEST(Resolve, SettingForms) {
  Tree t;
  EXPECT_EQ(Resolve(""), "") << "nothing installed";
  // Installed in reverse name order: Resolve must choose "Broker A MT5" by name, not the first one
  // installed.
  const fs::path second = t.Install("MetaTrader 5 B");
  const fs::path first = t.Install("Broker A MT5");
  EXPECT_EQ(Resolve(""), first.string());
  EXPECT_EQ(Resolve("off"), "");
  EXPECT_EQ(Resolve("/x/terminal64.exe"), "/x/terminal64.exe");
  EXPECT_FALSE(Running("off"));
  // Open reports kNotFound for "off", while Close and CloseUsed succeed with nothing to do.
  EXPECT_EQ(KindOf(Open("off").error()), kNotFound);
  EXPECT_TRUE(Close("off", "to test").ok());
  EXPECT_TRUE(CloseUsed("off", "to test").ok());
}

TEST(Launch, PortableOnceForAppOwnedTerminals) {
  EXPECT_EQ(withPortable(true, {"/config:x"}),
            (std::vector<std::string>{"/portable", "/config:x"}));
  EXPECT_EQ(withPortable(true, {"/PORTABLE"}), (std::vector<std::string>{"/PORTABLE"}));
  EXPECT_EQ(withPortable(false, {}), std::vector<std::string>{});
  // The trimmed title starts with a digit, so an account is shown.
  EXPECT_FALSE((Seen{"  51234 - Sim-Demo", {}}.NoAccount()));
  EXPECT_TRUE((Seen{"MetaTrader 5", {}}.NoAccount()));
  EXPECT_FALSE((Seen{"   ", {}}.NoAccount()));
}

TEST(StartUpLogin, FakeTerminalGetsTheFileWhichIsShreddedLater) {
  FakeTerminal t;
  LaunchOptions opt = t.Quick();
  // Only the shred delay uses the manual clock; the stop and start still take real time.
  opt.clock = &t.manual;
  // The spaces around the server name are trimmed by Provision, and the trimmed name is what
  // reaches both the login file and the caller.
  std::optional<Credentials> creds = Credentials{"5123", "s3cret!", " Sim-Demo ", "", false};
  ASSERT_TRUE(
      Provision(t.install, &creds, {47812, "0123456789abcdef0123456789abcdef", "pipe", 0, 0}, opt)
          .ok());
  ASSERT_TRUE(eventually([&] { return t.Started(); }));
  const std::string rec = Read(t.record);
  // An app-owned install gets /portable ahead of the /config: argument.
  EXPECT_NE(rec.find("arg /portable\narg /config:"), std::string::npos) << rec;
  // The fake reports that the login file has mode 600.
  EXPECT_NE(rec.find("config-mode 600\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("config [Common]\r\nconfig Login=5123\r\nconfig Password=s3cret!\r\n"
                     "config Server=Sim-Demo\r\nconfig KeepPrivate=1\r\nconfig NewsEnable=0\r\n"
                     "config [Experts]\r\nconfig AllowLiveTrading=1\r\nconfig AllowDllImport=0\r\n"
                     "config Enabled=1\r\nconfig Account=0\r\nconfig Profile=0\r\n"),
            std::string::npos)
      << rec;
  EXPECT_EQ(creds->Server, "Sim-Demo") << "the caller sees the name used";
  EXPECT_FALSE(t.sink->Has({"s3cret"})) << "the password is never logged";
  EXPECT_TRUE(Running(t.install.string()));
  EXPECT_EQ(terminalPIDs(t.install).size(), 1u);

  auto dir = loginDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(ModeOf(*dir), 0700u);
  auto files = [&] {
    return std::distance(fs::directory_iterator(*dir), fs::directory_iterator());
  };
  // Exactly one login file exists until the shred task runs.
  EXPECT_EQ(files(), 1);
  // 19 s is short of the 20 s shred_after; the real sleep gives the task time to act if it wrongly
  // would.
  t.manual.Advance(std::chrono::seconds(19));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(files(), 1) << "not before the delay";
  // At 20 s the task's sleep ends and the file is shredded.
  t.manual.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] { return files() == 0; }));
}

TEST(StartUpLogin, StubbornTerminalIsEndedAndLeftoverFilesSwept) {
  FakeTerminal t;
  ::setenv("KVN_FAKE_TERMINAL", "stubborn", 1);
  ASSERT_TRUE(launch(t.install, {}, t.Quick()).ok());
  ASSERT_TRUE(eventually([&] { return t.Started() && !terminalPIDs(t.install).empty(); }));
  LaunchOptions opt = t.Quick();
  // Five looks of 20 ms, then the forced phase.
  opt.polite_looks = 5;
  EXPECT_TRUE(stopTerminal(t.install, "to apply the setup", opt).ok());
  EXPECT_TRUE(terminalPIDs(t.install).empty());
  EXPECT_TRUE(t.sink->Has({"closing MetaTrader 5 to apply the setup"}));

  // Written with default options, so it lands in the real login folder that the sweep then cleans.
  auto file = writeLoginFile(Credentials{"1", "pw", "S", "", false});
  ASSERT_TRUE(file.ok());
  SweepTempLogins(t.logger);
  EXPECT_FALSE(fs::exists(*file));
  EXPECT_TRUE(t.sink->Has({"removed a leftover MetaTrader login file"}));
}

// Data left in the hashed roaming folder must be moved into the install at launch, and the roaming
// folder then removed.
TEST(Launch, BringsRoamingDataBackAndPassesPortableOnce) {
  FakeTerminal t;
  const fs::path folder = t.install.parent_path();
  const fs::path roaming = hashedDataDir(folder)->dir;
  Write(roaming / "logs" / "20260105.log", "written after an update");
  Write(roaming / "config" / "common.ini", "roaming's");
  ASSERT_TRUE(launch(t.install, {"/PORTABLE"}, t.Quick()).ok());
  ASSERT_TRUE(eventually([&] { return t.Started(); }));
  // "/PORTABLE" is passed once, since withPortable does not add a second flag in another case.
  EXPECT_EQ(Read(t.record), "arg /PORTABLE\nstarted\n");
  EXPECT_EQ(Read(folder / "config" / "common.ini"), "roaming's");
  EXPECT_FALSE(fs::exists(roaming));
  EXPECT_TRUE(t.sink->Has({"brought the terminal's data back into its install"}));
}

TEST(SavedLogin, LogOutForgetsTheLoginOfAnOwnTerminal) {
  FakeTerminal t;
  const fs::path config = t.install.parent_path() / "config";
  WriteText(config / "common.ini", {"[Common]", "Login=5123", " Server=Sim-Demo", "Language=en",
                                    "[Experts]", "Login=stays", ""});
  Write(config / "accounts.dat", "saved password");
  ASSERT_TRUE(launch(t.install, {}, t.Quick()).ok());
  ASSERT_TRUE(eventually([&] { return t.Started() && Running(t.install.string()); }));

  ASSERT_TRUE(LogOut(t.install.string(), t.Quick()).ok());
  EXPECT_FALSE(Running(t.install.string()));
  // Only Login= and Server= under [Common] are dropped, even with a leading space; the Login=
  // under [Experts] stays.
  EXPECT_EQ(ReadText(config / "common.ini"),
            (Lines{"[Common]", "Language=en", "[Experts]", "Login=stays", ""}));
  EXPECT_FALSE(fs::exists(config / "accounts.dat"));
  EXPECT_TRUE(t.sink->Has({"closing MetaTrader 5 to log it out"}));
  EXPECT_TRUE(t.sink->Has({"mt5: terminal logged out", t.install.string()}));
  // LogOut stopped the terminal and did not start it again.
  EXPECT_EQ(countOf(Read(t.record), "started"), 1) << "not started again";

  // A missing common.ini is written back holding only the byte-order mark.
  fs::remove_all(config);
  ASSERT_TRUE(LogOut(t.install.string(), t.Quick()).ok());
  EXPECT_EQ(Read(config / "common.ini"), "\xFF\xFE");

  // Nothing of a terminal the app did not create is touched.
  const fs::path mine = t.tree.Install("MetaTrader 5");
  const fs::path mine_data = *DataDir(mine);
  Write(mine_data / "config" / "accounts.dat", "theirs");
  Status s = LogOut(mine.string(), t.Quick());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "refusing to remove \"" + mine.string() + "\": not a terminal this app created");
  EXPECT_TRUE(fs::exists(mine_data / "config" / "accounts.dat"));
  EXPECT_TRUE(LogOut("off", t.Quick()).ok()) << "no terminal: nothing to do";
}

TEST(SavedLogin, KeptLaidAndCarriedLoginsAreOwnerOnly) {
  Tree t;
  // Builds app-owned installs under TerminalDir; the one named empty keeps no saved login.
  auto own = [&](const std::string& name) {
    const fs::path exe = TerminalDir(t.data / "local", name) / "terminal64.exe";
    Write(exe, "MZ");
    fs::create_directories(exe.parent_path() / "logs");
    return exe;
  };
  const fs::path a = own("p_1"), b = own("p_2"), c = own("p_3"), empty = own("p_4");
  Write(a.parent_path() / "config" / "accounts.dat", "saved password");
  Write(a.parent_path() / "config" / "servers.dat", "servers");
  const fs::path kept = t.data / "local" / "kept" / "p_1";
  fs::create_directories(kept);
  // Made wider in advance, so the test can check that KeepLogin narrows it to 0700.
  fs::permissions(kept, fs::perms(0755));

  auto [copied, s] = KeepLogin(a, kept);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_TRUE(copied);
  EXPECT_EQ(ModeOf(kept), 0700u) << "narrowed: a saved login is a secret";
  EXPECT_EQ(ModeOf(kept / "accounts.dat"), 0600u);
  EXPECT_EQ(ModeOf(kept / "servers.dat"), 0600u);
  EXPECT_EQ(Read(kept / "accounts.dat"), "saved password");
  // A second keep copies nothing, because the kept login is not older.
  EXPECT_FALSE(KeepLogin(a, kept).first) << "the kept copy is as new";

  ASSERT_TRUE(LayLogin(kept, b).ok());
  EXPECT_EQ(Read(b.parent_path() / "config" / "accounts.dat"), "saved password");
  EXPECT_EQ(ModeOf(b.parent_path() / "config" / "accounts.dat"), 0600u);
  ASSERT_TRUE(CarryLogin(a.string(), c).ok());
  EXPECT_EQ(Read(c.parent_path() / "config" / "accounts.dat"), "saved password");
  EXPECT_EQ(ModeOf(c.parent_path() / "config" / "accounts.dat"), 0600u);
  EXPECT_TRUE(CarryLogin(a.string(), a).ok()) << "the same folder: nothing to do";

  Status none = CarryLogin("off", c);
  EXPECT_EQ(KindOf(none.error()), kNotFound);
  // The source keeps no login, so CarryLogin fails with a kSetup error.
  Status nothing = CarryLogin(empty.string(), c);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(KindOf(nothing.error()), kSetup);
  EXPECT_TRUE(
      nothing.error().Text().starts_with("mt5: the terminal keeps no login to carry over: "));
  // A kept folder that does not exist cannot be laid in.
  Status unlaid = LayLogin(t.data / "local" / "kept" / "none", b);
  ASSERT_FALSE(unlaid.ok());
  EXPECT_EQ(KindOf(unlaid.error()), kSetup);
  EXPECT_TRUE(unlaid.error().Text().starts_with(
      "mt5: the login kept for the profile could not be laid in: "));
}

TEST(RemoveTraces, TakesOutOnlyItsOwnBridgeAndReopensOnlyWhatRan) {
  FakeTerminal t;
  const fs::path data = t.install.parent_path();
  const fs::path expert = data / "MQL5" / "Experts" / "KorvaneBridge.ex5";
  auto setUp = [&] {
    ASSERT_TRUE(
        configure(t.install, data, std::nullopt, {47812, kToken, "pipe", 0, 0}, t.logger).ok());
    ASSERT_EQ(hostedTokens(data), std::vector<std::string>{kToken});
  };
  auto starts = [&] { return countOf(Read(t.record), "started"); };
  setUp();
  ASSERT_TRUE(launch(t.install, {}, t.Quick()).ok());
  ASSERT_TRUE(eventually([&] { return starts() == 1 && Running(t.install.string()); }));

  // A token this terminal does not host: it keeps running and its expert file stays.
  RemoveTraces(t.install.string(), kOtherToken, t.Quick());
  EXPECT_TRUE(Running(t.install.string())) << "another profile's token: untouched";
  EXPECT_TRUE(fs::exists(expert));

  RemoveTraces(t.install.string(), kToken, t.Quick());
  EXPECT_TRUE(hostedTokens(data).empty());
  EXPECT_FALSE(fs::exists(expert));
  // It was running, so it is started a second time.
  EXPECT_TRUE(eventually([&] { return starts() == 2 && Running(t.install.string()); }))
      << "it ran, so it is reopened";

  setUp();
  // With reopen false, the terminal that was stopped stays stopped.
  RemoveTracesAndClose(t.install.string(), kToken, t.Quick());
  EXPECT_TRUE(hostedTokens(data).empty());
  EXPECT_FALSE(Running(t.install.string()));

  // The terminal is stopped now, so RemoveTraces cleans up without starting it; the start count
  // stays at 2.
  setUp();
  RemoveTraces(t.install.string(), kToken, t.Quick());
  EXPECT_TRUE(hostedTokens(data).empty());
  EXPECT_FALSE(Running(t.install.string())) << "a stopped terminal is never started";
  EXPECT_EQ(starts(), 2);
}

TEST(StartUpLogin, RepairWithoutTerminalIsNotFound) {
  Tree t;
  // "off" resolves to no terminal, so Repair fails before Provision runs.
  Status s = Repair("off", {47812, "ab", "pipe", 0, 0});
  EXPECT_EQ(KindOf(s.error()), kNotFound);
  EXPECT_EQ(s.error().Text(), "mt5: terminal not found");
}

}  // namespace
}  // namespace kvn::mt5
