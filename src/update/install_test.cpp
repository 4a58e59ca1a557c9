/*
 * Tests the pieces that follow a download: VerifyVersion reading a staged program's answer,
 * applyAt swapping programs and undoing the swap, asideName passing over held names, cleanupAt
 * removing install leftovers, and Landed with Acknowledge tracking the announced version. The
 * programs are small shell scripts written into a temporary folder. HeldFiles wraps the default
 * file system so that chosen renames or removals fail as busy. SeenTest points KVN_DATA_DIR at its
 * own folder and restores the variable afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "update/update.h"
#include "update/update_fixture_test.h"

namespace kvn::update {
namespace {

using namespace std::chrono_literals;

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path / "korvane";
    staged_ = exe_.string() + ".new";
    // The two programs report different versions, so each test can tell which file ended up where
    // by asking it.
    WriteFile(exe_, ProgramText("1.2.3"), fs::perms(0755));
    WriteFile(staged_, ProgramText("1.3.0"), fs::perms(0755));
  }
  // The version the program at p reports, as the updater reads it.
  static bool Reports(const fs::path& p, const std::string& version) {
    return VerifyVersion(Context::Background(), p, version).ok();
  }

  TempFolder dir_;
  fs::path exe_, staged_;
};

TEST_F(InstallTest, VerifyVersionReadsTheSecondWord) {
  struct Case {
    std::string script;
    std::string error;  // "" when accepted
  };
  // Each script's output is checked by its second word. A leading "v", extra words and a "-rc1"
  // suffix are accepted. A nonzero exit fails even when the output is right.
  const Case cases[] = {
      {"echo korvane 1.3.0", ""},
      {"echo '  korvane   v1.3.0  extra'", ""},
      {"echo korvane 1.3.0-rc1", ""},
      {"echo korvane 1.2.9", "staged binary is 1.2.9, the server offered it as 1.3.0"},
      {"echo '  korvane  '", "staged binary reported \"korvane\""},
      {"true", "staged binary reported \"\""},
      {"echo korvane soon", "version \"soon\" is not MAJOR.MINOR.PATCH"},
      {"echo korvane 1.3.0; exit 2", "staged binary does not run: exit status 2"},
  };
  for (const Case& c : cases) {
    WriteFile(staged_, "#!/bin/sh\n" + c.script + "\n", fs::perms(0755));
    Status st = VerifyVersion(Context::Background(), staged_, "1.3.0");
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.script << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.script;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  fs::remove(staged_);
  // With the file gone, the failure comes from starting the process.
  Status missing = VerifyVersion(Context::Background(), staged_, "1.3.0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "staged binary does not run: start " + staged_.string() +
                                        ": no such file or directory");
}

TEST_F(InstallTest, StagedProgramThatDoesNotAnswerInAMinuteIsSlow) {
  const fs::path started = dir_.path / "started";
  // The script marks that it started and then sleeps 30 real seconds, longer than the test takes
  // to advance the manual clock by a minute.
  WriteFile(staged_, "#!/bin/sh\ntouch '" + started.string() + "'\nexec sleep 30\n",
            fs::perms(0755));
  ManualClock clock;
  auto done = std::async(std::launch::async, [&] {
    return VerifyVersion(Context::Background(), staged_, "1.3.0", clock);
  });
  // Waits until the script is running, so the minute is measured against a live process.
  ASSERT_TRUE(Eventually([&] { return fs::exists(started); }));
  clock.Advance(59s);
  // 59 seconds of manual time do not end the check, and one more second does.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  Status st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrSlowStart));
  EXPECT_EQ(st.error().Text(),
            "staged binary did not answer within 1m0s, it is tried again at the next check (the "
            "staged binary was slow to start)");
}

TEST_F(InstallTest, ApplyAndUndoRestoreTheOldProgram) {
  // After the swap, the new program sits at exe, the old one at ".old", and the staged name is
  // gone. Undo reverses all three.
  auto undo = applyAt(platform::DefaultFS(), exe_, staged_, kPlaceholderWebsite);
  ASSERT_TRUE(undo.ok()) << undo.error().Text();
  EXPECT_TRUE(Reports(exe_, "1.3.0"));
  EXPECT_TRUE(Reports(exe_.string() + ".old", "1.2.3"));
  EXPECT_FALSE(fs::exists(staged_));

  (*undo)();
  EXPECT_TRUE(Reports(exe_, "1.2.3"));
  EXPECT_TRUE(Reports(staged_, "1.3.0"));
  EXPECT_FALSE(fs::exists(exe_.string() + ".old"));
}

TEST_F(InstallTest, HeldAsideNameIsPassedOver) {
  HeldFiles files(platform::DefaultFS());
  const fs::path old = exe_.string() + ".old";
  WriteFile(old, "an earlier program, still running", fs::perms(0755));
  // Removal of ".old" fails as if an earlier instance still ran it, so the next name, ".old.1", is
  // chosen and ".old" keeps its content.
  files.fail_remove = [&](const fs::path& p) { return p == old; };
  EXPECT_EQ(asideName(files, exe_), exe_.string() + ".old.1");

  auto undo = applyAt(files, exe_, staged_, kPlaceholderWebsite);
  ASSERT_TRUE(undo.ok()) << undo.error().Text();
  EXPECT_TRUE(Reports(exe_.string() + ".old.1", "1.2.3"));
  EXPECT_EQ(ReadAll(old), "an earlier program, still running");
  (*undo)();
  EXPECT_TRUE(Reports(exe_, "1.2.3"));

  // All sixteen held: the plain name.
  files.fail_remove = [](const fs::path&) { return true; };
  EXPECT_EQ(asideName(files, exe_), old);
}

TEST_F(InstallTest, FailedSwapPutsTheOldProgramBack) {
  HeldFiles files(platform::DefaultFS());
  const fs::path old = exe_.string() + ".old";
  // The swap fails after the old program was moved aside. It must be back at exe, the staged file
  // untouched, and no ".old" left behind.
  files.fail_rename = [&](const fs::path& from, const fs::path&) { return from == staged_; };
  auto r = applyAt(files, exe_, staged_, kPlaceholderWebsite);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "installing update: rename " + staged_.string() + " " +
                                  exe_.string() + ": device or resource busy");
  EXPECT_TRUE(Reports(exe_, "1.2.3"));
  EXPECT_TRUE(Reports(staged_, "1.3.0"));
  EXPECT_FALSE(fs::exists(old));

  // The rollback fails too: both are named, with where to reinstall from.
  files.fail_rename = [&](const fs::path& from, const fs::path&) {
    return from == staged_ || from == old;
  };
  auto both = applyAt(files, exe_, staged_, "https://site.example");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Text(),
            "installing update failed (rename " + staged_.string() + " " + exe_.string() +
                ": device or resource busy) AND rollback failed (rename " + old.string() + " " +
                exe_.string() + ": device or resource busy) — reinstall from https://site.example");

  // Moving aside fails: nothing changed.
  fs::rename(old, exe_);
  files.fail_rename = [&](const fs::path& from, const fs::path&) { return from == exe_; };
  auto aside = applyAt(files, exe_, staged_, kPlaceholderWebsite);
  ASSERT_FALSE(aside.ok());
  EXPECT_EQ(aside.error().Text(), "moving current binary aside: rename " + exe_.string() + " " +
                                      old.string() + ": device or resource busy");
  EXPECT_TRUE(Reports(exe_, "1.2.3"));
  EXPECT_TRUE(Reports(staged_, "1.3.0"));
}

TEST_F(InstallTest, CleanupRemovesOnlyLeftoversOfInstalls) {
  // Only these suffixes count as leftovers; the partial download and an unrelated file must
  // survive.
  for (std::string s : {".old", ".old.1", ".old.15", ".new"}) {
    WriteFile(exe_.string() + s, "left", fs::perms(0644));
  }
  const fs::path part = exe_.string() + ".v1.3.0.part";
  const fs::path other = dir_.path / "korvane-notes.txt";
  WriteFile(part, "resumes", fs::perms(0644));
  WriteFile(other, "mine", fs::perms(0644));
  cleanupAt(platform::DefaultFS(), exe_);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.path)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"korvane", "korvane-notes.txt", "korvane.v1.3.0.part"}));
  // The folder does not exist, so listing fails and cleanupAt returns without removing anything.
  cleanupAt(platform::DefaultFS(), dir_.path / "absent" / "korvane");  // no error to give
}

class SeenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable's earlier value, if any, is saved so TearDown can restore it or unset it.
    const char* old = std::getenv("KVN_DATA_DIR");
    if (old != nullptr) saved_ = old;
    ::setenv("KVN_DATA_DIR", dir_.path.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("KVN_DATA_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("KVN_DATA_DIR");
    }
  }
  TempFolder dir_;
  std::optional<std::string> saved_;
};

TEST_F(SeenTest, LandedAnnouncesThePreviousVersionUntilAcknowledged) {
  const fs::path seen = dir_.path / "version.seen";
  // First start: the running version is written and nothing is announced.
  EXPECT_EQ(Landed("1.2.3"), "");
  EXPECT_EQ(ReadAll(seen), "1.2.3");
  EXPECT_EQ(ModeOf(seen), 0600u);
  EXPECT_EQ(Landed("1.2.3"), "");

  // After the update to 1.3.0: 1.2.3 until 1.3.0 is acknowledged.
  EXPECT_EQ(Landed("1.3.0"), "1.2.3");
  EXPECT_EQ(Landed("1.3.0"), "1.2.3");
  ASSERT_TRUE(Acknowledge("1.3.0").ok());
  EXPECT_EQ(Landed("1.3.0"), "");
  EXPECT_EQ(ModeOf(seen), 0600u);

  // Blanks around the text do not count; an empty file announces nothing.
  WriteFile(seen, " 1.3.0\n", fs::perms(0600));
  EXPECT_EQ(Landed("1.3.0"), "");
  WriteFile(seen, "", fs::perms(0600));
  EXPECT_EQ(Landed("1.3.1"), "");
}

}  // namespace
}  // namespace kvn::update
