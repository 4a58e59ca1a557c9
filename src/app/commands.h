// The command line: the process entry picks a command by its first word, runs it, and
// turns a failed command into a crash record, one bare line in the log and exit code 1.
//
// Exit codes: 0 for a command that returned normally (and for -h / -help), 1 for a command
// that returned an error (the unknown word included), 2 for a flag that cannot be parsed
// (the error and the usage on standard error, no crash record).
//
// Called by main(); tests call Main with an Env of their own (streams, data folder, file
// system, clock, logger). Commands run on the caller's thread.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/logfile.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/fs.h"

namespace kvn::app {

// The program's version text ("0.1.0").
std::string_view Version();

// What a command runs with.
struct Env {
  std::ostream& out;
  std::ostream& err;
  DataDirFn data_dir;  // finds (and makes) the data folder
  platform::FileSystem& fs;
  const Clock& clock;
  log::Logger& logger;  // the process logger
  // A context that ends on an interrupt or terminate signal, made when a command first
  // waits on something (the handlers are installed then); none: never interrupted.
  std::function<Context()> interrupt{};
};

// A command of a later build: "<command>: not available in this build".
inline const Error ErrNotInThisBuild = Error::Fixed("not available in this build");

// Ends the process with `code` without a crash record (a flag that cannot be parsed, or
// -h); the message has been written already.
struct FlagExit {
  int code = 0;
};

// Runs the command line `args` (without the program's name); returns the exit code.
int Main(const std::vector<std::string>& args, Env& env);

// Main over the real streams, the data folder of appdir, the real file system, the system
// clock and the process logger, with a context that ends on SIGINT or SIGTERM.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The shared log level from a configuration's level text: exactly "debug", "warn" or
// "error"; anything else (upper case and the empty text included) is info.
log::Level LevelFromText(std::string_view text);

}  // namespace kvn::app
