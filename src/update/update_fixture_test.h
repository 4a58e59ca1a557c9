// Shared set-up of the updater's tests: a temporary folder holding the "running program"
// (a small shell script that answers `version` as the program does), helpers that write
// such programs, and file layers that fail on request.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/ids.h"
#include "platform/fs.h"

namespace kvn::update {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    path = fs::temp_directory_path() / ("kvn-update-" + NewID());
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A program that prints what `korvane version` prints for `version`; when `marker` is
// given it first creates that file, so a test can tell whether it ever ran.
inline std::string ProgramText(const std::string& version, const fs::path& marker = {}) {
  std::string s = "#!/bin/sh\n";
  if (!marker.empty()) s += "touch '" + marker.string() + "'\n";
  return s + "echo korvane " + version + "\n";
}

inline void WriteFile(const fs::path& p, const std::string& data, fs::perms mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, mode);
}

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Waits (real time, at most 10 s) until pred() holds.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// The real file layer, with chosen renames and removals failing as a held file fails.
class HeldFiles : public platform::FileSystemWrapper {
 public:
  explicit HeldFiles(platform::FileSystem& t) : FileSystemWrapper(t) {}
  std::function<bool(const fs::path& from, const fs::path& to)> fail_rename;
  std::function<bool(const fs::path&)> fail_remove;
  std::atomic<int> renames = 0;

  Status Rename(const fs::path& a, const fs::path& b) override {
    ++renames;
    if (fail_rename && fail_rename(a, b))
      return Error("rename " + a.string() + " " + b.string() + ": device or resource busy");
    return t_.Rename(a, b);
  }
  Status Remove(const fs::path& p) override {
    if (fail_remove && fail_remove(p))
      return Error("remove " + p.string() + ": device or resource busy");
    return t_.Remove(p);
  }
};

}  // namespace kvn::update
