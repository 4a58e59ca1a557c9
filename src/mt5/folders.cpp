/*
 * Works out where a terminal install keeps its data folder. DataDir starts from the executable's
 * parent folder and picks one of three places. For an install below the local "terminals" folder,
 * it takes the roaming folder or the install folder, whichever has the newer journal. For a
 * portable install, or any install under Wine, it takes the install folder. Otherwise it takes the
 * roaming folder that origin.txt names, falling back to the folder named by HashedName. Every
 * check asks platform::DefaultFS() afresh.
 */
#include "mt5/folders.h"

#include <openssl/evp.h>

#include "appdir/appdir.h"
#include "mt5/fault.h"
#include "mt5/journal.h"
#include "mt5/text.h"
#include "platform/fs.h"
#include "platform/windows_folders.h"
#include "wine/wine.h"

namespace kvn::mt5 {
namespace {

// A Windows path as dataDirByOrigin compares it: cleaned, no trailing separators.
std::string originForm(std::string_view w) {
  // Trimming comes first so padding does not survive cleaning; stripping trailing separators then
  // makes "C:\A\" compare equal to "C:\A".
  std::string s = CleanWindowsPath(Trim(w));
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

}  // namespace

bool isDir(const fs::path& p) {
  auto st = platform::DefaultFS().Stat(p);
  return st.ok() && st->is_dir;
}

bool isFile(const fs::path& p) {
  auto st = platform::DefaultFS().Stat(p);
  return st.ok() && !st->is_dir;
}

bool present(const fs::path& p) {
  return platform::DefaultFS().Stat(p).ok();
}

fs::path InstallFolder(const fs::path& install_path) {
  return CleanPath(CleanPath(install_path).parent_path());
}

std::string HashedName(std::string_view windows_folder) {
  // UTF-16 LE code units of the upper-cased text, no mark, no terminator.
  std::string units = encodeUTF16({UpperCase(windows_folder)}).substr(2);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the digest size (16 for MD5), so the loop writes 32 upper-case hex digits, high
  // nibble first.
  EVP_Digest(units.data(), units.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

Result<fs::path> terminalRoot() {
  KVN_ASSIGN_OR_RETURN(fs::path roaming, platform::RoamingAppDataDir());
  return roaming / "MetaQuotes" / "Terminal";
}

Result<Hashed> hashedDataDir(const fs::path& install_folder) {
  KVN_ASSIGN_OR_RETURN(fs::path root, terminalRoot());
  return Hashed{root, root / HashedName(platform::WindowsPathOf(install_folder))};
}

fs::path dataDirByOrigin(const fs::path& root, const fs::path& install_folder) {
  const std::string wanted = originForm(platform::WindowsPathOf(CleanPath(install_folder)));
  auto names = platform::DefaultFS().List(root);
  if (!names.ok()) return {};
  for (const auto& name : *names) {
    const fs::path dir = root / name;
    if (!isDir(dir)) continue;
    auto lines = readUTF16(dir / "origin.txt");
    // Only the first line of origin.txt counts; an unreadable or empty file skips the folder.
    if (!lines.ok() || lines->empty()) continue;
    // The first match in List's order wins.
    if (EqualFold(originForm((*lines)[0]), wanted)) return dir;
  }
  return {};
}

fs::path roamingOf(const fs::path& install_folder) {
  auto h = hashedDataDir(install_folder);
  if (!h.ok()) return {};
  if (fs::path by_origin = dataDirByOrigin(h->root, install_folder); !by_origin.empty()) {
    return by_origin;
  }
  // Here the hashed folder counts only if it exists, whereas DataDir's non-owned branch returns it
  // even when missing.
  return isDir(h->dir) ? h->dir : fs::path();
}

bool portable(const fs::path& install_folder) {
  if (wine::Detected()) return true;
  return isDir(install_folder / "logs");
}

fs::path TerminalsDir(const fs::path& local) {
  return local / "terminals";
}

bool Owned(const fs::path& local, const fs::path& path) {
  if (local.empty() || path.empty()) return false;
  const fs::path rel = CleanPath(path).lexically_relative(CleanPath(TerminalsDir(local)));
  const std::string r = rel.generic_string();
  // An empty rel or "." means path is the terminals folder itself; a leading ".." means it lies
  // outside, e.g. "../terminals-old/terminal64.exe".
  return !r.empty() && r != "." && !r.starts_with("..");
}

bool owned(const fs::path& install_path) {
  auto local = appdir::Local();
  return local.ok() && Owned(*local, install_path);
}

Result<fs::path> DataDir(const fs::path& install_path) {
  const fs::path folder = InstallFolder(install_path);
  if (folder.empty() || folder == ".") return MakeFault(kNotFound, ErrEmptyInstallPath);
  // The install folder wins when there is no roaming folder or on a tie.
  if (owned(install_path)) {
    const fs::path roaming = roamingOf(folder);
    if (!roaming.empty()) {
      // Any real time is later than none (the zero time).
      if (lastJournal(roaming) > lastJournal(folder)) return roaming;
    }
    return folder;
  }
  if (!portable(folder)) {
    KVN_ASSIGN_OR_RETURN(Hashed h, hashedDataDir(folder));
    const fs::path by_origin = dataDirByOrigin(h.root, folder);
    // A by-origin folder equal to the hashed one (ignoring case) gives h.dir; a different folder
    // naming this install wins over the hash.
    if (by_origin.empty() || SamePathFold(by_origin, h.dir)) return h.dir;
    return by_origin;
  }
  return folder;
}

}  // namespace kvn::mt5
