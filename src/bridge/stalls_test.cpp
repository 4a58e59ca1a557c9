// The bridge under a stalled or hostile expert: write deadlines, guarded callbacks, one
// delivery queue, the greeting limit, replies from connections that are not the link,
// the counters and log lines of connections not yet admitted, the monotonic ping.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "bridge/server_fixture.h"

namespace kvn::bridge {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// The number of threads of this process.
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Reads until the peer closes; false when it did not within 10 seconds.
bool readsToTheEnd(platform::Stream& s) {
  auto done = std::async(std::launch::async, [&] {
    char buf[65536];
    while (true) {
      auto n = s.Read(buf);
      if (!n.ok() || *n == 0) return;
    }
  });
  if (done.wait_for(seconds(10)) == std::future_status::ready) return true;
  s.Close();
  return false;
}

// Reads until `text` has come; false when the stream ended first.
bool readsUntil(platform::Stream& s, std::string_view text) {
  std::string seen;
  char buf[4096];
  while (seen.find(text) == std::string::npos) {
    auto n = s.Read(buf);
    if (!n.ok() || *n == 0) return false;
    seen.append(buf, *n);
  }
  return true;
}

// A line far larger than what the pipe's buffers hold, so its write stalls on a peer that
// does not read.
const std::string kHuge(2 << 20, 'q');

// The expert stops reading while a long line is being written to it: a request with a
// 300 ms deadline (behind that line, or with a long line of its own) gives up by then, and
// the stalled link is dropped as gone.
TEST_F(BridgeServer, AStalledExpertsWritesEndAtTheRequestsDeadlineAndTheLinkIsDropped) {
  for (bool behind : {true, false}) {
    int before = linkCount();
    auto stalled = stalledExpert();
    std::future<Result<std::vector<SymbolHit>>> first;
    if (behind) {
      first = std::async(std::launch::async,
                         [&] { return server->FindSymbols(Context::Background(), kHuge, 1); });
      ASSERT_TRUE(readsUntil(*stalled, "FIND_SYMBOLS"));  // its write holds the line
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), clock, milliseconds(300));
    auto start = Steady::now();
    std::optional<Error> err;
    if (behind) {
      if (auto r = server->Ping(ctx); !r.ok()) err = r.error();
    } else {
      if (auto r = server->FindSymbols(ctx, kHuge, 1); !r.ok()) err = r.error();
    }
    auto took = Steady::now() - start;
    cancel();
    ASSERT_TRUE(err.has_value()) << behind;
    EXPECT_TRUE(Is(*err, platform::ErrWriteTimeout)) << err->Text();
    EXPECT_EQ(err->Text(), "bridge write: write: timed out");
    EXPECT_GE(took, milliseconds(290)) << behind;
    // Ended by the request's own deadline, not by the write cap it would otherwise wait
    // for (a loaded machine may wake the writer well after 300 ms).
    EXPECT_LT(took, Server::kWriteLimit - seconds(1)) << behind;
    ASSERT_TRUE(await([&] { return links == before + 2; }));  // linked, then dropped as gone
    EXPECT_FALSE(server->Connected());
    EXPECT_TRUE(readsToTheEnd(*stalled));
    if (first.valid()) {
      EXPECT_FALSE(first.get().ok());
    }
  }
}

TEST_F(BridgeServer, AStalledWriteHoldsUpNoOtherExpertAndCloseEndsIt) {
  auto stalled = stalledExpert();
  auto stuck = std::async(std::launch::async,
                          [&] { return server->FindSymbols(Context::Background(), kHuge, 1); });
  ASSERT_TRUE(readsUntil(*stalled, "FIND_SYMBOLS"));
  // Another expert is greeted while the first one's write is stuck; it replaces the link,
  // which ends the stuck write.
  auto e = linked();
  EXPECT_TRUE(server->Connected());
  EXPECT_FALSE(stuck.get().ok());

  auto again = stalledExpert();  // the second expert's link is replaced in turn
  auto stuck2 = std::async(std::launch::async,
                           [&] { return server->FindSymbols(Context::Background(), kHuge, 1); });
  ASSERT_TRUE(readsUntil(*again, "FIND_SYMBOLS"));
  auto start = Steady::now();
  EXPECT_TRUE(server->Close().ok());
  EXPECT_LT(Steady::now() - start, seconds(1));
  ASSERT_EQ(stuck2.wait_for(seconds(1)), std::future_status::ready);
  EXPECT_FALSE(stuck2.get().ok());
  auto destroyed = Steady::now();
  server.reset();  // joins every task
  EXPECT_LT(Steady::now() - destroyed, seconds(1));
}

