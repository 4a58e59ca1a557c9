/*
 * Tests the marker files in a fresh temporary folder for each test, using the real file layer. It
 * checks the exact bytes written, owner-only modes and reading back. It also checks that missing
 * or damaged files read as absent, and that an unresolved folder reads as absent or synced while
 * every write returns its error. Write failures from the file layer must come back, and the load
 * step heals only once a seen shape is stored.
 */
#include "config/seen.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace kvn::config {
namespace {

namespace fs = std::filesystem;

class SeenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kvn-seen-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the template becomes the folder's path; a null
    // return means creation failed.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read(const char* name) {
    auto data = platform::DefaultFS().ReadFile(dir_ / name);
    // "<missing>" tells an absent file apart from an empty one.
    return data.ok() ? *data : "<missing>";
  }
  void write(const char* name, std::string_view data) {
    ASSERT_TRUE(platform::WriteOwnerOnly(platform::DefaultFS(), dir_ / name, data).ok());
  }
  std::uint32_t mode(const char* name) {
    auto st = platform::DefaultFS().Stat(dir_ / name);
    // Only the permission bits are kept; 0 stands for a file that cannot be checked.
    return st.ok() ? st->mode & 0777 : 0;
  }

  platform::FileSystem& fsys_ = platform::DefaultFS();
  fs::path dir_;
};

// A folder that failed to resolve; every write must return this message unchanged.
const DataDir kUnresolved = Error("data dir: no home folder");

TEST_F(SeenTest, WrittenOwnerOnlyAndReadBack) {
  const Shape shape = {{"risk.sizing_mode", {{"fixed_lots", "risk_percent"}}},
                       {"sources.*.entry_mode", {{"market"}}},
                       {"risk.fixed_lots", {}}};
  ASSERT_TRUE(SaveSeen(fsys_, dir_, shape).ok());
  EXPECT_EQ(
      read(kSeenFile),
      R"({"fields":{"risk.fixed_lots":{},"risk.sizing_mode":{"options":["fixed_lots","risk_percent"]},"sources.*.entry_mode":{"options":["market"]}}})");
  EXPECT_EQ(SeenSettings(fsys_, dir_), shape);

  // The 750 ms past 09:00 show that the fraction is floored in the synced mark.
  ManualClock clock(std::chrono::sys_days{std::chrono::March / 1 / 2026} + std::chrono::hours(9) +
                    std::chrono::milliseconds(750));
  EXPECT_FALSE(Synced(fsys_, dir_));
  ASSERT_TRUE(MarkSynced(fsys_, dir_, clock).ok());
  EXPECT_EQ(read(kSyncedFile), "2026-03-01T09:00:00Z\n");
  EXPECT_TRUE(Synced(fsys_, dir_));

  EXPECT_EQ(MovedSeen(fsys_, dir_), std::nullopt);
  ASSERT_TRUE(SaveMovedSeen(fsys_, dir_, 12).ok());
  EXPECT_EQ(read(kMovedSeenFile), "12");
  EXPECT_EQ(MovedSeen(fsys_, dir_), 12);
  ASSERT_TRUE(SaveMovedSeen(fsys_, dir_, 3).ok());  // written in place, replacing
  EXPECT_EQ(MovedSeen(fsys_, dir_), 3);

  for (const char* name : {kSeenFile, kSyncedFile, kMovedSeenFile}) {
    EXPECT_EQ(mode(name), 0600u) << name;
  }
  // Nothing but the three files: no temporary names left behind.
  auto names = fsys_.List(dir_);
  ASSERT_TRUE(names.ok());
  // Exactly three entries shows that the writes leave no temporary files behind.
  EXPECT_EQ(names->size(), 3u);
}

