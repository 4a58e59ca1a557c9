/*
 * Tests the outbox on a temporary database driven by a manual clock, then the uploader against a
 * fake vendor service. Each test gets its own folder named with a fresh id, which TearDown
 * removes. The outbox tests check sequence numbering, survival across a reopen, the kMaxEntries
 * bound and the pause bookmark. The upload tests check how acknowledgements delete entries, batch
 * follow-up, the back-off schedule and how a new entry cuts a wait short.
 */
#include "live/outbox.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "api/client.h"
#include "base/ids.h"
#include "base/log.h"
#include "live/uploader.h"
#include "testing/fake_vendor/fake_vendor.h"
#include "testing/fake_vendor/service.h"

namespace kvn::live {
namespace {

using nlohmann::json;

// Converts a clock time to the microsecond count the outbox uses as a sequence number.
std::int64_t Micros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kvn-live-" + NewID());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path file() const { return dir_ / "live.db"; }

  std::unique_ptr<Outbox> Open() {
    auto o = Outbox::Open(file(), clock_);
    EXPECT_TRUE(o.ok()) << (o.ok() ? "" : o.error().Text());
    // On a failed open the test is already marked failed and the caller gets null.
    return o.ok() ? std::move(*o) : nullptr;
  }

  // The fixed At carries a half second, so the stored text shows fractional seconds. Subject is
  // set only to show it is not stored, and null data gives a null payload.
  static events::Event Ev(std::string type, std::string profile = "gold", json data = {{"n", 1}}) {
    events::Event e;
    e.Type = std::move(type);
    e.Profile = std::move(profile);
    e.At = TimePoint(std::chrono::seconds(1797238822)) + std::chrono::milliseconds(500);
    e.Subject = "not kept";
    e.Data = data.is_null() ? nullptr : events::MakePayload(std::move(data));
    return e;
  }

  // The manual clock moves only when a test advances it, so repeated Adds read the same time.
  ManualClock clock_;
  std::filesystem::path dir_;
};

TEST_F(OutboxTest, NumbersFollowTheClockInMicrosecondsAndCountOnWhenItStepsBack) {
  auto out = Open();
  ASSERT_TRUE(out->Add(Ev("signal.changed")).ok());
  ASSERT_TRUE(out->Add(Ev("notice", "", nullptr)).ok());
  // Stepping back an hour puts the clock far below last_, forcing the last + 1 branch.
  clock_.Advance(-std::chrono::hours(1));
  ASSERT_TRUE(out->Add(Ev("state")).ok());
  auto kept = out->Pending(10);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->size(), 3u);
  // Adding the hour back gives the time the first two adds saw.
  std::int64_t first = Micros(clock_.Now() + std::chrono::hours(1));
  EXPECT_EQ((*kept)[0].Seq, first);
  EXPECT_EQ((*kept)[1].Seq, first + 1);  // the same microsecond
  EXPECT_EQ((*kept)[2].Seq, first + 2);  // the clock went back
  EXPECT_EQ((*kept)[0].Type, "signal.changed");
  EXPECT_EQ((*kept)[0].Profile, "gold");
  EXPECT_EQ((*kept)[0].At, "2026-12-14T09:00:22.5Z");
  EXPECT_EQ((*kept)[0].Data, R"({"n":1})");
  EXPECT_EQ((*kept)[1].Profile, "");
  // A null payload is stored as the JSON text null, not as an empty string.
  EXPECT_EQ((*kept)[1].Data, "null");
}

