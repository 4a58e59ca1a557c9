// The POSIX file layer. Every descriptor is owned and opened close-on-exec; EINTR is
// retried; errors are translated here, once, into the program's errors.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/posix/fs_posix.h"
#include "platform/posix/posix_error.h"

namespace kvn::platform {

// Used by RenameNoReplace when renameat2 cannot serve; link failures other than EPERM, EOPNOTSUPP
// and ENOSYS, EEXIST among them, are returned as they are.
Status RenameByLink(const fs::path& from, const fs::path& to) {
  // A hard link is made only where no name exists (EEXIST otherwise, atomically); the old
  // name then goes. Were the old name to stay, the new one goes too, so that the call
  // either renamed or changed nothing.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return OkStatus();
    const int e = errno;
    ::unlink(to.c_str());
    return PosixLinkError("rename", from, to, e);
  }
  const int e = errno;
  if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) return PosixLinkError("rename", from, to, e);
  // Folders, and file systems without hard links: a checked rename is the best there is.
  struct stat st;
  // lstat also sees a dangling symbolic link at the target, which counts as an existing name.
  if (::lstat(to.c_str(), &st) == 0) return PosixLinkError("rename", from, to, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return PosixLinkError("rename", from, to, errno);
  return OkStatus();
}
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes and reports the close's error (which can carry a delayed write error).
  int Close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Adds O_CLOEXEC to every open and retries the open while a signal interrupts it.
int OpenRetry(const char* p, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(p, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Advances past each partial write until every byte is out; an empty view writes nothing.
Status WriteAll(int fd, std::string_view data, const fs::path& p) {
  const char* b = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, b, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return PosixError("write", p, errno);
    }
    b += w;
    n -= static_cast<size_t>(w);
  }
  return OkStatus();
}

// The common path of WriteFile, CreateExclusive and AppendFile, which differ only in open flags
// and syncing; op names the open in its error. The explicit Close reports close's error, while
// early returns leave closing to the destructor.
Status WriteWith(const fs::path& p, std::string_view data, int flags, std::uint32_t mode, bool sync,
                 const char* op) {
  int raw = OpenRetry(p.c_str(), flags, mode);
  if (raw < 0) return PosixError(op, p, errno);
  Fd fd(raw);
  KVN_RETURN_IF_ERROR(WriteAll(fd.get(), data, p));
  if (sync && ::fsync(fd.get()) != 0) return PosixError("sync", p, errno);
  if (fd.Close() != 0) return PosixError("close", p, errno);
  return OkStatus();
}

class PosixFS final : public FileSystem {
 public:
  Result<std::string> ReadFile(const fs::path& p) override {
    int raw = OpenRetry(p.c_str(), O_RDONLY, 0);
    if (raw < 0) return PosixError("open", p, errno);
    Fd fd(raw);
    std::string out;
    char buf[65536];
    while (true) {
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        return PosixError("read", p, errno);
      }
      if (r == 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

  Status WriteFile(const fs::path& p, std::string_view data, std::uint32_t mode,
                   bool sync) override {
    // Truncates an existing file; the mode applies only when the file is created.
    return WriteWith(p, data, O_WRONLY | O_CREAT | O_TRUNC, mode, sync, "open");
  }

  Status CreateExclusive(const fs::path& p, std::string_view data, std::uint32_t mode) override {
    // O_EXCL fails with EEXIST when the name exists; the data is always synced.
    return WriteWith(p, data, O_WRONLY | O_CREAT | O_EXCL, mode, true, "open");
  }

  Status AppendFile(const fs::path& p, std::string_view data, std::uint32_t mode) override {
    // Not synced; O_APPEND puts each write at the current end even when other writers append too.
    return WriteWith(p, data, O_WRONLY | O_CREAT | O_APPEND, mode, false, "open");
  }

  Status Rename(const fs::path& from, const fs::path& to) override {
    // Plain rename replaces an existing target.
    if (::rename(from.c_str(), to.c_str()) != 0) return PosixLinkError("rename", from, to, errno);
    return OkStatus();
  }

  Status RenameNoReplace(const fs::path& from, const fs::path& to) override {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
        0) {
      return OkStatus();
    }
    int e = errno;
    // EINVAL (the file system lacks the flag) and ENOSYS (no such system call) fall back to
    // RenameByLink; any other error is final.
    if (e != EINVAL && e != ENOSYS) return PosixLinkError("rename", from, to, e);
    return RenameByLink(from, to);
  }

  Status Remove(const fs::path& p) override {
    if (::unlink(p.c_str()) == 0) return OkStatus();
    int e = errno;
    // Linux answers unlink on a folder with EISDIR and POSIX allows EPERM; rmdir is then tried and
    // its errno replaces the first.
    if (e == EISDIR || e == EPERM) {
      if (::rmdir(p.c_str()) == 0) return OkStatus();
      e = errno;
    }
    return PosixError("remove", p, e);
  }

  Status RemoveAll(const fs::path& p) override {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    if (ec) return PosixError("removeall", p, ec.value());
    return OkStatus();
  }

  // Creates missing parents first, each with the same mode: for "a/b/c" with only "a" present it
  // makes "a/b" then "a/b/c". An existing folder, also one another process makes meanwhile
  // (EEXIST), counts as success; an existing non-folder gives ENOTDIR.
  Status MakeDirs(const fs::path& p, std::uint32_t mode) override {
    if (p.empty()) return OkStatus();
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return OkStatus();
      return PosixError("mkdir", p, ENOTDIR);
    }
    // Stops the recursion at the root, whose parent is itself, and at a relative name without a
    // parent.
    if (p.has_parent_path() && p.parent_path() != p) {
      KVN_RETURN_IF_ERROR(MakeDirs(p.parent_path(), mode));
    }
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return PosixError("mkdir", p, errno);
    return OkStatus();
  }

  Result<FileInfo> Stat(const fs::path& p) override {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return PosixError("stat", p, errno);
    FileInfo fi;
    fi.size = static_cast<std::uint64_t>(st.st_size);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    fi.mode = st.st_mode & 07777;
    fi.is_dir = S_ISDIR(st.st_mode);
    // Nanoseconds since the epoch: 2 seconds and 5 nanoseconds give 2000000005.
    fi.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return fi;
  }

  Result<std::vector<std::string>> List(const fs::path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return PosixError("open", dir, errno);
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    // Sorted so callers get a stable order, with "." and ".." already left out.
    std::sort(names.begin(), names.end());
    return names;
  }

  Status SyncDir(const fs::path& dir) override {
    // An empty path means the current folder.
    int raw = OpenRetry(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (raw < 0) return PosixError("open", dir, errno);
    Fd fd(raw);
    // EINVAL means the file system cannot sync a folder, which is not treated as a failure.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return PosixError("sync", dir, errno);
    return OkStatus();
  }

  Status Chmod(const fs::path& p, std::uint32_t mode) override {
    if (::chmod(p.c_str(), mode) != 0) return PosixError("chmod", p, errno);
    return OkStatus();
  }
};

}  // namespace

FileSystem& DefaultFS() {
  // One function-local instance, built on first use (thread-safe by the language) and shared by
  // every caller.
  static PosixFS fsys;
  return fsys;
}

}  // namespace kvn::platform
