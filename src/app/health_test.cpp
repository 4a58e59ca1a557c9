/*
 * Tests the health record through its public calls against the fixture's fake clock, with the pid
 * and version fixed by make() so that whole files can be compared byte for byte. Each test drives
 * AppHealth from one thread, except the writer test, which runs KeepHealth on its own thread and
 * steps the clock from the test. Within is checked against the same fake clock, DurationText
 * against fixed durations, and BridgeTokenForProfile against the profile folders it makes or
 * refuses.
 */
#include "app/health.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_test_fixture.h"
#include "app/token.h"

namespace kvn::app {
namespace {

using nlohmann::json;

class HealthTest : public AppTest {
 protected:
  // No file system is given, so the record writes to the real data folder that the fixture
  // provides.
  AppHealth make() {
    return AppHealth({.data_dir = dataDir(), .clock = &clock_, .pid = 4242, .version = "3.0.0"});
  }
  // Parses into an unordered json, so this helper checks values only; keys() below keeps the order
  // the file has.
  json file() const {
    const std::string raw = read(data_ / "health");
    EXPECT_TRUE(raw.ends_with("}\n")) << raw;
    return json::parse(raw);
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(read(data_ / "health"));
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
};

// Only pid, version, state and at appear while running, and no "health.4242" is left behind, which
// shows the temporary file was renamed over "health".
TEST_F(HealthTest, ARunningProcessWritesOnlyItsIdentity) {
  AppHealth h = make();
  h.Write();
  EXPECT_EQ(read(data_ / "health"),
            "{\"pid\":4242,\"version\":\"3.0.0\",\"state\":\"running\",\"at\":\"2026-01-05T09:00:"
            "00Z\"}\n");
  EXPECT_EQ(mode(data_ / "health"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(data_ / "health.4242"));
}

TEST_F(HealthTest, ARestartShowsItsStepsAndBackReturnsToRunning) {
  AppHealth h = make();
  log::Logger logger;
  auto sink = std::make_shared<log::MemorySink>();
  logger.SetSinks({sink});
  h.SetLogger(&logger);
  // Restarting writes nothing, so the file first appears at At, five seconds later: "since" keeps
  // the restart's start and "step_since" the step's start.
  h.Restarting("");  // same build: no "to"
  clock_.Advance(std::chrono::seconds(5));
  h.At("stopping");
  json j = file();
  EXPECT_EQ(j["state"], "restarting");
  EXPECT_EQ(j["step"], "stopping");
  EXPECT_FALSE(j.contains("to"));
  EXPECT_EQ(j["since"], "2026-01-05T09:00:00Z");
  EXPECT_EQ(j["step_since"], "2026-01-05T09:00:05Z");
  EXPECT_TRUE(sink->Has({"the restart reached a step", "step=stopping"}));

  h.At("next_process", {{"try", 2}});
  EXPECT_TRUE(sink->Has({"the restart reached a step", "step=next_process", "try=2"}));
  // 85 more seconds make 90 since the restart began ("1m30s") and 85 since "next_process" began at
  // the 5-second mark ("1m25s").
  clock_.Advance(std::chrono::seconds(85));
  h.UnderWay();
  EXPECT_TRUE(sink->Has(
      {"the restart is under way", "step=next_process", "for=1m30s", "at_step_for=1m25s"}));

  // Back drops step, since and step_since; "at" is the current time, 90 seconds after the start.
  h.Back();
  EXPECT_EQ(file(),
            json::parse(
                R"({"pid":4242,"version":"3.0.0","state":"running","at":"2026-01-05T09:01:30Z"})"));
  sink->Clear();
  h.UnderWay();  // nothing under way
  EXPECT_TRUE(sink->Records().empty());
}

TEST_F(HealthTest, AnUpdateNamesItsTargetAndTheKeysKeepTheirOrder) {
  AppHealth h = make();
  h.Restarting("3.1.0");
  h.At("installing", {{"version", "3.1.0"}});
  EXPECT_EQ(keys(), (std::vector<std::string>{"pid", "version", "state", "step", "to", "since",
                                              "step_since", "at"}));
  EXPECT_EQ(file()["to"], "3.1.0");
}

// After HandedOver, neither Write, At nor Back changes the file, even a minute later.
TEST_F(HealthTest, AfterTheHandOverTheLastFileStays) {
  AppHealth h = make();
  h.Restarting("");
  h.At("next_process", {{"try", 1}});
  const std::string last = read(data_ / "health");
  h.HandedOver();
  clock_.Advance(std::chrono::minutes(1));
  h.Write();
  h.At("putting_back");
  h.Back();
  EXPECT_EQ(read(data_ / "health"), last);
}

TEST_F(HealthTest, TheWriterWritesEveryThirtySecondsUntilItsContextEnds) {
  AppHealth h = make();
  log::Logger logger;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread takes its own copy of ctx; AwaitWaiters(1) makes sure the writer is already waiting
  // on the clock, so the Advance below is not missed.
  std::thread writer([&, ctx = ctx] { KeepHealth(ctx, clock_, h, logger); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // The writer does not write when it starts, only when the first 30-second wait ends.
  EXPECT_FALSE(std::filesystem::exists(data_ / "health"));
  clock_.Advance(std::chrono::seconds(30));
  // The writer wakes on its own thread: wait (in real time, briefly) for its file.
  for (int i = 0; i < 2000 && !std::filesystem::exists(data_ / "health"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel();
  writer.join();
  // "at" is 30 seconds after the fixture's start, so the file came from the first tick.
  EXPECT_EQ(file()["at"], "2026-01-05T09:00:30Z");
}

TEST_F(HealthTest, WithinReturnsAtItsLimitWhileTheFunctionGoesOn) {
  // fn holds its own copy of release, because fn keeps running after Within has returned and after
  // the waiter thread is gone.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_FALSE(Within(clock_, std::chrono::seconds(5), [release] {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    returned = true;
  });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // At 4 of 5 seconds Within still waits; the fifth second makes it return false.
  clock_.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(returned.load());
  clock_.Advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_TRUE(returned.load());
  release->store(true);
  // A function that returns at once gives true without the clock being moved.
  EXPECT_TRUE(Within(clock_, std::chrono::seconds(5), [] {}));
}

TEST(DurationText, WholeSecondsInHoursMinutesAndSeconds) {
  using namespace std::chrono;
  EXPECT_EQ(DurationText(seconds(0)), "0s");
  // 44.6 seconds show as "45s", so the fraction is rounded rather than cut off.
  EXPECT_EQ(DurationText(milliseconds(44600)), "45s");
  EXPECT_EQ(DurationText(seconds(90)), "1m30s");
  EXPECT_EQ(DurationText(hours(2) + seconds(5)), "2h0m5s");
}

class TokenTest : public AppTest {};

TEST_F(TokenTest, IsMadeOnceOwnerOnlyInAFreshDataFolder) {
  // The data folder is removed first, so the call must make the profile folder itself (0700) and
  // the token file (0600).
  std::filesystem::remove_all(data_);
  Result<std::string> first = BridgeTokenForProfile(dataDir(), platform::DefaultFS(), "main");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->size(), 32u);
  const auto file = data_ / "profiles" / "main" / "bridge.token";
  EXPECT_EQ(read(file), *first);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(data_ / "profiles" / "main"), 0700u);
  // A second call reads the stored token back instead of making a new one.
  Result<std::string> again = BridgeTokenForProfile(dataDir(), platform::DefaultFS(), "main");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
}

TEST_F(TokenTest, AnEmptyKeySharesTheDefaultFolder) {
  Result<std::string> empty = BridgeTokenForProfile(dataDir(), platform::DefaultFS(), "");
  Result<std::string> named = BridgeTokenForProfile(dataDir(), platform::DefaultFS(), "default");
  ASSERT_TRUE(empty.ok() && named.ok());
  EXPECT_EQ(*empty, *named);
  EXPECT_TRUE(std::filesystem::exists(data_ / "profiles" / "default" / "bridge.token"));
  EXPECT_NE(*BridgeTokenForProfile(dataDir(), platform::DefaultFS(), "other"), *empty);
}

TEST_F(TokenTest, AKeyThatWouldLeaveTheProfilesFolderIsRefused) {
  // Each key contains "..", a slash or a colon; the error quotes the key as %q formats it.
  for (std::string_view key : {"../escape", "..", "a/b", "c:d"}) {
    Result<std::string> t = BridgeTokenForProfile(dataDir(), platform::DefaultFS(), key);
    ASSERT_FALSE(t.ok()) << key;
    EXPECT_EQ(t.error().Text(), Format("profile key %q cannot name a folder", key));
  }
  EXPECT_FALSE(std::filesystem::exists(data_ / "escape"));
  // With no home folder, dataDir fails and its error is passed through unchanged.
  no_data_dir_ = true;
  EXPECT_EQ(BridgeTokenForProfile(dataDir(), platform::DefaultFS(), "x").error().Text(),
            "data dir: no home folder");
}

}  // namespace
}  // namespace kvn::app
