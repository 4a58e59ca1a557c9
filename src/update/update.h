// kvn::update: the self-updater. It decides whether the service's offer of a build is
// usable and newer, downloads the build beside the running program (resuming an
// interrupted download), checks its size and Ed25519 signature, stages it under a fixed
// name, checks that the staged program runs and reports the offered version, and swaps it
// in place of the running program at restart, with a way back. It also remembers the
// version the user last acknowledged, so the window can say once that an update landed.
//
// Owns the update files beside the running program's file E:
//   E + ".v" + version + ".part"  the download in progress (kept between tries to resume);
//                                 written without the run bit
//   E + ".new"                    the build whose size and signature passed (given the run
//                                 bit only then), waiting to be installed
//   E + ".old", E + ".old.<n>"    the replaced program, set aside at installation
// and `version.seen` in the data folder (plain text, 0600).
//
// Callers: the program entry (CleanupOldBinary and Landed at start, Apply at restart), its
// updater task (Check, Offer, Download, VerifyVersion) and the window (Acknowledge).
// Nothing here shows anything to the user: every failure is returned, with the fixed
// errors below for the cases the caller tells apart.
//
// Concurrency: an Updater serves one download at a time; its only user is the updater
// task, which also keeps checks from overlapping. During a download the stall timer runs
// on a thread of its own and only ends the download's context; Progress runs on the
// downloading thread. No lock is held across I/O or a callback. The free functions keep no
// state.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "platform/fs.h"

namespace kvn::api {
class Client;
}
namespace kvn::live {
class HttpClient;
}

