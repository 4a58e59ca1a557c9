#include "mt5/terminal.h"

#include <gtest/gtest.h>

#include <thread>

#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/test_tree.h"

namespace kvn::mt5 {
namespace {

using testing::ModeOf;
using testing::Read;
using testing::Tree;

// Waits (real time, for a real process) until `ready` holds, at most 10 seconds.
template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// An app-owned terminal whose terminal64.exe is the fake, started directly (no Wine).
struct FakeTerminal {
  Tree tree;
  fs::path install = tree.data / "local" / "terminals" / "p_1" / "terminal64.exe";
  fs::path record = install.parent_path() / "kvn-fake-terminal.txt";
  TaskGroup tasks;
  ManualClock manual;
  log::Logger logger;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();

  FakeTerminal() {
    ::setenv("KVN_WINE", "", 1);
    ::unsetenv("KVN_FAKE_TERMINAL");
    fs::create_directories(install.parent_path() / "logs");
    fs::copy_file(KVN_FAKE_TERMINAL, install);
    fs::permissions(install, fs::perms(0755));
    logger.SetSinks({sink});
  }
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
  bool Started() const { return Read(record).find("started") != std::string::npos; }
};

TEST(Resolve, SettingForms) {
  Tree t;
  EXPECT_EQ(Resolve(""), "") << "nothing installed";
  const fs::path second = t.Install("MetaTrader 5 B");
  const fs::path first = t.Install("Broker A MT5");
  EXPECT_EQ(Resolve(""), first.string());
  EXPECT_EQ(Resolve("off"), "");
  EXPECT_EQ(Resolve("/x/terminal64.exe"), "/x/terminal64.exe");
  EXPECT_FALSE(Running("off"));
  EXPECT_EQ(KindOf(Open("off").error()), kNotFound);
  EXPECT_TRUE(Close("off", "to test").ok());
  EXPECT_TRUE(CloseUsed("off", "to test").ok());
}

TEST(Launch, PortableOnceForAppOwnedTerminals) {
  EXPECT_EQ(withPortable(true, {"/config:x"}),
            (std::vector<std::string>{"/portable", "/config:x"}));
  EXPECT_EQ(withPortable(true, {"/PORTABLE"}), (std::vector<std::string>{"/PORTABLE"}));
  EXPECT_EQ(withPortable(false, {}), std::vector<std::string>{});
  EXPECT_FALSE((Seen{"  51234 - Sim-Demo", {}}.NoAccount()));
  EXPECT_TRUE((Seen{"MetaTrader 5", {}}.NoAccount()));
  EXPECT_FALSE((Seen{"   ", {}}.NoAccount()));
}

TEST(StartUpLogin, FakeTerminalGetsTheFileWhichIsShreddedLater) {
  FakeTerminal t;
  LaunchOptions opt = t.Quick();
  opt.clock = &t.manual;
  std::optional<Credentials> creds = Credentials{"5123", "s3cret!", " Sim-Demo ", "", false};
  ASSERT_TRUE(
      Provision(t.install, &creds, {47812, "0123456789abcdef0123456789abcdef", "pipe", 0, 0}, opt)
          .ok());
  ASSERT_TRUE(eventually([&] { return t.Started(); }));
  const std::string rec = Read(t.record);
  EXPECT_NE(rec.find("arg /portable\narg /config:"), std::string::npos) << rec;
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
  EXPECT_EQ(files(), 1);
  t.manual.Advance(std::chrono::seconds(19));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(files(), 1) << "not before the delay";
  t.manual.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] { return files() == 0; }));
}

TEST(StartUpLogin, StubbornTerminalIsEndedAndLeftoverFilesSwept) {
  FakeTerminal t;
  ::setenv("KVN_FAKE_TERMINAL", "stubborn", 1);
  ASSERT_TRUE(launch(t.install, {}, t.Quick()).ok());
  ASSERT_TRUE(eventually([&] { return t.Started() && !terminalPIDs(t.install).empty(); }));
  LaunchOptions opt = t.Quick();
  opt.polite_looks = 5;
  EXPECT_TRUE(stopTerminal(t.install, "to apply the setup", opt).ok());
  EXPECT_TRUE(terminalPIDs(t.install).empty());
  EXPECT_TRUE(t.sink->Has({"closing MetaTrader 5 to apply the setup"}));

  auto file = writeLoginFile(Credentials{"1", "pw", "S", "", false});
  ASSERT_TRUE(file.ok());
  SweepTempLogins(t.logger);
  EXPECT_FALSE(fs::exists(*file));
  EXPECT_TRUE(t.sink->Has({"removed a leftover MetaTrader login file"}));
}

TEST(StartUpLogin, RepairWithoutTerminalIsNotFound) {
  Tree t;
  Status s = Repair("off", {47812, "ab", "pipe", 0, 0});
  EXPECT_EQ(KindOf(s.error()), kNotFound);
  EXPECT_EQ(s.error().Text(), "mt5: terminal not found");
}

}  // namespace
}  // namespace kvn::mt5
