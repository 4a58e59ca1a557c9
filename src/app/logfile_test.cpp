/*
 * Tests the log writer: records sent through the fixture's logger or BareLine must reach standard
 * error and the log file. FullDisk wraps the default file system and is also handed out by fs(),
 * so a test can make the file refuse appends partway through by setting `full`. While the file
 * accepts appends, both outputs must hold the same bytes; when it refuses, after Close, or when
 * there is no data folder, only standard error gets them. The last tests cover the log tail and
 * the crash record, which RecordCrash writes and TakePendingCrash consumes once.
 */
#include "app/logfile.h"

#include <nlohmann/json.hpp>

#include "app/app_test_fixture.h"

namespace kvn::app {
namespace {

// Refuses every append to the log file, as a full disk does, once `full` is set.
class FullDisk : public platform::FileSystemWrapper {
 public:
  FullDisk() : FileSystemWrapper(platform::DefaultFS()) {}
  Status AppendFile(const std::filesystem::path& p, std::string_view d, std::uint32_t m) override {
    // Empty appends still go through while full, so only writes that carry record bytes fail.
    if (full && !d.empty()) return Error("write korvane.log: no space left on device");
    return FileSystemWrapper::AppendFile(p, d, m);
  }
  bool full = false;
};

class LogWriterTest : public AppTest {
 protected:
  // Code that reaches the file system through the fixture gets disk_, and so sees the same `full`
  // switch as the writer.
  platform::FileSystem& fs() override { return disk_; }
  FullDisk disk_;
};

TEST_F(LogWriterTest, RecordsReachStandardErrorAndTheFile) {
  LogWriter w(dataDir(), disk_, err_, logger_);
  w.Open();
  logger_.Log(log::Level::kInfo, "bridge listening", {{"port", 8787}});
  w.BareLine("validate: config invalid");
  const std::string file = read(data_ / "korvane.log");
  EXPECT_NE(file.find("msg=\"bridge listening\" port=8787\n"), std::string::npos) << file;
  EXPECT_TRUE(file.ends_with("\nvalidate: config invalid\n"));
  // The two outputs are equal byte for byte, so each line must reach both of them in the same
  // order.
  EXPECT_EQ(err_.str(), file);
  EXPECT_EQ(mode(data_ / "korvane.log"), 0600u);
}

TEST_F(LogWriterTest, ARecordTheFileRefusesStillReachesStandardError) {
  LogWriter w(dataDir(), disk_, err_, logger_);
  w.Open();
  logger_.Log(log::Level::kInfo, "before", {});
  // Set between records, so "before" reaches the file while the next record and bare line reach
  // standard error only.
  disk_.full = true;
  logger_.Log(log::Level::kError, "order refused", {{"ticket", 7}});
  w.BareLine("history: journal locked");
  EXPECT_NE(err_.str().find("msg=\"order refused\" ticket=7\n"), std::string::npos) << err_.str();
  EXPECT_TRUE(err_.str().ends_with("history: journal locked\n"));
  EXPECT_EQ(read(data_ / "korvane.log").find("order refused"), std::string::npos);
}

TEST_F(LogWriterTest, WithoutADataFolderLoggingGoesToStandardErrorAlone) {
  // Set before the writer is built, so it is in force when the writer asks for its data folder;
  // Open is never called.
  no_data_dir_ = true;
  LogWriter w(dataDir(), disk_, err_, logger_);
  w.BareLine("boom");
  EXPECT_EQ(err_.str(), "boom\n");
  EXPECT_EQ(w.LogTail(), "");
}

TEST_F(LogWriterTest, TheTailJoinsTheOlderFileAndStartsAtALine) {
  // Each line reads "older line N", where N is the text's size before that line, so every line
  // differs; the loop stops once the old file holds at least 100 KiB.
  std::string old;
  while (old.size() < 100 * 1024) old += "older line " + std::to_string(old.size()) + "\n";
  write(data_ / "korvane.log.old", old);
  write(data_ / "korvane.log", std::string(1023, 'c') + "\n");
  LogWriter w(dataDir(), disk_, err_, logger_);
  w.Open();
  const std::string tail = w.LogTail();
  const std::string joined = old + std::string(1023, 'c') + "\n";
  // The tail is the last kLogTailBytes of the old file followed by the 1024-byte current file, cut
  // past its first newline so it starts on a whole line; starts_with shows the tail reaches back
  // into the old file.
  std::string want = joined.substr(joined.size() - kLogTailBytes);
  want = want.substr(want.find('\n') + 1);
  EXPECT_EQ(tail, want);
  EXPECT_LE(tail.size(), kLogTailBytes);
  EXPECT_TRUE(tail.starts_with("older line "));
}

TEST_F(LogWriterTest, CloseLeavesStandardErrorOnly) {
  LogWriter w(dataDir(), disk_, err_, logger_);
  w.Open();
  w.Close();
  logger_.Log(log::Level::kInfo, "after close", {});
  EXPECT_NE(err_.str().find("after close"), std::string::npos);
  EXPECT_EQ(read(data_ / "korvane.log"), "");
}

TEST_F(LogWriterTest, ACrashRecordCarriesTheLogTailAndIsTakenOnce) {
  LogWriter w(dataDir(), disk_, err_, logger_);
  w.Open();
  logger_.Log(log::Level::kWarn, "expert slow", {});
  // The record embeds the writer's log tail, which is why the warning logged just before shows up
  // in r->Log.
  RecordCrash(dataDir(), disk_, clock_, w, "main", "panic: vector::at", "stack");
  EXPECT_EQ(mode(data_ / "crash.json"), 0600u);
  const std::string raw = read(data_ / "crash.json");
  EXPECT_FALSE(raw.ends_with("\n"));
  EXPECT_TRUE(raw.starts_with(
      R"({"component":"main","message":"panic: vector::at","stack":"stack","log":")"));

  std::optional<CrashRecord> r = TakePendingCrash(dataDir(), disk_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Component, "main");
  EXPECT_NE(r->Log.find("expert slow"), std::string::npos);
  EXPECT_EQ(r->At, clock_.Now());
  // Taking the record deletes the file, so a second take finds nothing.
  EXPECT_FALSE(std::filesystem::exists(data_ / "crash.json"));
  EXPECT_FALSE(TakePendingCrash(dataDir(), disk_).has_value());
}

TEST_F(LogWriterTest, ACrashRecordThatDoesNotDecodeIsRemovedAndIgnored) {
  // Truncated JSON is refused and also deleted, so a broken record is not offered again.
  write(data_ / "crash.json", "{\"component\": 3");
  EXPECT_FALSE(TakePendingCrash(dataDir(), disk_).has_value());
  EXPECT_FALSE(std::filesystem::exists(data_ / "crash.json"));
}

}  // namespace
}  // namespace kvn::app
