/*
 * Fetches the terminal installer, checks it, runs it and waits for a usable terminal.
 * downloadSetup sends one GET and rejects a bad status, a broken or oversized body, a length
 * mismatch with Content-Length, and a size or digest that differs from the published one. It then
 * writes the body to a randomly named owner-only file, which must pass whole(). Install runs that
 * file with /auto through runInstaller and polls Resolve(""); InstallBase starts it elevated into
 * the base folder and polls Base. Both bound the work with a 20-minute timeout and delete the
 * installer on return through scope guards.
 */
#include "mt5/install.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/pe.h"
#include "mt5/terminal.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/processes.h"
#include "wine/wine.h"

namespace kvn::mt5 {
namespace {

// Known codes get their reason phrase ("404 Not Found"); others give just the number ("418").
std::string statusLine(int code) {
  const char* text = "";
  switch (code) {
    case 301:
      text = "Moved Permanently";
      break;
    case 302:
      text = "Found";
      break;
    case 400:
      text = "Bad Request";
      break;
    case 403:
      text = "Forbidden";
      break;
    case 404:
      text = "Not Found";
      break;
    case 500:
      text = "Internal Server Error";
      break;
    case 502:
      text = "Bad Gateway";
      break;
    case 503:
      text = "Service Unavailable";
      break;
    default:
      break;
  }
  return *text ? Format("%d %s", code, text) : Format("%d", code);
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 fills 32 bytes, written as 64 lower-case hex digits and compared exactly with
  // InstallerSource::sha256.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Error unverified(std::string_view why) {
  // The text carries the reason, while wrapping ErrInstallerUnverified keeps Is() matches on the
  // sentinel working.
  return MakeFault(kDownload, Error::Wrapping(Format("%s: %s", ErrInstallerUnverified.Text(), why),
                                              ErrInstallerUnverified));
}

using std::chrono::minutes;
using std::chrono::seconds;

constexpr Duration kInstallLimit = minutes(20);
constexpr Duration kDownloadLimit = minutes(5);
constexpr Duration kLookEvery = seconds(3);

// Deletes the installer when the install ends, whatever its outcome.
struct DeleteAtEnd {
  fs::path path;
  ~DeleteAtEnd() { (void)platform::DefaultFS().Remove(path); }  // a missing file is fine
};

// Ends a context made for one install when the install ends.
struct CancelAtEnd {
  std::function<void()> cancel;
  // Calls cancel unconditionally, so it must hold a callable; WithTimeout supplies one.
  ~CancelAtEnd() { cancel(); }
};

// What the task that waits for the installer tells the install; guarded by mu.
struct InstallerRun {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;  // the process ended; until then its id is still its own
  int code = 0;
};

// Runs the installer with "/auto" and waits for it to end, or for the context to end,
// which ends the installer. The installer's error: a failure to start, a non-zero exit,
// or being ended.
Status runInstaller(const Context& ctx, const fs::path& setup, const InstallOptions& opt) {
  KVN_ASSIGN_OR_RETURN(const std::uint32_t pid, platform::StartDetached(setup, {"/auto"}, {}));
  // Shared so the waiting task, which may outlive this call, keeps the state alive.
  auto run = std::make_shared<InstallerRun>();
  opt.tasks->Go("mt5 installer wait", [run, pid] {
    // The id names this installer only until WaitExit below releases it, so every use of the id
    // here is ordered by run->mu.
    const int code = platform::WaitEnded(pid);  // not released yet: the id stays its own
    {
      std::lock_guard lk(run->mu);
      run->ended = true;
      run->code = code;
    }
    run->cv.notify_all();
    (void)platform::WaitExit(pid);  // released; its exit was read above
  });
  std::unique_lock lk(run->mu);
  // The predicate is tested under lk, so an end reported before the wait begins is not missed.
  auto done = opt.clock->Wait(ctx, lk, run->cv, std::nullopt, [&] { return run->ended; });
  if (!done.ok()) {
    // Under mu the waiting task cannot mark it ended and release it, so the id is its own.
    if (!run->ended) platform::EndProcess(pid, /*forced=*/true);
    return Errorf("the installer was ended: %w", done.error());
  }
  // Read while lk still holds mu after ended became true, so this is the value the task stored.
  if (run->code != 0) return Errorf("the installer exited with code %d", run->code);
  return {};
}

}  // namespace

Result<fs::path> downloadSetup(const Context& ctx, api::Transport& transport,
                               const InstallerSource& source, log::Logger& logger) {
  logger.Log(log::Level::kInfo, "downloading MetaTrader 5 installer", {});
  api::HttpRequest req{"GET", source.url, {}, std::nullopt};
  auto answer = transport.Send(ctx, req, kMaxInstallerBytes);
  if (!answer.ok()) {
    // The context's own end passes through unwrapped rather than as a download Fault, so Is() on
    // it still matches at the caller.
    if (Is(answer.error(), ErrCanceled) || Is(answer.error(), ErrDeadlineExceeded)) {
      return answer.error();
    }
    return MakeFault(kDownload, Errorf("mt5: downloading installer: %w", answer.error()));
  }
  if (answer->status != 200) {
    return MakeFault(kDownload,
                     Errorf("mt5: installer download returned %s", statusLine(answer->status)));
  }
  if (answer->body_error) {
    return MakeFault(kDownload, Errorf("mt5: downloading installer: %w", *answer->body_error));
  }
  const std::string& body = answer->body;
  // A body that hit kMaxInstallerBytes may be cut short, so it is refused before any other check.
  if (answer->at_limit) return unverified("larger than any installer");
  // Compared as decimal text: a header of "5000" against a 4096-byte body fails; a missing header
  // skips the check.
  if (auto len = answer->Header("Content-Length"); len && *len != std::to_string(body.size())) {
    return unverified("the download broke off");
  }
  // A zero size or an empty digest means unpublished, and that check is skipped.
  if (source.size != 0 && body.size() != source.size) return unverified("size differs");
  if (!source.sha256.empty() && sha256Hex(body) != source.sha256)
    return unverified("digest differs");

  auto& fsys = platform::DefaultFS();
  // Eight random bytes give sixteen hex digits in the name; CreateExclusive fails rather than
  // overwrite an existing file.
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1)
    return MakeFault(kDownload, Errorf("mt5: no random source"));
  std::string name = "kvn-mt5setup-";
  for (unsigned char c : rnd) name += Format("%02x", c);
  const fs::path path = platform::TempDir() / (name + ".exe");
  if (Status s = fsys.CreateExclusive(path, body, 0700); !s.ok()) {
    return MakeFault(kDownload, Errorf("mt5: %w", s.error()));
  }
  // No DeleteAtEnd guards the file yet, so a failing file is removed here.
  if (!whole(path)) {
    (void)fsys.Remove(path);  // never started
    return unverified("not a whole Windows program");
  }
  return path;
}

