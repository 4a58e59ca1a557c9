// Opening, migrating and closing the journal; the write discipline and the readers; the
// hooks; the import of the older line files.
#include "store/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "base/log.h"
#include "store/db.h"
#include "store/rows.h"

namespace kvn::store {
namespace {

namespace fs = std::filesystem;

// Rewrites a time column in the arrivals' older form (fraction cut after its last non-zero
// digit, none on a whole second) to the fixed nine decimals; other texts stay as they are.
std::string fixedWidth(std::string_view table, std::string_view col) {
  // `c` holds the column name; every %s in the format below after the table name is this column,
  // except the two pattern slots.
  const std::string c(col);
  // The pattern opens a quoted literal and leaves it unclosed. Each use appends either "Z'" or
  // ".[0-9]*Z'", which closes it, so one prefix serves both the whole-second test and the
  // fractional test.
  const std::string secs =
      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]";
  // Traced on a value ending ":ss.5Z" (length 22): the first 20 characters keep everything through
  // the dot. The fraction is the 1 character from position 21, padded with nine zeros and cut to
  // nine, giving ".500000000Z". A whole-second ":ssZ" keeps 19 characters and gains ".000000000Z".
  // A 30-character value already has nine digits and comes out the same.
  return Format(
      "UPDATE %s SET %s = CASE WHEN %s GLOB %sZ' THEN substr(%s, 1, 19) || '.000000000Z' "
      "WHEN %s GLOB %s.[0-9]*Z' AND length(%s) BETWEEN 22 AND 30 THEN substr(%s, 1, 20) || "
      "substr(substr(%s, 21, length(%s) - 21) || '000000000', 1, 9) || 'Z' ELSE %s END "
      "WHERE %s IS NOT NULL AND %s != '';\n",
      table, c, c, secs, c, c, secs, c, c, c, c, c, c, c);
}

// Entry i is the step from schema version i to i+1, as Migrate indexes it. Steps are only
// appended: reordering or editing one would change what a journal's stored version means.
std::vector<std::string> migrations() {
  std::vector<std::string> m;
  // 1
  m.push_back(
      "CREATE TABLE signals (id TEXT PRIMARY KEY, time TEXT NOT NULL, source TEXT NOT NULL, "
      "symbol TEXT NOT NULL, side TEXT NOT NULL, action TEXT NOT NULL, data TEXT NOT NULL);\n"
      "CREATE INDEX signals_time ON signals (time);\n"
      "CREATE INDEX signals_source_time ON signals (source, time);\n"
      "CREATE TABLE legs (signal_id TEXT NOT NULL REFERENCES signals (id) ON DELETE CASCADE, "
      "seq INTEGER NOT NULL, ticket INTEGER NOT NULL, position INTEGER NOT NULL, role TEXT NOT "
      "NULL, type TEXT NOT NULL, lots REAL NOT NULL, entry REAL NOT NULL, sl REAL NOT NULL, tp "
      "REAL NOT NULL, fill_price REAL NOT NULL, filled_at TEXT, closed INTEGER NOT NULL, "
      "close_price REAL NOT NULL, pnl REAL NOT NULL, close_reason TEXT NOT NULL, closed_at "
      "TEXT, PRIMARY KEY (signal_id, seq));\n"
      "CREATE INDEX legs_ticket ON legs (ticket);\n"
      "CREATE INDEX legs_position ON legs (position);\n"
      "CREATE INDEX legs_closed_at ON legs (closed_at);\n"
      "CREATE INDEX legs_resting ON legs (signal_id) WHERE type = 'limit' AND closed = 0 AND "
      "filled_at IS NULL;\n"
      "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, level "
      "TEXT NOT NULL, signal_id TEXT NOT NULL, source TEXT NOT NULL, kind TEXT NOT NULL, data "
      "TEXT NOT NULL);\n"
      "CREATE INDEX events_time ON events (time);\n"
      "CREATE INDEX events_signal ON events (signal_id);\n");
  // 2
  m.push_back(
      "ALTER TABLE events ADD COLUMN uid TEXT;\n"
      "UPDATE events SET uid = lower(hex(randomblob(8))) WHERE uid IS NULL;\n"
      "CREATE UNIQUE INDEX events_uid ON events (uid);\n");
  // 3
  m.push_back(
      "UPDATE events SET data = json_set(data, '$.uid', uid) WHERE json_extract(data, '$.uid') "
      "IS NULL;\n");
  // 4
  m.push_back(
      "ALTER TABLE signals ADD COLUMN test INTEGER NOT NULL DEFAULT 0;\n"
      "CREATE INDEX signals_test ON signals (test);\n");
  // 5
  m.push_back(
      "CREATE TABLE dry_runs (id TEXT PRIMARY KEY, source TEXT NOT NULL, server_id INTEGER NOT "
      "NULL DEFAULT 0, listener TEXT NOT NULL DEFAULT '', chat TEXT NOT NULL DEFAULT '', "
      "chat_title TEXT NOT NULL DEFAULT '', status TEXT NOT NULL, started_at TEXT NOT NULL, "
      "finished_at TEXT NOT NULL DEFAULT '', messages INTEGER NOT NULL DEFAULT 0, summary TEXT "
      "NOT NULL DEFAULT '{}', rows TEXT NOT NULL DEFAULT '[]', error TEXT NOT NULL DEFAULT "
      "'');\n"
      "CREATE INDEX dry_runs_source ON dry_runs (source, started_at);\n");
  // 6
  m.push_back(
      "ALTER TABLE legs ADD COLUMN initial_sl REAL NOT NULL DEFAULT 0;\n"
      "UPDATE legs SET initial_sl = sl WHERE sl > 0 AND ("
      "((SELECT side FROM signals WHERE signals.id = legs.signal_id) = 'buy' AND "
      "sl < (CASE WHEN fill_price > 0 THEN fill_price ELSE entry END)) OR "
      "((SELECT side FROM signals WHERE signals.id = legs.signal_id) = 'sell' AND "
      "sl > (CASE WHEN fill_price > 0 THEN fill_price ELSE entry END)));\n");
  // 7
  m.push_back("CREATE TABLE day_open (day TEXT PRIMARY KEY, equity REAL NOT NULL);\n");
  // 8
  m.push_back("CREATE TABLE approvals (id INTEGER PRIMARY KEY, data TEXT NOT NULL);\n");
  // 9
  m.push_back(
      "DROP INDEX legs_resting;\n"
      "CREATE INDEX legs_resting ON legs (signal_id) WHERE type IN ('limit', 'stop') AND "
      "closed = 0 AND filled_at IS NULL;\n");
  // 10
  m.push_back("CREATE INDEX legs_filled_at ON legs (filled_at);\n");
  // 11
  m.push_back(
      "CREATE TABLE day_lines (day TEXT NOT NULL, line TEXT NOT NULL, result REAL NOT NULL, "
      "PRIMARY KEY (day, line));\n");
  // 12
  m.push_back(
      "CREATE TABLE arrivals (peer TEXT NOT NULL, msg_id INTEGER NOT NULL, source TEXT NOT "
      "NULL, text TEXT NOT NULL, posted TEXT NOT NULL, received TEXT NOT NULL, reply_to "
      "INTEGER NOT NULL DEFAULT 0, topic INTEGER NOT NULL DEFAULT 0, acted INTEGER NOT NULL "
      "DEFAULT 0, tries INTEGER NOT NULL DEFAULT 0, done_at TEXT, PRIMARY KEY (peer, "
      "msg_id));\n"
      "CREATE INDEX arrivals_open ON arrivals (received) WHERE done_at IS NULL;\n"
      "CREATE INDEX arrivals_done_at ON arrivals (done_at);\n");
  // 13
  m.push_back(
      "CREATE TABLE arrival_steps (peer TEXT NOT NULL, msg_id INTEGER NOT NULL, step TEXT NOT "
      "NULL, at TEXT NOT NULL, data TEXT NOT NULL DEFAULT '', PRIMARY KEY (peer, msg_id, "
      "step));\n"
      "ALTER TABLE arrivals DROP COLUMN acted;\n");
  // 14: the arrivals', steps' and dry runs' times in the fixed-width text of the other
  // tables, so that ordering and comparing the texts orders and compares the times.
  m.push_back(fixedWidth("arrivals", "posted") + fixedWidth("arrivals", "received") +
              fixedWidth("arrivals", "done_at") + fixedWidth("arrival_steps", "at") +
              fixedWidth("dry_runs", "started_at") + fixedWidth("dry_runs", "finished_at"));
  return m;
}

}  // namespace