TEST_F(OutboxTest, EntriesSurviveAReopenAndGoOutInOrder) {
  std::int64_t last = 0;
  {
    auto out = Open();
    for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(out->Add(Ev(t)).ok());
    // The three entries come back in order, so back() holds the highest number.
    last = out->Pending(10)->back().Seq;
    ASSERT_TRUE(out->Close().ok());
    // After Close the Add fails and nothing is written.
    EXPECT_FALSE(out->Add(Ev("late")).ok());
  }
  // With the clock a day behind, the new number can only come from the stored maximum plus one.
  clock_.Advance(-std::chrono::hours(24));
  auto out = Open();
  EXPECT_EQ(out->Count(), 3);
  ASSERT_TRUE(out->Add(Ev("d")).ok());
  auto kept = out->Pending(10);
  ASSERT_TRUE(kept.ok());
  std::vector<std::string> types;
  for (const Kept& k : *kept) types.push_back(k.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(kept->back().Seq, last + 1);
}

// The bound holds with a running count: a table already at the bound, filled outside the
// outbox, is counted once at open.
TEST_F(OutboxTest, TheEntryBeyondTheBoundLetsTheOldestGoAndCountsOneDrop) {
  {
    // Opening once creates the tables; closing frees the file for a second connection.
    auto out = Open();
    ASSERT_TRUE(out->Close().ok());
    auto db = sqlite::Db::Open(file().string(), {.wal = true});
    ASSERT_TRUE(db.ok());
    // All kMaxEntries inserts go in one transaction, numbered from 1 upward, so seq 1 is the
    // oldest.
    ASSERT_TRUE(db->Transaction([&]() -> Status {
                    KVN_ASSIGN_OR_RETURN(
                        auto st,
                        db->Prepare("INSERT INTO outbox VALUES (?, '', 'x', 't', 'null')"));
                    for (std::int64_t i = 1; i <= kMaxEntries; ++i) {
                      st.Bind(1, i);
                      KVN_RETURN_IF_ERROR(st.Run());
                    }
                    return OkStatus();
                  }).ok());
  }
  log::CaptureLog log;
  // Open counts the rows once; the Add then takes count_ to kMaxEntries + 1, and trim deletes
  // exactly one.
  auto out = Open();
  EXPECT_EQ(out->Count(), kMaxEntries);
  // The new number comes from the clock in microseconds, far above kMaxEntries, so the newest
  // sorts last.
  ASSERT_TRUE(out->Add(Ev("newest")).ok());
  EXPECT_EQ(out->Count(), kMaxEntries);
  EXPECT_EQ(out->Dropped(), 1);
  auto kept = out->Pending(1);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->front().Seq, 2);  // the oldest went
  EXPECT_TRUE(log.sink().Has({"the oldest are let go", "dropped=1"}));
  ASSERT_TRUE(out->Close().ok());
  // A fresh connection counts the rows again to show the running count matches the table.
  auto db = sqlite::Db::Open(file().string());
  auto st = db->Prepare("SELECT COUNT(*) FROM outbox");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int(0), kMaxEntries);
}

TEST_F(OutboxTest, ThePauseKeepsTheEarliestMomentAndIsTakenOnce) {
  auto out = Open();
  TimePoint first = clock_.Now();
  out->Paused(first);
  // The later pause is ignored because a paused_at row already exists.
  out->Paused(first + std::chrono::minutes(5));
  EXPECT_EQ(out->Resume(), std::make_pair(first, true));
  // The first Resume deleted the row, so the second finds none.
  EXPECT_EQ(out->Resume(), std::make_pair(TimePoint{}, false));
  ASSERT_TRUE(out->Close().ok());
  {
    auto db = sqlite::Db::Open(file().string());
    // An unparseable paused_at value, written outside the outbox, checks the parse-failure path.
    ASSERT_TRUE(db->Exec("INSERT INTO meta VALUES ('paused_at', 'yesterday')").ok());
  }
  // Reassigning replaces the closed outbox with one reopened on the same file.
  out = Open();
  EXPECT_EQ(out->Resume(), std::make_pair(TimePoint{}, false));
  EXPECT_EQ(out->Resume(), std::make_pair(TimePoint{}, false));  // gone all the same
}

