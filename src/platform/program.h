// The program's own file, and running another program to read what it prints.
//
// The self-updater uses both: it keeps its update files beside the running program's file,
// and it runs a staged program with one argument to read the version it reports.
//
// Stateless; safe from any thread. The started program gets no window or terminal of
// ours: its standard input is empty, its standard error is discarded, and it inherits no
// descriptor of ours (they are close-on-exec).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace kvn::platform {

// The full path of the running program's file, as the operating system reports it.
// Errors: "own program file: <reason>".
Result<std::filesystem::path> OwnProgramFile();

struct ProgramOutput {
  int exit_code = 0;   // the program's exit status; 128 + the signal when a signal ended it
  std::string output;  // what it wrote to standard output, at most the limit's bytes
};

// Starts `program` with `args` (the program's file itself, never through a launcher) in a
// process group of its own, reads its standard output until it closes (keeping at most
// `limit` bytes, reading on past them), and waits for it to end. When ctx is done first
// (cancelled, or its deadline passed on the context's clock), the program's whole group is
// ended at once and ctx's error is returned. Other errors: "start <program>: <reason>".
Result<ProgramOutput> RunForOutput(const Context& ctx, const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   std::size_t limit = 64 * 1024);

}  // namespace kvn::platform
