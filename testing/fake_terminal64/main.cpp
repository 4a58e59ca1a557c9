// The fake terminal64.exe. Like MetaTrader it runs until asked to close, in the folder it
// was started in, and reads a start-up file given as "/config:<path>". It records what it
// was given in kvn-fake-terminal.txt beside itself: one line per argument, then, for a
// start-up file, "config-mode <octal bits>" and the file's lines. With
// KVN_FAKE_TERMINAL=stubborn it ignores the polite stop (SIGTERM) and ends only when forced.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;

void onTerm(int) {
  g_stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const std::string dir = self.substr(0, self.find_last_of('/') + 1);
  const char* mode = std::getenv("KVN_FAKE_TERMINAL");
  const bool stubborn = mode != nullptr && std::strcmp(mode, "stubborn") == 0;
  {
    std::ofstream out(dir + "kvn-fake-terminal.txt", std::ios::app);
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      out << "arg " << arg << "\n";
      if (arg.rfind("/config:", 0) == 0) {
        const std::string path = arg.substr(8);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
          out << "config-mode " << std::oct << (st.st_mode & 0777) << std::dec << "\n";
        }
        std::ifstream in(path, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) out << "config " << line << "\n";
      }
    }
    out << "started\n";
  }
  struct sigaction sa {};
  sa.sa_handler = stubborn ? SIG_IGN : onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  while (g_stop == 0) ::pause();
  return 0;
}
