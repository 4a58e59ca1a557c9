/*
 * Maps profile keys to folders under "profiles" in the data folder, and builds each profile's
 * token and signal journal on top of that mapping. ProfileDir asks for the data folder before
 * checking the key, so the data folder's error comes first.
 */
#include "app/token.h"

#include "bridge/token.h"
#include "config/profiles.h"

namespace kvn::app {

std::filesystem::path ProfileFolder(const std::filesystem::path& data_dir, std::string_view key) {
  // No key check here: "" gives profiles/default and "main" gives profiles/main.
  return data_dir / "profiles" / (key.empty() ? std::string("default") : std::string(key));
}

Result<std::filesystem::path> ProfileDir(const DataDirFn& data_dir, std::string_view key) {
  KVN_ASSIGN_OR_RETURN(std::filesystem::path dir, data_dir());
  // An empty key skips the check because it maps to "default".
  if (!key.empty() && !config::ProfileKeySafe(key)) {
    return Errorf("profile key %q cannot name a folder", key);
  }
  return ProfileFolder(dir, key);
}

Result<std::string> BridgeTokenForProfile(const DataDirFn& data_dir, platform::FileSystem& fs,
                                          std::string_view key) {
  KVN_ASSIGN_OR_RETURN(std::filesystem::path folder, ProfileDir(data_dir, key));
  // The folder is made before bridge::Token runs, so the token has a place to be written; a
  // failure here is wrapped as "profile folder".
  KVN_RETURN_IF_ERROR(fs.MakeDirs(folder, platform::kDirMode), "profile folder");
  return bridge::Token(folder);
}

Result<std::unique_ptr<store::SignalStore>> OpenSignals(const Context& ctx,
                                                        const DataDirFn& data_dir,
                                                        platform::FileSystem& fs,
                                                        const Clock& clock, std::string_view key) {
  KVN_ASSIGN_OR_RETURN(std::filesystem::path folder, ProfileDir(data_dir, key));
  return store::SignalStore::OpenSignals(ctx, folder, {.clock = &clock, .fs = &fs});
}

}  // namespace kvn::app