TEST_F(BridgeServer, AThrowingLinkCallbackStillEndsTheLinkCleanly) {
  server->OnLink([&] {
    {
      std::lock_guard g(mu);
      ++links;
      cv.notify_all();
    }
    throw std::runtime_error("the window is gone");
  });
  auto e = linked();
  e->Disconnect();
  ASSERT_TRUE(await([&] { return links == 2; }));
  ASSERT_TRUE(awaitReal([&] { return !server->Connected(); }));
  auto next = linked();  // a new expert links
  EXPECT_TRUE(server->Connected());
  EXPECT_TRUE(server->Ping(Context::Background()).ok());
}

TEST_F(BridgeServer, AThrowingSnapshotOrAccountCallbackDoesNotStopLaterOnes) {
  std::atomic<int> snaps{0}, accounts{0};
  server->OnSnapshot([&](const Snapshot&) {
    ++snaps;
    throw std::runtime_error("snapshot");
  });
  server->OnAccount([&](const AccountState&) {
    ++accounts;
    throw std::runtime_error("account");
  });
  auto e = linked();
  for (int i = 1; i <= 3; ++i) {
    e->SetBalance(1000 + i);  // each push changes the figures
    ASSERT_TRUE(e->PushSnap().ok());
    ASSERT_TRUE(awaitReal([&] { return snaps.load() == i && accounts.load() == i; })) << i;
  }
  EXPECT_TRUE(server->Connected());
}

// Events, trade and told callbacks come from one task through one bounded queue: however
// many events arrive and however slow the callbacks are, no thread is started for them,
// and the events keep their order. (Batches stay within the queue's room, so none drops.)
TEST_F(BridgeServer, TenThousandEventsWithSlowCallbacksKeepTheThreadCountAndTheirOrder) {
  std::vector<int> seen;
  std::atomic<int> trades{0}, most{0};
  auto sample = [&] {
    int n = threadCount();
    if (n > most.load()) most = n;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  };
  server->OnTrade([&] {
    sample();
    ++trades;
  });
  server->OnEvent([&](const Msg& m) {
    sample();
    std::lock_guard g(mu);
    seen.push_back(static_cast<int>(m.Int("order").value_or(-1)));
    cv.notify_all();
  });
  auto e = linked();
  int before = threadCount();
  for (int batch = 0; batch < 10; ++batch) {
    std::string lines;
    for (int i = batch * 1000; i < (batch + 1) * 1000; ++i) {
      lines += "FILLED|order=" + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(e->SendRaw(lines).ok());
    ASSERT_TRUE(await([&] { return seen.size() == size_t(batch + 1) * 1000; })) << batch;
  }
  std::lock_guard g(mu);
  EXPECT_LE(most.load(), before);
  std::vector<int> want(10000);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(seen, want);
  EXPECT_GT(trades.load(), 0);
  EXPECT_FALSE(server->TakeEventsLost());
}

TEST_F(BridgeServer, TheGreetingLimitKeepsAConnectionOpenJustBeforeTenSecondsNotAfter) {
  auto on_time = platform::DialTCP(server->Addr());
  ASSERT_TRUE(on_time.ok());
  ASSERT_TRUE(awaitReal([&] { return server->Waiting() == 1; }));
  clock.Advance(seconds(10) - milliseconds(1));
  ASSERT_TRUE((*on_time)->Write(std::string("HELLO|token=") + kToken + "|version=1\n").ok());
  ASSERT_TRUE(await([&] { return links == 1; }));  // still open: greeted and linked

  auto late = platform::DialTCP(server->Addr());
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE(awaitReal([&] { return server->Waiting() == 1; }));
  clock.Advance(seconds(10) + milliseconds(1));
  EXPECT_TRUE(readsToTheEnd(**late));
  EXPECT_EQ(server->Waiting(), 0);
  EXPECT_EQ(linkCount(), 1);
}

// The greeting's checks see the clock past the connection's limit (the terminal callback
// moves it, as time passing during the checks would): the connection is closed, not
// adopted, even though the greeting watch has not closed it yet.
TEST_F(BridgeServer, AConnectionPastItsGreetingLimitIsNeverAdopted) {
  server->SetTerminal([&] {
    clock.Advance(seconds(11));
    return std::string();
  });
  auto e = expert();
  ASSERT_TRUE(e->Connect().ok());
  EXPECT_TRUE(e->AwaitClosed());
  EXPECT_FALSE(e->AwaitGreeting(milliseconds(0)).has_value());
  EXPECT_FALSE(server->Connected());
  EXPECT_EQ(linkCount(), 0);
  EXPECT_EQ(server->Traffic()["out WELCOME"], 0);
}

TEST_F(BridgeServer, AReplyOnAConnectionThatIsNotTheLinkFillsNoRequest) {
  auto e = linked();
  e->Behave("PING", {Mode::kSilent});
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, seconds(1));
  auto ping = std::async(std::launch::async, [&, c = ctx] { return server->Ping(c); });
  ASSERT_TRUE(e->AwaitRequests("PING", 1));
  std::string id = e->Received().back().Str("id");
  auto other = platform::DialTCP(server->Addr());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->Write("PING|id=" + id + "|status=ok\n").ok());
  EXPECT_TRUE(readsToTheEnd(**other));  // closed for speaking before its greeting
  EXPECT_EQ(ping.wait_for(milliseconds(0)), std::future_status::timeout);
  clock.Advance(seconds(1));
  auto r = ping.get();
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNoAnswer));
}

