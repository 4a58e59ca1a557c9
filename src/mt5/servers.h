// Server lists: giving a terminal a server directory (config/servers.dat) that names the
// broker's server, and learning from its journal which servers a laid directory reaches.
//
// The directory is MetaTrader's own format and is never read inside: it is copied or
// written whole. Before replacing servers.dat the program keeps copies
// (config/kvn-servers/<server>.dat, and servers.dat.before-kvn once) and stamps
// config/servers.kvn with the time and the reason of the lay. Copies are owner-only and
// every write goes through a temporary file and a rename.
//
// Stateless and thread-safe; reading failures never surface.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace kvn::mt5 {

namespace fs = std::filesystem;

struct serverList {
  TimePoint laid{};                          // zero: never laid, no deletion seen
  std::map<std::string, std::string> names;  // lower-cased name -> the journal's form

  std::pair<std::string, bool> knows(const fs::path& data_dir, std::string_view name) const;
  std::vector<std::string> known(const fs::path& data_dir) const;
};

serverList listOf(const fs::path& data_dir);
bool ListForgot(const fs::path& data_dir, std::string_view server);
TimePoint laidAt(const fs::path& data_dir);
fs::path keptList(const fs::path& data_dir, std::string_view server);
// The kept file name of a server: trimmed, lower-cased, characters other than letters,
// digits and " .-_()" written as "_", then ".dat".
std::string keptName(std::string_view server);

// Writes the target servers.dat.
using ListWriter = std::function<Status(const fs::path& target)>;
Status layList(const fs::path& data_dir, std::string_view label, const ListWriter& write,
               const Clock& clock = SystemClock::Instance());
// The source used ("kept", "terminal", "site" or "") and the lay's error.
std::pair<std::string, Status> serveList(const fs::path& root, const fs::path& data_dir,
                                         std::string_view server, std::string_view site_bytes,
                                         const Clock& clock = SystemClock::Instance());
Status layLogin(const fs::path& from_config, const fs::path& data_dir,
                const Clock& clock = SystemClock::Instance());
bool sameDir(const fs::path& a, const fs::path& b);

// An RFC 3339 time with an optional fraction; the zero time for a text that does not read.
TimePoint ParseRFC3339(std::string_view s);

}  // namespace kvn::mt5