TEST_F(SeenTest, MissingOrDamagedMarkersReadAsAbsent) {
  EXPECT_EQ(SeenSettings(fsys_, dir_), std::nullopt);  // missing
  EXPECT_FALSE(Synced(fsys_, dir_));
  EXPECT_EQ(MovedSeen(fsys_, dir_), std::nullopt);

  struct SeenCase {
    const char* data;
  };
  // Each file is damaged in a different way: not JSON, not an object, no "fields", empty fields,
  // fields as a list, or options that are not a list.
  for (const char* data : {"{not json", "[]", R"({"other": 1})", R"({"fields": {}})",
                           R"({"fields": []})", R"({"fields": {"a": {"options": 3}}})"}) {
    write(kSeenFile, data);
    EXPECT_EQ(SeenSettings(fsys_, dir_), std::nullopt) << data;
  }
  // A quoted number, a fraction, empty text, a word, a list and a value beyond 64 bits all read as
  // absent.
  for (const char* data : {R"("7")", "7.5", "", "seven", "[7]", "99999999999999999999"}) {
    write(kMovedSeenFile, data);
    EXPECT_EQ(MovedSeen(fsys_, dir_), std::nullopt) << data;
  }
  write(kMovedSeenFile, " -2\n");
  // Surrounding whitespace is accepted, and negative numbers read back as they are.
  EXPECT_EQ(MovedSeen(fsys_, dir_), -2);

  // Only the existence of the synced mark counts.
  write(kSyncedFile, "garbage");
  EXPECT_TRUE(Synced(fsys_, dir_));
}

TEST_F(SeenTest, UnresolvedDataFolder) {
  EXPECT_TRUE(Synced(fsys_, kUnresolved));
  EXPECT_EQ(SeenSettings(fsys_, kUnresolved), std::nullopt);
  EXPECT_EQ(MovedSeen(fsys_, kUnresolved), std::nullopt);
  for (const Status& st : {SaveSeen(fsys_, kUnresolved, Shape{{"a", {}}}),
                           MarkSynced(fsys_, kUnresolved), SaveMovedSeen(fsys_, kUnresolved, 1)}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "data dir: no home folder");
  }
}

// A file layer whose writes fail.
class FailingWrites : public platform::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  // Every write fails with a message naming the path, so each save call must pass the error
  // through.
  Status WriteFile(const fs::path& p, std::string_view, std::uint32_t, bool) override {
    return Errorf("open %s: no space left on device", p.string());
  }
};

TEST_F(SeenTest, WriteFailuresAreReturned) {
  FailingWrites failing(fsys_);
  for (const Status& st : {SaveSeen(failing, dir_, Shape{{"a", {}}}), MarkSynced(failing, dir_),
                           SaveMovedSeen(failing, dir_, 1)}) {
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Text().find("no space left on device"), std::string::npos);
  }
  // Nothing was written, so the synced mark is still absent.
  EXPECT_FALSE(Synced(fsys_, dir_));
}

TEST_F(SeenTest, LoadStepReadsTheSeenShape) {
  HoldDefaults(std::nullopt);
  // The current description offers only fixed_lots and risk_percent, so fixed_cash counts as
  // retired once a seen shape lists it.
  HoldDescription(R"({"groups": [{"fields": [
      {"path": "risk.sizing_mode", "options": ["fixed_lots", "risk_percent"]}]}]})");
  Config cfg = Default();
  cfg.profiles.front().settings.risk.sizing_mode = "fixed_cash";

  Config unseen = cfg;  // no schema.seen.json: unchanged
  healRetiredChoices(unseen, fsys_, dir_);
  EXPECT_EQ(unseen, cfg);

  ASSERT_TRUE(
      SaveSeen(fsys_, dir_, {{"risk.sizing_mode", {{"fixed_lots", "risk_percent", "fixed_cash"}}}})
          .ok());
  healRetiredChoices(cfg, fsys_, dir_);
  // The retired choice falls back to fixed_lots, the default sizing mode.
  EXPECT_EQ(cfg.profiles.front().settings.risk.sizing_mode, "fixed_lots");
  HoldDescription("");
}

}  // namespace
}  // namespace kvn::config
