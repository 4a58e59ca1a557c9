// Host name and system name through gethostname and uname.
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/host.h"
#include "platform/posix/posix_error.h"

namespace kvn::platform {

Result<std::string> HostName() {
#ifdef HOST_NAME_MAX
  // One byte longer than the longest name and zero-filled, so a terminator is always there.
  char buf[HOST_NAME_MAX + 1] = {};
#else
  char buf[256] = {};
#endif
  // Passing one byte less than the buffer leaves the last zero untouched, even when gethostname
  // fills the whole length it was given.
  if (gethostname(buf, sizeof buf - 1) != 0) return SysError("gethostname", errno);
  return std::string(buf);
}

Result<std::string> OSName() {
  struct utsname u {};
  if (uname(&u) != 0) return SysError("uname", errno);
  return std::string(u.sysname);
}

std::string Platform() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown/unknown";
  std::string sys = u.sysname;
  std::string machine = u.machine;
  // Lowercases ASCII letters only. For example, "Linux" on "x86_64" gives "linux/amd64"; unmapped
  // machine names pass through as they are.
  for (char& c : sys) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (machine == "x86_64") machine = "amd64";
  if (machine == "aarch64") machine = "arm64";
  if (machine == "i686" || machine == "i386") machine = "386";
  return sys + "/" + machine;
}

}  // namespace kvn::platform