// Uploads against the fake service.
class UploadTest : public OutboxTest {
 protected:
  // Starts the fake vendor and registers the token the client will send. The client is built on
  // the test's clock and task group, so its timing follows the manual clock.
  void SetUp() override {
    OutboxTest::SetUp();
    ASSERT_TRUE(fake_.Start().ok());
    service_.Install(fake_);
    service_.AddToken("tok");
    api::ClientOptions o;
    o.clock = &clock_;
    o.tasks = &tasks_;
    auto c = api::Client::New(fake_.BaseURL(), "1.2.3", o);
    ASSERT_TRUE(c.ok());
    client_ = *c;
    client_->SetToken("tok");
    out_ = Open();
    // The uploader reads from this outbox and posts through the client. It maps the profile key
    // gold to 42 and any other key to 0.
    up_.Out = out_.get();
    up_.Send = [this](const Context& ctx, const std::vector<Wire>& w) {
      return client_->PostLiveEvents(ctx, w);
    };
    up_.ProfileID = [](std::string_view key) -> std::int64_t { return key == "gold" ? 42 : 0; };
  }
  void TearDown() override {
    // The outbox is released before the tasks are joined and before the folder is removed.
    out_.reset();
    tasks_.Join();
    OutboxTest::TearDown();
  }

  // The sequence numbers the fake service received, in arrival order.
  std::vector<std::int64_t> Sent() const {
    std::vector<std::int64_t> out;
    for (const auto& e : service_.Events()) out.push_back(e.seq);
    return out;
  }

  TaskGroup tasks_;
  fake_vendor::FakeVendor fake_;
  fake_vendor::FakeService service_;
  std::shared_ptr<api::Client> client_;
  std::unique_ptr<Outbox> out_;
  Uploader up_;
};

TEST_F(UploadTest, AnAcknowledgementOfTheThirdOfFiveDeletesThreeAndSendsTwoAgain) {
  for (const char* t : {"a", "b", "c", "d", "e"})
    ASSERT_TRUE(out_->Add(Ev(t, t == std::string("a") ? "gold" : "")).ok());
  auto kept = *out_->Pending(10);
  // The service acknowledges only the first three, so the uploader deletes three and keeps two.
  service_.TakeAtMost(3);
  ASSERT_TRUE(up_.flush(Context::Background(), 200).ok());
  EXPECT_EQ(out_->Count(), 2);
  // With no limit the next flush sends the remaining two, and the sent list shows each number
  // exactly once.
  service_.TakeAtMost(-1);
  ASSERT_TRUE(up_.flush(Context::Background(), 200).ok());
  EXPECT_EQ(out_->Count(), 0);
  EXPECT_EQ(Sent(), (std::vector<std::int64_t>{kept[0].Seq, kept[1].Seq, kept[2].Seq, kept[3].Seq,
                                               kept[4].Seq}));
  auto events = service_.Events();
  EXPECT_EQ(events[0].profile, 42);
  EXPECT_EQ(events[1].profile, std::nullopt);  // no website id: no key
  EXPECT_EQ(events[0].data, R"({"n":1})");
  EXPECT_EQ(events[0].at, "2026-12-14T09:00:22.5Z");
}

TEST_F(UploadTest, AnAcknowledgementBelowTheFirstDeletesNothingAndFails) {
  ASSERT_TRUE(out_->Add(Ev("a")).ok());
  // An acknowledgement of zero is below every stored number, so nothing can be confirmed.
  service_.TakeAtMost(0);
  Status s = up_.flush(Context::Background(), 200);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrNoneConfirmed));
  EXPECT_EQ(out_->Count(), 1);
}

// A service that claims more than it was sent (or entries that arrived after the pass
// read its batch) must not delete what it never saw.
TEST_F(UploadTest, AnAcknowledgementBeyondWhatWasSentConfirmsOnlyWhatWasSent) {
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(out_->Add(Ev(t)).ok());
  std::vector<std::int64_t> sent;
  up_.Send = [&](const Context&, const std::vector<Wire>& w) -> Result<std::int64_t> {
    for (const Wire& x : w) sent.push_back(x.seq);
    // Claims every possible number, though only three were sent.
    return INT64_MAX;
  };
  ASSERT_TRUE(up_.flush(Context::Background(), 2).ok());  // a full pass, then one more
  // Each entry was sent once and the table is empty: the claim confirmed only what the outbox
  // held.
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(out_->Count(), 0);
}

