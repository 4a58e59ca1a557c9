/*
 * Tests Of, Keep and Switch against the real file system, each test in a fresh temporary data
 * folder that the data-dir environment variable points to. Wrappers around the platform file
 * system inject failures: FailingRename fails chosen renames, NoMkdir refuses to create folders,
 * and NoOwnerWrite refuses to write the owner file. A test lays down an account's data with InUse,
 * takes a snapshot of every file with Files, runs Switch, and compares snapshots to show whether
 * files moved or were left as they were.
 */
#include "owner/owner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "appdir/appdir.h"

namespace kvn::owner {
namespace {

namespace fs = std::filesystem;
using platform::DefaultFS;

// The one error that every wrapper returns, so a test can check with Is that a switch's error
// wraps the injected cause and not a real file-system error.
const Error ErrInjected = Error::Fixed("injected failure");

// Fails every rename for which `fail` answers true; counts the renames it sees.
class FailingRename : public platform::FileSystemWrapper {
 public:
  using Pred = std::function<bool(int call, const fs::path& from)>;
  FailingRename(platform::FileSystem& t, Pred fail)
      : FileSystemWrapper(t), fail_(std::move(fail)) {}
  Status Rename(const fs::path& a, const fs::path& b) override {
    // The count goes up before the predicate sees it, so the first rename is call 1. A move whose
    // source is absent never reaches a rename, so only real renames are counted.
    if (fail_(++calls, a)) return ErrInjected;
    return t_.Rename(a, b);
  }
  Status RenameNoReplace(const fs::path& a, const fs::path& b) override {
    if (fail_(++calls, a)) return ErrInjected;
    return t_.RenameNoReplace(a, b);
  }
  int calls = 0;

 private:
  Pred fail_;
};

// A data folder of its own in KVN_DATA_DIR for each test; the variable is put back after.
class Owner : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv(appdir::kDataDirEnv);
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    std::string tmpl = (fs::temp_directory_path() / "kvn-owner-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created folder's name; data_
    // itself is not created here, and Write's MakeDirs creates it on first use.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    data_ = tmp_ / "data";
    local_ = data_ / "local";
    config_ = data_ / "config.toml";
    ::setenv(appdir::kDataDirEnv, data_.c_str(), 1);
  }
  void TearDown() override {
    // The tree is removed before the variable is restored, so the next test starts with no files
    // from this one.
    fs::remove_all(tmp_);
    if (saved_) {
      ::setenv(appdir::kDataDirEnv, saved_->c_str(), 1);
    } else {
      ::unsetenv(appdir::kDataDirEnv);
    }
  }

  static void Write(const fs::path& p, std::string_view text) {
    // An ASSERT inside a void helper only leaves the helper; the failure is still recorded for the
    // test.
    ASSERT_TRUE(DefaultFS().MakeDirs(p.parent_path(), 0700).ok());
    ASSERT_TRUE(DefaultFS().WriteFile(p, text, 0600, false).ok());
  }

  // Lays down an account's data in the places in use, each file naming the account.
  void InUse(const std::string& who) {
    // Each content names the account, so a snapshot shows which account's data sits where.
    Write(config_, "config of " + who);
    Write(local_ / "terminals" / "t1" / "terminal64.exe", "terminal of " + who);
    // profiles gets a nested file so that a whole folder is moved. The loop below covers the other
    // set-aside items as single files.
    Write(data_ / "profiles" / "main" / "signals.db", "journal of " + who);
    for (const char* item :
         {"live.db", "live.db-wal", "live.db-shm", "notifications.json", "settings.synced"}) {
      Write(data_ / item, std::string(item) + " of " + who);
    }
  }

  // Every file under the temporary folder, by relative path, with its content.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    // Keys are relative to the temporary folder ("data/…"), and only regular files are listed, so
    // empty folders never show up; tests that care about folders check them with fs::exists.
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) {
      if (e.is_regular_file()) {
        out[fs::relative(e.path(), tmp_).string()] = DefaultFS().ReadFile(e.path()).value_or("");
      }
    }
    return out;
  }

  std::optional<std::string> saved_;
  fs::path tmp_, data_, local_, config_;
};

