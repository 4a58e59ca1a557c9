/*
 * Finds the running program's file and runs another program to collect its standard output.
 * RunForOutput spawns the program in a process group of its own, with standard output on a
 * close-on-exec pipe and input and error on /dev/null. It then polls the pipe in 20 ms slices,
 * checking the context between slices; after end of file it polls waitpid without blocking until
 * the child is reaped. When the context ends or polling fails, endGroup kills the whole group and
 * reaps the child. Fd closes the pipe ends on every return path.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/posix/posix_error.h"
#include "platform/program.h"

extern char** environ;

namespace kvn::platform {

namespace fs = std::filesystem;

Result<fs::path> OwnProgramFile() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // The readlink failure is wrapped, so the error reads "own program file: readlink
  // /proc/self/exe: <reason>".
  if (n <= 0) return Wrap(SysError("readlink /proc/self/exe", errno), "own program file");
  std::string exe(buf, static_cast<std::size_t>(n));
  // The file was replaced or removed while running; the path it had is still the one meant.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  return fs::path(exe);
}

namespace {

// Owns a descriptor; closes it once.
struct Fd {
  // -1 means nothing is owned; reset closes and then sets -1, so a later reset or the destructor
  // closes nothing again.
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Waits for `pid` without blocking; true once it ended (its status in *status).
bool reaped(pid_t pid, int* status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // A failing wait, such as one for a child already reaped, also counts as ended so the caller's
  // loop stops; *status is then left as it was.
  return r == pid || r < 0;
}

// Because the child was made leader of its own group, -pid signals the child and every descendant
// still in that group; the blocking wait then reaps the child.
void endGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
}

}  // namespace

Result<ProgramOutput> RunForOutput(const Context& ctx, const fs::path& program,
                                   const std::vector<std::string>& args, std::size_t limit) {
  // A context that is already done fails before anything is started.
  if (auto err = ctx.Err()) return *err;
  int fds[2];
  // Both pipe ends are close-on-exec; dup2 in the child gives descriptor 1 a copy without that
  // flag, so the child keeps only its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return PosixError("start", program, errno);
  Fd out{fds[0]};
  Fd in{fds[1]};

  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child's group id equal to its pid, which endGroup relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // A SIGPIPE that this process ignores would otherwise stay ignored in the child across exec.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, in.fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so program must be a path to the file.
  const int rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // rc is the error number itself; a file without its run bit gives "permission denied".
  if (rc != 0) return PosixError("start", program, rc);
  // Our write end must be closed, or read would never see end of file after the child closes its
  // own.
  in.reset();

  ProgramOutput result;
  // Short slices, so that a deadline on a manual clock is seen promptly.
  constexpr int kSliceMs = 20;
  bool open = true;
  int status = 0;
  while (true) {
    if (ctx.Done()) {
      endGroup(pid);
      return *ctx.Err();
    }
    // After end of file only the child's ending is awaited, still one slice at a time so ctx is
    // checked.
    if (!open) {
      if (reaped(pid, &status)) break;
      ::poll(nullptr, 0, kSliceMs);
      continue;
    }
    pollfd p{out.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kSliceMs);
    if (ready < 0 && errno != EINTR) {
      const int code = errno;
      endGroup(pid);
      return PosixError("read output of", program, code);
    }
    // A timeout or an interrupted poll goes back to check ctx.
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero bytes means end of file; any other read error also stops reading.
    if (n <= 0) {
      open = false;
      continue;
    }
    // Past the limit room is 0 and the bytes are read and dropped, so the child never blocks on a
    // full pipe: with limit 100, a 4096-byte read keeps 100 and later reads keep none.
    const std::size_t room = limit > result.output.size() ? limit - result.output.size() : 0;
    result.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace kvn::platform
