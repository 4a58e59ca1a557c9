/*
 * Copies a file's bytes through a 64 KiB buffer into a created or truncated destination, syncing
 * and closing it before reporting success; also compares two paths by device and inode.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_copy.h"
#include "platform/posix/posix_error.h"

namespace kvn::platform {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int openRetry(const char* p, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(p, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Status CopyFileData(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::uint32_t mode) {
  Fd in{openRetry(from.c_str(), O_RDONLY, 0)};
  if (in.fd < 0) return PosixError("open", from, errno);
  // The mode applies only when the file is created; an existing destination keeps its permissions.
  Fd out{openRetry(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode))};
  if (out.fd < 0) return PosixError("open", to, errno);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PosixError("read", from, errno);
    if (n == 0) break;
    // Keeps writing after short writes until all n bytes of this chunk are out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return PosixError("write", to, errno);
      done += w;
    }
  }
  if (::fsync(out.fd) != 0) return PosixError("sync", to, errno);
  // The holder is cleared first so its destructor does not close again, and close's own failure
  // can be reported.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return PosixError("close", to, errno);
  return {};
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {
  }, sb{};
  // When either path cannot be stat'ed, a missing file for instance, the answer is false.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace kvn::platform