// "too big" is one past the largest signed 64-bit value, and "trailing text" shows that a number
// followed by other characters is rejected, not partly read.
TEST_F(Owner, OfReadsTheOwnerFileOrZero) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::int64_t want;
  } cases[] = {
      {"absent", std::nullopt, 0},
      {"plain", "42", 42},
      {"white space", " 42\n", 42},
      {"not a number", "abc", 0},
      {"empty", "", 0},
      {"negative", "-3", -3},
      {"too big", "9223372036854775808", 0},
      {"trailing text", "42x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without an owner file; removing an absent file is not an error.
    fs::remove(data_ / "owner");
    if (c.content) Write(data_ / "owner", *c.content);
    EXPECT_EQ(Of(), c.want);
  }
}

TEST_F(Owner, KeepWritesTheIdInPlaceOwnerOnly) {
  // 9007199254740993 is 2^53+1, which a double cannot hold exactly, so the round trip shows the id
  // is kept as integer text.
  ASSERT_TRUE(Keep(9007199254740993).ok());
  EXPECT_EQ(*DefaultFS().ReadFile(data_ / "owner"), "9007199254740993");
  EXPECT_EQ(DefaultFS().Stat(data_ / "owner")->mode, 0600u);
  EXPECT_EQ(Of(), 9007199254740993);
  // Writing a shorter id after a longer one must leave only "7", so the old text is replaced and
  // no tail of it remains.
  ASSERT_TRUE(Keep(7).ok());
  EXPECT_EQ(*DefaultFS().ReadFile(data_ / "owner"), "7");
}

// Refuses to create folders, so that the data folder cannot be found.
class NoMkdir : public platform::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  // Every folder creation fails, so appdir cannot provide the data folder; the expected texts show
  // that appdir adds "data dir: " to the error.
  Status MakeDirs(const fs::path&, std::uint32_t) override { return ErrInjected; }
};

TEST_F(Owner, WithoutDataFolderOfIsZeroAndKeepAndSwitchFail) {
  NoMkdir fsys(DefaultFS());
  EXPECT_EQ(Of(fsys), 0);
  Status kept = Keep(5, fsys);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().Text(), "data dir: injected failure");
  Switched sw = Switch(config_, 7, 9, fsys);
  EXPECT_FALSE(sw.brought_back);
  ASSERT_FALSE(sw.status.ok());
  // Switch returns the data folder's error unwrapped, with no "owner:" prefix.
  EXPECT_EQ(sw.status.error().Text(), "data dir: injected failure");
}

TEST_F(Owner, SwitchSetsEveryItemAsideAndRecordsTheNewOwner) {
  InUse("seven");
  ASSERT_TRUE(Keep(7).ok());
  // The want map has no live.db-wal under accounts/7: the absent item is skipped, and the switch
  // still succeeds.
  fs::remove(data_ / "live.db-wal");  // an absent item counts as moved

  Switched sw = Switch(config_, 7, 9);
  ASSERT_TRUE(sw.status.ok()) << sw.status.error().Text();
  EXPECT_FALSE(sw.brought_back);
  EXPECT_EQ(Of(), 9);

  const std::map<std::string, std::string> want = {
      {"data/owner", "9"},
      {"data/accounts/7/config.toml", "config of seven"},
      {"data/local/accounts/7/terminals/t1/terminal64.exe", "terminal of seven"},
      {"data/accounts/7/profiles/main/signals.db", "journal of seven"},
      {"data/accounts/7/live.db", "live.db of seven"},
      {"data/accounts/7/live.db-shm", "live.db-shm of seven"},
      {"data/accounts/7/notifications.json", "notifications.json of seven"},
      {"data/accounts/7/settings.synced", "settings.synced of seven"},
  };
  EXPECT_EQ(Files(), want);
  // The set-aside folder is created owner-only.
  EXPECT_EQ(DefaultFS().Stat(data_ / "accounts" / "7")->mode, 0700u);
}

