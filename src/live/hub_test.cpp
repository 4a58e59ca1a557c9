/*
 * Tests the event-stream grammar and the subscription address, then runs Stream against an
 * in-process fake hub. ManualClock drives timing by hand and JumpClock runs back-off sequences at
 * full speed. StreamTest runs Stream::Run on its own thread and records token calls, messages and
 * cuts under mu_. Tests wait on cv_ or poll in real time until the fake hub or these records reach
 * the expected state, then stop Run before checking.
 */
#include "live/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/fake_hub/fake_hub.h"

namespace kvn::live {
namespace {

using namespace std::chrono_literals;

// --- the event-stream grammar ---

struct GrammarCase {
  const char* name;
  std::string stream;
  std::vector<std::string> messages;
};

// Each case checks the delivered messages and that the line hook fired once per LF.
TEST(EventReader, Grammar) {
  const std::vector<GrammarCase> cases = {
      {"two data lines join with LF", "data: a\ndata:  b\n\n", {"a\n b"}},
      {"one data line", "data: x\n\n", {"x"}},
      {"only one leading space goes", "data:  x\n\n", {" x"}},
      {"no space after the colon", "data:x\n\n", {"x"}},
      {"CR before LF is dropped", "data: a\r\ndata: b\r\n\r\n", {"a\nb"}},
      {"event, id, retry and comments are ignored",
       "event: cmd\nid: 7\nretry: 10\n: keep-alive\ndata: y\n\n",
       {"y"}},
      {"empty line without data delivers nothing", "\n\n: hi\n\n", {}},
      {"a data line with an empty rest alone delivers nothing", "data:\n\n", {}},
      {"empty rest joins as an empty part", "data: a\ndata:\n\n", {"a\n"}},
      {"messages in a row", "data: 1\n\ndata: 2\n\n", {"1", "2"}},
      {"text without a closing empty line is dropped", "data: 1\n\ndata: tail\n", {"1"}},
      {"a line named like data but not data", "dataset: no\n\n", {}},
  };
  for (const auto& c : cases) {
    // Fed whole, and fed one byte at a time: chunk borders must not matter.
    for (bool bytewise : {false, true}) {
      std::vector<std::string> got;
      int lines = 0;
      EventReader r([&](std::string_view m) { got.emplace_back(m); }, [&] { ++lines; });
      if (bytewise) {
        // Byte-by-byte feeding sends every line through buf_, the path used for lines that span
        // chunks.
        for (char ch : c.stream) ASSERT_TRUE(r.Feed(std::string_view(&ch, 1)).ok());
      } else {
        ASSERT_TRUE(r.Feed(c.stream).ok());
      }
      EXPECT_EQ(got, c.messages) << c.name << (bytewise ? " (byte by byte)" : "");
      // on_line fires for every line, so its count equals the number of LFs.
      EXPECT_EQ(lines, std::count(c.stream.begin(), c.stream.end(), '\n')) << c.name;
    }
  }
}

TEST(EventReader, LineLongerThanAMebibyteEndsReading) {
  std::vector<std::string> got;
  EventReader r([&](std::string_view m) { got.emplace_back(m); }, {});
  // 6 + (kMaxLine - 7) bytes plus the LF is exactly kMaxLine, which is still accepted.
  std::string big = "data: " + std::string(kMaxLine - 7, 'x') + "\n\n";  // one byte short
  ASSERT_TRUE(r.Feed(big).ok());
  ASSERT_EQ(got.size(), 1u);
  // No LF is needed to fail: 6 + kMaxLine bytes already exceed the limit.
  Status st = r.Feed("data: " + std::string(kMaxLine, 'y'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "event stream: line longer than 1 MiB");
}

TEST(SubscriptionURL, TopicAndMatchForms) {
  Ticket t;
  t.Hub = "https://hub.example/.well-known/hub?z=1";
  t.Topics = {"A", "B c"};
  t.Watch = "https://w/*";
  t.Param = "match";
  auto m = SubscriptionURL(t);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  // The pattern is form-encoded, and the hub's own z=1 follows the match pairs in key order.
  EXPECT_EQ(*m,
            "https://hub.example/.well-known/hub?match=A&match=B+c&match_urlpattern=https%3A%2F%"
            "2Fw%2F%2A&z=1");
  // Any Param other than "match" gives the topic form, and Watch is not sent.
  t.Param = "";
  auto p = SubscriptionURL(t);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "https://hub.example/.well-known/hub?topic=A&topic=B+c&z=1");
  t.Hub = "not a url";
  EXPECT_FALSE(SubscriptionURL(t).ok());
}

// --- the stream against the fake hub ---

// A clock that moves only by the waits made on it: each wait jumps to its end at once, so
// back-off sequences run at full speed and every wait's length is exact.
class JumpClock final : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard g(mu_);
    return now_;
  }
  // Derived from now_, so the monotonic and wall readings move together.
  std::chrono::steady_clock::time_point Monotonic() const override {
    std::lock_guard g(mu_);
    return std::chrono::steady_clock::time_point{} + (now_ - TimePoint{});
  }

