#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/ids.h"
#include "base/log.h"

namespace kvn {
namespace {

TEST(TaskGroup, PanicIsCaughtLoggedAndHandedToTheHook) {
  log::CaptureLog capture;
  std::string seen_task, seen_what;
  SetPanicHook([&](std::string_view t, std::string_view w) {
    seen_task = t;
    seen_what = w;
  });
  TaskGroup tasks;
  std::atomic<int> done{0};
  tasks.Go("live-stream", [] { throw std::runtime_error("stream broke"); });
  tasks.Go("worker", [&] { ++done; });
  tasks.Join();
  SetPanicHook(nullptr);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(seen_task, "live-stream");
  EXPECT_EQ(seen_what, "stream broke");
  EXPECT_TRUE(capture.sink().Has(
      {"level=ERROR", "msg=panic", "task=live-stream", "error=\"stream broke\""}));
  EXPECT_EQ(tasks.Running(), 0);
}

TEST(TaskGroup, JoinWaitsForTasksStartedByTasks) {
  TaskGroup tasks;
  std::atomic<int> n{0};
  tasks.Go("outer", [&] {
    tasks.Go("inner", [&] { ++n; });
    ++n;
  });
  tasks.Join();
  EXPECT_EQ(n, 2);
}

// A task may destroy (or join) its own group: the group joins every other task and the
// caller's own ends on its own, its entry still valid for its last write.
TEST(TaskGroup, TaskMayDestroyItsOwnGroup) {
  auto* tasks = new TaskGroup();
  std::atomic<bool> other_done{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> release{false};
  tasks->Go("other", [&] {
    while (!release) std::this_thread::yield();
    other_done = true;
  });
  tasks->Go("owner", [&] {
    tasks->Join();  // waits for "other", not for itself
    delete tasks;
    destroyed = true;
  });
  release = true;
  while (!destroyed) std::this_thread::yield();
  EXPECT_TRUE(other_done);
  // The sanitizers report the owner's last write if it lands in a freed entry.
}

// The state a finished task captured is destroyed outside the group's lock: a destructor
// that asks the group how many tasks run neither deadlocks the next Go nor the join.
TEST(TaskGroup, CapturedStateMayCallBackIntoTheGroup) {
  TaskGroup tasks;
  std::atomic<int> seen{-1};
  struct AsksOnDestroy {
    TaskGroup* group;
    std::atomic<int>* seen;
    AsksOnDestroy(TaskGroup* g, std::atomic<int>* s) : group(g), seen(s) {}
    AsksOnDestroy(const AsksOnDestroy&) = default;
    ~AsksOnDestroy() {
      if (group != nullptr) *seen = group->Running();
    }
  };
  auto asker = std::make_shared<AsksOnDestroy>(&tasks, &seen);
  tasks.Go("short", [a = std::move(asker)] {});
  while (seen < 0) std::this_thread::yield();
  EXPECT_GE(seen, 1) << "the task counts as running while its state goes";
  for (int i = 0; i < 3; ++i) tasks.Go("next", [] {});  // joins the ended task
  tasks.Join();
  EXPECT_EQ(tasks.Running(), 0);
}

TEST(Ids, RecordIdIsBase36TimeThenRandom) {
  ManualClock clock(TimePoint(std::chrono::seconds(1767603600)));
  std::string id = NewID(clock);
  std::string time_part = Base36(1767603600ULL * 1000000000ULL);
  ASSERT_EQ(id.substr(0, time_part.size()), time_part);
  EXPECT_EQ(time_part.size(), 12u);
  EXPECT_GE(id.size(), 13u);
  EXPECT_LE(id.size(), 17u);
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id;
  EXPECT_EQ(Base36(0), "0");
  EXPECT_EQ(Base36(35), "z");
  EXPECT_EQ(Base36(36), "10");
  EXPECT_NE(NewID(clock), NewID(clock)) << "three random bytes tell apart ids of one instant";
}

// The logger shares its clock's ownership: the owner may drop the clock while the logger
// still writes records with it.
TEST(Log, ClockOutlivesItsOwner) {
  log::CaptureLog capture;
  {
    auto clock = std::make_shared<ManualClock>(TimePoint(std::chrono::seconds(1767603600)));
    log::Default().SetClock(clock);
  }
  log::Info("late record");
  log::Default().SetClock(nullptr);
  EXPECT_TRUE(capture.sink().Has({"time=2026-01-05T09:00:00", "msg=\"late record\""}));
}

TEST(Log, RecordsAreKeyValueWithQuotedValuesAndLevels) {
  log::CaptureLog capture;
  log::Default().SetLevel(log::Level::kInfo);
  log::Debug("hidden");
  log::Info("bridge listening",
            {{"profile", "gold"}, {"port", 5555}, {"price", 1.1}, {"note", "two words"}});
  auto recs = capture.sink().Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find(" level=INFO msg=\"bridge listening\" profile=gold port=5555 price=1.1 "
                         "note=\"two words\""),
            std::string::npos)
      << recs[0];
  EXPECT_EQ(recs[0].rfind("time=", 0), 0u);
  EXPECT_EQ(log::ParseLevel("WARN"), log::Level::kWarn);
  EXPECT_EQ(log::ParseLevel("bogus"), log::Level::kInfo);
}

}  // namespace
}  // namespace kvn
