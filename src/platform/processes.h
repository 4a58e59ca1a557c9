// Processes: the machine's process list with image names and program paths, starting a
// program detached (or elevated, for an installer), waiting for it, and ending a process by
// id.
//
// On Linux Windows programs (a name ending ".exe") are started through Wine: the launcher
// is $KVN_WINE, "wine" when unset; an empty $KVN_WINE runs the file itself (tests start
// programs of their own named like the Windows ones). A process that Wine runs shows its
// Windows program path as its first argument; ImagePath maps it back to the program's
// file system.
//
// Stateless; safe from any thread. Descriptors are close-on-exec, so a started program
// inherits none of ours.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvn::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string image_name;  // the program's file name ("terminal64.exe")
};

// Every process of the machine, in id order; an error when the list cannot be read.
Result<std::vector<ProcessEntry>> ProcessSnapshot();

// The full program path of a process, "" when it cannot be read (another user's, gone).
std::string ImagePath(std::uint32_t pid);

// Starts `program` with `args` in `working_dir`, in a session of its own (no terminal, no
// signals of ours), and returns its id. Errors: "start <program>: <reason>".
Result<std::uint32_t> StartDetached(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& working_dir);

// Waits until a process this program started has ended and releases it; its exit code.
int WaitExit(std::uint32_t pid);

// Waits until a process this program started has ended, without releasing it: until
// WaitExit releases it, its id stays its own and cannot name another process. Its exit
// code (as WaitExit gives it), -1 when it is no child of ours.
int WaitEnded(std::uint32_t pid);

// Starts a program with the rights to change the machine, as the system shell's "runas"
// does (window hidden, no working folder), with `parameters` as one command-line text;
// returns once it is started, with its id (the caller releases it with WaitExit). There is
// no elevation on Linux: the text is split into arguments as a Windows program splits its
// command line (SplitCommandLine) and the program is started as StartDetached starts it.
Result<std::uint32_t> StartElevated(const std::filesystem::path& program,
                                    std::string_view parameters);

// The arguments of a Windows command-line text: white space separates them; double quotes
// group (and "" inside quotes is one quote); 2n backslashes before a quote are n
// backslashes, 2n+1 are n and a literal quote; other backslashes are literal.
std::vector<std::string> SplitCommandLine(std::string_view text);

// Asks a process to end (forced: ends it at once). Failures are ignored.
void EndProcess(std::uint32_t pid, bool forced);

}  // namespace kvn::platform

namespace kvn::platform {

// The text by which a program started with StartDetached reads a path of ours: its Windows
// form when Wine starts it, the path itself otherwise.
std::string PathForProgram(const std::filesystem::path& program, const std::filesystem::path& p);

// Overwrites the first `length` bytes of an existing file with zeros (neither creating nor
// truncating it) and flushes them to disk. Errors: "open <path>: ...", "write ...".
Status OverwriteZeros(const std::filesystem::path& p, std::uint64_t length);

}  // namespace kvn::platform
