// The crash test: the crash child (testing/listen_crash) handles a burst of messages against
// the simulated expert, which runs here so that it outlives every child, and is killed with
// SIGKILL at a random moment, many times over; then it runs to its end. After that every
// message has exactly one outcome, no order went out twice, and every order on the expert's
// account has its record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/context.h"
#include "bridge/server.h"
#include "platform/processes.h"
#include "store/store.h"
#include "testing/sim_expert/sim_expert.h"

namespace kvn::listen {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr int kMessages = 10;
constexpr int kKills = 6;

// A port nothing listens on now.
int freePort() {
  auto s = bridge::Server::Listen("127.0.0.1:0");
  return s.ok() ? (*s)->Port() : 0;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    seed = rd();
    dir = std::filesystem::temp_directory_path() / ("kvn_crash_" + std::to_string(seed));
    std::filesystem::create_directories(dir);
    port = freePort();
    ASSERT_GT(port, 0);
    sim::Inputs in;
    in.InpPort = port;
    in.InpToken = kToken;
    expert = std::make_unique<sim::SimExpert>(in, sim::Identity{});
    expert->AddSymbol(sim::GoldSpec(), 2000, 2000.5);
    // Orders answered slowly, as a broker does, so that kills land inside placements too.
    sim::Behaviour slow;
    slow.mode = sim::Behaviour::Mode::kDelay;
    slow.delay = std::chrono::milliseconds(25);
    expert->Behave("ORDER", slow);
  }
  void TearDown() override {
    expert.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Starts a child and links the expert to it; false when it did not come up.
  bool start(std::uint32_t& pid) {
    auto started = platform::StartDetached(
        KVN_LISTEN_CRASH,
        {(dir / "profile").string(), std::to_string(port), kToken, std::to_string(kMessages)}, dir);
    if (!started.ok()) return false;
    pid = *started;
    for (int i = 0; i < 500; ++i) {
      if (expert->Connect().ok()) return expert->PushAccount().ok();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::uint32_t seed = 0;
  std::filesystem::path dir;
  int port = 0;
  std::unique_ptr<sim::SimExpert> expert;
};

TEST_F(CrashTest, EveryMessageEndsOnceAcrossKillsAndNoOrderGoesOutTwice) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  for (int kill = 0; kill < kKills; ++kill) {
    std::uint32_t pid = 0;
    ASSERT_TRUE(start(pid)) << "child " << kill;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    platform::EndProcess(pid, true);
    platform::WaitExit(pid);
    expert->Disconnect();
  }
  std::uint32_t pid = 0;
  ASSERT_TRUE(start(pid));
  EXPECT_EQ(platform::WaitExit(pid), 0) << "the last child ran to its end";
  expert->Disconnect();

  // No take-profit of any message went out twice (each message has its own).
  std::map<std::string, int> sent;
  for (const auto& line : expert->Received()) {
    if (line.Kind == "ORDER") ++sent[line.Str("tp")];
  }
  for (const auto& [tp, n] : sent)
    EXPECT_EQ(n, 1) << "take-profit " << tp << " sent " << n << " times";

  auto opened = store::SignalStore::OpenSignals(Context::Background(), dir / "profile");
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  auto& sigs = **opened;
  const Context bg = Context::Background();

  // Every message has its one outcome: a record, the outcome step of a message that ended
  // without one, or the report of a message given up after three starts; no arrival is
  // left open.
  EXPECT_TRUE(sigs.TakeUpArrivals(bg, 500).first.empty()) << "an arrival was left open";
  auto listed =
      sigs.Signals(bg, TimePoint{}, SystemClock::Instance().Now() + std::chrono::hours(1), 1000);
  std::map<std::int64_t, int> per_message;
  for (const auto& r : listed) ++per_message[r.Signal.MsgID];
  std::string reports;
  if (std::ifstream in(dir / "profile.reports"); in) {
    reports.assign(std::istreambuf_iterator<char>(in), {});
  }
  // What happened, shown when a check fails.
  std::string story;
  for (const auto& r : listed) {
    story += "record " + r.Signal.ID + " msg " + std::to_string(r.Signal.MsgID) + " " +
             r.Signal.Action + " legs";
    for (const auto& l : r.Signal.Legs) story += " " + std::to_string(l.Ticket);
    story += "\n";
  }
  for (int k = 1; k <= kMessages; ++k) {
    for (const auto& [n, v] : sigs.ArrivalSteps(bg, "ch1", k).first) {
      story += std::to_string(k) + " " + n + " = " + v.substr(0, 80) + "\n";
    }
  }
  for (const auto& line : expert->Received()) {
    if (line.Kind == "ORDER") story += line.Encode() + "\n";
  }
  SCOPED_TRACE(story + reports);
  for (int k = 1; k <= kMessages; ++k) {
    auto steps = sigs.ArrivalSteps(bg, "ch1", k).first;
    bool given_up = reports.find("arrivals: message " + std::to_string(k) +
                                 " of listener-1 given up") != std::string::npos;
    int outcomes = per_message[k] + (steps.contains("outcome") ? 1 : 0);
    if (outcomes == 0) {
      EXPECT_TRUE(given_up) << "message " << k << " has no outcome";
    } else {
      EXPECT_EQ(outcomes, 1) << "message " << k;
    }
  }

  // Every order on the account has its record.
  for (const auto& p : expert->Positions()) {
    EXPECT_FALSE(sigs.SignalForPosition(bg, p.Ticket).first.empty()) << "position " << p.Ticket;
  }
  for (const auto& o : expert->Orders()) {
    EXPECT_FALSE(sigs.SignalForPosition(bg, o.Ticket).first.empty()) << "order " << o.Ticket;
  }
  EXPECT_FALSE(expert->Positions().empty()) << "the burst placed something";
  (void)sigs.Close();  // read-outs only
}

}  // namespace
}  // namespace kvn::listen
