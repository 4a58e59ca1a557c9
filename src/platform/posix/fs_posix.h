// Internals of the POSIX file system layer that its tests reach directly.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace kvn::platform {

// Renames `from` to `to` only when `to` does not exist, for file systems without
// RENAME_NOREPLACE: a hard link (which never replaces) and then an unlink of `from`. A
// file that appears at `to` at any moment is never replaced (ErrExist). Folders and file
// systems without hard links get a rename checked just before it is made.
Status RenameByLink(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kvn::platform
