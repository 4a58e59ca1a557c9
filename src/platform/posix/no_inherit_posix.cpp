#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/no_inherit.h"
#include "platform/posix/posix_error.h"

namespace kvn::platform {

Status SetNoInherit(std::uintptr_t socket) {
  int fd = static_cast<int>(socket);
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return SysError("fcntl", errno);
  if ((flags & FD_CLOEXEC) != 0) return OkStatus();
  if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return SysError("fcntl", errno);
  return OkStatus();
}

}  // namespace kvn::platform

namespace kvn::platform {

Result<std::intptr_t> OpenNoInheritSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return SysError("socket", errno);
  return static_cast<std::intptr_t>(fd);
}

}  // namespace kvn::platform

// Libraries make socket pairs of their own without SOCK_CLOEXEC (libcurl 7.88 for every
// transfer's wake-up and for each threaded name lookup), and a program started while such
// a pair is open would inherit it. This definition takes the place of the C library's for
// the whole process (the dynamic linker binds the libraries' calls to the program's own
// definition) and adds SOCK_CLOEXEC before handing the call on.
extern "C" int socketpair(int domain, int type, int protocol, int sv[2]) {
  using Fn = int (*)(int, int, int, int*);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "socketpair"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(domain, type | SOCK_CLOEXEC, protocol, sv);
}
