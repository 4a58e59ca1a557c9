// The staged program's check, the swap at restart, the clean-up and the landed version.

#include <vector>

#include "appdir/appdir.h"
#include "base/format.h"
#include "base/numbers.h"
#include "platform/program.h"
#include "update/update.h"

namespace kvn::update {

namespace fs = std::filesystem;

namespace {

// Lives in the app data folder and holds the last version acknowledged as running.
constexpr std::string_view kSeenFile = "version.seen";

// A whole number of seconds as Go prints a duration ("1m0s", "1h2m3s", "45s").
std::string durationText(std::chrono::seconds d) {
  // Worked example: 3723 gives "1h" from 3723 / 3600, then "2m" from 3723 / 60 % 60, then "3s". 60
  // skips the hours and gives "1m0s". Hours are not reduced, so 90000 gives "25h0m0s".
  const auto s = d.count();
  std::string out;
  if (s >= 3600) out += Format("%dh", s / 3600);
  if (s >= 60) out += Format("%dm", s / 60 % 60);
  out += Format("%ds", s % 60);
  return out;
}

// Splits on ASCII whitespace and skips runs of it, so no empty word is returned. For example, "  a
// b  " gives {"a", "b"}, and an empty or all-blank string gives none.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

Status VerifyVersion(const Context& ctx, const fs::path& staged, std::string_view expected,
                     const Clock& clock) {
  // The run is bounded by kVerifyLimit on the given clock, and end() releases the timer as soon as
  // the run returns.
  auto [limited, end] = WithTimeout(ctx, clock, kVerifyLimit);
  auto ran = platform::RunForOutput(limited, staged, {"version"});
  end();
  if (!ran.ok()) {
    // Reports a slow start only when the timeout here expired. If the caller's own context is
    // done, the run error is returned as is.
    if (Is(ran.error(), ErrDeadlineExceeded) && !ctx.Done()) {
      return Errorf(
          "staged binary did not answer within %s, it is tried again at the next check (%w)",
          durationText(kVerifyLimit), ErrSlowStart);
    }
    return Errorf("staged binary does not run: %w", ran.error());
  }
  if (ran->exit_code != 0) {
    return Errorf("staged binary does not run: %w", Errorf("exit status %d", ran->exit_code));
  }
  const std::vector<std::string_view> w = words(ran->output);
  // The version is the second word, so output with fewer than two words is refused with the
  // trimmed output quoted.
  if (w.size() < 2) return Errorf("staged binary reported %q", TrimSpace(ran->output));
  KVN_ASSIGN_OR_RETURN(VersionNumbers got, parseVersion(w[1]));
  KVN_ASSIGN_OR_RETURN(VersionNumbers want, parseVersion(expected));
  // The versions are compared after parsing, so "v1.3.0" and "1.3.0-rc1" both match 1.3.0, while
  // the error quotes the text as reported.
  if (got != want)
    return Errorf("staged binary is %s, the server offered it as %s", w[1], expected);
  return OkStatus();
}

// Tries ".old", then ".old.1" up to ".old.15", 16 names in all. A name is usable when removing it
// succeeds or it does not exist. If all 16 are held, the plain ".old" is returned even though it
// is occupied, and the rename onto it decides the outcome.
fs::path asideName(platform::FileSystem& fsys, const fs::path& exe) {
  for (int n = 0; n <= 15; ++n) {
    fs::path candidate = exe.string() + (n == 0 ? ".old" : ".old." + std::to_string(n));
    Status st = fsys.Remove(candidate);
    if (st.ok() || Is(st.error(), platform::ErrNotExist)) return candidate;
    // Held (by an earlier instance still running, say): the next name.
  }
  return exe.string() + ".old";
}

Result<Undo> applyAt(platform::FileSystem& fsys, const fs::path& exe, const fs::path& staged,
                     std::string_view website) {
  const fs::path aside = asideName(fsys, exe);
  // If this rename fails, nothing has moved yet and the error is returned as is.
  if (Status st = fsys.Rename(exe, aside); !st.ok()) {
    return Errorf("moving current binary aside: %w", st.error());
  }
  Status installed = fsys.Rename(staged, exe);
  if (installed.ok()) {
    platform::FileSystem* f = &fsys;
    // Undo reverses both renames in order: the new program goes back to the staged name, then the
    // old one goes back to exe. Both errors are ignored.
    return Undo([f, exe, staged, aside] {
      (void)f->Rename(exe, staged);  // best effort: the old program matters most
      (void)f->Rename(aside, exe);
    });
  }
  // The swap failed after the old program was moved aside, so it is moved back. If that fails too,
  // the error names both failures and where to reinstall from.
  if (Status back = fsys.Rename(aside, exe); !back.ok()) {
    return Errorf("installing update failed (%w) AND rollback failed (%v) — reinstall from %s",
                  installed.error(), back.error(), website);
  }
  return Errorf("installing update: %w", installed.error());
}

Result<Undo> Apply(const fs::path& staged, const Settings& settings, platform::FileSystem& fsys) {
  KVN_ASSIGN_OR_RETURN(fs::path exe, platform::OwnProgramFile(), "installing update");
  return applyAt(fsys, exe, staged, settings.website);
}

// Removes ".old", ".new" and any ".old.N" next to exe. Partial downloads and other files stay, and
// every error, including an unlistable folder, is ignored.
void cleanupAt(platform::FileSystem& fsys, const fs::path& exe) {
  (void)fsys.Remove(exe.string() + ".old");
  (void)fsys.Remove(exe.string() + ".new");
  const std::string prefix = exe.filename().string() + ".old.";
  auto names = fsys.List(exe.parent_path());
  if (!names.ok()) return;
  for (const std::string& n : *names) {
    if (n.starts_with(prefix)) (void)fsys.Remove(exe.parent_path() / n);
  }
}

void CleanupOldBinary(platform::FileSystem& fsys) {
  auto exe = platform::OwnProgramFile();
  if (exe.ok()) cleanupAt(fsys, *exe);
}

std::string Landed(std::string_view current, platform::FileSystem& fsys) {
  auto path = appdir::Path(kSeenFile, fsys);
  if (!path.ok()) return {};
  // An unreadable file counts as a first run: the current version is written and nothing is
  // announced.
  auto seen = fsys.ReadFile(*path);
  if (!seen.ok()) {
    // The first run here: nothing to announce.
    (void)platform::WriteOwnerOnly(fsys, *path, current);
    return {};
  }
  const std::string_view before = TrimSpace(*seen);
  // The file is not rewritten here, so the earlier version is announced on every call until
  // Acknowledge stores the current one. A blank file announces nothing.
  if (!before.empty() && before != current) return std::string(before);
  return {};
}

Status Acknowledge(std::string_view version, platform::FileSystem& fsys) {
  KVN_ASSIGN_OR_RETURN(fs::path path, appdir::Path(kSeenFile, fsys));
  return platform::WriteOwnerOnly(fsys, path, version);
}

}  // namespace kvn::update
