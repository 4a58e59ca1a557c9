/*
 * Reads what the MetaTrader data folders below a terminal root remember: each folder's last login
 * in config/common.ini, its server folders under bases, and its origin.txt. From these it builds
 * login lists, held accounts and server-name matches. dataDirs is the shared first step: it lists
 * the root's subfolders, under Wine swaps a folder for the host path its origin.txt names, and
 * drops case-folded duplicates. The capitalised wrappers locate the root through terminalRoot and
 * return empty or pass-through results when it cannot be found. The remaining functions check,
 * compare, copy and remove a kept login's accounts.dat and servers.dat.
 */
#include "mt5/logins.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "mt5/copy.h"
#include "mt5/folders.h"
#include "mt5/servers.h"
#include "mt5/setup.h"
#include "mt5/text.h"
#include "platform/fs.h"
#include "platform/windows_folders.h"
#include "wine/wine.h"

namespace kvn::mt5 {
namespace {

platform::FileSystem& fsys() {
  return platform::DefaultFS();
}

std::pair<std::string, std::string> lastLoginOf(const fs::path& data_dir) {
  // A missing or unreadable common.ini yields an empty pair, which callers treat as "no login".
  auto ini = readUTF16(data_dir / "config" / "common.ini");
  if (!ini.ok()) return {};
  // Callers bind the pair as login first, server second.
  return lastAccount(*ini);
}

}  // namespace

std::string ToJSON(const KnownLogin& k) {
  // "server" is always written; e.g. an empty login gives {"server":"Sim-Demo"}.
  nlohmann::json j{{"server", k.Server}};
  if (!k.Login.empty()) j["login"] = k.Login;
  return j.dump();
}

bool containsFold(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return EqualFold(n, name); });
}

std::vector<fs::path> dataDirs(const fs::path& root) {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  // A root that cannot be listed gives an empty list rather than an error.
  auto names = fsys().List(root);
  if (!names.ok()) return out;
  for (const auto& name : *names) {
    fs::path candidate = root / name;
    if (!isDir(candidate)) continue;
    // Under Wine, a subfolder whose origin.txt maps to a host path is replaced by that path; an
    // unmappable origin keeps the subfolder.
    if (wine::Detected()) {
      if (std::string origin = originOf(candidate); !origin.empty()) {
        if (fs::path host = platform::HostPathOf(origin); !host.empty()) candidate = host;
      }
    }
    // The key is the case-folded clean path, so two entries leading to the same place appear once,
    // and the first one listed wins.
    if (seen.insert(FoldCase(CleanPath(candidate).string())).second) out.push_back(candidate);
  }
  return out;
}

std::vector<std::string> serversOf(const fs::path& data_dir) {
  std::vector<std::string> out;
  auto names = fsys().List(data_dir / "bases");
  if (!names.ok()) return out;
  for (const auto& n : *names) {
    const std::string lower = FoldCase(n);
    // These three names are skipped in any case, e.g. "Default", and only directories count as
    // servers.
    if (lower == "custom" || lower == "default" || lower == "signals") continue;
    if (isDir(data_dir / "bases" / n)) out.push_back(n);
  }
  return out;
}

std::string originOf(const fs::path& data_dir) {
  auto lines = readUTF16(data_dir / "origin.txt");
  // Only the first line counts, trimmed; an empty or unreadable file gives an empty origin.
  if (!lines.ok() || lines->empty()) return {};
  return std::string(Trim((*lines)[0]));
}

fs::path terminalOf(const fs::path& data_dir) {
  // A portable install keeps terminal64.exe in its data folder itself; otherwise origin.txt's
  // install folder is tried.
  if (isFile(data_dir / kTerminalExe)) return data_dir / kTerminalExe;
  if (std::string origin = originOf(data_dir); !origin.empty()) {
    const fs::path exe = platform::HostPathOf(origin) / kTerminalExe;
    if (!platform::HostPathOf(origin).empty() && isFile(exe)) return exe;
  }
  return {};
}

std::vector<KnownLogin> knownLogins(const fs::path& root) {
  std::vector<KnownLogin> out;
  std::set<std::string> logged_in;
  // Exact duplicates of the same server and login pair are added once.
  auto add = [&](KnownLogin k) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(std::move(k));
  };
  for (const auto& dir : dataDirs(root)) {
    const auto servers = serversOf(dir);
    const auto [login, server] = lastLoginOf(dir);
    // A last login counts only when its server also has a folder under bases, compared
    // case-insensitively.
    if (!login.empty() && containsFold(servers, server)) {
      add({server, login});
      logged_in.insert(server);
    }
    for (const auto& s : servers) {
      // Servers without a login become bare entries unless a login for that exact name is already
      // recorded. Bare entries added from an earlier folder before a later folder's login are
      // removed by the erase below.
      if (!s.empty() && !logged_in.contains(s)) add({s, ""});
    }
  }
  std::erase_if(
      out, [&](const KnownLogin& k) { return k.Login.empty() && logged_in.contains(k.Server); });
  // Entries with a login come first, then entries are ordered by case-folded server, with the
  // stable sort keeping discovery order among equals; e.g. {Beta,""} and {alpha,"1"} become
  // {alpha,"1"}, {Beta,""}.
  std::stable_sort(out.begin(), out.end(), [](const KnownLogin& a, const KnownLogin& b) {
    if (a.Login.empty() != b.Login.empty()) return !a.Login.empty();
    return FoldCase(a.Server) < FoldCase(b.Server);
  });
  return out;
}