 protected:
  // A wait with a deadline jumps now_ to it and returns at once; a wait without one polls in 2 ms
  // real-time slices.
  void WaitSlice(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                 std::optional<TimePoint> until) const override {
    if (until) {
      std::lock_guard g(mu_);
      // Never moves backward when two waits end out of order.
      if (*until > now_) now_ = *until;
      return;
    }
    cv.wait_for(lk, 2ms);
  }

 private:
  mutable std::mutex mu_;
  mutable TimePoint now_ = TimePoint(std::chrono::seconds(1767603600));
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.Start().ok());
    hub_.Allow("tok", {"cmd/1"}, "app-1");
    log_.SetSinks({sink_});
  }
  // Stops Run before joining the tasks, so no OnConnect or OnDown task starts after the join.
  void TearDown() override {
    Stop();
    tasks_.Join();
  }

  // The expiry is relative to the given clock, so a negative `left` gives an already expired
  // ticket.
  Ticket ticket(const Clock& clk, Duration left = 1h) {
    Ticket t;
    t.Hub = hub_.HubURL();
    t.Topics = {"cmd/1"};
    t.Token = "tok";
    t.Expires = clk.Now() + left;
    return t;
  }

  // Fills the stream's hooks so the test can read what happened.
  void Wire(const Clock& clk, std::function<Result<Ticket>(const Context&)> token = nullptr) {
    s_.clock = &clk;
    s_.Tasks = &tasks_;
    s_.Log = &log_;
    // The default hook records the clock time of every call; back-off waits are measured from
    // these times.
    s_.Token = token ? std::move(token) : [this, &clk](const Context&) -> Result<Ticket> {
      std::lock_guard lk(mu_);
      token_at_.push_back(clk.Now());
      return ticket(clk);
    };
    s_.OnMessage = [this](std::string_view m) {
      std::lock_guard lk(mu_);
      messages_.emplace_back(m);
      cv_.notify_all();
    };
    // Counters are atomic because these hooks run as tasks on tasks_, not on Run's thread.
    s_.OnConnect = [this] { ++connects_; };
    s_.OnDown = [this] { ++downs_; };
    s_.OnCut = [this, &clk](std::string_view kind) {
      std::lock_guard lk(mu_);
      cuts_.emplace_back(kind);
      cut_at_.push_back(clk.Now());
      cv_.notify_all();
    };
  }

  void Start() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // Run gets its own thread because it returns only when ctx is cancelled.
    runner_ = std::thread([this, ctx] { s_.Run(ctx); });
  }
  void Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }

  // Waits (real time) until pred holds under mu_.
  template <class P>
  bool Await(P pred) {
    std::unique_lock lk(mu_);
    // Waits at most 10 seconds of real time and returns whether pred holds.
    return cv_.wait_for(lk, 10s, [&] { return pred(); }) || pred();
  }
  std::size_t Tokens() {
    std::lock_guard lk(mu_);
    return token_at_.size();
  }
  bool AwaitTokens(std::size_t n) {
    // Polls rather than waiting on cv_, because the token hooks do not notify it; 5000 tries of 2
    // ms give about 10 seconds.
    for (int i = 0; i < 5000; ++i) {
      if (Tokens() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  int Records(std::string_view text) {
    int n = 0;
    // Counts the log records that contain the text anywhere.
    for (const auto& r : sink_->Records()) n += r.find(text) != std::string::npos;
    return n;
  }

  ManualClock manual_;
  JumpClock jump_;
  fake_hub::FakeHub hub_;
  Stream s_;
  TaskGroup tasks_;
  log::Logger log_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::thread runner_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TimePoint> token_at_;
  std::vector<std::string> messages_;
  std::vector<std::string> cuts_;
  std::vector<TimePoint> cut_at_;
  std::atomic<int> connects_{0};
  std::atomic<int> downs_{0};
};

TEST_F(StreamTest, DeliversMessagesWithTheTicketsTokenAndTopics) {
  ManualClock& clk = manual_;
  Wire(clk);
  Start();
  ASSERT_TRUE(hub_.AwaitOpen(1));
  hub_.Send("cmd/1", "first\nsecond");
  // A message on another topic does not reach this subscription.
  hub_.Send("other", "not mine");
  // Only the data line of this raw frame becomes a message.
  hub_.Raw(": comment\nevent: x\ndata: raw\n\n");
  ASSERT_TRUE(Await([&] { return messages_.size() >= 2; }));
  Stop();
  EXPECT_EQ(messages_, (std::vector<std::string>{"first\nsecond", "raw"}));
  auto reqs = hub_.Requests();
  ASSERT_GE(reqs.size(), 1u);
  // The slash in the topic is encoded in the query.
  EXPECT_EQ(reqs[0].query, "topic=cmd%2F1");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  // OnConnect runs as a task, so the join comes before its count is read.
  tasks_.Join();
  EXPECT_EQ(connects_, 1);
}

TEST_F(StreamTest, ThrowingMessageHookIsLoggedAndDeliveryGoesOn) {
  ManualClock& clk = manual_;
  Wire(clk);
  auto keep = s_.OnMessage;
  s_.OnMessage = [&](std::string_view m) {
    // The thrown message is skipped, and the message after it must still arrive.
    if (m == "boom") throw std::runtime_error("hook broke");
    keep(m);
  };
  Start();
  ASSERT_TRUE(hub_.AwaitOpen(1));
  hub_.Send("cmd/1", "boom");
  hub_.Send("cmd/1", "after");
  ASSERT_TRUE(Await([&] { return !messages_.empty(); }));
  EXPECT_EQ(messages_, std::vector<std::string>{"after"});
  EXPECT_EQ(Records("hook broke"), 1);
}

TEST_F(StreamTest, SilenceCutsAndReconnectsAfterOneSecond) {
  ManualClock& clk = manual_;
  Wire(clk);
  Start();
  ASSERT_TRUE(hub_.AwaitOpen(1));
  // 89 seconds is one short of the default 90-second silence.
  clk.Advance(89s);
  // Its lines reset last_line, so silence counts from here.
  hub_.Send("cmd/1", "ping");  // its lines re-arm the silence timer
  ASSERT_TRUE(Await([&] { return messages_.size() == 1; }));
  clk.Advance(89s);
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(cuts_.empty());
  }
  // This completes 90 seconds without a line, which cuts the connection as "silent".
  clk.Advance(1s);
  ASSERT_TRUE(Await([&] { return cuts_.size() == 1; }));
  EXPECT_EQ(cuts_, std::vector<std::string>{"silent"});
  // Still one token call, because Run is waiting out the first 1-second back-off step.
  EXPECT_EQ(Tokens(), 1u);  // waiting out the first back-off step
  // Waits until Run is sleeping on the clock; advancing earlier would move time before the wait
  // began.
  ASSERT_TRUE(clk.AwaitWaiters(1));
  // 999 ms is not enough; the next 1 ms ends the wait and brings the second token call.
  clk.Advance(999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Tokens(), 1u);
  clk.Advance(1ms);
  ASSERT_TRUE(AwaitTokens(2));
  ASSERT_TRUE(hub_.AwaitOpen(1));
  EXPECT_EQ(Records("live: the hub connection dropped, connecting again"), 1);
  EXPECT_TRUE(sink_->Has({"the hub went silent"}));
}

TEST_F(StreamTest, TicketNearExpiryReconnectsAtOnceWithoutACut) {
  ManualClock& clk = manual_;
  Wire(clk, [&](const Context&) -> Result<Ticket> {
    std::lock_guard lk(mu_);
    // Each ticket lives 10 minutes, so each connection lives 10 - 1 = 9 minutes.
    token_at_.push_back(clk.Now());
    return ticket(clk, 10min);
  });
  s_.Silence = 1h;  // only the ticket's life ends this connection
  Start();
  ASSERT_TRUE(hub_.AwaitOpen(1));
  clk.Advance(9min - 1s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Tokens(), 1u);  // the connection lives 9 minutes
  clk.Advance(1s);
  ASSERT_TRUE(AwaitTokens(2));
  ASSERT_TRUE(hub_.AwaitRequests(2));
  Stop();
  // ErrTokenRunningOut skips the back-off, so the second call comes exactly 9 minutes later.
  EXPECT_EQ(token_at_[1], token_at_[0] + 9min);  // no back-off wait in between
  EXPECT_TRUE(cuts_.empty());
  EXPECT_EQ(Records("connecting again"), 0);
}

TEST_F(StreamTest, ExpiredTicketGivesSixtySecondConnections) {
  ManualClock& clk = manual_;
  Wire(clk, [&](const Context&) -> Result<Ticket> {
    std::lock_guard lk(mu_);
    token_at_.push_back(clk.Now());
    // An expiry an hour back makes the computed life negative, which is raised to 60 seconds.
    return ticket(clk, -1h);
  });
  s_.Silence = 1h;
  Start();
  ASSERT_TRUE(hub_.AwaitOpen(1));
  clk.Advance(59s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Tokens(), 1u);
  clk.Advance(1s);
  ASSERT_TRUE(AwaitTokens(2));
  Stop();
  EXPECT_TRUE(cuts_.empty());
}

TEST_F(StreamTest, DropAsksForATicketAgainAtOnce) {
  ManualClock& clk = manual_;
  Wire(clk);
  Start();
  ASSERT_TRUE(hub_.AwaitOpen(1));
  // Drop ends the connection with ErrLetGo, so Run asks for a ticket again with no wait and no
  // cut.
  s_.Drop();
  ASSERT_TRUE(AwaitTokens(2));
  ASSERT_TRUE(hub_.AwaitRequests(2));
  Stop();
  EXPECT_EQ(token_at_[1], token_at_[0]);
  EXPECT_TRUE(cuts_.empty());
  // After Stop, hang_up_ is empty, so this Drop returns without effect.
  s_.Drop();  // no connection open: nothing happens
}

TEST_F(StreamTest, DroppedLinkThenFailuresBackOffTwoFiveTen) {
  JumpClock& clk = jump_;
  Wire(clk);
  Start();
  ASSERT_TRUE(hub_.AwaitOpen(1));
  // Three refusals follow the abrupt cut. The accepted connection reset the back-off, so the waits
  // before attempts two to five are 1, 2, 5 and 10 seconds.
  hub_.RefuseNext(503, 3);
  hub_.CutAll(/*abrupt=*/true);
  ASSERT_TRUE(AwaitTokens(5));
  ASSERT_TRUE(hub_.AwaitOpen(1));  // the fifth attempt is accepted
  Stop();
  std::vector<Duration> waits;
  for (std::size_t i = 1; i < 5; ++i) waits.push_back(token_at_[i] - token_at_[i - 1]);
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 5s, 10s}));
  // The "dropped" cut just happened, so the refusals within 10 minutes report no "unreachable".
  EXPECT_EQ(cuts_, std::vector<std::string>{"dropped"});  // no "unreachable" so soon after
  tasks_.Join();
  // One outage, one OnDown, however many refusals it spans.
  EXPECT_EQ(downs_, 1);
  EXPECT_EQ(Records("connecting again"), 1);
}