TEST_F(Owner, SwitchBackBringsTheOtherAccountsDataAndRemovesItsFolders) {
  InUse("seven");
  // The snapshot is taken before any switch, so it has no owner file and lists exactly seven's
  // data in the places in use.
  const auto seven = Files();
  ASSERT_TRUE(Switch(config_, 7, 9).status.ok());
  InUse("nine");

  // accounts/7 now exists from the first switch, so seven's data is brought back while nine's is
  // set aside.
  Switched sw = Switch(config_, 9, 7);
  ASSERT_TRUE(sw.status.ok()) << sw.status.error().Text();
  EXPECT_TRUE(sw.brought_back);
  EXPECT_EQ(Of(), 7);

  auto files = Files();
  for (const auto& [path, content] : seven) EXPECT_EQ(files[path], content) << path;
  EXPECT_EQ(files["data/accounts/9/config.toml"], "config of nine");
  EXPECT_EQ(files["data/local/accounts/9/terminals/t1/terminal64.exe"], "terminal of nine");
  EXPECT_EQ(files["data/accounts/9/profiles/main/signals.db"], "journal of nine");
  // The emptied set-aside folders of the returning account are gone in both the data and the local
  // folder.
  EXPECT_FALSE(fs::exists(data_ / "accounts" / "7"));
  EXPECT_FALSE(fs::exists(local_ / "accounts" / "7"));
}

