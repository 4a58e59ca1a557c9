// The fake installer. It stands where Wine stands: its first argument is the Windows
// program to run (the downloaded installer), the rest are that program's arguments. Like
// Wine it refuses a file that is not a Windows program (no "MZ" at its start). Like
// MetaTrader's installer, "/auto" installs without asking: the folder Config, then
// terminal64.exe (the installer's own bytes, so it is a whole Windows program), written
// under a temporary name and renamed into place last, into the folder of "/path:<Windows
// folder>", else "C:\Program Files\MetaTrader 5". Windows folders map as Wine maps them:
// C: is $WINEPREFIX/drive_c, Z: the whole file system.
//
// It appends what it was given to $WINEPREFIX/kvn-fake-installer.txt: "pid <id>", one
// "arg <text>" per argument after the program, then "installed <folder>" or "refused".
// KVN_FAKE_INSTALLER picks a misbehaviour: "fail" installs and exits 1, "broken" exits 1
// without installing, "idle" exits 0 without installing, "hang" never ends by itself (it
// ignores the polite stop).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path prefix() {
  if (const char* p = std::getenv("WINEPREFIX"); p != nullptr && *p != '\0') return p;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".wine";
}

// The host folder of a Windows folder ("C:\x\y", "Z:\tmp\z").
fs::path hostOf(std::string w) {
  for (char& c : w) {
    if (c == '\\') c = '/';
  }
  if (w.size() < 2 || w[1] != ':') return {};
  const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(w[0])));
  std::string rest = w.substr(2);
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  if (drive == 'z') return fs::path("/") / rest;
  if (drive == 'c') return prefix() / "drive_c" / rest;
  return prefix() / "dosdevices" / (std::string(1, drive) + ":") / rest;
}

bool windowsProgram(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char mz[2] = {};
  in.read(mz, 2);
  return in.gcount() == 2 && mz[0] == 'M' && mz[1] == 'Z';
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("KVN_FAKE_INSTALLER");
  const std::string mode = env != nullptr ? env : "";
  std::ofstream record(prefix() / "kvn-fake-installer.txt", std::ios::app);
  record << "pid " << ::getpid() << "\n";
  if (argc < 2 || !windowsProgram(argv[1])) {
    record << "refused\n";
    std::cerr << "fake installer: " << (argc < 2 ? "" : argv[1]) << ": not a Windows program\n";
    return 126;
  }
  const fs::path setup = argv[1];
  bool automatic = false;
  fs::path folder = prefix() / "drive_c" / "Program Files" / "MetaTrader 5";
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    record << "arg " << arg << "\n";
    if (arg == "/auto") automatic = true;
    if (arg.rfind("/path:", 0) == 0) folder = hostOf(arg.substr(6));
  }
  record.flush();
  if (mode == "hang") {
    signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  if (mode == "broken") return 1;
  if (mode == "idle" || !automatic) return 0;
  if (folder.empty()) return 2;
  std::error_code ec;
  fs::create_directories(folder / "Config", ec);
  std::ofstream(folder / "Config" / "terminal.ini", std::ios::binary) << "[Common]\r\n";
  fs::copy_file(setup, folder / "terminal64.exe.part", fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(folder / "terminal64.exe.part", folder / "terminal64.exe", ec);
  if (ec) {
    std::cerr << "fake installer: " << ec.message() << "\n";
    return 3;
  }
  record << "installed " << folder.string() << "\n";
  return mode == "fail" ? 1 : 0;
}
