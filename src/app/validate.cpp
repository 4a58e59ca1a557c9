/*
 * Holds the plumbing the commands share, plus the validate command. Flags builds a command's flag
 * set, ParseFlags turns a stop into a typed FlagExit error, and ConfigPath and LoadConfigOrDefault
 * find and read the configuration. CmdValidate calls them in that order.
 */
#include "app/validate.h"

#include "config/load.h"
#include "config/validate.h"

namespace kvn::app {

CommandFlags Flags(std::string word) {
  // The set lives on the heap, so the -config pointer into it stays valid when CommandFlags is
  // moved.
  CommandFlags f{.set = std::make_unique<FlagSet>(std::move(word))};
  f.config =
      f.set->String("config", "", "path to the TOML config (default: the per-user data directory)");
  return f;
}

Status ParseFlags(FlagSet& fs, const std::vector<std::string>& args, Env& env) {
  const int code = ParseOrExit(fs, args, env.err);
  // A negative code means parsing went on; any other code travels as FlagExit inside an error
  // named after the command.
  if (code < 0) return OkStatus();
  return Error::Typed(Format("flags of %s", fs.Name()), FlagExit{code});
}

Result<std::filesystem::path> ConfigPath(const std::string& flag, Env& env) {
  // An explicit -config path is used as given, and the data folder is then never asked for.
  if (!flag.empty()) return std::filesystem::path(flag);
  KVN_ASSIGN_OR_RETURN(std::filesystem::path dir, env.data_dir());
  return dir / config::kConfigFile;
}

Result<config::Config> LoadConfigOrDefault(const std::string& flag, Env& env) {
  KVN_ASSIGN_OR_RETURN(std::filesystem::path path, ConfigPath(flag, env));
  config::Loaded loaded = config::Load(path, env.fs, env.data_dir());
  // Only a missing file is forgiven; any other load error is returned.
  if (!loaded.status.ok() && !Is(loaded.status.error(), platform::ErrNotExist)) {
    return loaded.status.error();
  }
  return std::move(loaded.config);  // a missing file: Default(), as Load leaves it
}

i18n::T Translator(const config::Config& cfg) {
  Result<i18n::T> t = i18n::Load(cfg.app.language);
  // A language that cannot be loaded falls back to English instead of failing.
  return t.ok() ? *t : i18n::English();
}

Status CmdValidate(const std::vector<std::string>& args, Env& env) {
  CommandFlags f = Flags("validate");
  KVN_RETURN_IF_ERROR(ParseFlags(*f.set, args, env));
  KVN_ASSIGN_OR_RETURN(std::filesystem::path path, ConfigPath(*f.config, env));
  config::Loaded loaded = config::Load(path, env.fs, env.data_dir());
  if (!loaded.status.ok()) return loaded.status.error();
  const config::Config& cfg = loaded.config;
  const i18n::T t = Translator(cfg);
  // Unknown keys only produce a warning, joined by ", ", and never fail the command.
  if (std::vector<std::string> unknown = config::UnknownKeys(path, env.fs); !unknown.empty()) {
    std::string keys;
    for (const std::string& k : unknown) keys += (keys.empty() ? "" : ", ") + k;
    env.out << Format("warning: ignored unknown config keys: %s\n", keys);
  }
  for (const config::Profile& p : cfg.profiles) {
    // Stops at the first invalid profile, so later profiles are not checked.
    if (Status s = config::Validate(p); !s.ok()) return Errorf("profile %q: %w", p.name, s.error());
  }
  env.out << t.S("app.config_ok", path.string(), static_cast<int>(cfg.sources.size())) << "\n";
  return OkStatus();
}

}  // namespace kvn::app
