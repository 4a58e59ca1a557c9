#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/interrupt.h"

namespace kvn::platform {

namespace {

int wake_fd = -1;  // write end of the self-pipe; written from the signal handler only

void onSignal(int) {
  const int saved = errno;
  const char b = 1;
  (void)!::write(wake_fd, &b, 1);  // async-signal-safe; a full pipe already wakes the watcher
  errno = saved;
}

}  // namespace

Context InterruptContext() {
  static std::once_flag once;
  static Context ctx = Context::Background();
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no handlers: signals end the process
    // The read end blocks; the write end must never block inside the handler.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
    wake_fd = fds[1];
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    std::thread([read_fd = fds[0], cancel = std::move(cancel)] {
      char b;
      for (;;) {
        ssize_t n = ::read(read_fd, &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;  // the pipe broke: nothing will wake it any more
      }
      cancel();
    }).detach();  // lives as long as the process
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
  return ctx;
}

}  // namespace kvn::platform
