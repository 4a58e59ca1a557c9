// Copying whole files without holding them in memory, and telling whether two paths name
// one file system object. Used by terminal management, which copies MetaTrader's program
// files (a hundred megabytes) and its data files.
//
// Stateless; safe from any thread. Descriptors are owned and close-on-exec.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace kvn::platform {

// Copies every byte of `from` into `to`, created with `mode` or truncated, then fsyncs it.
// Errors read "open <path>: <reason>", "read <path>: ...", "write <path>: ..."
// (ErrNotExist for a missing source). A failed copy may leave `to` partly written.
Status CopyFileData(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::uint32_t mode);

// Both paths can be examined and name the same object (device and inode / volume and
// file index).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kvn::platform
