/*
 * Dispatches the command line: the first word, unless it begins with a dash, picks an entry from a
 * fixed table, and the remaining words go to that entry's function; with no word, or with a flag
 * first, the word is "run". Main wraps the dispatch in a guard that writes a crash record for any
 * escaping exception and then rethrows it. A failed status becomes a crash record named after the
 * word, one bare log line and exit code 1. A FlagExit carried in the error instead returns its own
 * code with no record. Run builds an Env over the real streams, data folder, file system, clock
 * and logger, then calls Main.
 */
#include "app/commands.h"

#include <iostream>
#include <span>

#include "app/flags.h"
#include "app/history.h"
#include "app/test_signal.h"
#include "app/validate.h"
#include "appdir/appdir.h"
#include "base/format.h"
#include "platform/interrupt.h"

namespace kvn::app {

std::string_view Version() {
  return KVN_VERSION;
}

// Only exact matches count, so "DEBUG", "warning" or " debug" fall through to info.
log::Level LevelFromText(std::string_view text) {
  if (text == "debug") return log::Level::kDebug;
  if (text == "warn") return log::Level::kWarn;
  if (text == "error") return log::Level::kError;
  return log::Level::kInfo;
}

namespace {

using CommandFn = std::function<Status(const std::vector<std::string>&, Env&)>;

struct Command {
  std::string_view word;
  std::string_view usage;
  CommandFn run;  // empty: a command of a later build
};

Status versionCmd(const std::vector<std::string>&, Env& env) {
  env.out << "korvane " << Version() << "\n";
  return OkStatus();
}

// The table is a function-local static, built once on the first call and kept for the process. Its
// order is the order in which printCommands lists the commands.
std::span<const Command> commands() {
  static const std::vector<Command> table{
      {"run", "builds and runs the engine and the window, or the engine alone with -headless", {}},
      {"login", "signs this computer in to the vendor's service (-email, -code)", {}},
      {"logout", "signs this computer out", {}},
      {"tg-login", "signs the profile in to Telegram (-phone)", {}},
      {"tg-logout", "signs the profile out of Telegram", {}},
      {"tg-chats", "lists the Telegram chats of the signed-in user", {}},
      {"mt5-install", "installs MetaTrader 5", {}},
      {"mt5-setup", "sets MetaTrader 5 up for a broker account (-login, -server)", {}},
      {"mt5-repair", "repairs the MetaTrader set-up", {}},
      {"uninstall", "removes the program from this computer", {}},
      {"test-signal", "reads one signal text and places it through the bridge (-source, -keep)",
       CmdTestSignal},
      {"history", "prints the latest journal events and a summary (-n, 20 by default)", CmdHistory},
      {"validate", "checks the configuration (-config)", CmdValidate},
      {"version", "prints the program's name and version", versionCmd},
  };
  return table;
}

void printCommands(std::ostream& os) {
  os << "usage: korvane <command> [flags] [arguments]\n\ncommands:\n";
  for (const Command& c : commands()) {
    // %-12s pads the word to twelve columns, so "version" is followed by five spaces before its
    // usage; the tests look for "\n  <word> ".
    os << Format("  %-12s %s", c.word, c.usage);
    if (!c.run) os << " (not available in this build)";
    os << "\n";
  }
}

// The process's fault guard: an exception escaping the command leaves a crash record of
// component "main" and is thrown on, so the process still ends abnormally.
template <class F>
int guardMain(Env& env, LogWriter& log, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    RecordCrash(env.data_dir, env.fs, env.clock, log, "main", Format("panic: %s", e.what()), "");
    // Rethrowing after the record is written keeps the abnormal end of the process.
    throw;
  } catch (...) {
    RecordCrash(env.data_dir, env.fs, env.clock, log, "main", "panic: an exception of unknown type",
                "");
    throw;
  }
}

}  // namespace

int Main(const std::vector<std::string>& args, Env& env) {
  LogWriter log(env.data_dir, env.fs, env.err, env.logger);
  return guardMain(env, log, [&]() -> int {
    std::string word = "run";
    std::vector<std::string> rest = args;
    // An empty first word does not begin with a dash, so it is taken as a command word and later
    // reported as unknown. "-minimized" keeps the word "run" and passes every argument on.
    if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
      word = args[0];
      rest.erase(rest.begin());
    }
    const Command* cmd = nullptr;
    for (const Command& c : commands()) {
      // The loop does not stop at a match; the table's words are distinct, so at most one entry
      // matches.
      if (c.word == word) cmd = &c;
    }
    Status s = OkStatus();
    if (cmd == nullptr) {
      s = Errorf(
          "unknown command %q "
          "(run|login|logout|tg-login|tg-logout|tg-chats|mt5-install|mt5-setup|mt5-repair|"
          "uninstall|"
          "test-signal|history|validate|version)",
          word);
    } else if (!cmd->run) {
      // An entry with an empty function gives "<word>: not available in this build", for example
      // "login: not available in this build".
      s = Errorf("%s: %w", word, ErrNotInThisBuild);
    } else {
      s = cmd->run(rest, env);
    }
    if (s.ok()) return 0;
    // The command has already written its message (the error and usage, or the usage alone), so
    // only its code is returned: 2 for a bad flag, 0 for -h.
    if (const FlagExit* f = As<FlagExit>(s.error())) return f->code;
    // The word is the record's component even when it is unknown or empty.
    RecordCrash(env.data_dir, env.fs, env.clock, log, word, s.error().Text(), "");
    log.BareLine(s.error().Text());
    // Only an unknown word adds the command list after the error line.
    if (cmd == nullptr) printCommands(env.err);
    return 1;
  });
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Env env{.out = out,
          .err = err,
          .data_dir = [] { return appdir::Dir(); },
          .fs = platform::DefaultFS(),
          .clock = SystemClock::Instance(),
          .logger = log::Default(),
          .interrupt = platform::InterruptContext};
  return Main(args, env);
}

}  // namespace kvn::app
