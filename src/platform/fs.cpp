#include "platform/fs.h"

namespace kvn::platform {

Status WriteFileAtomic(FileSystem& fsys, const fs::path& p, std::string_view data,
                       std::uint32_t mode, std::string_view tmp_name) {
  fs::path tmp =
      p.parent_path() / (tmp_name.empty() ? p.filename().string() + ".tmp" : std::string(tmp_name));
  if (Status s = fsys.WriteFile(tmp, data, mode, /*sync=*/true); !s.ok()) {
    (void)fsys.Remove(tmp);  // best effort: the temporary may not exist
    return s;
  }
  if (Status s = fsys.Rename(tmp, p); !s.ok()) {
    (void)fsys.Remove(tmp);  // best effort
    return s;
  }
  return fsys.SyncDir(p.parent_path());
}

Status WriteOwnerOnly(FileSystem& fsys, const fs::path& p, std::string_view data) {
  // A file that is already there keeps its mode when truncated: make it owner-only before
  // the new data goes in, so a secret never lands in a file others may read.
  if (Status s = fsys.Chmod(p, kFileMode); !s.ok() && !Is(s.error(), ErrNotExist)) return s;
  return fsys.WriteFile(p, data, kFileMode, /*sync=*/true);
}

bool Exists(FileSystem& fsys, const fs::path& p) {
  return fsys.Stat(p).ok();
}

}  // namespace kvn::platform
