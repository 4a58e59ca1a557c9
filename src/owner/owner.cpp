#include "owner/owner.h"

#include <optional>
#include <string>
#include <vector>

#include "appdir/appdir.h"
#include "base/log.h"
#include "base/numbers.h"

namespace kvn::owner {
namespace {

namespace fs = std::filesystem;
using platform::FileSystem;

constexpr std::string_view kOwnerFile = "owner";
constexpr std::string_view kAccounts = "accounts";
constexpr std::string_view kConfigName = "config.toml";
constexpr std::string_view kTerminals = "terminals";

struct Move {
  fs::path from;
  fs::path to;
};

// Moves `from` to `to` without ever replacing an existing `to`, creating the folder that
// will hold it (0700). A `from` that does not exist is nothing to move: the answer is then
// false, and true after a real move.
Result<bool> move(FileSystem& fsys, const fs::path& from, const fs::path& to) {
  if (Result<platform::FileInfo> st = fsys.Stat(from); !st.ok()) {
    if (Is(st.error(), platform::ErrNotExist)) return false;
    return st.error();
  }
  KVN_RETURN_IF_ERROR(fsys.MakeDirs(to.parent_path(), platform::kDirMode));
  KVN_RETURN_IF_ERROR(fsys.RenameNoReplace(from, to));
  return true;
}

// Moves back, last first, what `done` moved. Errors are logged and otherwise ignored: the
// error that started the undo is the one the caller reports.
void undo(FileSystem& fsys, const std::vector<Move>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    if (Result<bool> r = move(fsys, it->to, it->from); !r.ok()) {
      log::Warn("owner: moving back failed",
                {{"from", it->to.string()}, {"to", it->from.string()}, {"error", r.error()}});
    }
  }
}

// The move that failed, and why; no error when every move succeeded.
struct Failed {
  const Move* move = nullptr;
  std::optional<Error> error;
};

// Performs `moves` in order and appends each real move to `done`. On failure answers the
// failed move with its error; `done` then holds the moves made before it.
Failed perform(FileSystem& fsys, const std::vector<Move>& moves, std::vector<Move>& done) {
  for (const Move& m : moves) {
    Result<bool> r = move(fsys, m.from, m.to);
    if (!r.ok()) return {&m, r.error()};
    if (*r) done.push_back(m);
  }
  return {};
}

// The moves that carry one account's data between the places in use (`config_path`, the
// local folder's terminals, the data folder's items) and its set-aside folders.
std::vector<Move> accountMoves(const fs::path& config_path, const fs::path& data,
                               const fs::path& local, const fs::path& aside,
                               const fs::path& aside_local, bool to_aside) {
  std::vector<Move> moves;
  auto add = [&](fs::path in_use, fs::path set_aside) {
    if (to_aside) {
      moves.push_back({std::move(in_use), std::move(set_aside)});
    } else {
      moves.push_back({std::move(set_aside), std::move(in_use)});
    }
  };
  add(config_path, aside / kConfigName);
  add(local / kTerminals, aside_local / kTerminals);
  for (std::string_view item : kSetAsideItems) add(data / item, aside / item);
  return moves;
}

}  // namespace

std::int64_t Of(FileSystem& fsys) {
  Result<fs::path> p = appdir::Path(kOwnerFile, fsys);
  if (!p.ok()) return 0;
  Result<std::string> text = fsys.ReadFile(*p);
  if (!text.ok()) return 0;
  return ParseInt(TrimSpace(*text)).value_or(0);
}

Status Keep(std::int64_t id, FileSystem& fsys) {
  KVN_ASSIGN_OR_RETURN(fs::path p, appdir::Path(kOwnerFile, fsys));
  return platform::WriteOwnerOnly(fsys, p, std::to_string(id));
}

Switched Switch(const fs::path& config_path, std::int64_t from, std::int64_t to, FileSystem& fsys) {
  Result<fs::path> data = appdir::Dir(fsys);
  if (!data.ok()) return {false, data.error()};
  Result<fs::path> local = appdir::Local(fsys);
  if (!local.ok()) return {false, local.error()};

  const fs::path aside = *data / kAccounts / std::to_string(from);
  if (Status s = fsys.MakeDirs(aside, platform::kDirMode); !s.ok()) {
    return {false, Errorf("owner: %w", s.error())};
  }
  const std::vector<Move> set_aside =
      accountMoves(config_path, *data, *local, aside, *local / kAccounts / std::to_string(from),
                   /*to_aside=*/true);
  std::vector<Move> done;
  if (Failed f = perform(fsys, set_aside, done); f.error) {
    undo(fsys, done);
    return {false,
            Errorf("owner: setting %s aside: %w", f.move->from.filename().string(), *f.error)};
  }

  const fs::path back = *data / kAccounts / std::to_string(to);
  const fs::path back_local = *local / kAccounts / std::to_string(to);
  const bool brought_back = platform::Exists(fsys, back / kConfigName);
  if (brought_back) {
    const std::vector<Move> bring_back =
        accountMoves(config_path, *data, *local, back, back_local, /*to_aside=*/false);
    // One list of everything moved, so that a failure puts both accounts back as they were.
    if (Failed f = perform(fsys, bring_back, done); f.error) {
      undo(fsys, done);
      return {false,
              Errorf("owner: bringing %s back: %w", f.move->from.filename().string(), *f.error)};
    }
    (void)fsys.Remove(back);        // only an emptied folder goes; anything left stays
    (void)fsys.Remove(back_local);  // the same
  }
  return {brought_back, Keep(to, fsys)};
}

}  // namespace kvn::owner
