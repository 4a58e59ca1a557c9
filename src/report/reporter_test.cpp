#include "report/reporter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "platform/host.h"
#include "testing/fake_vendor/fake_vendor.h"
#include "testing/fake_vendor/service.h"

namespace kvn::report {
namespace {

using nlohmann::json;

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start().ok());
    service_.Install(fake_);
    service_.AddToken("tok");
    api::ClientOptions o;
    o.clock = &clock_;
    o.tasks = &hooks_;
    auto c = api::Client::New(fake_.BaseURL(), "1.2.3", o);
    ASSERT_TRUE(c.ok());
    (*c)->SetToken("tok");
    reporter_ = std::make_unique<Reporter>(*c, "1.2.3", clock_, tasks_);
    reporter_->LogTail = [] { return std::string("the log's end"); };
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    tasks_.Go("reporter", [this, c = ctx] { reporter_->Run(c); });
  }
  void TearDown() override {
    cancel_();
    tasks_.Join();
    hooks_.Join();
  }

  // The reports received, once `n` have arrived.
  std::vector<json> Reports(std::size_t n) {
    EXPECT_TRUE(fake_.AwaitRequests(n));
    // The request is recorded before its handler keeps the report.
    for (int i = 0; i < 10000 && service_.Reports().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<json> out;
    for (const std::string& r : service_.Reports()) out.push_back(json::parse(r));
    return out;
  }

  ManualClock clock_;
  TaskGroup tasks_;
  TaskGroup hooks_;
  fake_vendor::FakeVendor fake_;
  fake_vendor::FakeService service_;
  std::unique_ptr<Reporter> reporter_;
  std::function<void()> cancel_;
};

TEST_F(ReporterTest, TheSameFailureIsSentOnceAnHourAndEachComponentApart) {
  Error e("settings push failed");
  reporter_->Error("update", e);
  reporter_->Error("update", e);
  reporter_->Error("server-answer", e);
  reporter_->Error("update", std::nullopt);  // nothing
  // The clock moves only while no report is on its way: a request in flight has its own
  // time limit on the same clock.
  ASSERT_EQ(Reports(2).size(), 2u);
  clock_.Advance(std::chrono::minutes(59));
  reporter_->Error("update", e);
  clock_.Advance(std::chrono::minutes(1));
  reporter_->Error("update", e);
  auto got = Reports(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["component"], "update");
  EXPECT_EQ(got[1]["component"], "server-answer");
  EXPECT_EQ(got[2]["component"], "update");
  EXPECT_EQ(got[0]["message"], "settings push failed");
  EXPECT_EQ(got[0]["app_version"], "1.2.3");
  EXPECT_EQ(got[0]["log"], "the log's end");
  EXPECT_FALSE(got[0].contains("stack"));
  // The platform the program really runs on.
  EXPECT_EQ(got[0]["os"], platform::Platform());
  EXPECT_NE(got[0]["os"], "windows/amd64");
  EXPECT_EQ(fake_.Count(), 3u);
}

TEST_F(ReporterTest, ACrashingTaskIsLoggedReportedWithItsStackAndTheProcessGoesOn) {
  log::CaptureLog log;
  reporter_->Go("live-uploader", [] { throw std::runtime_error("index out of range"); });
  auto got = Reports(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["component"], "live-uploader");
  EXPECT_EQ(got[0]["message"], "panic: index out of range");
  ASSERT_TRUE(got[0].contains("stack"));
  EXPECT_FALSE(got[0]["stack"].get<std::string>().empty());
  EXPECT_TRUE(log.sink().Has(
      {"panic recovered", "component=live-uploader", "panic=\"index out of range\""}));
  std::atomic<bool> ran{false};
  reporter_->Go("updater", [&] { ran = true; });
  for (int i = 0; i < 10000 && !ran.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ran.load());
}

TEST(CutText, CutsAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 4, "abcd"},
      {"ab\xC3\xA9", 3, "ab"},          // é would be split
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},  // fits whole
      {"a\xE2\x82\xAC"
       "b",
       2, "a"},  // € split after its first byte
      {"a\xE2\x82\xAC"
       "b",
       3, "a"},                       // and after its second
      {"a\xF0\x9F\x98\x80", 4, "a"},  // a four-byte character
  };
  for (const auto& c : cases) EXPECT_EQ(CutText(c.text, c.max), c.want) << c.text << " " << c.max;
  std::string msg(3999, 'm');
  EXPECT_EQ(CutText(msg + "\xC3\xA9", kMessageCut), msg);
}

}  // namespace
}  // namespace kvn::report