Status Install(const Context& parent, log::Logger& logger, const InstallOptions& opt) {
  const Clock& clock = *opt.clock;
  // One 20-minute deadline covers the download, the installer and the polling; CancelAtEnd
  // releases it on every return.
  auto [ctx, cancel] = WithTimeout(parent, clock, kInstallLimit);
  CancelAtEnd cancel_at_end{cancel};
  std::optional<api::Transport> own;
  api::Transport* transport = opt.transport;
  // `own` lives on this frame, so the transport outlives every use below.
  if (transport == nullptr) transport = &own.emplace(clock);
  KVN_ASSIGN_OR_RETURN(fs::path setup, downloadSetup(ctx, *transport, opt.source, logger));
  // From here every return deletes the installer, including a failed run or a slow install.
  DeleteAtEnd delete_at_end{setup};

  logger.Log(log::Level::kInfo, "installing MetaTrader 5 — this takes a couple of minutes", {});
  const Status ran = runInstaller(ctx, setup, opt);
  // The time allowed for the terminal to appear: 300 s after a clean exit, and 90 s after an
  // error, when the terminal may still be in place.
  Duration allow = seconds(300);
  if (!ran.ok()) {
    logger.Log(log::Level::kWarn,
               "the MetaTrader 5 installer ended with an error — looking whether the terminal is "
               "there anyway",
               {{"error", ran.error()}});
    allow = seconds(90);
  }
  const TimePoint start = clock.Now();
  for (;;) {
    // Looks before sleeping and checks the limit after it: with 90 s allowed, looks run at 0, 3,
    // …, 87 s, and the sleep ending at 90 s returns without another look.
    if (!Resolve("").empty()) {
      logger.Log(log::Level::kInfo, "MetaTrader 5 installed", {});
      return {};
    }
    KVN_RETURN_IF_ERROR(clock.SleepFor(ctx, kLookEvery));
    if (clock.Now() - start >= allow) {
      // The installer's own error is reported in preference to slowness.
      if (!ran.ok()) return MakeFault(kInstaller, Errorf("mt5: installer failed: %w", ran.error()));
      return MakeFault(kInstallerSlow, ErrInstallerSlowRepair);
    }
  }
}

