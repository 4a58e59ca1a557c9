// File copies of terminal management: a file, a folder tree, and the mode a copy gets.
//
// Copies of a terminal's data (saved logins, server lists, settings) are owner-only; only
// programs (.exe, .dll) get the run bit. A copied file arrives whole: it is written to a
// temporary name beside the target and renamed, so a crash never leaves a cut-off file
// under the target's name. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace kvn::mt5 {

namespace fs = std::filesystem;

// 0755 for a program file (.exe, .dll, any case; also staged as "<name>.part"), else 0600.
std::uint32_t copyMode(const fs::path& target);

// Copies source to target (nothing when both are the same file); the target's folder is
// made (0755). Errors: the source's open error (ErrNotExist when missing), the folder's,
// the write's.
Status copyFile(const fs::path& source, const fs::path& target);

// Copies every file below source to the same place below target, making folders (0755).
// The first error ends the walk and is returned.
Status copyTree(const fs::path& source, const fs::path& target);

}  // namespace kvn::mt5
