// Known logins and servers: what the MetaTrader installs on this computer remember.
//
// Reads every data folder below the terminal root: the last login of config/common.ini,
// the server folders under bases, origin.txt and a portable terminal64.exe. Offers the
// logins to the login form, matches a typed server name to MetaTrader's form of it, tells
// which accounts other terminals hold and hands the terminal's server directory to the
// website. Also the operations on a kept login (copies of accounts.dat and servers.dat
// that the program sets aside per profile terminal; owner-only).
//
// Nothing here writes into a terminal's folders; only copyLogin writes, into the kept
// folder given to it. Stateless and thread-safe; read failures make a folder count for
// nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kvn::mt5 {

namespace fs = std::filesystem;

struct KnownLogin {
  std::string Server;  // JSON "server"
  std::string Login;   // JSON "login", left out when empty
  friend bool operator==(const KnownLogin&, const KnownLogin&) = default;
};
// {"server": ..., "login": ...} with "login" left out when empty.
std::string ToJSON(const KnownLogin& k);

struct HeldAccount {
  std::string Login;
  std::string Server;
  std::string Exe;  // the terminal64.exe of the install that holds the account
  friend bool operator==(const HeldAccount&, const HeldAccount&) = default;
};

// The largest servers.dat handed on whole (DirectoryOf, the website's directory).
inline constexpr std::uint64_t kMaxDirectoryBytes = 1048576;

std::vector<fs::path> dataDirs(const fs::path& root);
std::vector<std::string> serversOf(const fs::path& data_dir);
std::string originOf(const fs::path& data_dir);
fs::path terminalOf(const fs::path& data_dir);
bool containsFold(const std::vector<std::string>& names, std::string_view name);

std::vector<KnownLogin> knownLogins(const fs::path& root);
std::vector<HeldAccount> heldAccounts(const fs::path& root);
std::pair<std::string, bool> knownServer(const fs::path& root, std::string_view typed);

std::vector<KnownLogin> KnownLogins();
std::vector<HeldAccount> HeldAccounts();
// The name to use for a typed server, and whether this computer knows it.
std::pair<std::string, bool> KnownServer(std::string_view typed);
bool LoggedInTo(const fs::path& data_dir, std::string_view server);
// The bytes of config/servers.dat when it holds 1 to kMaxDirectoryBytes bytes.
std::optional<std::string> DirectoryOf(const fs::path& data_dir);

bool HasKeptLogin(const fs::path& kept);
bool loginNewer(const fs::path& terminal_config, const fs::path& kept);
// Copies accounts.dat (must be there) and servers.dat (may be missing) from one folder to
// another; the copies are owner-only.
Status copyLogin(const fs::path& from, const fs::path& to);
Status ForgetKeptLogin(const fs::path& kept);

}  // namespace kvn::mt5