namespace kvn::update {

// The vendor website's address, named in the message of an installation whose rollback
// failed. A setting; until the vendor's address is configured this placeholder stands.
inline constexpr std::string_view kPlaceholderWebsite = "https://korvane.example";

// What the updater is configured with.
struct Settings {
  // The public half of the key that signs the builds: 32 bytes in standard Base64 (44
  // characters). The placeholder is refused by New.
  std::string public_key{config::kPlaceholderUpdateKey};
  std::string website{kPlaceholderWebsite};
};

// The settings the configuration holds: `[server] update_key`; the website stays the
// placeholder.
Settings SettingsFrom(const config::Config& c);

// Fixed failures that callers tell apart with Is().
inline const Error ErrNotServed = Error::Fixed("the offered build is no longer served");
inline const Error ErrSignature = Error::Fixed("update rejected: signature verification failed");
inline const Error ErrStalled = Error::Fixed("the download stopped receiving");
inline const Error ErrSlowStart = Error::Fixed("the staged binary was slow to start");
inline const Error ErrInUse = Error::Fixed("the downloaded file is in use");
// The configured public key does not decode to 32 bytes, or it is a point of small order
// (the all-zero placeholder among them), for which signatures can be forged without any
// private key.
inline const Error ErrPublicKey = Error::Fixed("embedded public key is invalid");

// Limits.
inline constexpr std::int64_t kMaxBinary = 104'857'600;  // the largest accepted build
inline constexpr std::chrono::hours kDownloadLimit{2};   // a whole download
inline constexpr std::chrono::seconds kStallLimit{60};   // no byte for this long: stalled
inline constexpr int kMaxRequests = 4;                   // per download, on gateway errors
inline constexpr std::chrono::seconds kRetryPause{3};
inline constexpr std::chrono::seconds kVerifyLimit{60};  // the staged program's answer
inline constexpr int kRenameTries = 6;
inline constexpr std::chrono::seconds kRenamePause{2};

// A version: major, minor, patch, ordered numerically in that order.
struct VersionNumbers {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  auto operator<=>(const VersionNumbers&) const = default;
};

// One leading "v" skipped, then three decimal numbers separated by dots; anything after
// the third is ignored ("1.8.2-beta" reads as 1.8.2). Errors: "empty version"; "version %q
// is not MAJOR.MINOR.PATCH" (the text without its "v").
Result<VersionNumbers> parseVersion(std::string_view text);
// True when both parse and a is newer than b.
bool Newer(std::string_view a, std::string_view b);

// A usable offer.
struct Available {
  std::string Version;
  std::string BinaryURL;   // the address of the program file
  std::string Signature;   // 64 bytes
  bool Mandatory = false;  // the running version is below the service's minimum
};

struct Options {
  const Clock* clock = nullptr;        // every limit, pause and timer; default: system
  platform::FileSystem* fs = nullptr;  // default: DefaultFS()
  std::filesystem::path program;       // E; empty: the running program's own file
  live::HttpClient* http = nullptr;    // downloads; default: the updater's own client
  Settings settings;
};

class Updater {
 public:
  // An updater for the running version `current`, asking `client` (may be null: Check then
  // fails) for offers. Errors: "current version: %w" (so a development build "dev" gets
  // none); ErrPublicKey.
  static Result<std::unique_ptr<Updater>> New(std::string_view current,
                                              std::shared_ptr<api::Client> client,
                                              Options opts = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Called with the bytes done and the total expected (-1 or 0 when the size is not
  // announced) during Download, on the downloading thread. Set it before Download.
  std::function<void(std::int64_t done, std::int64_t total)> Progress;

  // Asks the service's version endpoint and passes its five fields to Offer. The
  // endpoint's error is passed on.
  Result<std::optional<Available>> Check(const Context& ctx);

  // None when the running version is not older than `latest`. Errors: "server latest
  // version: %w"; "server offered %s with an unusable signature" (not Base64 of 64 bytes);
  // "server offered %s without a binary URL". The download address (for people) is unused.
  Result<std::optional<Available>> Offer(std::string_view latest, std::string_view minimum,
                                         std::string_view download_url, std::string_view binary_url,
                                         std::string_view signature) const;

  // Downloads the offered build into E + ".v<version>.part" (resuming from its size with a
  // range request; other versions' downloads are removed), checks its size and signature,
  // renames it to E + ".new" and only then gives it the run bit. Gives E + ".new".
  // Errors:
  //  - "downloading update: %w": a transport failure, or the context ending during a pause
  //    between gateway errors (502, 503, 504, 520-527: at most 4 requests, 3 s apart);
  //  - ErrNotServed on 404 or 410, "downloading update: the partial download does not
  //    match the build, starting over" on 416 (both remove the download);
  //  - "downloading update: HTTP %d" on any other status;
  //  - "downloading update (%d bytes kept, it resumes from there): %w" when the body broke
  //    off, wrapping ErrStalled after 60 s without a byte, the context's error at the
  //    2-hour limit, or the read or write error; the download stays for the next try;
  //  - "downloaded binary is implausibly large" (over kMaxBinary; removed);
  //  - ErrSignature (removed: a file that fails never runs and never becomes E + ".new");
  //  - "staging update: %w" when a file cannot be opened, read or made runnable, and
  //    "staging update: %w (%w)" wrapping ErrInUse when the rename to E + ".new" fails.
  Result<std::filesystem::path> Download(const Context& ctx, const Available& a);

 private:
  Updater() = default;
  Result<std::filesystem::path> programFile() const;
  bool verify(std::string_view data, std::string_view signature) const;

  VersionNumbers current_{};
  std::shared_ptr<api::Client> client_;
  const Clock* clock_ = nullptr;
  platform::FileSystem* fs_ = nullptr;
  std::filesystem::path program_;
  std::unique_ptr<live::HttpClient> own_http_;
  live::HttpClient* http_ = nullptr;
  std::shared_ptr<void> key_;  // the library's public key (EVP_PKEY*)
};

// Renames `from` to `to`, trying again while the target is held: up to kRenameTries tries,
// kRenamePause apart on `clock` (not after the last one, nor once ctx is done). The last
// error is returned.
Status renameWhenFree(const Context& ctx, const Clock& clock, platform::FileSystem& fsys,
                      const std::filesystem::path& from, const std::filesystem::path& to);

// Runs the staged program with the single argument "version" (for at most kVerifyLimit on
// `clock`) and checks that the second word it prints is `expected`. Errors: "staged binary
// did not answer within 1m0s, it is tried again at the next check (%w)" wrapping
// ErrSlowStart; "staged binary does not run: %w" (it could not start, or it ended with a
// status other than 0: "exit status %d"); "staged binary reported %q" (fewer than two
// words); the parse error of the reported version; "staged binary is %s, the server
// offered it as %s".
Status VerifyVersion(const Context& ctx, const std::filesystem::path& staged,
                     std::string_view expected, const Clock& clock = SystemClock::Instance());

// The undo of an installation: puts the new program back as the staged file and the old
// one back in place, ignoring errors.
using Undo = std::function<void()>;

// Finds E and installs the staged file there (applyAt).
Result<Undo> Apply(const std::filesystem::path& staged, const Settings& settings = {},
                   platform::FileSystem& fsys = platform::DefaultFS());
// Moves E aside (asideName), then the staged file S into E's place. Errors: "moving current
// binary aside: %w" (nothing changed); "installing update: %w" (E is back in place);
// "installing update failed (%w) AND rollback failed (%v) — reinstall from <website>".
Result<Undo> applyAt(platform::FileSystem& fsys, const std::filesystem::path& exe,
                     const std::filesystem::path& staged, std::string_view website);
// The first of E + ".old", E + ".old.1" … E + ".old.15" that is absent or could be
// removed; E + ".old" when all are held.
std::filesystem::path asideName(platform::FileSystem& fsys, const std::filesystem::path& exe);

// Removes E + ".old", E + ".new" and every E + ".old.*", ignoring every error.
void CleanupOldBinary(platform::FileSystem& fsys = platform::DefaultFS());
void cleanupAt(platform::FileSystem& fsys, const std::filesystem::path& exe);

// The version that ran before `current` when this is its first run since an update, else
// "". A missing or unreadable `version.seen` is written with `current` (0600) and gives "".
// Leaves an existing file as it is.
std::string Landed(std::string_view current, platform::FileSystem& fsys = platform::DefaultFS());
// Writes `version` into `version.seen` (0600), replacing it. Errors: the data folder's or
// the write's.
Status Acknowledge(std::string_view version, platform::FileSystem& fsys = platform::DefaultFS());

}  // namespace kvn::update
