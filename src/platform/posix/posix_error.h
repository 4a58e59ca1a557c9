// Translation of errno values into the program's errors, used by the POSIX layers only.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kvn::platform {

// The system's text of an errno value, lower case ("no such file or directory").
std::string ErrnoText(int code);
// "<op> <path>: <reason>", with an OSError detail; ENOENT wraps ErrNotExist, EEXIST ErrExist.
Error PosixError(std::string_view op, const std::filesystem::path& p, int code);
// "<op> <from> <to>: <reason>", as PosixError.
Error PosixLinkError(std::string_view op, const std::filesystem::path& from,
                     const std::filesystem::path& to, int code);
// "<op>: <reason>" with an OSError detail, for calls without a path.
Error SysError(std::string_view op, int code);

}  // namespace kvn::platform
