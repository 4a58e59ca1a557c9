/*
 * Lists, inspects, starts, waits for and ends processes through /proc, posix_spawn and the wait
 * calls. ProcessSnapshot walks the numbered /proc entries and names each through ImagePath, which
 * follows the exe link and, for a Wine launcher, maps the Windows path in the first argument back
 * through HostPathOf. StartDetached and PathForProgram share one rule for going through Wine: a
 * name ending ".exe" and a $KVN_WINE that is unset or non-empty. StartElevated splits its text
 * with SplitCommandLine and hands it to StartDetached; the started child is then waited for with
 * WaitEnded, which leaves it unreaped, and WaitExit, which reaps it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/posix/posix_error.h"
#include "platform/processes.h"
#include "platform/windows_folders.h"

extern char** environ;

namespace kvn::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened or read gives "" because gcount is then 0; the max guards the
// resize against a negative count.
std::string readSmall(const std::string& path, std::size_t most) {
  std::ifstream in(path, std::ios::binary);
  std::string s(most, '\0');
  in.read(s.data(), static_cast<std::streamsize>(most));
  s.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return s;
}

// The last four characters are compared case-insensitively, so "SETUP.EXE" matches; a name shorter
// than four characters never does.
bool endsWithExe(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".exe";
}

bool isWine(const std::string& name) {
  return name.starts_with("wine");
}

// The first argument of a process (Wine puts the Windows program path there).
std::string firstArg(std::uint32_t pid) {
  // cmdline holds NUL-separated arguments, so the text up to the first NUL is the first argument;
  // with no NUL, find gives npos and the whole text is kept.
  std::string cmd = readSmall("/proc/" + std::to_string(pid) + "/cmdline", 32768);
  return cmd.substr(0, cmd.find('\0'));
}

}  // namespace

Result<std::vector<ProcessEntry>> ProcessSnapshot() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return PosixError("list", "/proc", errno);
  std::vector<ProcessEntry> out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Only all-digit names are processes; entries such as "self" are skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    std::string image;
    const std::string path = ImagePath(pid);
    if (!path.empty()) {
      // For a Wine process ImagePath has already mapped the path, so this is the Windows program's
      // file name, not "wine".
      image = fs::path(path).filename().string();
    } else {
      // The path of another user's process cannot be read; its short name can.
      image = readSmall("/proc/" + name + "/comm", 64);
      while (!image.empty() && image.back() == '\n') image.pop_back();
    }
    // A process that ends between readdir and these reads still gets an entry, with an empty name
    // when comm can no longer be read.
    out.push_back({pid, image});
  }
  ::closedir(d);
  // readdir gives no numeric order, so the entries are sorted by id here.
  std::sort(out.begin(), out.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

std::string ImagePath(std::uint32_t pid) {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  // readlink fails for a process that is gone or belongs to another user; both give "".
  if (n <= 0) return {};
  std::string exe(buf, static_cast<std::size_t>(n));
  // The kernel appends " (deleted)" to the link of a removed or replaced file; 10 is that suffix's
  // length.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  // Under Wine the exe link names the launcher, so the program meant is read from the first
  // argument.
  if (isWine(fs::path(exe).filename().string())) {
    const std::string arg = firstArg(pid);
    // For example "C:\Program Files\MetaTrader 5\terminal64.exe" maps to <prefix>/drive_c/Program
    // Files/MetaTrader 5/terminal64.exe.
    if (const fs::path host = HostPathOf(arg); !host.empty()) return host.string();
    // A first argument that is already an absolute host path is taken as it stands; otherwise the
    // launcher's own path is returned.
    if (!arg.empty() && arg.front() == '/') return arg;
  }
  return exe;
}

Result<std::uint32_t> StartDetached(const fs::path& program, const std::vector<std::string>& args,
                                    const fs::path& working_dir) {
  std::vector<std::string> argv;
  const char* wine = std::getenv("KVN_WINE");
  // $KVN_WINE unset gives "wine", a non-empty value is used as the launcher, and an empty value
  // runs the .exe itself.
  if (endsWithExe(program.filename().string()) && (wine == nullptr || *wine != '\0')) {
    argv.push_back(wine == nullptr ? "wine" : wine);
  }
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // cargv points into argv's strings, so argv must stay alive and unchanged until the spawn call
  // returns.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SETSID gives the child a new session with no controlling terminal; the empty mask keeps it
  // from inheriting our blocked signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty working_dir adds no chdir, so the child starts in our current directory.
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  pid_t pid = 0;
  // posix_spawnp searches PATH, which lets a bare "wine" be found; it returns an error number
  // rather than setting errno.
  const int rc = ::posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return PosixError("start", program, rc);
  return static_cast<std::uint32_t>(pid);
}

// Retries the wait when a signal interrupts it; -1 when pid is no child of ours or is already
// reaped.
int WaitExit(std::uint32_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  // For example exit(3) gives 3 and a SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int WaitEnded(std::uint32_t pid) {
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT leaves the child a zombie, so its id cannot be reused until WaitExit reaps it.
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  // For a signal ending si_status holds the signal number, so the result matches WaitExit's 128 +
  // signal.
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size()) break;
    std::string arg;
    bool quoted = false;
    // Inside quotes blanks belong to the argument.
    while (i < text.size() && (quoted || !blank(text[i]))) {
      if (text[i] == '\\') {
        std::size_t n = 0;
        while (i < text.size() && text[i] == '\\') ++n, ++i;
        // Before a quote a run of n backslashes gives n/2 of them; for odd n the quote is literal,
        // e.g. 3 backslashes and a quote give one backslash and a quote, while for even n the
        // quote is left to toggle quoting on the next pass.
        if (i < text.size() && text[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          // Backslashes not followed by a quote stay literal, so a\\b keeps both.
          arg.append(n, '\\');
        }
        continue;
      }
      if (text[i] == '"') {
        // Two quotes inside quotes give one literal quote: "say ""hi""" becomes say "hi".
        if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += text[i++];
    }
    // An argument made only of quotes, such as "", still adds an empty string, because it began at
    // a non-blank character.
    out.push_back(std::move(arg));
  }
  return out;
}

// Nothing is elevated; the empty working folder keeps our current directory.
Result<std::uint32_t> StartElevated(const fs::path& program, std::string_view parameters) {
  return StartDetached(program, SplitCommandLine(parameters), {});
}

void EndProcess(std::uint32_t pid, bool forced) {
  // kill with id 0 would signal every process of our own group, so 0 is ignored.
  if (pid == 0) return;
  ::kill(static_cast<pid_t>(pid), forced ? SIGKILL : SIGTERM);
}

}  // namespace kvn::platform

namespace kvn::platform {

// Applies StartDetached's Wine rule, so the path's form matches how that program is actually
// started.
std::string PathForProgram(const std::filesystem::path& program, const std::filesystem::path& p) {
  const char* wine = std::getenv("KVN_WINE");
  const bool through_wine =
      endsWithExe(program.filename().string()) && (wine == nullptr || *wine != '\0');
  return through_wine ? WindowsPathOf(p) : p.string();
}

// The open has no O_CREAT or O_TRUNC, so a missing file fails and the file's length is never cut.
Status OverwriteZeros(const std::filesystem::path& p, std::uint64_t length) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PosixError("open", p, errno);
  static const char zeros[4096] = {};
  Status result;
  for (std::uint64_t done = 0; done < length && result.ok();) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, length - done));
    const ssize_t w = ::write(fd, zeros, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      result = PosixError("write", p, errno);
      break;
    }
    // Counting the bytes actually written lets a short write continue from where it stopped.
    done += static_cast<std::uint64_t>(w);
  }
  // The file is synced only when every write succeeded, so a write error is the one reported.
  if (result.ok() && ::fsync(fd) != 0) result = PosixError("sync", p, errno);
  ::close(fd);
  return result;
}

}  // namespace kvn::platform