TEST_F(BridgeServer, UnadmittedLinesShareOneCounterAndLogOnlyAnExcerpt) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Default().AddSink(sink);
  std::string long_kind(60000, 'K');
  for (int i = 0; i < 20; ++i) {
    auto c = platform::DialTCP(server->Addr());
    ASSERT_TRUE(c.ok());
    std::string kind = i == 0 ? long_kind : "KIND" + std::to_string(i);
    ASSERT_TRUE((*c)->Write(kind + "|x=1\n").ok());
    EXPECT_TRUE(readsToTheEnd(**c));
  }
  log::Default().RemoveSink(sink);
  auto traffic = server->Traffic();
  EXPECT_EQ(traffic["in unadmitted"], 20);
  for (const auto& [key, n] : traffic) EXPECT_EQ(key.find("KIND"), std::string::npos) << key;
  ASSERT_TRUE(sink->Has({"spoke before its greeting", "KKKK"}));
  for (const auto& r : sink->Records()) EXPECT_LT(r.size(), 400u);
}

TEST_F(BridgeServer, PingMeasuresOnTheMonotonicClock) {
  auto raw = stalledExpert();  // a connection the test answers by hand
  auto ping = std::async(std::launch::async, [&] { return server->Ping(Context::Background()); });
  std::string got;
  char buf[256];
  while (got.find("PING|id=") == std::string::npos || got.back() != '\n') {
    auto n = raw->Read(buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    got.append(buf, *n);
  }
  std::string id = got.substr(got.find("id=") + 3);
  id.pop_back();
  clock.Set(clock.Now() - std::chrono::hours(1));  // the wall clock is set back an hour
  clock.Advance(milliseconds(20));
  ASSERT_TRUE(raw->Write("PING|id=" + id + "|status=ok\n").ok());
  auto r = ping.get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, milliseconds(20));
}

TEST_F(BridgeServer, AServerTimeAtTheTopOfItsRangeIsNotOverflowed) {
  auto e = linked();
  std::string top = std::to_string(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(
      e->SendRaw("ACCOUNT|balance=1|equity=1|margin_free=1|margin_used=0|server_time=" + top + "\n")
          .ok());
  ASSERT_TRUE(server->Ping(Context::Background()).ok());
  clock.Advance(seconds(5));
  ASSERT_TRUE(server->Account().has_value());
  EXPECT_EQ(server->Account()->ServerTime, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace kvn::bridge
