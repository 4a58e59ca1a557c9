// MetaTrader's text files and the small text rules of terminal management.
//
// MetaTrader writes its text files (common.ini, chart files, origin.txt, journals) as
// UTF-16 little-endian with the byte-order mark FF FE and CR LF line ends. In memory a
// file is a list of UTF-8 lines without their line ends.
//
// Stateless; safe from any thread. Two writers of one file at once: the last rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"

namespace kvn::mt5 {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// Permission bits of what terminal management writes: files that carry the bridge token
// and copies of the terminal's data are owner-only; only programs get the run bit.
inline constexpr std::uint32_t kPrivateFile = 0600;
inline constexpr std::uint32_t kPlainFile = 0644;
inline constexpr std::uint32_t kProgramFile = 0755;
inline constexpr std::uint32_t kFolderMode = 0755;

// The lines of a MetaTrader text file. A missing file gives no lines and no error; a file
// shorter than 2 bytes or not starting FF FE fails with "unexpected encoding in <path>";
// other read errors are returned. Code units outside a valid surrogate pair read as
// U+FFFD; a last odd byte is ignored. The text is split at LF and one trailing CR is cut
// from each piece, so a file ending in CR LF gives a last empty line.
Result<Lines> readUTF16(const fs::path& path, platform::FileSystem& fsys = platform::DefaultFS());

// Writes the lines joined by CR LF (none after the last), UTF-16 LE behind FF FE. The file
// is written to a temporary file in the same folder and renamed over the old one, so a
// crash leaves either the old or the new file; `mode` applies to the new file.
Status writeUTF16(const fs::path& path, const Lines& lines, std::uint32_t mode = kPlainFile,
                  platform::FileSystem& fsys = platform::DefaultFS());

// The bytes of the lines as writeUTF16 writes them.
std::string encodeUTF16(const Lines& lines);
// The lines of UTF-16 bytes that begin with FF FE (the mark not checked here).
Lines decodeUTF16(std::string_view bytes_after_mark);

// Simple Unicode case mappings of UTF-8 text (each character to one character).
std::string UpperCase(std::string_view s);
std::string FoldCase(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string_view s);

// `s` without surrounding white space.
std::string_view Trim(std::string_view s);

// The trimmed line equals `line` exactly / begins with `prefix`.
bool hasLine(const Lines& lines, std::string_view line);
bool hasPrefixLine(const Lines& lines, std::string_view prefix);

// A cleaned path of the program's file system: "." and ".." resolved, no trailing
// separator (the root stays "/").
fs::path CleanPath(const fs::path& p);
// Two paths of the program's file system that name the same folder as text, ignoring case.
bool SamePathFold(const fs::path& a, const fs::path& b);
// A Windows path cleaned the way the platform's path library does: "/" read as "\",
// repeated separators joined, "." and ".." resolved; no trailing separator except after
// a drive ("C:\").
std::string CleanWindowsPath(std::string_view p);

}  // namespace kvn::mt5
