/*
 * Tests for the event bus, the JSON form of events and the activity-kind helpers. BusTest builds a
 * bus over a manual clock and a logger writing to a memory sink, so stamped times and logged
 * subscriber failures can be checked exactly. recorder subscribers append "name:type" to seen_,
 * which records who received what, in what order. The bus tests cover stamping, isolation of a
 * throwing subscriber, nested publishing, subscribing during delivery and publishing from two
 * threads.
 */
#include "events/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kvn::events {
namespace {

using nlohmann::json;

class BusTest : public ::testing::Test {
 protected:
  // bus_ is declared after clock_ and logger_, so both exist when it takes their addresses; the
  // sink is set in the body, after every member is built.
  BusTest() : bus_(&clock_, &logger_) { logger_.SetSinks({sink_}); }

  // A subscriber that records "<name>:<type>" in seen_.
  Subscriber recorder(std::string name) {
    // seen_ has no lock, so recorders are used only in single-threaded tests.
    return [this, name](const Event& e) { seen_.push_back(name + ":" + e.Type); };
  }

  ManualClock clock_;
  log::Logger logger_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  Bus bus_;
  std::vector<std::string> seen_;
};

TEST_F(BusTest, PublishingWithNoSubscribersDoesNothing) {
  bus_.Publish({.Type = "notice"});
  // With no subscriber nothing is logged.
  EXPECT_TRUE(sink_->Records().empty());
}

TEST_F(BusTest, ZeroTimeIsStampedAndAGivenTimeKept) {
  std::vector<TimePoint> at;
  bus_.On([&](const Event& e) { at.push_back(e.At); });
  const TimePoint given = clock_.Now() - std::chrono::hours(3);
  // No At is given, so the bus stamps the manual clock's now; the event three hours earlier keeps
  // its time.
  bus_.Publish({.Type = "a"});
  bus_.Publish({.Type = "b", .At = given});
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0], clock_.Now());
  EXPECT_EQ(at[1], given);
}

TEST_F(BusTest, AThrowingSubscriberIsLoggedAndTheOthersStillReceive) {
  bus_.On(recorder("first"));
  int middle_calls = 0;
  bus_.On([&](const Event&) {
    ++middle_calls;
    // Throws on every call, which checks both the first delivery and that it stays subscribed.
    throw std::runtime_error("book is gone");
  });
  bus_.On(recorder("third"));

  bus_.Publish({.Type = "order.placed", .Profile = "gold"});
  EXPECT_EQ(seen_, (std::vector<std::string>{"first:order.placed", "third:order.placed"}));
  const auto records = sink_->Records();
  // One failing delivery gives exactly one log record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(sink_->Has(
      {"level=ERROR", "an event subscriber panicked", "type=order.placed", "book is gone"}));

  // The failing subscriber stays subscribed: the next event reaches all three.
  bus_.Publish({.Type = "position.closed"});
  EXPECT_EQ(middle_calls, 2);
  EXPECT_EQ(seen_, (std::vector<std::string>{"first:order.placed", "third:order.placed",
                                             "first:position.closed", "third:position.closed"}));
}

TEST_F(BusTest, AThrownValueThatIsNotAnExceptionIsCaughtToo) {
  // A thrown int reaches the catch-all and is logged like an exception.
  bus_.On([](const Event&) { throw 42; });
  bus_.On(recorder("after"));
  bus_.Publish({.Type = "state"});
  EXPECT_EQ(seen_, std::vector<std::string>{"after:state"});
  EXPECT_TRUE(sink_->Has({"an event subscriber panicked", "type=state"}));
}

TEST_F(BusTest, NestedPublishIsDeliveredDepthFirst) {
  // Publishing "inner" from inside delivery of "outer" reaches every subscriber before "outer"
  // goes on to b.
  bus_.On([&](const Event& e) {
    seen_.push_back("a:" + e.Type);
    if (e.Type == "outer") bus_.Publish({.Type = "inner"});
  });
  bus_.On(recorder("b"));
  bus_.Publish({.Type = "outer"});
  EXPECT_EQ(seen_, (std::vector<std::string>{"a:outer", "a:inner", "b:inner", "b:outer"}));
}

TEST_F(BusTest, ASubscriberAddedDuringDeliveryGetsOnlyLaterEvents) {
  bool added = false;
  bus_.On([&](const Event&) {
    if (!added) {
      added = true;
      // Added during delivery of "one", which uses the list copied before, so "late" first
      // receives "two".
      bus_.On(recorder("late"));
    }
  });
  bus_.On(recorder("early"));
  bus_.Publish({.Type = "one"});
  bus_.Publish({.Type = "two"});
  EXPECT_EQ(seen_, (std::vector<std::string>{"early:one", "early:two", "late:two"}));
}

