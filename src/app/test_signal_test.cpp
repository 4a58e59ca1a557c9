/*
 * Runs test-signal end to end. Two tests start the simulated expert as a child process, on a free
 * port and with the profile's token, and run the command on the real clock and file system. The
 * other tests use the fixture's run and fake clock. They check that the usage and source errors
 * come before the bridge opens, that the wait for the expert times out, and that an interrupt ends
 * that wait.
 */
#include "app/test_signal.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <random>
#include <thread>

#include "app/app_test_fixture.h"
#include "app/token.h"
#include "platform/net.h"

// The process environment, passed to posix_spawn so the child inherits it.
extern char** environ;

namespace kvn::app {
namespace {

// Draws random ports in 20000–60000 until one is free on loopback, and keeps trying until it finds
// one.
int freePort() {
  std::mt19937 rng(std::random_device{}());
  for (;;) {
    int port = std::uniform_int_distribution<int>(20000, 60000)(rng);
    if (platform::PortFree("127.0.0.1", port)) return port;
  }
}

// The simulated expert program, started on the profile's port with its token.
class SimExpertProgram {
 public:
  // argv points into `args`, which lives through the spawn call; data() gives the mutable char*
  // that posix_spawn takes.
  SimExpertProgram(int port, const std::string& token) {
    std::vector<std::string> args = {
        KVN_SIM_EXPERT_BIN, "-port", std::to_string(port), "-token", token, "-transport", "socket"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  }
  // Stops the child and waits for it, so no exited child is left unreaped after a test.
  ~SimExpertProgram() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = 0;
};

class TestSignalTest : public AppTest {
 protected:
  // Uses the real clock and file system, unlike run(), because the simulated expert is a separate
  // process running on wall time. The buffers are cleared so a second run in the same test checks
  // only its own output.
  int runReal(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    Env env{.out = out_,
            .err = err_,
            .data_dir = dataDir(),
            .fs = platform::DefaultFS(),
            .clock = SystemClock::Instance(),
            .logger = logger_};
    return Main(args, env);
  }
  // The token is made for profile "main" before the child starts, so the command reads the same
  // token the expert was given.
  std::string startExpert() {
    port_ = freePort();
    write(data_ / "config.toml", demoConfig(port_));
    Result<std::string> token = BridgeTokenForProfile(dataDir(), platform::DefaultFS(), "main");
    EXPECT_TRUE(token.ok());
    expert_ = std::make_unique<SimExpertProgram>(port_, *token);
    return *token;
  }
  static int count(const std::string& text, std::string_view what) {
    int n = 0;
    // Each search restarts one past the last hit, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  int port_ = 0;
  std::unique_ptr<SimExpertProgram> expert_;
};

// Three take-profits give three market orders, so nothing rests and nothing is listed.
TEST_F(TestSignalTest, AThreeTakeProfitBuyPlacesThreeOrders) {
  startExpert();
  ASSERT_EQ(runReal({"test-signal", "buy GOLD sl 2390 tp 2405 tp 2410 tp 2420"}), 0)
      << err_.str() << out_.str();
  const std::string out = out_.str();
  EXPECT_NE(out.find(Format("Waiting for MetaTrader 5 (bridge on 127.0.0.1:%d)", port_)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("MetaTrader 5 connected (account "), std::string::npos);
  EXPECT_NE(out.find("decision: open\n"), std::string::npos) << out;
  EXPECT_EQ(count(out, "\nplaced: #"), 3) << out;
  EXPECT_NE(out.find("Placed buy GOLD: 3 orders\n"), std::string::npos) << out;
  EXPECT_EQ(count(out, "resting:"), 0);
}

TEST_F(TestSignalTest, ALimitSignalsRestingOrderIsRemovedUnlessKept) {
  startExpert();
  ASSERT_EQ(runReal({"test-signal", "buy limit GOLD entry 2395 sl 2385 tp 2410"}), 0)
      << err_.str() << out_.str();
  // The order number and lot size are the ones the simulated expert reports.
  EXPECT_NE(out_.str().find("placed: #1000 limit 0.10 lots @ 2395 tp 2410\n"), std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("resting: #1000 limit buy 0.10 lots @ 2395\nremoved: #1000\n"),
            std::string::npos)
      << out_.str();

  // A second run with -keep lists the resting order but sends no cancel.
  ASSERT_EQ(runReal({"test-signal", "-keep", "buy limit GOLD entry 2395 sl 2385 tp 2410"}), 0)
      << err_.str();
  EXPECT_NE(out_.str().find("resting: #"), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("removed:"), std::string::npos) << out_.str();
}

TEST_F(TestSignalTest, NoTextIsTheUsageBeforeAnythingIsRead) {
  // No config is written, so the usage error shows the text is checked before anything is loaded.
  EXPECT_EQ(run({"test-signal", "-source", "x"}), 1);
  EXPECT_EQ(err_.str(), "usage: korvane test-signal [-source id] \"long GOLD sl 2390 tp 2410\"\n");
}

TEST_F(TestSignalTest, TwoListenersNeedASourceBeforeTheBridgeOpens) {
  std::string cfg = demoConfig(freePort());
  cfg +=
      "\n[[profile.source]]\nid = \"listener-000000000002\"\nname = \"Second\"\nplatform = "
      "\"telegram\"\n"
      "enabled = true\nchat = \"-100124\"\nentry_mode = \"market\"\n";
  write(data_ / "config.toml", cfg);
  EXPECT_EQ(run({"test-signal", "buy GOLD"}), 1);
  EXPECT_EQ(err_.str(), "test-signal: -source is required when the config has multiple sources\n");
  // No token file exists: the source check ended the command before the token was made.
  EXPECT_FALSE(std::filesystem::exists(data_ / "profiles" / "main" / "bridge.token"));
}

TEST_F(TestSignalTest, AnExpertThatNeverConnectsEndsAfterTheWait) {
  write(data_ / "config.toml", demoConfig(freePort()));
  std::atomic<int> code{-1};
  std::thread cmd([&] { code = run({"test-signal", "buy GOLD sl 2390 tp 2410"}); });
  // The bridge waits on the clock too: move time on until the command has given up.
  for (int i = 0; i < 10000 && code.load() == -1; ++i) {
    // Each step moves the fake clock one second, so the 90-second wait runs out after about 90
    // steps; the 10000 cap bounds a command that never ends.
    clock_.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cmd.join();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(
      err_.str().ends_with("no EA connected — is MT5 running with KorvaneBridge attached?\n"))
      << err_.str();
  // The token was made before the bridge opened: 32 characters.
  EXPECT_EQ(read(data_ / "profiles" / "main" / "bridge.token").size(), 32u);
}

TEST_F(TestSignalTest, AnInterruptDuringTheWaitEndsAtOnce) {
  write(data_ / "config.toml", demoConfig(freePort()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  int code = -1;
  std::thread cmd([&, ctx = ctx] {
    out_.str("");
    err_.str("");
    Env env{.out = out_,
            .err = err_,
            .data_dir = dataDir(),
            .fs = platform::DefaultFS(),
            .clock = clock_,
            .logger = logger_,
            .interrupt = [ctx] { return ctx; }};
    code = Main({"test-signal", "buy GOLD sl 2390 tp 2410"}, env);
  });
  // AwaitWaiters(1) must succeed before the cancel, so the cancel reaches a command already
  // waiting on the fake clock.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  cancel();
  cmd.join();
  EXPECT_EQ(code, 1);
  // Only the context's error text reaches standard error, with no prefix.
  EXPECT_EQ(err_.str(), "context canceled\n");
}

}  // namespace
}  // namespace kvn::app
