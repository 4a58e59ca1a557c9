// Windows folders under Wine: the Wine prefix's drive_c, dosdevices and Z:.
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/known_folders.h"
#include "platform/windows_folders.h"

namespace kvn::platform {
namespace {

namespace fs = std::filesystem;

// Unset and empty variables both give an empty view.
std::string_view envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

Result<fs::path> winePrefix() {
  fs::path p(envValue("WINEPREFIX"));
  // A relative or empty $WINEPREFIX is ignored, falling back to $HOME/.wine.
  if (!p.empty() && p.is_absolute()) return p.lexically_normal();
  std::string_view home = envValue("HOME");
  if (home.empty()) {
    return Error::Wrapping("neither $WINEPREFIX nor $HOME is defined", ErrNoHome);
  }
  return fs::path(home) / ".wine";
}

// The user name Wine gives the Windows user: the login name.
std::string userName() {
  // $USER first, then the passwd entry of the real user id, then "user".
  std::string_view u = envValue("USER");
  if (!u.empty()) return std::string(u);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "user";
}

// `rest` relative to `base` when p lies inside base ("" for base itself), else false.
bool inside(const fs::path& p, const fs::path& base, std::string* rest) {
  // The result is empty when the paths cannot be related, "." when they are equal and begins with
  // ".." when p lies outside base; for example <prefix>/drive_c/Program Files against
  // <prefix>/drive_c gives "Program Files".
  fs::path rel = p.lexically_relative(base);
  if (rel.empty()) return false;
  std::string r = rel.generic_string();
  if (r == ".") {
    rest->clear();
    return true;
  }
  if (r.starts_with("..")) return false;
  *rest = r;
  return true;
}

std::string backslashed(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

}  // namespace

Result<fs::path> RoamingAppDataDir() {
  auto prefix = winePrefix();
  if (!prefix.ok()) return prefix.error();
  return *prefix / "drive_c" / "users" / userName() / "AppData" / "Roaming";
}

std::vector<fs::path> ProgramFilesDirs() {
  auto prefix = winePrefix();
  // Without a prefix no folder is named, so the list is empty.
  if (!prefix.ok()) return {};
  return {*prefix / "drive_c" / "Program Files", *prefix / "drive_c" / "Program Files (x86)"};
}

std::string WindowsPathOf(const fs::path& p) {
  fs::path clean = p.lexically_normal();
  std::string rest;
  auto prefix = winePrefix();
  // Paths under drive_c become C: paths; trailing slashes are trimmed first.
  if (prefix.ok() && inside(clean, *prefix / "drive_c", &rest)) {
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    return "C:\\" + backslashed(rest);
  }
  std::string s = clean.generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.starts_with('/')) s.erase(0, 1);
  return "Z:\\" + backslashed(s);
}

fs::path HostPathOf(std::string_view w) {
  // Only a letter followed by a colon is accepted; "C:" alone names the drive's top folder.
  if (w.size() < 2 || w[1] != ':' || !std::isalpha(static_cast<unsigned char>(w[0]))) return {};
  std::string rest(w.substr(2));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  while (rest.starts_with('/')) rest.erase(0, 1);
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(w[0])));
  fs::path base;
  if (letter == 'z') {
    base = "/";
  } else {
    auto prefix = winePrefix();
    if (!prefix.ok()) return {};
    // Other letters go through the dosdevices link named with the lower-case letter, e.g. "d:".
    base = letter == 'c' ? *prefix / "drive_c" : *prefix / "dosdevices" / std::string{letter, ':'};
  }
  // The trailing-slash trim below leaves "/" intact, so "Z:\" maps to the root.
  fs::path out = rest.empty() ? base : base / rest;
  out = out.lexically_normal();
  std::string s = out.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

}  // namespace kvn::platform
