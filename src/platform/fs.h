// The file layer: every file and folder operation of the program goes through a
// FileSystem, so that tests can inject faults by wrapping the real one (FileSystemWrapper:
// a forwarding class whose chosen call fails, in the manner of LevelDB's EnvWrapper).
//
// Errors read like "open /path: no such file or directory" and carry an OSError detail;
// a missing file is recognisable with Is(err, ErrNotExist), an existing target of an
// exclusive create or no-replace rename with Is(err, ErrExist).
//
// Files of the program's own data are owner-only: modes are given at creation, not after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvn::platform {

namespace fs = std::filesystem;

inline const Error ErrNotExist = Error::Fixed("file does not exist");
inline const Error ErrExist = Error::Fixed("file already exists");

// The operating system's error number behind a failure.
struct OSError {
  int code = 0;
};

struct FileInfo {
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits
  bool is_dir = false;
  std::int64_t mtime_ns = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<std::string> ReadFile(const fs::path& p) = 0;
  // Creates or truncates p (created with `mode`), writes data, and fsyncs it when `sync`.
  virtual Status WriteFile(const fs::path& p, std::string_view data, std::uint32_t mode,
                           bool sync) = 0;
  // Creates p only when it does not exist (ErrExist otherwise).
  virtual Status CreateExclusive(const fs::path& p, std::string_view data, std::uint32_t mode) = 0;
  virtual Status AppendFile(const fs::path& p, std::string_view data, std::uint32_t mode) = 0;
  // Renames, replacing an existing target.
  virtual Status Rename(const fs::path& from, const fs::path& to) = 0;
  // Renames only when `to` does not exist (ErrExist otherwise), atomically.
  virtual Status RenameNoReplace(const fs::path& from, const fs::path& to) = 0;
  // Removes a file or an empty folder; a missing one is ErrNotExist.
  virtual Status Remove(const fs::path& p) = 0;
  // Removes a tree; a missing one is fine.
  virtual Status RemoveAll(const fs::path& p) = 0;
  // Creates p and its missing parents with `mode`; existing folders are fine.
  virtual Status MakeDirs(const fs::path& p, std::uint32_t mode) = 0;
  virtual Result<FileInfo> Stat(const fs::path& p) = 0;
  // The names in a folder, sorted.
  virtual Result<std::vector<std::string>> List(const fs::path& dir) = 0;
  // Flushes a folder's entries to disk.
  virtual Status SyncDir(const fs::path& dir) = 0;
  virtual Status Chmod(const fs::path& p, std::uint32_t mode) = 0;
};

// The real file system.
FileSystem& DefaultFS();

// Forwards every call to `target`; subclasses override the calls they disturb.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : t_(target) {}
  Result<std::string> ReadFile(const fs::path& p) override { return t_.ReadFile(p); }
  Status WriteFile(const fs::path& p, std::string_view d, std::uint32_t m, bool s) override {
    return t_.WriteFile(p, d, m, s);
  }
  Status CreateExclusive(const fs::path& p, std::string_view d, std::uint32_t m) override {
    return t_.CreateExclusive(p, d, m);
  }
  Status AppendFile(const fs::path& p, std::string_view d, std::uint32_t m) override {
    return t_.AppendFile(p, d, m);
  }
  Status Rename(const fs::path& a, const fs::path& b) override { return t_.Rename(a, b); }
  Status RenameNoReplace(const fs::path& a, const fs::path& b) override {
    return t_.RenameNoReplace(a, b);
  }
  Status Remove(const fs::path& p) override { return t_.Remove(p); }
  Status RemoveAll(const fs::path& p) override { return t_.RemoveAll(p); }
  Status MakeDirs(const fs::path& p, std::uint32_t m) override { return t_.MakeDirs(p, m); }
  Result<FileInfo> Stat(const fs::path& p) override { return t_.Stat(p); }
  Result<std::vector<std::string>> List(const fs::path& d) override { return t_.List(d); }
  Status SyncDir(const fs::path& d) override { return t_.SyncDir(d); }
  Status Chmod(const fs::path& p, std::uint32_t m) override { return t_.Chmod(p, m); }

 protected:
  FileSystem& t_;
};

// Owner-only modes of the program's own data.
inline constexpr std::uint32_t kFileMode = 0600;
inline constexpr std::uint32_t kDirMode = 0700;

// Saves data atomically: a temporary file `tmp_name` (default: p's name + ".tmp") in the
// same folder created with `mode`, fsynced, renamed over p, then the folder fsynced. On
// failure the temporary file is removed and p is left as it was.
Status WriteFileAtomic(FileSystem& fsys, const fs::path& p, std::string_view data,
                       std::uint32_t mode = kFileMode, std::string_view tmp_name = {});

// Writes a file in place, owner-only (0600 at creation; an existing file is made 0600
// before the data goes in), fsynced.
Status WriteOwnerOnly(FileSystem& fsys, const fs::path& p, std::string_view data);

// Whether p exists. Other failures of Stat count as "exists" only when `err` is null.
bool Exists(FileSystem& fsys, const fs::path& p);

}  // namespace kvn::platform
