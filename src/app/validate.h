// The read-only commands over the configuration file, and the helpers every command with
// flags shares: its flag set with -config, the configuration's path and its translator.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/flags.h"
#include "config/config.h"
#include "i18n/translator.h"

namespace kvn::app {

// A flag set named after the command, with its -config flag (*config).
struct CommandFlags {
  std::unique_ptr<FlagSet> set;
  std::string* config = nullptr;
};
CommandFlags Flags(std::string word);

// Parses the flags; a flag that cannot be parsed (or -h) comes back as a FlagExit error,
// its message and the usage already written to env.err.
Status ParseFlags(FlagSet& fs, const std::vector<std::string>& args, Env& env);

// The -config value, or "config.toml" in the data folder (the data folder's error).
Result<std::filesystem::path> ConfigPath(const std::string& flag, Env& env);

// The configuration of the commands that may run before any was saved: Load of the -config
// file, or of "config.toml" in the data folder when the flag is empty. A missing file gives
// the default configuration. Errors: the data folder's; any other of Load's.
Result<config::Config> LoadConfigOrDefault(const std::string& flag, Env& env);

// The translator of the configuration's language; English when it cannot be loaded.
i18n::T Translator(const config::Config& cfg);

// `validate`: loads the file as `run` would (a missing file is an error), warns of unknown
// keys, checks every profile's settings ("profile %q: %w" for the first that fails) and
// prints "<path>: configuration OK (<n> sources)".
Status CmdValidate(const std::vector<std::string>& args, Env& env);

}  // namespace kvn::app