TEST_F(StreamTest, UnreachableHubFromColdStart) {
  JumpClock& clk = jump_;
  // Enough refusals that no attempt is accepted during the test.
  hub_.RefuseNext(503, 1000);
  TimePoint start = clk.Now();
  Wire(clk);
  Start();
  ASSERT_TRUE(Await([&] { return cut_at_.size() >= 3; }));
  Stop();
  std::vector<Duration> waits;
  for (std::size_t i = 1; i < 8; ++i) waits.push_back(token_at_[i] - token_at_[i - 1]);
  // The waits climb to 30 seconds and stay there.
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 5s, 10s, 30s, 30s, 30s}));
  EXPECT_EQ(cuts_[0], "unreachable");
  // JumpClock has not moved yet, and last_cut starts at the clock's zero point, so the first
  // refusal is reported at once.
  EXPECT_EQ(cut_at_[0], start);  // at once, on the first failure
  // Again about every 10 minutes: the first attempt at least 10 minutes after the last.
  EXPECT_GE(cut_at_[1] - cut_at_[0], 10min);
  EXPECT_LT(cut_at_[1] - cut_at_[0], 10min + 30s);
  EXPECT_GE(cut_at_[2] - cut_at_[1], 10min);
  tasks_.Join();
  EXPECT_EQ(downs_, 1);
  EXPECT_EQ(Records("connecting again"), 1);
  EXPECT_TRUE(sink_->Has({"hub answered 503 Service Unavailable"}));
}