std::vector<HeldAccount> heldAccounts(const fs::path& root) {
  std::vector<HeldAccount> out;
  for (const auto& dir : dataDirs(root)) {
    const auto [login, server] = lastLoginOf(dir);
    // As in knownLogins, the login must match a server folder, and the folder must also lead to a
    // terminal64.exe.
    if (login.empty() || !containsFold(serversOf(dir), server)) continue;
    const fs::path exe = terminalOf(dir);
    if (!exe.empty()) out.push_back({login, server, exe.string()});
  }
  return out;
}

std::pair<std::string, bool> knownServer(const fs::path& root, std::string_view typed) {
  const std::string name(Trim(typed));
  bool known = false;
  std::string best;
  bool exact = false;
  for (const auto& dir : dataDirs(root)) {
    const serverList list = listOf(dir);
    // A server list that knows the name wins at once with its own spelling, but only when
    // config/servers.dat exists in that folder.
    if (auto [as_written, knows] = list.knows(dir, name);
        knows && isFile(dir / "config" / "servers.dat")) {
      return {as_written, true};
    }
    // A kept list for the name marks it known without affecting the spelling chosen.
    if (isFile(keptList(dir, name))) known = true;
    for (const auto& s : serversOf(dir)) {
      // An exact-case folder beats a case-insensitive match, and among case-insensitive matches
      // the first seen stays. E.g. typed "sim-demo" with folders "Sim-Demo" then "sim-demo": best
      // becomes "Sim-Demo", then "sim-demo" once the exact match appears.
      if (s == name && !exact) {
        best = s;
        exact = true;
      } else if (best.empty() && EqualFold(s, name)) {
        best = s;
      }
    }
  }
  // With no match the trimmed typed name comes back; known stays false unless a kept list was
  // seen, since matching a bases folder alone does not set it.
  return {best.empty() ? name : best, known};
}

std::vector<KnownLogin> KnownLogins() {
  auto root = terminalRoot();
  return root.ok() ? knownLogins(*root) : std::vector<KnownLogin>{};
}

std::vector<HeldAccount> HeldAccounts() {
  auto root = terminalRoot();
  return root.ok() ? heldAccounts(*root) : std::vector<HeldAccount>{};
}

std::pair<std::string, bool> KnownServer(std::string_view typed) {
  auto root = terminalRoot();
  // Without a root, the typed text comes back untrimmed.
  if (!root.ok()) return {std::string(typed), false};
  return knownServer(*root, typed);
}

bool LoggedInTo(const fs::path& data_dir, std::string_view server) {
  return containsFold(serversOf(data_dir), server);
}

std::optional<std::string> DirectoryOf(const fs::path& data_dir) {
  const fs::path p = data_dir / "config" / "servers.dat";
  auto st = fsys().Stat(p);
  // The size is checked before reading so that an oversized file is never loaded, and checked
  // again after reading in case the file changed in between; an empty file gives nothing.
  if (!st.ok() || st->is_dir || st->size < 1 || st->size > kMaxDirectoryBytes) return std::nullopt;
  auto data = fsys().ReadFile(p);
  if (!data.ok() || data->empty() || data->size() > kMaxDirectoryBytes) return std::nullopt;
  return std::move(*data);
}

bool HasKeptLogin(const fs::path& kept) {
  auto st = fsys().Stat(kept / "accounts.dat");
  return st.ok() && !st->is_dir && st->size > 0;
}

// The terminal's accounts.dat must exist and be non-empty. A kept copy that cannot be stat'ed
// counts as older; otherwise times are compared strictly, so equal times are not newer.
bool loginNewer(const fs::path& terminal_config, const fs::path& kept) {
  auto mine = fsys().Stat(terminal_config / "accounts.dat");
  if (!mine.ok() || mine->size == 0) return false;
  auto theirs = fsys().Stat(kept / "accounts.dat");
  if (!theirs.ok()) return true;
  return mine->mtime_ns > theirs->mtime_ns;
}

Status copyLogin(const fs::path& from, const fs::path& to) {
  KVN_RETURN_IF_ERROR(copyFile(from / "accounts.dat", to / "accounts.dat"));
  // Any servers.dat error other than absence is returned, and at that point accounts.dat has
  // already been copied.
  if (Status s = copyFile(from / "servers.dat", to / "servers.dat");
      !s.ok() && !Is(s.error(), platform::ErrNotExist)) {
    return s;
  }
  return {};
}

Status ForgetKeptLogin(const fs::path& kept) {
  // Removes the whole kept folder, not only the two files.
  return fsys().RemoveAll(kept);
}

}  // namespace kvn::mt5