// Each case rebuilds the same state (nine in use, seven set aside, owner 9) and then switches 9 to
// 7 with one rename failing. The third rename is profiles, because config and terminals move
// first. The other two cases pick seven's profiles and its last item on the way back, so the undo
// must reverse moves of both accounts. The predicates key on the source path or on an early call
// number, and the undo's renames start elsewhere and come later, so they are not failed as well.
TEST_F(Owner, FailedMoveLeavesBothAccountsAsTheyWere) {
  struct Case {
    const char* name;
    FailingRename::Pred fail;
    const char* want;
  } cases[] = {
      {"third move setting aside", [](int call, const fs::path&) { return call == 3; },
       "owner: setting profiles aside: injected failure"},
      {"third move bringing back",
       [this](int, const fs::path& from) { return from == data_ / "accounts" / "7" / "profiles"; },
       "owner: bringing profiles back: injected failure"},
      {"last move bringing back",
       [this](int, const fs::path& from) {
         return from == data_ / "accounts" / "7" / "settings.synced";
       },
       "owner: bringing settings.synced back: injected failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    InUse("seven");
    ASSERT_TRUE(Switch(config_, 7, 9).status.ok());
    InUse("nine");
    const auto before = Files();  // nine in use, seven set aside, owner 9

    FailingRename fsys(DefaultFS(), c.fail);
    Switched sw = Switch(config_, 9, 7, fsys);
    EXPECT_FALSE(sw.brought_back);
    ASSERT_FALSE(sw.status.ok());
    EXPECT_TRUE(Is(sw.status.error(), ErrInjected));
    EXPECT_EQ(sw.status.error().Text(), c.want);
    // Every file is byte for byte where it was, and the owner stays 9 because Keep is never
    // reached.
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(Of(), 9);
  }
}

// seven's live.db-wal is absent in use, but an older copy already lies in accounts/7. Setting
// aside skips the absent item without recording it, so when the last item, settings.synced, fails,
// the undo must not pull that older copy into the data folder.
TEST_F(Owner, UndoLeavesAnItemThatWasNeverMovedWhereItWas) {
  InUse("seven");
  fs::remove(data_ / "live.db-wal");
  Write(data_ / "accounts" / "7" / "live.db-wal", "older live.db-wal of seven");
  const auto before = Files();
  FailingRename fsys(
      DefaultFS(), [](int, const fs::path& from) { return from.filename() == "settings.synced"; });
  Switched sw = Switch(config_, 7, 9, fsys);
  ASSERT_FALSE(sw.status.ok());
  EXPECT_EQ(sw.status.error().Text(), "owner: setting settings.synced aside: injected failure");
  EXPECT_EQ(Files(), before);
}

// Each case puts something at one set-aside target: a file, an empty folder, or a folder that a
// profiles move would land on. Even an empty folder blocks the move, and the error starts with the
// move's prefix and wraps platform::ErrExist.
TEST_F(Owner, MoveOntoAnExistingTargetIsRefused) {
  struct Case {
    const char* name;
    fs::path in_the_way;  // under the temporary folder
    bool folder;
    const char* want;
  } cases[] = {
      {"stale configuration", "data/accounts/7/config.toml", false,
       "owner: setting config.toml aside: "},
      {"empty terminals folder", "data/local/accounts/7/terminals", true,
       "owner: setting terminals aside: "},
      {"stale journal folder", "data/accounts/7/profiles/main", true,
       "owner: setting profiles aside: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    InUse("seven");
    if (c.folder) {
      ASSERT_TRUE(DefaultFS().MakeDirs(tmp_ / c.in_the_way, 0700).ok());
    } else {
      Write(tmp_ / c.in_the_way, "older config of seven");
    }
    const auto before = Files();

    Switched sw = Switch(config_, 7, 9);
    ASSERT_FALSE(sw.status.ok());
    EXPECT_TRUE(Is(sw.status.error(), platform::ErrExist)) << sw.status.error().Text();
    // rfind with position 0 is true only when the text starts with the expected prefix.
    EXPECT_EQ(sw.status.error().Text().rfind(c.want, 0), 0u) << sw.status.error().Text();
    EXPECT_EQ(Files(), before);
    // Files does not list folders, so the obstacle's survival is checked on its own.
    EXPECT_TRUE(fs::exists(tmp_ / c.in_the_way));
  }
}

TEST_F(Owner, SetAsideFolderThatCannotBeCreatedMovesNothing) {
  InUse("seven");
  const auto before = Files();
  // A regular file named accounts makes creating accounts/7 fail before any move.
  ASSERT_TRUE(DefaultFS().WriteFile(data_ / "accounts", "a file in the way", 0600, false).ok());
  Switched sw = Switch(config_, 7, 9);
  ASSERT_FALSE(sw.status.ok());
  EXPECT_EQ(sw.status.error().Text().rfind("owner: mkdir ", 0), 0u) << sw.status.error().Text();
  auto files = Files();
  // The blocking file was added after the snapshot, so it is left out of the comparison.
  files.erase("data/accounts");
  EXPECT_EQ(files, before);
}

// Fails writing the owner file only.
class NoOwnerWrite : public platform::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  // Only the owner file's write fails; other writes pass through, so every move of a switch
  // succeeds and only the final Keep fails.
  Status WriteFile(const fs::path& p, std::string_view d, std::uint32_t m, bool s) override {
    if (p.filename() == "owner") return ErrInjected;
    return t_.WriteFile(p, d, m, s);
  }
};

TEST_F(Owner, OwnerFileFailureAfterSwitchKeepsTheSwitchAndTheFlag) {
  InUse("seven");
  ASSERT_TRUE(Keep(7).ok());
  ASSERT_TRUE(Switch(config_, 7, 9).status.ok());
  InUse("nine");
  NoOwnerWrite fsys(DefaultFS());
  Switched sw = Switch(config_, 9, 7, fsys);
  // The flag still reports that seven's data came back, and seven's configuration is in place,
  // while the owner file still says 9; only the status shows that the two disagree.
  EXPECT_TRUE(sw.brought_back);
  ASSERT_FALSE(sw.status.ok());
  EXPECT_TRUE(Is(sw.status.error(), ErrInjected));
  EXPECT_EQ(*DefaultFS().ReadFile(config_), "config of seven");
  EXPECT_EQ(Of(), 9);
}

}  // namespace
}  // namespace kvn::owner
