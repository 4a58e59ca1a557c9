#include <fcntl.h>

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
