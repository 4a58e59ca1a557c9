// Test helpers of terminal management: a temporary home with a Wine prefix and a local
// folder, and MetaTrader text files written as MetaTrader writes them. Tests only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mt5/text.h"

namespace kvn::mt5::testing {

namespace fs = std::filesystem;

inline void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder holding home/ (with the Wine prefix home/.wine) and data/ (the program's
// data folder; its local folder is data/local). Sets HOME, WINEPREFIX, USER and
// KVN_DATA_DIR for the test's process and removes the folder at the end.
struct Tree {
  Tree() {
    if (const char* t = ::getenv("TMPDIR")) old_tmp = t;
    std::string tmpl = (fs::temp_directory_path() / "kvn-mt5-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    home = root / "home";
    prefix = home / ".wine";
    data = root / "data";
    fs::create_directories(prefix / "drive_c");
    fs::create_directories(data);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
    ::setenv("USER", "trader", 1);
    ::setenv("KVN_DATA_DIR", data.c_str(), 1);
    tmp = root / "tmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    roaming = prefix / "drive_c" / "users" / "trader" / "AppData" / "Roaming";
    terminal_root = roaming / "MetaQuotes" / "Terminal";
    program_files = prefix / "drive_c" / "Program Files";
  }
  ~Tree() {
    if (old_tmp.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmp.c_str(), 1);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // An install folder under Program Files with a terminal64.exe; its install path.
  fs::path Install(const std::string& name, const std::string& exe_bytes = "MZ") const {
    const fs::path dir = program_files / name;
    fs::create_directories(dir);
    Write(dir / "terminal64.exe", exe_bytes);
    return dir / "terminal64.exe";
  }

  fs::path root, home, prefix, data, roaming, terminal_root, program_files, tmp;
  std::string old_tmp;
};

// A MetaTrader text file of these lines (CR LF, UTF-16 LE behind FF FE).
inline void WriteText(const fs::path& p, const Lines& lines) {
  Write(p, encodeUTF16(lines));
}

inline Lines ReadText(const fs::path& p) {
  auto r = readUTF16(p);
  return r.ok() ? *r : Lines{"<unreadable>"};
}

inline unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace kvn::mt5::testing
