#include "app/token.h"

#include "bridge/token.h"
#include "config/profiles.h"

namespace kvn::app {

std::filesystem::path ProfileFolder(const std::filesystem::path& data_dir, std::string_view key) {
  return data_dir / "profiles" / (key.empty() ? std::string("default") : std::string(key));
}

Result<std::string> BridgeTokenForProfile(const DataDirFn& data_dir, platform::FileSystem& fs,
                                          std::string_view key) {
  KVN_ASSIGN_OR_RETURN(std::filesystem::path dir, data_dir());
  if (!key.empty() && !config::ProfileKeySafe(key)) {
    return Errorf("profile key %q cannot name a folder", key);
  }
  const std::filesystem::path folder = ProfileFolder(dir, key);
  KVN_RETURN_IF_ERROR(fs.MakeDirs(folder, platform::kDirMode), "profile folder");
  return bridge::Token(folder);
}

}  // namespace kvn::app