TEST_F(UploadTest, AFullBatchIsFollowedAtOnceByTheNext) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(out_->Add(Ev("x")).ok());
  // Four entries with a batch of two give two full sends.
  ASSERT_TRUE(up_.flush(Context::Background(), 2).ok());
  EXPECT_EQ(service_.Uploads(), 2);  // the third pass found nothing and sent nothing
  EXPECT_EQ(Sent().size(), 4u);
}

TEST(Backoff, DoublesFromOneSecondToAMinute) {
  std::vector<std::int64_t> waits;
  Duration d{0};
  for (int i = 0; i < 9; ++i) {
    // Each call takes the previous wait; the test expects 1 s from zero, then doubling up to a cap
    // of 60 s.
    d = Backoff(d);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

// Failing passes wait ever longer on the clock; a new entry cuts a wait short; the first
// failure and the recovery are logged once each. The clock moves in 50 ms steps, so each
// measured wait is at least the back-off and only a little more.
TEST_F(UploadTest, FailuresBackOffOnTheClockAndANewEntryCutsTheWaitShort) {
  log::CaptureLog log;
  std::mutex mu;
  std::vector<TimePoint> tries;
  bool refuse = true;
  // A short settle, so the send after a new entry follows almost at once on the clock.
  up_.Settle = std::chrono::milliseconds(10);
  up_.Send = [&](const Context&, const std::vector<Wire>& w) -> Result<std::int64_t> {
    std::lock_guard lk(mu);
    tries.push_back(clock_.Now());
    // While refuse holds, every send fails and the uploader backs off.
    if (refuse) return Error("refused");
    return w.back().seq;
  };
  // Advances the manual clock in 50 ms steps, only while the uploader waits on it, until n sends
  // have been recorded. Gives false if the uploader stops waiting or after 100000 steps.
  auto driveUntil = [&](std::size_t n) {
    for (int i = 0; i < 100000; ++i) {
      {
        std::lock_guard lk(mu);
        if (tries.size() >= n) return true;
      }
      if (!clock_.AwaitWaiters(1)) return false;
      clock_.Advance(std::chrono::milliseconds(50));
      // Let the uploader see this step before the next: it leaves the clock's waiters
      // when it wakes.
      for (int k = 0; k < 5000 && clock_.Waiters() > 0; ++k) std::this_thread::yield();
    }
    return false;
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The runner gets its own copy of the context; cancel() later ends Run, and the thread is joined
  // explicitly.
  std::jthread runner([&, c = ctx] { up_.Run(c); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  ASSERT_TRUE(out_->Add(Ev("a")).ok());
  // Four sends: the first after the new entry, then three failed retries spaced by the back-off.
  ASSERT_TRUE(driveUntil(4));
  {
    std::lock_guard lk(mu);
    for (std::size_t i = 1; i < 4; ++i) {
      Duration want = std::chrono::seconds(1 << (i - 1));  // 1, 2, 4 s
      // With 50 ms steps, a 1 s back-off shows up as 1 s plus a little; the 500 ms margin above
      // each back-off allows for the settle and step rounding.
      EXPECT_GE(tries[i] - tries[i - 1], want) << i;
      EXPECT_LT(tries[i] - tries[i - 1], want + std::chrono::milliseconds(500)) << i;
    }
    // From here the sender accepts, acknowledging the last sequence number of each batch.
    refuse = false;
  }
  // The uploader now waits 8 s; a new entry is sent after the settle alone.
  TimePoint before = clock_.Now();
  ASSERT_TRUE(out_->Add(Ev("b")).ok());
  ASSERT_TRUE(driveUntil(5));
  {
    std::lock_guard lk(mu);
    // Under a second shows the wake came from the new entry, not from the 8 s back-off running
    // out.
    EXPECT_LT(tries.back() - before, std::chrono::seconds(1));
  }
  // The accepted send confirmed both a and b.
  EXPECT_EQ(out_->Count(), 0);
  cancel();
  runner.join();
  int warned = 0, recovered = 0;
  for (const std::string& r : log.sink().Records()) {
    warned += r.find("the server did not take events") != std::string::npos;
    recovered += r.find("the server takes events again") != std::string::npos;
  }
  // Four failures give one warning, and the success after them gives one recovery message.
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(recovered, 1);
}

}  // namespace
}  // namespace kvn::live