fs::path BaseDir(const fs::path& local) {
  return local / "metatrader";
}

fs::path Base(const fs::path& local) {
  if (wine::Detected()) return Resolve("");
  const fs::path exe = BaseDir(local) / std::string(kTerminalExe);
  // An executable without a Config folder beside it is not counted as a base.
  if (isFile(exe) && isDir(BaseDir(local) / "Config")) return exe;
  return {};
}

Result<fs::path> InstallBase(const Context& parent, const fs::path& local, log::Logger& logger,
                             const InstallOptions& opt) {
  // An existing base returns before any timeout or network use.
  if (fs::path base = Base(local); !base.empty()) return base;
  // Under Wine, Base already asked Resolve(""), so reaching here means the image has no terminal.
  if (wine::Detected()) return MakeFault(kNoInstall, ErrImageHasNoTerminal);
  const Clock& clock = *opt.clock;
  auto [ctx, cancel] = WithTimeout(parent, clock, kInstallLimit);
  CancelAtEnd cancel_at_end{cancel};
  // Refused while a permission prompt is open, before anything is downloaded.
  if (questionWaiting()) return MakeFault(kInstaller, ErrQuestionWaiting);

  std::optional<api::Transport> own;
  api::Transport* transport = opt.transport;
  if (transport == nullptr) transport = &own.emplace(clock);
  // The download has its own 5-minute limit inside the 20-minute one; whichever ends first cancels
  // it.
  auto [download_ctx, download_cancel] = WithTimeout(ctx, clock, kDownloadLimit);
  CancelAtEnd download_cancel_at_end{download_cancel};
  KVN_ASSIGN_OR_RETURN(fs::path setup, downloadSetup(download_ctx, *transport, opt.source, logger));
  DeleteAtEnd delete_at_end{setup};

  if (Status s = platform::DefaultFS().MakeDirs(local, kFolderMode); !s.ok()) {
    return MakeFault(kCopy, Errorf("mt5: %w", s.error()));
  }
  const fs::path dir = BaseDir(local);
  // The folder is placed inside double quotes on the command line below, so a quote in its text is
  // refused first.
  const std::string folder = platform::PathForProgram(setup, dir);
  if (folder.find('"') != std::string::npos) {
    // The quotes around the folder could not hold it: the installer would read other
    // arguments out of it.
    return MakeFault(kInstaller, Errorf("mt5: the installer was not started: %w",
                                        Errorf("the folder %q holds a double quote", folder)));
  }
  logger.Log(log::Level::kInfo,
             "installing the app's own MetaTrader 5 — this takes a couple of minutes",
             {{"dir", dir.string()}});
  auto pid = platform::StartElevated(setup, "/auto /path:\"" + folder + "\"");
  if (!pid.ok()) {
    return MakeFault(kInstaller, Errorf("mt5: the installer was not started: %w", pid.error()));
  }
  // The task only releases the process; success is judged by polling Base, not by the exit code.
  opt.tasks->Go("mt5 base installer release", [p = *pid] { (void)platform::WaitExit(p); });

  const TimePoint start = clock.Now();
  for (;;) {
    if (fs::path base = Base(local); !base.empty()) {
      // The context can cut these 5 s short, which returns its error instead of the base.
      KVN_RETURN_IF_ERROR(clock.SleepFor(ctx, seconds(5)));  // the installer finishes writing
      logger.Log(log::Level::kInfo, "the app's own MetaTrader 5 is installed",
                 {{"dir", dir.string()}});
      return base;
    }
    // Here the limit is checked before the sleep, unlike in Install, so the look at 480 s still
    // happens before the slow Fault.
    if (clock.Now() - start >= seconds(480)) return MakeFault(kInstallerSlow, ErrInstallerSlow);
    KVN_RETURN_IF_ERROR(clock.SleepFor(ctx, kLookEvery));
  }
}

}  // namespace kvn::mt5
