/*
 * Checks how the folders are resolved, against a clean environment. Each test starts with the data
 * variable, both XDG variables and HOME unset, plus a fresh temporary folder, and sets only what
 * it needs; everything is restored afterwards. The tests cover which variable wins, the
 * user-folder and HOME fallbacks, reading the environment again on each call, and the error
 * prefixes when no home is known or a folder cannot be made.
 */
#include "appdir/appdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/known_folders.h"

namespace kvn::appdir {
namespace {

namespace fs = std::filesystem;

// A fresh temporary folder and a clean environment for the folder variables; both are
// put back afterwards.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is unset too, so a test that sets nothing reaches the no-home case instead of the
    // host's own folders.
    for (const char* v : {kDataDirEnv, "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"}) {
      const char* old = std::getenv(v);
      saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(v);
    }
    std::string tmpl = (fs::temp_directory_path() / "kvn-appdir-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created folder's name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(tmp_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  static void SetEnv(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }
  static std::uint32_t ModeOf(const fs::path& p) {
    auto st = platform::DefaultFS().Stat(p);
    // Returns zero for a failed stat or a non-folder, so a plain file never passes a mode check.
    return st.ok() && st->is_dir ? st->mode : 0;
  }

  fs::path tmp_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Folders, DataDirVariableNamesBothFoldersAndCreatesThemOwnerOnly) {
  const fs::path data = tmp_ / "not" / "yet";
  SetEnv(kDataDirEnv, data);
  SetEnv("XDG_CONFIG_HOME", tmp_ / "cfg");  // ignored while KVN_DATA_DIR is set

  auto dir = Dir();
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  EXPECT_EQ(*dir, data);
  EXPECT_EQ(ModeOf(data), 0700u);
  // Parents created along the way get 0700 too.
  EXPECT_EQ(ModeOf(tmp_ / "not"), 0700u);

  auto local = Local();
  ASSERT_TRUE(local.ok()) << local.error().Text();
  EXPECT_EQ(*local, data / "local");
  EXPECT_EQ(ModeOf(data / "local"), 0700u);

  auto path = Path("config.toml");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, data / "config.toml");
  // The XDG configuration folder is never created while the data variable wins.
  EXPECT_FALSE(fs::exists(tmp_ / "cfg"));
}

TEST_F(Folders, WithoutDataDirUseUserConfigurationAndCacheFolders) {
  ::setenv(kDataDirEnv, "", 1);  // empty counts as unset
  SetEnv("XDG_CONFIG_HOME", tmp_ / "cfg");
  SetEnv("XDG_CACHE_HOME", tmp_ / "cache");

  auto dir = Dir();
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  EXPECT_EQ(*dir, tmp_ / "cfg" / "Korvane");
  EXPECT_EQ(ModeOf(*dir), 0700u);

  auto local = Local();
  ASSERT_TRUE(local.ok()) << local.error().Text();
  EXPECT_EQ(*local, tmp_ / "cache" / "Korvane");
  EXPECT_EQ(ModeOf(*local), 0700u);
}

TEST_F(Folders, HomeFallbackWhenNoXdgVariable) {
  SetEnv("HOME", tmp_ / "home");
  // With only HOME set, the folders are HOME/.config and HOME/.cache; value_or turns a failure
  // into an empty path that cannot compare equal.
  EXPECT_EQ(Dir().value_or(fs::path()), tmp_ / "home" / ".config" / "Korvane");
  EXPECT_EQ(Local().value_or(fs::path()), tmp_ / "home" / ".cache" / "Korvane");
}

TEST_F(Folders, EachCallReadsTheEnvironmentAgainAndRecreatesTheFolder) {
  SetEnv(kDataDirEnv, tmp_ / "a");
  ASSERT_EQ(Dir().value_or(fs::path()), tmp_ / "a");
  fs::remove_all(tmp_ / "a");
  // Local recreates the removed data folder along with its local subfolder.
  ASSERT_EQ(Local().value_or(fs::path()), tmp_ / "a" / "local");
  EXPECT_TRUE(fs::is_directory(tmp_ / "a" / "local"));

  // A new value is picked up at once, so nothing is cached between calls.
  SetEnv(kDataDirEnv, tmp_ / "b");
  EXPECT_EQ(Dir().value_or(fs::path()), tmp_ / "b");
  EXPECT_TRUE(fs::is_directory(tmp_ / "b"));
}

TEST_F(Folders, NoHomeFailsEachCallWithItsPrefix) {
  auto dir = Dir();
  ASSERT_FALSE(dir.ok());
  // Wrapping keeps ErrNoHome matchable through Is.
  EXPECT_TRUE(Is(dir.error(), platform::ErrNoHome));
  EXPECT_EQ(dir.error().Text(), "data dir: neither $XDG_CONFIG_HOME nor $HOME is defined");

  auto local = Local();
  ASSERT_FALSE(local.ok());
  EXPECT_TRUE(Is(local.error(), platform::ErrNoHome));
  EXPECT_EQ(local.error().Text(), "local dir: neither $XDG_CACHE_HOME nor $HOME is defined");

  auto path = Path("owner");
  ASSERT_FALSE(path.ok());
  // Path returns Dir's error unchanged, so the two texts match.
  EXPECT_EQ(path.error().Text(), dir.error().Text());
}

// Refuses to create any folder.
class NoMkdir : public platform::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  // Every MakeDirs fails, which is enough to make each entry point fail.
  Status MakeDirs(const fs::path&, std::uint32_t) override { return Error("mkdir: refused"); }
};

TEST_F(Folders, FolderThatCannotBeCreatedFails) {
  SetEnv(kDataDirEnv, tmp_ / "d");
  NoMkdir fsys(platform::DefaultFS());
  auto dir = Dir(fsys);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), "data dir: mkdir: refused");
  auto local = Local(fsys);
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().Text(), "local dir: mkdir: refused");
  EXPECT_EQ(Path("config.toml", fsys).error().Text(), "data dir: mkdir: refused");

  // A plain file in the way: the real layer's error, wrapped.
  ASSERT_TRUE(platform::DefaultFS().WriteFile(tmp_ / "file", "x", 0600, false).ok());
  SetEnv(kDataDirEnv, tmp_ / "file");
  auto blocked = Dir();
  ASSERT_FALSE(blocked.ok());
  // rfind at position 0 is a prefix test: the text starts with the data prefix followed by the
  // real layer's mkdir error.
  EXPECT_EQ(blocked.error().Text().rfind("data dir: mkdir ", 0), 0u) << blocked.error().Text();
}

}  // namespace
}  // namespace kvn::appdir
