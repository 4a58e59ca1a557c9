/*
 * Table-driven checks of the known-folder lookups: each case sets one XDG variable and $HOME
 * through a fresh ScopedEnv, calls the getter and compares either the path or the ErrNoHome error
 * and its text. An empty variable counts as unset, a relative XDG value falls back to the home
 * default, and TempDir is checked with and without $TMPDIR.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kvn::platform {
namespace {

// Sets or unsets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Only the first Set of a name records its prior value, so the destructor brings back the
  // environment from before the test even after several Sets of one name.
  void Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

 private:
  // An empty optional unsets the variable; setenv's last argument 1 overwrites a present value.
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

using Getter = Result<std::filesystem::path> (*)();

struct FolderCase {
  const char* name;
  Getter get;
  const char* var;
  // std::nullopt leaves the variable unset, while "" sets it empty, which the getters treat as
  // unset too.
  std::optional<std::string> var_value;
  std::optional<std::string> home;
  const char* want;  // nullptr: fails with ErrNoHome
};

TEST(KnownFolders, FollowXdgVariablesThenHome) {
  const FolderCase cases[] = {
      {"config from xdg", UserConfigDir, "XDG_CONFIG_HOME", "/x/cfg", "/home/u", "/x/cfg"},
      {"config from home", UserConfigDir, "XDG_CONFIG_HOME", std::nullopt, "/home/u",
       "/home/u/.config"},
      {"config relative xdg ignored", UserConfigDir, "XDG_CONFIG_HOME", "rel/cfg", "/home/u",
       "/home/u/.config"},
      {"config without home", UserConfigDir, "XDG_CONFIG_HOME", "", std::nullopt, nullptr},
      {"cache from xdg", UserCacheDir, "XDG_CACHE_HOME", "/x/cache", "/home/u", "/x/cache"},
      {"cache from home", UserCacheDir, "XDG_CACHE_HOME", "", "/home/u", "/home/u/.cache"},
      {"cache without home", UserCacheDir, "XDG_CACHE_HOME", std::nullopt, "", nullptr},
      {"data from xdg", UserDataDir, "XDG_DATA_HOME", "/x/data", std::nullopt, "/x/data"},
      {"data from home", UserDataDir, "XDG_DATA_HOME", std::nullopt, "/home/u",
       "/home/u/.local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so both variables are restored before the next case runs.
    ScopedEnv env;
    env.Set(c.var, c.var_value);
    env.Set("HOME", c.home);
    auto got = c.get();
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(Is(got.error(), ErrNoHome));
      // The text names the case's own variable, e.g. "neither $XDG_CACHE_HOME nor $HOME is
      // defined".
      EXPECT_EQ(got.error().Text(), Format("neither $%s nor $HOME is defined", c.var));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, std::filesystem::path(c.want));
    }
  }
}

TEST(KnownFolders, TempDirFromTmpdirElseTmp) {
  ScopedEnv env;
  env.Set("TMPDIR", "/var/tmp/mine");
  EXPECT_EQ(TempDir(), std::filesystem::path("/var/tmp/mine"));
  env.Set("TMPDIR", std::nullopt);
  EXPECT_EQ(TempDir(), std::filesystem::path("/tmp"));
}

}  // namespace
}  // namespace kvn::platform