TEST_F(BusTest, EventsOfOnePublisherArriveInOrderWhileOthersPublishAndSubscribe) {
  std::mutex mu;
  std::vector<int> from_main;
  std::atomic<int> total{0};
  // Counts every delivery, and records subjects from "main" under a lock because the other thread
  // is calling it too.
  bus_.On([&](const Event& e) {
    ++total;
    if (e.Profile == "main") {
      std::lock_guard lk(mu);
      from_main.push_back(std::stoi(e.Subject));
    }
  });
  std::jthread other([&] {
    for (int i = 0; i < 200; ++i) {
      bus_.Publish({.Type = "x", .Profile = "other"});
      // Subscribes four times (i = 0, 50, 100, 150) while the main thread publishes; these
      // subscribers do nothing and add nothing to total.
      if (i % 50 == 0) bus_.On([](const Event&) {});
    }
  });
  for (int i = 0; i < 200; ++i)
    bus_.Publish({.Type = "x", .Profile = "main", .Subject = std::to_string(i)});
  other.join();
  // 200 events from each thread reach the counting subscriber once each, so total is 400.
  EXPECT_EQ(total.load(), 400);
  ASSERT_EQ(from_main.size(), 200u);
  // Delivery is synchronous on the publishing thread, so one publisher's events arrive in the
  // order published despite the other thread.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(from_main[i], i);
}

TEST(EventJSON, OptionalKeysAreLeftOutAndTheTimeIsRFC3339) {
  const TimePoint at = std::chrono::sys_days{std::chrono::year{2026} / 1 / 5} +
                       std::chrono::hours(9) + std::chrono::milliseconds(250);
  // 250 ms shows as ".25" in the time, and the empty profile and subject and the absent data are
  // left out.
  json bare = Event{.Type = "settings.changed", .At = at};
  EXPECT_EQ(bare, json::parse(R"({"type":"settings.changed","at":"2026-01-05T09:00:00.25Z"})"));

  Event full{.Type = "approval",
             .Profile = "gold",
             .At = at,
             .Subject = "sig1",
             .Data = MakePayload(json{{"signal_id", "sig1"}, {"state", "ended"}})};
  json j = full;
  EXPECT_EQ(j["profile"], "gold");
  EXPECT_EQ(j["subject"], "sig1");
  EXPECT_EQ(j["data"]["state"], "ended");
  EXPECT_EQ(DataJSON(full), R"({"signal_id":"sig1","state":"ended"})");
  // An event without data gives "null" text rather than an empty string.
  EXPECT_EQ(DataJSON(Event{.Type = "signals.changed"}), "null");
}

TEST(EventJSON, PayloadTextThatIsNotUTF8DoesNotThrow) {
  // 0xff is not valid UTF-8; DataJSON replaces it instead of throwing, and the JSON conversion
  // only copies the value.
  Event e{.Type = "notice", .Data = MakePayload(json{{"text", std::string("bad \xff byte")}})};
  EXPECT_NO_THROW(DataJSON(e));
  json j;
  EXPECT_NO_THROW(j = e);
}

TEST(ForActivity, MapsKindsToEventTypes) {
  struct Case {
    std::string_view kind, type;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"canceled", "order.cancelled"},
           {"runner_trail", "position.moved"},
           {"runner_closed", "position.closed"},
           {"verdict", "signal.decided"},
           {"", "activity."},
           {"Placed", "activity.Placed"},  // compared exactly, case kept
           {"cancelled", "activity.cancelled"},
           {"stop_moved", "activity.stop_moved"},
       }) {
    EXPECT_EQ(ForActivity(c.kind), c.type) << c.kind;
  }
}

TEST(ForActivity, EveryMappedTypeIsAStep) {
  for (std::string_view kind :
       {"note", "skipped", "verdict", "placed", "failed", "filled", "canceled", "partial", "closed",
        "runner_closed", "laddered", "runner_trail", "x"}) {
    // Every table type, and the fallback for the unknown "x", passes IsStep.
    EXPECT_TRUE(IsStep(ForActivity(kind))) << kind;
  }
}

TEST(IsStep, TellsPerSignalStepsApart) {
  for (std::string_view t :
       {"signal.skipped", "order.placed", "position.moved", "activity.", "activity.whatever"}) {
    EXPECT_TRUE(IsStep(t)) << t;
  }
  for (std::string_view t : {"signal.changed", "signals.changed", "notice", "state", "arrival",
                             "order", "approval", ""}) {
    EXPECT_FALSE(IsStep(t)) << t;
  }
}

}  // namespace
}  // namespace kvn::events
