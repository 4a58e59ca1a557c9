/*
 * Keeps events in a SQLite table keyed by a sequence number and hands them to an uploader. Open
 * reads the highest number and the row count once. Add inserts, then trims and signals; Pending
 * reads oldest first; confirm deletes up to an acknowledged number. last_ and count_ are kept
 * beside the table under mu_, so no statement has to count rows again. A separate wake flag lets
 * AwaitWake sleep until an Add, a deadline or cancellation, and after Close each method either
 * fails with ErrClosed or does nothing.
 */
#include "live/outbox.h"

#include <algorithm>

#include "api/client.h"
#include "base/log.h"

namespace kvn::live {

namespace {

constexpr std::string_view kCreateOutbox =
    "CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY, profile TEXT NOT NULL, "
    "type TEXT NOT NULL, at TEXT NOT NULL, data TEXT NOT NULL)";
constexpr std::string_view kCreateMeta =
    "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT NOT NULL)";

const Error ErrClosed = Error::Fixed("live outbox: closed");

// Reads the first column of the first row, or 0 when the query gives no row.
Result<std::int64_t> scalar(sqlite::Db& db, std::string_view sql) {
  KVN_ASSIGN_OR_RETURN(sqlite::Stmt st, db.Prepare(sql));
  KVN_ASSIGN_OR_RETURN(bool row, st.Step());
  return row ? st.Int(0) : 0;
}

}  // namespace

Result<std::unique_ptr<Outbox>> Outbox::Open(const std::filesystem::path& path,
                                             const Clock& clock) {
  // A failure after the open closes the database as the Db goes out of scope.
  KVN_ASSIGN_OR_RETURN(
      sqlite::Db db,
      sqlite::Db::Open(path.string(), {.wal = true, .busy_ms = 5000, .synchronous_normal = true}));
  KVN_RETURN_IF_ERROR(db.Exec(kCreateOutbox));
  KVN_RETURN_IF_ERROR(db.Exec(kCreateMeta));
  // COALESCE turns an empty table's NULL into 0, so the first Add takes max(1, now in
  // microseconds).
  KVN_ASSIGN_OR_RETURN(std::int64_t last, scalar(db, "SELECT COALESCE(MAX(seq), 0) FROM outbox"));
  KVN_ASSIGN_OR_RETURN(std::int64_t count, scalar(db, "SELECT COUNT(*) FROM outbox"));
  std::unique_ptr<Outbox> out(new Outbox(std::move(db), clock));
  out->last_ = last;
  out->count_ = count;
  return out;
}

Outbox::~Outbox() {
  (void)Close();  // the database's own close cannot be reported from here
}

Status Outbox::Close() {
  std::lock_guard lk(mu_);
  if (!open_) return OkStatus();
  open_ = false;
  // Moving the connection into a local closes it here, under the lock, rather than when the Outbox
  // is destroyed; every method checks open_ first.
  sqlite::Db closing = std::move(db_);
  return OkStatus();  // the wrapper closes on destruction
}

Status Outbox::Add(const events::Event& e) {
  std::string data = events::DataJSON(e);  // before the lock
  std::string at = FormatRFC3339(e.At);
  {
    std::lock_guard lk(mu_);
    if (!open_) return ErrClosed;
    std::int64_t now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now().time_since_epoch())
            .count();
    // Example: last_ 1000 with a clock at 900 gives 1001, and a clock at 5000 gives 5000. Numbers
    // stay strictly rising even when the clock steps back or two adds share a microsecond.
    std::int64_t seq = std::max(last_ + 1, now_us);
    KVN_ASSIGN_OR_RETURN(
        sqlite::Stmt st,
        db_.Prepare("INSERT INTO outbox (seq, profile, type, at, data) VALUES (?, ?, ?, ?, ?)"));
    st.Bind(1, seq).Bind(2, e.Profile).Bind(3, e.Type).Bind(4, at).Bind(5, data);
    KVN_RETURN_IF_ERROR(st.Run());
    // last_ and count_ change only after the insert succeeded, so a failed insert leaves them
    // matching the table.
    last_ = seq;
    ++count_;
  }
  // trim takes mu_ again on its own, so another Add may come in between; it trims by whatever
  // count it then sees.
  trim();
  {
    std::lock_guard lk(wake_mu_);
    wake_ = true;
  }
  // wake_ is a single flag, so several Adds before the uploader wakes give one wake-up.
  wake_cv_.notify_all();
  return OkStatus();
}