// Applies each missing step in order, one transaction per step, until the journal reaches `upto`
// or the newest step. A journal already at or past that point is left as it is.
Status Migrate(Conn& c, std::int64_t upto) {
  // Created outside any transaction so the version query below always has a table to read, even on
  // a new file.
  KVN_RETURN_IF_ERROR(
      c.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
  Tx tx(c);
  // COALESCE turns an empty version table into 0, so a new file starts at the first step.
  KVN_ASSIGN_OR_RETURN(auto v, tx.Int("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
  std::int64_t version = v.value_or(0);
  const auto all = migrations();
  // Clamped so an `upto` beyond the list never indexes past the last step.
  upto = std::min<std::int64_t>(upto, static_cast<std::int64_t>(all.size()));
  while (version < upto) {
    // The step and its version row commit together. A failure rolls both back, so the next open
    // retries that same step rather than skipping or repeating it.
    KVN_RETURN_IF_ERROR(c.Exec("BEGIN IMMEDIATE"));
    Status st = c.Exec(all[version]);
    if (st.ok()) {
      // Wrapped in a lambda so the macros' early returns land in `st` and still reach the rollback
      // below.
      st = [&]() -> Status {
        KVN_ASSIGN_OR_RETURN(
            auto n, tx.Exec("INSERT INTO schema_version (version) VALUES (?)", {version + 1}));
        (void)n;
        return c.Exec("COMMIT");
      }();
    }
    if (!st.ok()) {
      (void)c.Exec("ROLLBACK");  // the migration's own error is the one to report
      return Wrap(st.error(), "migration %d", version + 1);
    }
    ++version;
  }
  return OkStatus();
}

namespace {

// Owner-only modes for the journal files an earlier version may have left readable.
void tighten(platform::FileSystem& fsys, const fs::path& db) {
  // The database and the sidecar files SQLite may keep beside it. OpenSignals calls this before
  // opening and again after, since opening can create the -wal and -shm files.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path p = db.string() + suffix;
    if (platform::Exists(fsys, p)) (void)fsys.Chmod(p, platform::kFileMode);  // best effort
  }
}

}  // namespace

// A missing clock or file system falls back to the process-wide one; busy 0 becomes 1 ms and
// readers 32 becomes 16.
SignalStore::SignalStore(fs::path path, Options opt)
    : path_(std::move(path)),
      clock_(opt.clock ? opt.clock : &SystemClock::Instance()),
      busy_(std::clamp(opt.busy, std::chrono::milliseconds(1), std::chrono::milliseconds(60000))),
      max_readers_(std::clamp(opt.readers, 1, 16)),
      fs_(opt.fs ? opt.fs : &platform::DefaultFS()) {}

SignalStore::~SignalStore() {
  (void)Close();  // closing only releases the connections
}

Result<std::unique_ptr<SignalStore>> SignalStore::OpenSignals(const Context& ctx,
                                                              const fs::path& folder, Options opt) {
  // The same choice the constructor makes for fs_, so the folder setup and the store use one file
  // system.
  platform::FileSystem& fsys = opt.fs ? *opt.fs : platform::DefaultFS();
  KVN_RETURN_IF_ERROR(fsys.MakeDirs(folder, platform::kDirMode));
  // Only a warning: a folder whose mode cannot be changed still opens.
  if (auto st = fsys.Chmod(folder, platform::kDirMode); !st.ok()) {
    log::Warn("journal folder could not be made owner-only", {{"err", st.error()}});
  }
  // Built with new because the constructor is private.
  std::unique_ptr<SignalStore> s(new SignalStore(folder / kJournalFile, opt));
  tighten(fsys, s->path_);
  KVN_RETURN_IF_ERROR(s->openConns(ctx));
  // The import goes through write(), so it needs the writer that openConns set up; the dry-run
  // cleanup runs after it.
  if (auto st = s->importJSONL(ctx, folder); !st.ok()) {
    (void)s->Close();
    return st.error();
  }
  if (auto st = s->EndInterruptedDryRuns(ctx); !st.ok()) {
    (void)s->Close();
    return st.error();
  }
  tighten(fsys, s->path_);
  return s;
}

Status SignalStore::openConns(const Context& ctx) {
  // The context is bound only while migrating, so a migration statement stops when the opening
  // context ends. It is cleared before the connection outlives that context.
  KVN_ASSIGN_OR_RETURN(auto w, Conn::Open(path_.string(), busy_, false));
  w->Use(&ctx);
  Status st = Migrate(*w, kSchemaVersion);
  w->Use(nullptr);
  if (!st.ok()) return st;
  // writer_ is set only after the schema is current, so no write ever runs on a half-migrated
  // journal.
  writer_ = std::move(w);
  // The checkpoints move to their own task when it has a connection; without one the
  // writer keeps SQLite's own.
  auto cp = Conn::Open(path_.string(), busy_, false);
  if (!cp.ok()) {
    log::Warn("journal checkpoints stay with the writer", {{"error", cp.error()}});
    return OkStatus();
  }
  // SQLite's own checkpoints are turned off only once the task's connection exists. The hook below
  // then replaces them with a wake-up of the task.
  KVN_RETURN_IF_ERROR(writer_->Exec("PRAGMA wal_autocheckpoint=0"));
  checkpointer_ = std::move(*cp);
  // The hook receives `this`, so the store must outlive the writer connection; Close resets
  // writer_ itself.
  sqlite3_wal_hook(writer_->Db().Handle(), &SignalStore::walHook, this);
  tasks_.Go("journal checkpoints", [this] { checkpointLoop(); });
  return OkStatus();
}

int SignalStore::walHook(void* self, sqlite3*, const char*, int pages) {
  // Called after each commit on the writer with the log's length in pages: 999 pages does nothing,
  // 1000 wakes the task. SQLITE_OK leaves the commit's result unchanged.
  if (pages < kCheckpointPages) return SQLITE_OK;
  auto* s = static_cast<SignalStore*>(self);
  {
    std::lock_guard g(s->cmu_);
    // Several commits before the task wakes set the same flag, so together they cost one
    // checkpoint.
    s->checkpointDue_ = true;
  }
  // Notified after the lock is released, so the woken task does not block on cmu_ right away.
  s->ccv_.notify_one();
  return SQLITE_OK;
}

void SignalStore::checkpointLoop() {
  sqlite3* h = checkpointer_->Db().Handle();
  bool failing = false;
  for (;;) {
    {
      std::unique_lock lk(cmu_);
      // Stop is checked first, so a checkpoint still due at shutdown is dropped.
      ccv_.wait(lk, [&] { return checkpointDue_ || checkpointStop_; });
      if (checkpointStop_) return;
      checkpointDue_ = false;
    }
    // PASSIVE copies what no reader still needs and waits for nobody; what it leaves is
    // copied after a later commit.
    int rc = sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // SQLITE_BUSY is not counted as a failure: something else held the log, and the next wake-up
    // tries again.
    bool failed = rc != SQLITE_OK && rc != SQLITE_BUSY;
    // Told once for a run of failures: every commit past the length tries again.
    if (failed && !failing) log::Warn("journal checkpoint failed", {{"error", sqlite3_errmsg(h)}});
    failing = failed;
    std::lock_guard g(cmu_);
    // Counted whether the checkpoint succeeded or not; Checkpoints reads this count.
    ++checkpoints_;
  }
}

void SignalStore::stopCheckpoints() {
  {
    std::lock_guard g(cmu_);
    // Set under cmu_ so the loop's wait predicate cannot miss it between its check and its sleep.
    checkpointStop_ = true;
  }
  ccv_.notify_all();
  // Joining before the reset leaves the checkpointer with no user when it is destroyed.
  tasks_.Join();
  checkpointer_.reset();
}

std::int64_t SignalStore::Checkpoints() const {
  std::lock_guard g(cmu_);
  return checkpoints_;
}

Status SignalStore::Close() {
  stopCheckpoints();
  std::unique_lock wl(wmu_);
  (void)clock_->Wait(Context::Background(), wl, wcv_, std::nullopt, [&] { return !writing_; });
  // wmu_ is still held, so both locks guarding closed_ are taken together, in the order wmu_ then
  // pmu_.
  std::unique_lock pl(pmu_);
  closed_ = true;
  // Destroys the pooled readers. A reader leased right now is dropped when it is returned, since
  // read() checks closed_.
  idle_.clear();
  // Wakes waiters in read() so they see closed_ and return ErrClosed.
  pcv_.notify_all();
  writer_.reset();
  return OkStatus();
}

void SignalStore::SetHooks(Hooks h) {
  std::lock_guard g(hmu_);
  hooks_ = std::move(h);
}

Hooks SignalStore::hooks() const {
  std::lock_guard g(hmu_);
  // Returned by copy so the caller runs a hook after hmu_ is released; the hook may then call
  // SetHooks or any operation.
  return hooks_;
}

Status SignalStore::write(const Context& ctx, const std::function<Status(Tx&)>& fn) {
  if (auto e = ctx.Err()) return Wrap(*e, "signal journal");
  {
    std::unique_lock lk(wmu_);
    // Fast path: a free lock is taken without going through the clock's wait.
    if (!writing_ && !closed_) {
      writing_ = true;
    } else {
      // Waits for the lock or for Close, bounded only by ctx.
      auto r = clock_->Wait(ctx, lk, wcv_, std::nullopt, [&] { return !writing_ || closed_; });
      if (!r.ok()) return Wrap(r.error(), "signal journal: waiting for the write lock");
      writing_ = true;
    }
    // On a closed store, the claim is given back and the next waiter is woken so it also reaches
    // ErrClosed.
    if (closed_ || !writer_) {
      writing_ = false;
      wcv_.notify_one();
      return ErrClosed;
    }
  }
  // Used outside wmu_: the writing_ flag set above keeps every other writer away until it is
  // cleared below.
  Conn& c = *writer_;
  c.Use(&ctx);
  // IMMEDIATE takes SQLite's write lock at the start, so another program holding it shows up here,
  // within the busy time, not midway through fn.
  Status st = c.Exec("BEGIN IMMEDIATE");
  if (st.ok()) {
    Tx tx(c);
    st = fn(tx);
    if (st.ok()) st = c.Exec("COMMIT");
    // Runs after a failed fn or a failed COMMIT, leaving the journal as it was before the write.
    if (!st.ok()) (void)c.Exec("ROLLBACK");  // the failure is the one to report
  }
  c.Use(nullptr);
  {
    std::lock_guard lk(wmu_);
    writing_ = false;
  }
  wcv_.notify_one();
  return st;
}

Status SignalStore::read(const Context& ctx, bool txn, const std::function<Status(Tx&)>& fn) {
  if (auto e = ctx.Err()) return Wrap(*e, "signal journal");
  std::unique_ptr<Conn> c;
  {
    std::unique_lock lk(pmu_);
    // Ready when closed, when a pooled connection is idle, or when fewer than max_readers_ are
    // open. With 4 allowed, 4 open and none idle, the caller waits.
    auto ready = [&] { return closed_ || !idle_.empty() || open_readers_ < max_readers_; };
    if (!ready()) {
      auto r = clock_->Wait(ctx, lk, pcv_, std::nullopt, ready);
      if (!r.ok()) return Wrap(r.error(), "signal journal: waiting for a reader");
    }
    if (closed_) return ErrClosed;
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    } else {
      // Reserves the slot under the lock; the slow open happens below without holding pmu_.
      ++open_readers_;
    }
  }
  if (!c) {
    auto opened = Conn::Open(path_.string(), busy_, false);
    if (opened.ok()) {
      c = std::move(*opened);
      // query_only makes the reader refuse writes; a connection on which this cannot be set is
      // discarded.
      if (auto st = c->Exec("PRAGMA query_only(1)"); !st.ok()) c.reset();
    }
    if (!c) {
      std::lock_guard lk(pmu_);
      // Gives the reserved slot back and wakes one waiter, which may try opening again.
      --open_readers_;
      pcv_.notify_one();
      return opened.ok() ? Errorf("signal journal: reader not set up") : opened.error();
    }
  }
  c->Use(&ctx);
  // With `txn`, every statement in fn reads the same snapshot; without it, each statement reads
  // its own.
  Status st = txn ? c->Exec("BEGIN") : OkStatus();
  if (st.ok()) {
    Tx tx(*c);
    st = fn(tx);
    if (txn) (void)c->Exec(st.ok() ? "COMMIT" : "ROLLBACK");  // a read has nothing to keep
  }
  c->Use(nullptr);
  {
    std::lock_guard lk(pmu_);
    // If the store closed during the read, the connection is destroyed and its slot released
    // instead of being pooled.
    if (closed_) {
      --open_readers_;
      c.reset();
    } else {
      idle_.push_back(std::move(c));
    }
  }
  pcv_.notify_one();
  return st;
}

namespace {
// Calls a hook, keeping a throw from reaching the writer.
template <class F, class... A>
void callHook(const char* name, const F& hook, A&&... a) {
  if (!hook) return;
  // Anything thrown, of any type, is logged and swallowed, so the operation that fired the hook
  // still returns its own result.
  try {
    hook(std::forward<A>(a)...);
  } catch (const std::exception& e) {
    log::Error("journal hook failed", {{"hook", name}, {"err", e.what()}});
  } catch (...) {
    log::Error("journal hook failed", {{"hook", name}});
  }
}
}  // namespace

void SignalStore::fireChange(const std::string& id) {
  // Each fire copies the hooks first, so hmu_ is not held while the hook runs.
  callHook("change", hooks().OnChange, id);
}
void SignalStore::fireEvent(const std::string& uid, const std::string& signal_id) {
  callHook("event", hooks().OnEvent, uid, signal_id);
}
void SignalStore::fireArrival(const std::string& peer, std::int64_t msg_id) {
  callHook("arrival", hooks().OnArrival, peer, msg_id);
}
void SignalStore::fireApproval(const std::string& id, bool added, std::string_view data) {
  callHook("approval", hooks().OnApproval, id, added, data);
}

// --- the older line files ---

namespace {

// The signals and the activity log of the line-per-record journal of earlier versions.
constexpr std::string_view kSignalLines = "signals.jsonl";
constexpr std::string_view kLogLines = "signal-logs.jsonl";

}  // namespace

bool JournalIn(const fs::path& folder, platform::FileSystem& fsys) {
  for (std::string_view name : {kJournalFile, kSignalLines, kLogLines}) {
    // Existence checks only; nothing is opened or created.
    if (platform::Exists(fsys, folder / name)) return true;
  }
  return false;
}

namespace {
// The complete lines of a file: up to its last line feed, split, empty lines dropped. None
// when the file could not be read.
std::optional<std::vector<std::string>> jsonlLines(platform::FileSystem& fsys, const fs::path& p) {
  auto data = fsys.ReadFile(p);
  if (!data.ok()) return std::nullopt;
  std::vector<std::string> out;
  std::string_view s(*data);
  // Only text up to the last line feed counts: in "a\nb" the unfinished "b" is dropped, leaving
  // ["a"]. A file with no line feed gives an empty list, not none.
  auto last = s.rfind('\n');
  if (last == std::string_view::npos) return out;
  s = s.substr(0, last + 1);
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    // Empty lines from doubled line feeds are skipped: "a\n\nb\n" gives ["a", "b"].
    if (!line.empty()) out.emplace_back(line);
    s.remove_prefix(nl + 1);
  }
  return out;
}
}  // namespace

