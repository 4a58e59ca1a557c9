/*
 * Checks the POSIX close-on-exec helpers: SetNoInherit on an open socket and on a closed
 * descriptor, the process-wide socketpair replacement, and OpenNoInheritSocket. Each result is
 * read back through fcntl F_GETFD.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/no_inherit.h"

namespace kvn::platform {
namespace {

TEST(NoInherit, MarksASocketCloseOnExec) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A plain socket starts without the flag, so the later check proves that SetNoInherit set it.
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(SetNoInherit(static_cast<std::uintptr_t>(fd)).ok());
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  // On a closed descriptor fcntl fails with EBADF, which must come back as an OSError carrying
  // that code.
  Status closed = SetNoInherit(static_cast<std::uintptr_t>(fd));
  ASSERT_FALSE(closed.ok());
  ASSERT_NE(As<OSError>(closed.error()), nullptr);
  EXPECT_EQ(As<OSError>(closed.error())->code, EBADF);
}

// Libraries make socket pairs without asking for close-on-exec; every pair of the process
// is close-on-exec all the same.
TEST(NoInherit, EverySocketPairIsCloseOnExecFromTheStart) {
  int sv[2] = {-1, -1};
  // No SOCK_CLOEXEC is asked for here, yet both ends must carry the flag.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_NE(fcntl(sv[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(sv[1], F_GETFD) & FD_CLOEXEC, 0);
  ::close(sv[0]);
  ::close(sv[1]);
  Result<std::intptr_t> fd = OpenNoInheritSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(fd.ok());
  EXPECT_NE(fcntl(static_cast<int>(*fd), F_GETFD) & FD_CLOEXEC, 0);
  ::close(static_cast<int>(*fd));
}

}  // namespace
}  // namespace kvn::platform
