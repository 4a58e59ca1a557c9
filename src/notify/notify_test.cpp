/*
 * Tests the notice centre against a fresh mkdtemp folder, a manual clock and a file system wrapper
 * whose rename can be made to fail. Each test opens a Hub on notifications.json, posts through
 * Posters, and checks both the listing and the saved file, which it reads directly with the
 * default file system. Opening the same path again shows what survives a restart. The absent and
 * in-memory centres and the hook that publishes to the event bus are covered too.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kvn::notify {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// With en left empty the notice's TextEN stays empty, and to_json then leaves out text_en.
i18n::Line line(std::string text, std::string en = {}) {
  return i18n::Line{.Text = std::move(text), .EN = std::move(en)};
}

// Fails Rename while `fail_rename` is set.
class FlakyFS : public platform::FileSystemWrapper {
 public:
  FlakyFS() : FileSystemWrapper(platform::DefaultFS()) {}
  // The test below expects a failed rename to leave the old file in place and no temporary behind.
  Status Rename(const fs::path& a, const fs::path& b) override {
    if (fail_rename) return Error("rename: no space left on device");
    return FileSystemWrapper::Rename(a, b);
  }
  bool fail_rename = false;
};

class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs this writable buffer; the folder
    // it creates is removed in the destructor.
    std::string tmpl = (fs::temp_directory_path() / "kvn-notify-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ / "notifications.json";
  }
  ~HubTest() override { fs::remove_all(dir_); }

  // Each centre in a fixture shares the manual clock and FlakyFS, and Open reads the file at the
  // moment it is called.
  Hub open() { return Hub::Open(path_, {.clock = &clock_, .fs = &fs_}); }
  // Reads through the default file system, so a failing rename cannot affect what the check sees.
  json file() const { return json::parse(*platform::DefaultFS().ReadFile(path_)); }
  void writeFile(std::string_view text) const {
    ASSERT_TRUE(platform::DefaultFS().WriteFile(path_, text, 0600, false).ok());
  }
  static std::vector<std::uint64_t> ids(const Listing& l) {
    std::vector<std::uint64_t> out;
    for (const Notice& n : l.Notices) out.push_back(n.ID);
    return out;
  }

  fs::path dir_, path_;
  ManualClock clock_;
  FlakyFS fs_;
};

TEST_F(HubTest, APostedNoticeIsStoredSavedOwnerOnlyAndHandedToTheHook) {
  Hub h = open();
  std::vector<Notice> hooked;
  h.SetOnPost([&](const Notice& n) {
    hooked.push_back(n);
    // The hook runs after both locks are released, so calling List here does not deadlock, and it
    // already sees the stored notice.
    EXPECT_EQ(h.List().Notices.size(), 1u);  // the hook may call back into the centre
  });
  h.For("gold", "Gold account").Warn(line("Signal skipped", "Signal skipped (en)"));

  ASSERT_EQ(hooked.size(), 1u);
  // ID 1 is the first id given, At is the manual clock's time at post, and Kind, Signal and About
  // stay empty.
  const Notice want{.ID = 1,
                    .At = clock_.Now(),
                    .Profile = "gold",
                    .Name = "Gold account",
                    .Level = "warn",
                    .Text = "Signal skipped",
                    .TextEN = "Signal skipped (en)"};
  EXPECT_EQ(hooked[0], want);
  Listing l = h.List();
  ASSERT_EQ(l.Notices.size(), 1u);
  EXPECT_EQ(l.Notices[0], want);
  EXPECT_EQ(l.Unread, 1u);

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
  json j = file();
  EXPECT_EQ(j["seq"], 1);
  EXPECT_EQ(j["read"], 0);
  EXPECT_EQ(j["ring"][0]["level"], "warn");
  EXPECT_EQ(j["ring"][0]["text_en"], "Signal skipped (en)");
  // Empty fields are omitted from the saved JSON.
  EXPECT_FALSE(j["ring"][0].contains("kind"));

  // And it reads back.
  Hub again = Hub::Open(path_, {.clock = &clock_});
  // A second centre on the same file, opened without FlakyFS, decodes the same notices.
  EXPECT_EQ(again.List().Notices, l.Notices);
}

TEST_F(HubTest, EveryKindOfPostCarriesItsLevelAndMarks) {
  Hub h = open();
  Poster p = h.For("gold", "Main");
  p.Info(line("i"));
  p.Error(line("e"));
  p.Anyway("sig7", line("a"));
  p.Urgent("sig8", line("u"));
  Listing l = h.List();
  ASSERT_EQ(l.Notices.size(), 4u);
  // The listing is newest first, so index 3 is the first post and index 0 the last.
  EXPECT_EQ(l.Notices[3].Level, "info");
  EXPECT_EQ(l.Notices[2].Level, "error");
  EXPECT_EQ(l.Notices[1].Level, "warn");
  EXPECT_EQ(l.Notices[1].Signal, "sig7");
  EXPECT_EQ(l.Notices[0].Level, "error");
  EXPECT_EQ(l.Notices[0].About, "sig8");
}

TEST_F(HubTest, AnEmptyTextStoresNothingAndCallsNoHook) {
  Hub h = open();
  int calls = 0;
  h.SetOnPost([&](const Notice&) { ++calls; });
  Poster p = h.For("gold", "Main");
  p.Info(line(""));
  // The check is on Text only: an English-only line is refused as well.
  p.Urgent("sig", line("", "english only"));
  p.Celebrate(line(""));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(h.List().Notices.empty());
  // Since nothing was stored, nothing was saved, so the file was never created.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(HubTest, The201stNoticeEvictsTheFirst) {
  Hub h = open();
  Poster p = h.For("gold", "Main");
  // 201 posts into a ring of 200 leave ids 2 to 201, while seq keeps 201.
  for (int i = 1; i <= 201; ++i) p.Info(line("n" + std::to_string(i)));
  Listing l = h.List();
  ASSERT_EQ(l.Notices.size(), 200u);
  EXPECT_EQ(l.Notices.front().ID, 201u);
  EXPECT_EQ(l.Notices.back().ID, 2u);
  EXPECT_EQ(l.Notices.back().Text, "n2");
  EXPECT_EQ(file()["ring"].size(), 200u);
  EXPECT_EQ(file()["seq"], 201);
}

TEST_F(HubTest, ALongerRingFromTheFileIsCutByTheNextStoredNotice) {
  json ring = json::array();
  for (int i = 1; i <= 205; ++i)
    ring.push_back(Notice{.ID = std::uint64_t(i), .At = clock_.Now(), .Text = "x"});
  writeFile(json{{"seq", 205}, {"read", 0}, {"ring", ring}}.dump());
  Hub h = open();
  // Open keeps all 205 notices; the ring is only trimmed at the next post, which keeps the newest
  // 200: ids 7 to 206.
  EXPECT_EQ(h.List().Notices.size(), 205u);
  h.For("gold", "Main").Info(line("new"));
  Listing l = h.List();
  ASSERT_EQ(l.Notices.size(), 200u);
  EXPECT_EQ(l.Notices.front().ID, 206u);
  EXPECT_EQ(l.Notices.back().ID, 7u);
}

TEST_F(HubTest, UnreadCountsFollowTheReadMark) {
  Hub h = open();
  Poster p = h.For("gold", "Main");
  for (int i = 0; i < 3; ++i) p.Info(line("old"));
  h.MarkRead();
  for (int i = 0; i < 2; ++i) p.Info(line("new"));
  // MarkRead set read to 3; the later ids 4 and 5 are above it, so 2 are unread.
  EXPECT_EQ(h.List().Unread, 2u);
  h.MarkRead();
  EXPECT_EQ(h.List().Unread, 0u);
  EXPECT_EQ(file()["read"], 5);
  EXPECT_EQ(file()["seq"], 5);
}

TEST_F(HubTest, MarkReadUpToAllowsTwoSecondsOfSlackAndNeverLowers) {
  Hub h = open();
  Poster p = h.For("gold", "Main");
  p.Info(line("first"));
  clock_.Advance(std::chrono::seconds(10));
  p.Info(line("second"));
  const TimePoint newest = h.Newest();
  EXPECT_EQ(newest, clock_.Now());

  // The first notice is at T and the second at T+10; the cut T+7 plus 2 s of slack is T+9, so the
  // mark becomes 1.
  EXPECT_TRUE(h.MarkReadUpTo(newest - std::chrono::seconds(3)));  // only the first
  EXPECT_EQ(h.List().Unread, 1u);
  EXPECT_EQ(file()["read"], 1);
  // The cut T+9 plus slack is T+11, which reaches the second notice, so the mark becomes 2.
  EXPECT_TRUE(h.MarkReadUpTo(newest - std::chrono::seconds(1)));  // within the slack
  EXPECT_EQ(h.List().Unread, 0u);
  EXPECT_FALSE(h.MarkReadUpTo(newest - std::chrono::seconds(1)));
  // The mark starts from the current read, so an earlier time cannot lower it and returns false.
  EXPECT_FALSE(h.MarkReadUpTo(newest - std::chrono::hours(1)));  // never lowered
  EXPECT_EQ(file()["read"], 2);
}

TEST_F(HubTest, ClearKeepsCountingIds) {
  Hub h = open();
  Poster p = h.For("gold", "Main");
  for (int i = 0; i < 57; ++i) p.Info(line("n"));
  h.Clear();
  Listing l = h.List();
  EXPECT_TRUE(l.Notices.empty());
  EXPECT_EQ(l.Unread, 0u);
  // Clear saves an empty ring as null, sets read to seq (57) and keeps seq, so the reopened centre
  // gives 58 next.
  EXPECT_TRUE(file()["ring"].is_null());
  Hub reopened = open();  // the last id survives a restart too
  reopened.For("gold", "Main").Info(line("after"));
  EXPECT_EQ(ids(reopened.List()), std::vector<std::uint64_t>{58});
}

TEST_F(HubTest, ACelebrationIsFlashedButNeverStored) {
  Hub h = open();
  Poster p = h.For("gold", "Main");
  p.Info(line("kept"));
  const std::string before = *platform::DefaultFS().ReadFile(path_);
  std::vector<Notice> hooked;
  h.SetOnPost([&](const Notice& n) { hooked.push_back(n); });
  clock_.Advance(std::chrono::seconds(5));
  p.Celebrate(line("Level up!"));
  ASSERT_EQ(hooked.size(), 1u);
  // A flashed notice has id 0, is stamped with the clock, skips the ring, and never triggers a
  // save.
  EXPECT_EQ(hooked[0].ID, 0u);
  EXPECT_EQ(hooked[0].Kind, "celebrate");
  EXPECT_EQ(hooked[0].Level, "info");
  EXPECT_EQ(hooked[0].At, clock_.Now());
  EXPECT_EQ(ids(h.List()), std::vector<std::uint64_t>{1});
  EXPECT_EQ(*platform::DefaultFS().ReadFile(path_), before);
}

TEST_F(HubTest, AFileWithACelebrationLoadsWithoutIt) {
  writeFile(R"({"seq": 3, "read": 1, "extra": true, "ring": [
      {"id": 2, "at": "2026-01-05T10:00:00+01:00", "profile": "gold", "name": "Main",
       "level": "info", "text": "kept", "unknown": 1},
      {"id": 3, "at": "2026-01-05T09:00:01Z", "level": "info", "text": "party", "kind": "celebrate"}]})");
  Hub h = open();
  Listing l = h.List();
  // The celebration in the file is dropped on load and unknown keys are ignored; read 1 leaves id
  // 2 unread, and seq 3 makes the next id 4.
  ASSERT_EQ(ids(l), std::vector<std::uint64_t>{2});
  EXPECT_EQ(l.Notices[0].At,
            ManualClock().Now() + std::chrono::seconds(0));  // 10:00+01:00 is 09:00Z
  EXPECT_EQ(l.Unread, 1u);
  h.For("gold", "Main").Info(line("next"));
  EXPECT_EQ(ids(h.List()), (std::vector<std::uint64_t>{4, 2}));
}

TEST_F(HubTest, AFileThatDoesNotDecodeGivesAnEmptyCentre) {
  // The inputs fail in turn as: not JSON, not an object, a string seq, a negative id, an
  // unreadable time, a ring that is not an array, and a seq above 2^53.
  for (std::string_view text : {
           "{not json",
           R"([1, 2])",
           R"({"seq": "many", "read": 0, "ring": null})",
           R"({"seq": 4, "read": 0, "ring": [{"id": -1, "text": "x"}]})",
           R"({"seq": 4, "read": 0, "ring": [{"id": 1, "at": "yesterday", "text": "x"}]})",
           R"({"seq": 4, "read": 0, "ring": {"id": 1}})",
           R"({"seq": 18446744073709551615, "read": 0, "ring": null})",
       }) {
    SCOPED_TRACE(text);
    writeFile(text);
    Hub h = open();
    EXPECT_TRUE(h.List().Notices.empty());
    h.For("gold", "Main").Info(line("fresh"));
    EXPECT_EQ(ids(h.List()), std::vector<std::uint64_t>{1});
    // Each failure gives an empty centre whose ids restart at 1 and whose first save replaces the
    // bad file.
    EXPECT_EQ(file()["seq"], 1);  // overwritten at the first save
  }
}

TEST_F(HubTest, IdsNeverRepeatAfterAFileWhoseLastIdIsBehind) {
  writeFile(
      R"({"seq": 1, "read": 0, "ring": [{"id": 9, "at": "2026-01-05T09:00:00Z", "text": "x"}]})");
  // The file says seq 1 but holds id 9; Open raises seq to the highest stored id, so the next id
  // is 10.
  Hub h = open();
  h.For("gold", "Main").Info(line("next"));
  EXPECT_EQ(ids(h.List()), (std::vector<std::uint64_t>{10, 9}));
}

TEST_F(HubTest, AStaleTemporaryFileDoesNotLeaveTheFileReadableByOthers) {
  // The stale temporary is 0644; save removes it first, so the renamed file ends up 0600.
  ASSERT_TRUE(platform::DefaultFS().WriteFile(path_.string() + ".tmp", "junk", 0644, false).ok());
  open().For("gold", "Main").Info(line("n"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HubTest, AFailedSaveKeepsTheNoticesAndTheNextChangeWritesThemAll) {
  Hub h = open();
  Poster p = h.For("gold", "Main");
  p.Info(line("one"));
  fs_.fail_rename = true;
  p.Info(line("two"));
  EXPECT_EQ(h.List().Notices.size(), 2u);
  // The rename failed, so the file still holds the first save while memory keeps both notices.
  EXPECT_EQ(file()["seq"], 1);  // the old file stays
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
  fs_.fail_rename = false;
  p.Info(line("three"));
  // The next successful save writes the whole state, including the notice whose save failed.
  EXPECT_EQ(file()["ring"].size(), 3u);
}

TEST_F(HubTest, NoticesOfManyThreadsGetDistinctIdsAndTheFileEndsWithTheLastState) {
  Hub h = open();
  std::atomic<int> hooked{0};
  h.SetOnPost([&](const Notice&) { ++hooked; });
  {
    // Four threads post 25 notices each; the jthreads join when this block ends, before the
    // checks.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        Poster p = h.For("p" + std::to_string(t), "P");
        for (int i = 0; i < 25; ++i) p.Info(line("n"));
      });
    }
  }
  EXPECT_EQ(hooked.load(), 100);
  Listing l = h.List();
  ASSERT_EQ(l.Notices.size(), 100u);
  // Ids and ring positions are both set under the same lock, so newest first gives id 100 − i at
  // index i.
  for (std::size_t i = 0; i < l.Notices.size(); ++i) EXPECT_EQ(l.Notices[i].ID, 100 - i);
  // A save skips any snapshot older than the last one written, so the file ends with the final
  // state.
  EXPECT_EQ(file()["seq"], 100);
  EXPECT_EQ(file()["ring"].size(), 100u);
}

TEST_F(HubTest, AListenerPosterNamesProfileAndListener) {
  Hub h = open();
  Poster p = h.For("main", "Main");
  // An empty listener returns the poster unchanged; a listener keeps the key and joins the names
  // with the middle-dot separator.
  EXPECT_EQ(p.Listener("").Name(), "Main");
  Poster gold = p.Listener("Gold VIP");
  EXPECT_EQ(gold.Key(), "main");
  gold.Info(line("x"));
  EXPECT_EQ(h.List().Notices[0].Name, "Main \u00b7 Gold VIP");
}

TEST(AbsentHub, EveryOperationDoesNothing) {
  Hub h;
  EXPECT_FALSE(h);
  Poster p = h.For("gold", "Main");
  EXPECT_FALSE(p);
  EXPECT_FALSE(p.Listener("Gold VIP"));
  p.Info(line("x"));
  p.Celebrate(line("x"));
  // The absent centre keeps no hook and stores nothing, so this FAIL never runs.
  h.SetOnPost([](const Notice&) { FAIL(); });
  h.MarkRead();
  h.Clear();
  EXPECT_FALSE(h.MarkReadUpTo(TimePoint{}));
  Listing l = h.List();
  EXPECT_TRUE(l.Notices.empty());
  EXPECT_EQ(l.Unread, 0u);
  EXPECT_EQ(h.Newest(), TimePoint{});
}

TEST(InMemoryHub, WorksWithoutAFile) {
  // With an empty path Open reads nothing and every save returns at once, so notices live only in
  // memory.
  Hub h = Hub::Open("");
  h.For("gold", "Main").Info(line("x"));
  EXPECT_EQ(h.List().Notices.size(), 1u);
}

TEST(NoticeEvent, PublishesTheNoticeOnTheBus) {
  ManualClock clock;
  events::Bus bus(&clock, nullptr);
  std::vector<json> seen;
  bus.On([&](const events::Event& e) { seen.push_back(e); });
  Hub h = Hub::Open("", {.clock = &clock});
  h.SetOnPost([&](const Notice& n) { bus.Publish(NoticeEvent(n)); });
  h.For("gold", "Main").Urgent("sig1", line("Stop refused"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["type"], "notice");
  EXPECT_EQ(seen[0]["profile"], "gold");
  // The event's profile and time come from the notice, and the whole notice travels under data.
  EXPECT_FALSE(seen[0].contains("subject"));
  EXPECT_EQ(seen[0]["data"]["id"], 1);
  EXPECT_EQ(seen[0]["data"]["about"], "sig1");
  EXPECT_EQ(seen[0]["data"]["text"], "Stop refused");
  // This is the manual clock's default time, formatted as RFC 3339.
  EXPECT_EQ(seen[0]["at"], "2026-01-05T09:00:00Z");
}

}  // namespace
}  // namespace kvn::notify
