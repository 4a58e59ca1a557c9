// The bridge token: a per-profile secret that the terminal set-up writes into the expert's
// chart inputs and the expert presents in its greeting. Kept in "bridge.token" in the
// profile's folder: 32 lower-case hex digits from 16 secure random bytes, no line feed,
// owner-only (0600). Plain file operations, no lock; the last of two racing writes wins.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace kvn::bridge {

inline constexpr std::string_view kTokenFile = "bridge.token";

// The folder's token: the file's content without surrounding white space when that is
// exactly 32 characters; otherwise a new token written atomically with mode 0600.
// Failures: the random source's; "bridge: cannot write the bridge token: <reason>" (the
// folder is not created; it must exist).
Result<std::string> Token(const std::filesystem::path& folder);

// The folder's token as Token reads it, or "" when there is none that reads. Never writes.
std::string ReadToken(const std::filesystem::path& folder);

}  // namespace kvn::bridge