TEST_F(StreamTest, LiveOffPausesQuietlyThirtySeconds) {
  JumpClock& clk = jump_;
  Wire(clk, [&](const Context&) -> Result<Ticket> {
    std::lock_guard lk(mu_);
    token_at_.push_back(clk.Now());
    return ErrLiveOff;
  });
  Start();
  ASSERT_TRUE(AwaitTokens(3));
  Stop();
  // ErrLiveOff sets the longest step at once, with no cut, no OnDown and no log.
  EXPECT_EQ(token_at_[1] - token_at_[0], 30s);
  EXPECT_EQ(token_at_[2] - token_at_[1], 30s);
  EXPECT_TRUE(cuts_.empty());
  tasks_.Join();
  EXPECT_EQ(downs_, 0);
  EXPECT_EQ(Records("connecting again"), 0);
}

TEST_F(StreamTest, RefusedTokenIsAnAttemptThatFails) {
  ManualClock& clk = manual_;
  Wire(clk);
  auto [ok, err] = [&] {
    s_.Token = [&](const Context&) -> Result<Ticket> {
      Ticket t = ticket(clk);
      t.Token = "stolen";
      return t;
    };
    HttpClient http(Duration{0}, &clk);
    // Calls listen directly to see one attempt's result without Run's retries.
    return s_.listen(Context::Background(), http);
  }();
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "hub answered 401 Unauthorized");
  ASSERT_NE(As<HubStatus>(*err), nullptr);
  EXPECT_EQ(As<HubStatus>(*err)->status, 401);
}