void Outbox::trim() {
  std::int64_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    // Example: a count_ of 50001 deletes the one lowest seq; at or under kMaxEntries nothing runs.
    if (!open_ || count_ <= kMaxEntries) return;
    Result<sqlite::Stmt> st = db_.Prepare(
        "DELETE FROM outbox WHERE seq IN (SELECT seq FROM outbox ORDER BY seq LIMIT ?)");
    if (!st.ok()) return;
    st->Bind(1, count_ - kMaxEntries);
    if (!st->Run().ok()) return;
    // Changes gives the rows the DELETE actually removed, which keeps count_ and dropped_ tied to
    // the table rather than to the requested number.
    dropped = db_.Changes();
    count_ -= dropped;
    dropped_ += dropped;
  }
  // The warning is logged after mu_ is released.
  log::Warn("live: the server has not taken events for a long while; the oldest are let go",
            {{"dropped", dropped}});
}

void Outbox::Paused(TimePoint at) {
  std::lock_guard lk(mu_);
  if (!open_) return;
  Result<sqlite::Stmt> st =
      db_.Prepare("INSERT OR IGNORE INTO meta (k, v) VALUES ('paused_at', ?)");
  if (!st.ok()) return;
  st->Bind(1, FormatRFC3339(at));
  (void)st->Run();  // a pause that cannot be recorded is not reported
}

std::pair<TimePoint, bool> Outbox::Resume() {
  std::string text;
  {
    std::lock_guard lk(mu_);
    if (!open_) return {TimePoint{}, false};
    Result<sqlite::Stmt> st = db_.Prepare("SELECT v FROM meta WHERE k = 'paused_at'");
    if (!st.ok()) return {TimePoint{}, false};
    Result<bool> row = st->Step();
    if (!row.ok() || !*row) return {TimePoint{}, false};
    text = st->Text(0);
    (void)db_.Exec("DELETE FROM meta WHERE k = 'paused_at'");  // the row goes either way
  }
  std::optional<TimePoint> t = api::ParseRFC3339(text);
  if (!t) return {TimePoint{}, false};
  return {*t, true};
}

Result<std::vector<Kept>> Outbox::Pending(std::int64_t limit) {
  std::lock_guard lk(mu_);
  if (!open_) return ErrClosed;
  KVN_ASSIGN_OR_RETURN(
      sqlite::Stmt st,
      db_.Prepare("SELECT seq, profile, type, at, data FROM outbox ORDER BY seq LIMIT ?"));
  st.Bind(1, limit);
  std::vector<Kept> out;
  while (true) {
    KVN_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(Kept{st.Int(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4)});
  }
  return out;
}

Status Outbox::confirm(std::int64_t seq) {
  std::lock_guard lk(mu_);
  if (!open_) return ErrClosed;
  KVN_ASSIGN_OR_RETURN(sqlite::Stmt st, db_.Prepare("DELETE FROM outbox WHERE seq <= ?"));
  st.Bind(1, seq);
  KVN_RETURN_IF_ERROR(st.Run());
  // Subtracting the reported changes keeps count_ right when seq is below every stored entry
  // (nothing deleted) or covers only some of them.
  count_ -= db_.Changes();
  return OkStatus();
}

std::int64_t Outbox::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

std::int64_t Outbox::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

Result<bool> Outbox::AwaitWake(const Context& ctx, std::optional<TimePoint> until) {
  std::unique_lock lk(wake_mu_);
  KVN_ASSIGN_OR_RETURN(bool woken, clock_.Wait(ctx, lk, wake_cv_, until, [this] { return wake_; }));
  // The flag is cleared only on a real wake, so a timeout or cancellation leaves a pending signal
  // for the next wait.
  if (woken) wake_ = false;
  return woken;
}

}  // namespace kvn::live
