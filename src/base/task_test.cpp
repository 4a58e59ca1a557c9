#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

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
