// XDG base folders.
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/known_folders.h"

namespace kvn::platform {
namespace {

namespace fs = std::filesystem;

std::string_view envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

// The folder that `xdg_var` names when it holds an absolute path, else $HOME joined with
// `home_rel`.
Result<fs::path> xdgDir(const char* xdg_var, const char* home_rel) {
  fs::path xdg(envValue(xdg_var));
  if (!xdg.empty() && xdg.is_absolute()) return xdg;
  std::string_view home = envValue("HOME");
  if (home.empty()) {
    return Error::Wrapping(Format("neither $%s nor $HOME is defined", xdg_var), ErrNoHome);
  }
  return fs::path(home) / home_rel;
}

}  // namespace

Result<fs::path> UserConfigDir() {
  return xdgDir("XDG_CONFIG_HOME", ".config");
}

Result<fs::path> UserCacheDir() {
  return xdgDir("XDG_CACHE_HOME", ".cache");
}

Result<fs::path> UserDataDir() {
  return xdgDir("XDG_DATA_HOME", ".local/share");
}

fs::path TempDir() {
  std::string_view tmp = envValue("TMPDIR");
  if (tmp.empty()) return fs::path("/tmp");
  return fs::path(tmp);
}

}  // namespace kvn::platform