// --- publishing and the subscriber list ---

TEST_F(StreamTest, PublishPostsTheFormAndTheHubDeliversIt) {
  ManualClock& clk = manual_;
  Wire(clk);
  // The publisher's token covers pos/1 only, which the later 403 relies on.
  hub_.Allow("pub", {"pos/1"});
  hub_.Allow("reader", {"pos/1"}, "watcher");
  s_.Token = [&](const Context&) -> Result<Ticket> {
    Ticket t = ticket(clk);
    t.Topics = {"pos/1"};
    t.Token = "reader";
    return t;
  };
  Start();
  ASSERT_TRUE(hub_.AwaitOpen(1));
  HttpClient http(5s, &clk);
  ASSERT_TRUE(
      Publish(Context::Background(), http, hub_.HubURL(), "pos/1", "pub", R"({"p":[1 ,2]} & more)")
          .ok());
  ASSERT_TRUE(Await([&] { return !messages_.empty(); }));
  EXPECT_EQ(messages_[0], R"({"p":[1 ,2]} & more)");
  auto posted = hub_.Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].is_private);
  auto reqs = hub_.Requests();
  // Keys appear in order, spaces become '+' and '&' becomes %26.
  EXPECT_EQ(reqs.back().body,
            "data=%7B%22p%22%3A%5B1+%2C2%5D%7D+%26+more&private=on&topic=pos%2F1");

  // A token without rights to the topic is refused with 403.
  Status refused = Publish(Context::Background(), http, hub_.HubURL(), "cmd/1", "pub", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "hub answered 403 Forbidden");
  // An unknown token is refused with 401.
  Status unknown = Publish(Context::Background(), http, hub_.HubURL(), "pos/1", "nobody", "x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "hub answered 401 Unauthorized");
}

TEST_F(StreamTest, ListenersGivesTheActiveSubscribersOnly) {
  ManualClock& clk = manual_;
  hub_.Allow("gone", {"cmd/1"}, "left-early");
  Wire(clk, [&](const Context&) -> Result<Ticket> {
    std::lock_guard lk(mu_);
    token_at_.push_back(clk.Now());
    Ticket t = ticket(clk);
    // Only the first connection uses "gone"; the one after the cut uses "tok".
    if (token_at_.size() == 1) t.Token = "gone";
    return t;
  });
  Start();
  ASSERT_TRUE(hub_.AwaitOpen(1));
  // A plain cut of an accepted connection is reported as "dropped", then waits the first 1-second
  // step.
  hub_.CutAll();
  ASSERT_TRUE(Await([&] { return !cuts_.empty(); }));
  ASSERT_TRUE(clk.AwaitWaiters(1));
  clk.Advance(1s);
  ASSERT_TRUE(AwaitTokens(2));
  ASSERT_TRUE(hub_.AwaitOpen(1));
  // The "?ignored=1" query is dropped, because Listeners builds the address from scheme, host and
  // port only.
  auto subs = Listeners(Context::Background(), nullptr, hub_.HubURL() + "?ignored=1",
                        "/hub/subscriptions/cmd%2F1", "tok");
  ASSERT_TRUE(subs.ok()) << subs.error().Text();
  // The subscription of the ended first connection is not in the result.
  EXPECT_EQ(*subs, std::vector<std::string>{"app-1"});
  auto refused =
      Listeners(Context::Background(), nullptr, hub_.HubURL(), "/hub/subscriptions", "wrong");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "hub answered 401 Unauthorized");
  EXPECT_EQ(cuts_, std::vector<std::string>{"dropped"});
}

}  // namespace
}  // namespace kvn::live
