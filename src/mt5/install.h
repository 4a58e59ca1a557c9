// Fetching the MetaTrader 5 installer. The installer is a program from an outside party
// that is later started with the user's permission: it is taken only when it arrived whole
// (the answer's length, no broken body) and is a whole Windows program, and, when the
// setting publishes them, of the published size and SHA-256 digest. Anything else is
// deleted and never started.
//
// Runs on the caller's task; the context bounds the download. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "api/transport.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"

namespace kvn::mt5 {

namespace fs = std::filesystem;

// Where the installer comes from (a setting); size and digest are checked when set.
struct InstallerSource {
  std::string url = "https://download.mql5.com/cdn/web/metaquotes.software.corp/mt5/mt5setup.exe";
  std::uint64_t size = 0;  // 0: not published
  std::string sha256;      // lower-case hex; "": not published
};

// The largest installer taken (the real one is a few megabytes).
inline constexpr std::size_t kMaxInstallerBytes = 256u << 20;

// Downloads the installer into "kvn-mt5setup-<random>.exe" in the temporary folder
// (owner-only, 0700) and returns its path. Failures are download Faults: "mt5: downloading
// installer: <cause>", "mt5: installer download returned <status line>", and, wrapping
// ErrInstallerUnverified, a download that broke off or does not match.
Result<fs::path> downloadSetup(const Context& ctx, api::Transport& transport,
                               const InstallerSource& source, log::Logger& logger);

}  // namespace kvn::mt5