Status SignalStore::importJSONL(const Context& ctx, const fs::path& folder) {
  const fs::path sig_file = folder / kSignalLines;
  const fs::path log_file = folder / kLogLines;
  auto sig_lines = jsonlLines(*fs_, sig_file);
  auto log_lines = jsonlLines(*fs_, log_file);
  // Both files absent or unreadable: there is nothing to import.
  if (!sig_lines && !log_lines) return OkStatus();
  bool was_empty = false;
  // One write, so the whole import commits or none of it does.
  KVN_RETURN_IF_ERROR(write(ctx, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(
        auto empty,
        tx.Int("SELECT NOT EXISTS (SELECT 1 FROM signals) AND NOT EXISTS (SELECT 1 FROM events)"));
    // A journal that already holds signals or events skips the import and leaves the files where
    // they are, so a later open never imports twice.
    if (empty.value_or(0) == 0) return OkStatus();
    was_empty = true;
    // The last line of an id wins, in the place of the id's first line.
    std::vector<std::string> order;
    std::unordered_map<std::string, Signal> latest;
    for (const auto& line : sig_lines.value_or(std::vector<std::string>{})) {
      // Lines that do not parse or carry no id are skipped.
      auto s = SignalFromJSON(line);
      if (!s.ok() || s->ID.empty()) continue;
      std::string id = s->ID;
      // For lines A, B, A' the stored order is A, B, and A is stored with the content of A'.
      if (latest.find(id) == latest.end()) order.push_back(id);
      latest[id] = std::move(*s);
    }
    for (const auto& id : order) KVN_RETURN_IF_ERROR(PutSignal(tx, latest[id]));
    for (const auto& line : log_lines.value_or(std::vector<std::string>{})) {
      auto l = SignalLogFromJSON(line);
      if (!l.ok() || l->Kind.empty()) continue;
      // Records without a uid get a fresh one, since the events table keeps uids unique.
      if (l->UID.empty()) l->UID = NewID();
      KVN_RETURN_IF_ERROR(PutEvent(tx, *l, false));
    }
    return OkStatus();
  }));
  // Renamed only after a committed import. A failed write returns before this point and leaves the
  // files for the next open.
  if (was_empty) {
    // A file that was absent cannot be moved; that is fine.
    (void)fs_->Rename(sig_file, sig_file.string() + ".imported");
    (void)fs_->Rename(log_file, log_file.string() + ".imported");
  }
  return OkStatus();
}

// --- the Keeper's own deadline ---

Context SignalStore::keeperContext(std::function<void()>& cancel) const {
  // Runs on the system clock, not clock_. With the default 5 s busy time the deadline is 15 s from
  // now, and the caller must call `cancel` when done.
  auto [ctx, c] =
      WithTimeout(Context::Background(), SystemClock::Instance(), busy_ + std::chrono::seconds(10));
  cancel = std::move(c);
  return ctx;
}

}  // namespace kvn::store
