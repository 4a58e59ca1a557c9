/*
 * Tests the MetaTrader 5 installer download and the installs built on it, against a loopback HTTP
 * service and a fake installer that stands in for Wine through the KVN_WINE and KVN_FAKE_INSTALLER
 * variables. Fixture pairs a temporary tree with the service and checks downloads alone. Installs
 * adds a manual clock and a task group. Its Drive runs an install on its own thread and moves the
 * clock 3 seconds per wait, so the installs' timeouts can be measured in clock time. The fake
 * installer writes its pid, arguments and result into a record file, which the tests read to see
 * whether and how it ran.
 */
#include "mt5/install.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/terminal.h"
#include "mt5/test_tree.h"
#include "platform/processes.h"
#include "platform/windows_folders.h"
#include "wine/wine.h"

namespace kvn::mt5 {
namespace {

// Writes v little-endian into b[at..at+3]; b must already hold at least at+4 bytes, since
// operator[] does no bounds check.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// A 0x400-byte body shaped like a Windows program: the "MZ" mark, the 32-bit offset at 0x3C
// pointing to a "PE\0\0" signature at 0x40, and a few header fields after it set to nonzero
// values. /ok serves it and the download tests compare against it byte for byte.
std::string installer() {
  std::string b(0x400, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, 0x40);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  b[0x40 + 6] = 1;
  put32(b, 0x40 + 24 + 16, 0x200);
  put32(b, 0x40 + 24 + 20, 0x200);
  return b;
}

// A loopback download service: /ok, /missing, /short (cut off), /notpe; counts the
// installers it handed out.
struct Downloads {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // Incremented only by /ok, so the tests can tell whether an install downloaded anything and how
  // often.
  std::atomic<int> handed{0};
  Downloads() {
    server.Get("/ok", [this](const httplib::Request&, httplib::Response& r) {
      ++handed;
      r.set_content(installer(), "application/octet-stream");
    });
    server.Get("/notpe", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html>captive portal</html>", "text/html");
    });
    server.Get("/short", [](const httplib::Request&, httplib::Response& r) {
      // Declares 0x400 bytes but writes only the first 0x100 and then fails the next call. The
      // client sees a connection that ends before the declared length.
      r.set_content_provider(0x400, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the connection drops midway
                               const std::string half = installer().substr(0, 0x100);
                               sink.write(half.data(), half.size());
                               return true;
                             });
    });
    // Binds an ephemeral port on loopback before the listening thread starts, so Url is valid as
    // soon as the constructor returns. The spin below then waits until requests are actually
    // served.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop must come before join; listen_after_bind only returns once the server is stopped.
  ~Downloads() {
    server.stop();
    thread.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

struct Fixture {
  testing::Tree tree;
  Downloads service;
  api::Transport transport{SystemClock::Instance()};
  log::Logger logger;
  // No sinks, so download tests log nothing. Installs installs a memory sink instead.
  Fixture() { logger.SetSinks({}); }
  Result<fs::path> Get(InstallerSource s) {
    return downloadSetup(Context::Background(), transport, s, logger);
  }
};

TEST(InstallerDownload, WholeInstallerIsKeptOwnerOnly) {
  Fixture f;
  // The declared size 0x400 equals the served body, so the download must be accepted.
  auto got = f.Get({f.service.Url("/ok"), 0x400, ""});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(testing::Read(*got), installer());
  // The kept file must be readable, writable and executable by its owner only.
  EXPECT_EQ(testing::ModeOf(*got), 0700u);
  EXPECT_TRUE(got->filename().string().starts_with("kvn-mt5setup-"));
}

TEST(InstallerDownload, RefusesWhatIsNotThePublishedInstaller) {
  Fixture f;
  // /missing has no handler, so httplib answers 404 and the error text must carry that status
  // line.
  auto missing = f.Get({f.service.Url("/missing"), 0, ""});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(KindOf(missing.error()), kDownload);
  EXPECT_EQ(missing.error().Text(), "mt5: installer download returned 404 Not Found");

  // Each must fail as kDownload: a body cut off midway, an HTML page with no program marks, a
  // declared size one byte more than served (0x401 against 0x400), and a digest string the served
  // bytes do not match.
  for (const InstallerSource& s :
       {InstallerSource{f.service.Url("/short"), 0, ""},
        InstallerSource{f.service.Url("/notpe"), 0, ""},
        InstallerSource{f.service.Url("/ok"), 0x401, ""},
        InstallerSource{f.service.Url("/ok"), 0, std::string(64, '0')}}) {
    auto got = f.Get(s);
    ASSERT_FALSE(got.ok()) << s.url;
    EXPECT_EQ(KindOf(got.error()), kDownload) << s.url;
  }
  // Every refused download must remove its partial or rejected file from tmp.
  EXPECT_TRUE(fs::is_empty(f.tree.tmp)) << "nothing that could be started is left";
}

// Installs through the fake installer (it stands where Wine stands) on a manual clock.
struct Installs : Fixture {
  ManualClock clock;
  TaskGroup tasks;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  // Turns off the native-Wine override, so these installs take the path that runs the installer
  // through KVN_WINE.
  wine::ScopedOverride native{false};
  fs::path record = tree.prefix / "kvn-fake-installer.txt";
  fs::path local = tree.data / "local";

  // An empty mode gives a clean install. The tests also use "fail", "broken", "idle" and "hang",
  // each reaching the install with a different outcome.
  explicit Installs(const char* mode = "") {
    ::setenv("KVN_WINE", KVN_FAKE_INSTALLER, 1);
    ::setenv("KVN_FAKE_INSTALLER", mode, 1);
    logger.SetSinks({sink});
  }
  // Joins the background tasks an install may leave, such as the one that waits on the installer
  // process, before the tree is removed.
  ~Installs() { tasks.Join(); }
  InstallOptions Options() {
    InstallOptions o;
    o.clock = &clock;
    o.tasks = &tasks;
    o.transport = &transport;
    o.source = {service.Url("/ok"), 0, ""};
    return o;
  }
  // The id the fake installer recorded, once it recorded one (real time, a real process).
  std::uint32_t InstallerPID() {
    // Polls up to 1000 times every 10 ms, about 10 s of real time. A pid counts only once its line
    // ends in '\n', so a number that is still being written is never parsed. Gives 0 when none
    // appears.
    for (int i = 0; i < 1000; ++i) {
      const std::string r = testing::Read(record);
      if (auto at = r.find("pid "); at != std::string::npos && r.find('\n', at) != r.npos) {
        return static_cast<std::uint32_t>(std::stoul(r.substr(at + 4)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  // Waits (real time) until the installer process is gone: released by its waiting task.
  void AwaitInstallerGone() {
    // The process counts as gone when its /proc entry disappears, which needs its waiting task to
    // reap it. Gives up after about 10 s of real time.
    const fs::path proc = "/proc/" + std::to_string(InstallerPID());
    for (int i = 0; i < 1000 && fs::exists(proc); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Runs `run` on a thread of its own; once `before` has returned, moves the clock 3
  // seconds at a time, one step per wait, until `run` ends. Gives its outcome and how far
  // the clock moved.
  template <class T>
  std::pair<T, Duration> Drive(
      std::function<T()> run, std::function<void()> before = [] {}) {
    // Written by the worker thread and read only after join, so out and done are never read while
    // being written.
    std::optional<T> out;
    std::atomic<bool> done{false};
    std::thread th([&] {
      out.emplace(run());
      done = true;
    });
    before();
    const TimePoint start = clock.Now();
    // Each step waits up to 5 ms for one clock waiter, then advances 3 s. With a ManualClock, a
    // wait of 90 s needs 30 steps, and took comes out as a multiple of 3 s.
    while (!done) {
      if (!clock.AwaitWaiters(1, std::chrono::milliseconds(5))) continue;
      clock.Advance(std::chrono::seconds(3));
      // The woken wait ends (or waits anew for the rest of its time) before the next step.
      for (int i = 0; i < 50 && !done && clock.Waiters() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    th.join();
    return {std::move(*out), clock.Now() - start};
  }
};

TEST(Install, CleanInstallerLeavesTheTerminalInProgramFiles) {
  Installs f;
  // Running AwaitInstallerGone first means the clock only starts moving once the installer has
  // exited.
  auto [s, took] =
      f.Drive<Status>([&] { return Install(Context::Background(), f.logger, f.Options()); },
                      [&] { f.AwaitInstallerGone(); });
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // Three seconds is one step, so the terminal had to be found at the first check after the
  // installer ended.
  EXPECT_LE(took, std::chrono::seconds(3)) << "found at the first look";
  EXPECT_EQ(Resolve(""), (f.tree.program_files / "MetaTrader 5" / "terminal64.exe").string());
  const std::string rec = testing::Read(f.record);
  // The clean installer must have been given /auto and then reported the install.
  EXPECT_NE(rec.find("arg /auto\ninstalled "), std::string::npos) << rec;
  EXPECT_TRUE(f.sink->Has({"installing MetaTrader 5 — this takes a couple of minutes"}));
  EXPECT_TRUE(f.sink->Has({"MetaTrader 5 installed"}));
  EXPECT_TRUE(fs::is_empty(f.tree.tmp)) << "the installer is deleted";
}

TEST(Install, AllowanceAfterTheInstallerEnds) {
  struct Case {
    const char* mode;
    bool ok;
    std::string_view kind;
    std::string text;
    Duration took;
  };
  // Expected outcomes per fake-installer mode. "fail" exits with an error but leaves a terminal,
  // so the install succeeds with no extra wait. "broken" is refused after 90 s of clock time and
  // "idle" after 300 s.
  const Case cases[] = {
      {"fail", true, "", "", Duration::zero()},  // an error, but the terminal is there
      {"broken", false, kInstaller, "mt5: installer failed: the installer exited with code 1",
       std::chrono::seconds(90)},
      {"idle", false, kInstallerSlow,
       "mt5: the installer did not finish in time — open MetaTrader 5 once, then use Repair",
       std::chrono::seconds(300)},
  };
  for (const Case& c : cases) {
    Installs f(c.mode);
    auto [s, took] =
        f.Drive<Status>([&] { return Install(Context::Background(), f.logger, f.Options()); },
                        [&] { f.AwaitInstallerGone(); });
    EXPECT_EQ(s.ok(), c.ok) << c.mode;
    if (!s.ok()) {
      EXPECT_EQ(KindOf(s.error()), c.kind) << c.mode;
      EXPECT_EQ(s.error().Text(), c.text) << c.mode;
    }
    // One step may fall before the install has seen the installer end.
    EXPECT_GE(took, c.took) << c.mode;
    // At most one extra 3-second step may have passed before the install noticed that the
    // installer had ended.
    EXPECT_LE(took, c.took + std::chrono::seconds(3)) << c.mode;
    // Only the idle installer ends without an error, so only it may skip the error log line.
    EXPECT_EQ(f.sink->Has({"the MetaTrader 5 installer ended with an error"}),
              std::string_view(c.mode) != "idle")
        << c.mode;
    EXPECT_TRUE(fs::is_empty(f.tree.tmp)) << c.mode << ": the installer is deleted";
  }
}

TEST(Install, HangingInstallerIsEndedAtTheDeadline) {
  Installs f("hang");
  std::uint32_t pid = 0;
  auto [s, took] =
      f.Drive<Status>([&] { return Install(Context::Background(), f.logger, f.Options()); },
                      [&] {
                        pid = f.InstallerPID();
                        ASSERT_TRUE(f.clock.AwaitWaiters(1));
                        f.clock.Advance(std::chrono::minutes(20));
                      });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded)) << s.error().Text();
  // A deadline is reported as the context's own error, with no Fault kind attached.
  EXPECT_EQ(KindOf(s.error()), "") << "the context's own error, no Fault";
  EXPECT_TRUE(f.sink->Has({"the installer was ended: context deadline exceeded"}));
  // Joining the tasks makes sure the ended installer has been reaped before its /proc entry is
  // checked.
  f.tasks.Join();
  ASSERT_NE(pid, 0u);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "ended and released";
  EXPECT_TRUE(fs::is_empty(f.tree.tmp));
}

TEST(InstallBase, InstallsIntoTheBaseFolder) {
  Installs f;
  // The app's own base lives in local/metatrader, and no base is found before any install.
  const fs::path dir = BaseDir(f.local);
  EXPECT_EQ(dir, f.local / "metatrader");
  EXPECT_EQ(Base(f.local), fs::path());

  // A permission prompt of another program is open: refused before any download.
  const fs::path consent = f.tree.root / "consent.exe";
  // Uses a copy of the fake terminal named consent.exe as another program's open permission
  // prompt. KVN_WINE is cleared only for this start and set back before InstallBase runs.
  fs::copy_file(KVN_FAKE_TERMINAL, consent);
  ::setenv("KVN_WINE", "", 1);
  auto prompt = platform::StartDetached(consent, {}, f.tree.root);
  ::setenv("KVN_WINE", KVN_FAKE_INSTALLER, 1);
  ASSERT_TRUE(prompt.ok());
  auto refused = InstallBase(Context::Background(), f.local, f.logger, f.Options());
  platform::EndProcess(*prompt, /*forced=*/true);
  (void)platform::WaitExit(*prompt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(KindOf(refused.error()), kInstaller);
  EXPECT_TRUE(Is(refused.error(), ErrQuestionWaiting));
  // The refusal came before any download, since the service handed out nothing.
  EXPECT_EQ(f.service.handed, 0);

  // A terminal without Config is no base: installed again.
  testing::Write(dir / "terminal64.exe", installer());
  EXPECT_EQ(Base(f.local), fs::path());
  auto [got, took] = f.Drive<Result<fs::path>>(
      [&] { return InstallBase(Context::Background(), f.local, f.logger, f.Options()); },
      [&] { f.AwaitInstallerGone(); });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, dir / "terminal64.exe");
  // After the installer is gone, the install still waits at least 5 s of clock time before it
  // returns the base.
  EXPECT_GE(took, std::chrono::seconds(5)) << "5 seconds more once it is there";
  EXPECT_EQ(f.service.handed, 1);
  const std::string rec = testing::Read(f.record);
  // The installer must get /auto, then /path with the Windows form of the base folder, and must
  // report installing into that folder.
  EXPECT_NE(rec.find("arg /auto\narg /path:" + platform::WindowsPathOf(dir) + "\ninstalled " +
                     dir.string()),
            std::string::npos)
      << rec;
  EXPECT_TRUE(f.sink->Has({"the app's own MetaTrader 5 is installed", dir.string()}));
  EXPECT_TRUE(fs::is_empty(f.tree.tmp)) << "the installer is deleted";

  // The base is there: returned at once, nothing downloaded.
  auto again = InstallBase(Context::Background(), f.local, f.logger, f.Options());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, dir / "terminal64.exe");
  EXPECT_EQ(f.service.handed, 1);

  // A folder that the quotes of the installer's arguments could not hold: never started.
  const std::string before = testing::Read(f.record);
  // A folder name containing double quotes could not be quoted in the installer's arguments. It
  // must be refused before any start, which the unchanged record shows.
  auto quoted = InstallBase(Context::Background(), f.tree.root / "say \"hi\"" / "local", f.logger,
                            f.Options());
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(KindOf(quoted.error()), kInstaller);
  EXPECT_TRUE(quoted.error().Text().starts_with("mt5: the installer was not started: "));
  EXPECT_EQ(testing::Read(f.record), before);
  EXPECT_TRUE(fs::is_empty(f.tree.tmp));
}

TEST(InstallBase, IdleInstallerGivesUpAfterEightMinutes) {
  Installs f("idle");
  auto [got, took] = f.Drive<Result<fs::path>>(
      [&] { return InstallBase(Context::Background(), f.local, f.logger, f.Options()); },
      [&] { f.AwaitInstallerGone(); });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(KindOf(got.error()), kInstallerSlow);
  EXPECT_EQ(got.error().Text(), "mt5: the installer did not finish in time");
  // The idle installer is given 480 s of clock time, plus at most one 3-second step.
  EXPECT_GE(took, std::chrono::seconds(480));
  EXPECT_LE(took, std::chrono::seconds(483)) << "one step may fall before the first look";
  EXPECT_TRUE(fs::is_empty(f.tree.tmp));
}

TEST(InstallBase, UnderWineTheImageCarriesTheBase) {
  Installs f;
  // Under Wine nothing is downloaded; the base must already be in the image, and kNoInstall is
  // returned when it is not.
  wine::ScopedOverride under_wine(true);
  auto none = InstallBase(Context::Background(), f.local, f.logger, f.Options());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(KindOf(none.error()), kNoInstall);
  EXPECT_EQ(none.error().Text(), "mt5: the image carries no MetaTrader 5");
  const fs::path image = f.tree.Install("MetaTrader 5");
  auto got = InstallBase(Context::Background(), f.local, f.logger, f.Options());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, image);
  EXPECT_EQ(f.service.handed, 0);
}

// Checks the fake installer itself: it must refuse a file that is not a Windows program, exit with
// 126, write "refused" into its record and create no terminal folder.
TEST(FakeInstaller, RefusesWhatIsNotAWindowsProgram) {
  testing::Tree t;
  ::setenv("KVN_WINE", KVN_FAKE_INSTALLER, 1);
  ::setenv("KVN_FAKE_INSTALLER", "", 1);
  testing::Write(t.tmp / "setup.exe", "<html>captive portal</html>");
  auto pid = platform::StartDetached(t.tmp / "setup.exe", {"/auto"}, {});
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(platform::WaitExit(*pid), 126);
  EXPECT_NE(testing::Read(t.prefix / "kvn-fake-installer.txt").find("refused"), std::string::npos);
  EXPECT_FALSE(fs::exists(t.program_files / "MetaTrader 5"));
}

}  // namespace
}  // namespace kvn::mt5
