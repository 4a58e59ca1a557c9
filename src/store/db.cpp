/*
 * Implements the store's SQLite layer and the time text it compares. Conn::Open sets busy and
 * progress handlers that read the context a caller installs with Use, so a done call ends waits
 * and running statements. Tx::Query takes a statement from the Conn's cache keyed by SQL text,
 * binds Args from index 1 and wraps it in Rows, whose destructor resets the statement. Exec and
 * Int step through Rows. Every SQLite failure passes Conn::Map, which turns it into the context's
 * error or ErrJournalBusy. Where builds a WHERE clause whose args follow its placeholders in
 * order.
 */
#include "store/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "base/clock.h"
#include "base/ids.h"
#include "signal/signal.h"
#include "store/records.h"
#include "store/store.h"

namespace kvn::store {

std::string TimeText(TimePoint t) {
  // The zero TimePoint gets its own text of year 1 with nine zero fraction digits, rather than
  // going through FormatUTC9.
  if (t == TimePoint{}) return "0001-01-01T00:00:00.000000000Z";
  return FormatUTC9(t);
}

std::optional<TimePoint> ParseTimeText(std::string_view s) {
  auto t = signal::ParseTime(s);
  // Any text that fails to parse gives nullopt instead of an error.
  if (!t.ok()) return std::nullopt;
  return *t;
}

std::string NewID() {
  return kvn::NewID(SystemClock::Instance());
}

std::vector<std::string> MessageActionList() {
  // The result follows the order of kMessageActions.
  return {std::begin(kMessageActions), std::end(kMessageActions)};
}

// --- Conn ---

Conn::Conn(sqlite::Db db, std::chrono::milliseconds busy) : db_(std::move(db)), busy_(busy) {}
Conn::~Conn() {
  cache_.clear();  // statements go before their connection
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, std::chrono::milliseconds busy,
                                         bool query_only) {
  sqlite::Options o;
  o.create = !query_only;
  o.busy_ms = static_cast<int>(busy.count());
  KVN_ASSIGN_OR_RETURN(sqlite::Db db, sqlite::Db::Open(path, o));
  std::unique_ptr<Conn> c(new Conn(std::move(db), busy));
  sqlite3* h = c->db_.Handle();
  // A read-only connection skips the handlers and the WAL, foreign key and synchronous settings,
  // and only forbids writes.
  if (query_only) {
    KVN_RETURN_IF_ERROR(c->db_.Exec("PRAGMA query_only(1)"));
    return c;
  }
  // The busy handler replaces the plain time-out so that a done context ends the wait.
  sqlite3_busy_handler(h, &Conn::onBusy, c.get());
  // Every 2000 virtual machine steps SQLite asks onProgress, and a nonzero answer interrupts the
  // running statement.
  sqlite3_progress_handler(h, 2000, &Conn::onProgress, c.get());
  // The settings run through Conn::Exec so their failures are mapped like any other.
  KVN_RETURN_IF_ERROR(c->Exec("PRAGMA journal_mode=WAL"));
  KVN_RETURN_IF_ERROR(c->Exec("PRAGMA foreign_keys=ON"));
  KVN_RETURN_IF_ERROR(c->Exec("PRAGMA synchronous=NORMAL"));
  return c;
}

// Returning 0 gives up, so SQLite reports busy; returning 1 tries again. The slices grow 1, 2, 4,
// 8, then stay at 16 ms, and never pass the time left. For example, with 100 ms allowed, 95 used
// and count 6, the slice is min(16, 20, 5) = 5 ms.
int Conn::onBusy(void* self, int count) {
  auto* c = static_cast<Conn*>(self);
  if (c->ctx_ && c->ctx_->Done()) return 0;
  // SQLite counts the calls of one wait from 0.
  const Clock& real = SystemClock::Instance();
  TimePoint now = real.Now();
  if (count == 0) c->busy_since_ = now;
  auto left =
      c->busy_ - std::chrono::duration_cast<std::chrono::milliseconds>(now - c->busy_since_);
  // Once the busy time is spent, the busy failure reaches Map, which reports ErrJournalBusy.
  if (left <= std::chrono::milliseconds(0)) return 0;
  auto slice = std::min(
      {std::chrono::milliseconds(1 << std::min(count, 4)), std::chrono::milliseconds(20), left});
  // A real wait: another program holds the file. The call's context still ends it early.
  (void)real.SleepFor(c->ctx_ ? *c->ctx_ : Context::Background(), slice);
  return 1;
}

int Conn::onProgress(void* self) {
  auto* c = static_cast<Conn*>(self);
  return c->ctx_ && c->ctx_->Done() ? 1 : 0;
}

Error Conn::Map(const Error& err) const {
  const auto* d = err.As<sqlite::SqliteError>();
  if (ctx_) {
    // A done context wins when the failure is not SQLite's own or is interrupt, busy or locked.
    // The result wraps both the context error and the original.
    if (auto ce = ctx_->Err(); ce && (d == nullptr || d->code == SQLITE_INTERRUPT ||
                                      d->code == SQLITE_BUSY || d->code == SQLITE_LOCKED)) {
      return Error::Wrapping(Format("signal journal: %s: %s", ce->Text(), err.Text()),
                             std::vector<Error>{*ce, err});
    }
  }
  if (d && (d->code == SQLITE_BUSY || d->code == SQLITE_LOCKED)) {
    // The message carries the configured busy time in milliseconds.
    return Error::Wrapping(
        Format("%s after %d ms: %s", ErrJournalBusy.Text(), busy_.count(), err.Text()),
        std::vector<Error>{ErrJournalBusy, err});
  }
  return err;
}

// One cached statement serves every use of the same SQL text on this connection. A query must be
// finished before that SQL runs again here, and the pointer stays owned by the cache.
Result<sqlite::Stmt*> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) {
    (void)it->second->Reset();  // Reset never fails
    return it->second.get();
  }
  auto st = db_.Prepare(sql);
  // A failed prepare is not cached, so the next call prepares again.
  if (!st.ok()) return Map(st.error());
  auto* raw = new sqlite::Stmt(std::move(*st));
  cache_.emplace(std::string(sql), std::unique_ptr<sqlite::Stmt>(raw));
  return raw;
}

Status Conn::Exec(std::string_view sql) {
  if (auto st = db_.Exec(sql); !st.ok()) return Map(st.error());
  return OkStatus();
}

// The count of rows changed by the most recent statement on this connection.
std::int64_t Conn::Changes() const {
  return db_.Changes();
}

// --- Rows and Tx ---

Rows::~Rows() {
  if (st_) (void)st_->Reset();  // ends the statement's read of the database
}

Result<bool> Rows::Next() {
  auto r = st_->Step();
  // Step failures go through the connection's Map, as prepare failures do.
  if (!r.ok()) return c_->Map(r.error());
  return *r;
}

namespace {
void bindAll(sqlite::Stmt& st, const Args& args) {
  // Placeholders are numbered from 1 in the order of `args`. A null argument binds SQL NULL, and
  // every other kind binds by its type.
  int i = 1;
  for (const auto& a : args) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            st.BindNull(i);
          } else {
            st.Bind(i, x);
          }
        },
        a.v);
    ++i;
  }
}
}  // namespace

Result<Rows> Tx::Query(std::string_view sql, const Args& args) {
  // A done context stops the query before a statement is prepared. Map wraps the plain error with
  // the context's error.
  if (const Context* ctx = c_.Ctx(); ctx && ctx->Done()) {
    return c_.Map(Errorf("sqlite: interrupted"));
  }
  KVN_ASSIGN_OR_RETURN(sqlite::Stmt * st, c_.Prepare(sql));
  bindAll(*st, args);
  return Rows(&c_, st);
}

Result<std::int64_t> Tx::Exec(std::string_view sql, const Args& args) {
  KVN_ASSIGN_OR_RETURN(Rows r, Query(sql, args));
  // The statement is stepped to its end, discarding any rows it yields, so the change count is
  // final.
  while (true) {
    KVN_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) break;
  }
  return c_.Changes();
}

Result<std::optional<std::int64_t>> Tx::Int(std::string_view sql, const Args& args) {
  KVN_ASSIGN_OR_RETURN(Rows r, Query(sql, args));
  KVN_ASSIGN_OR_RETURN(bool row, r.Next());
  // Both no row and a NULL first column give an empty optional.
  if (!row || r.IsNull(0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{r.Int(0)};
}

// --- Where ---

void Where::Add(std::string cond, Args a) {
  // Arguments follow their condition's order, so placeholders in Clause line up with `args`.
  conds.push_back(std::move(cond));
  for (auto& x : a) args.push_back(std::move(x));
}

namespace {
// The column, the operator and n comma-separated placeholders, closed by ")". For example, n=3
// with " IN (" gives "col IN (?, ?, ?)".
std::string inList(std::string_view column, std::string_view op, std::size_t n) {
  std::string s(column);
  s += op;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s + ")";
}
}  // namespace

void Where::In(std::string_view column, const std::vector<std::string>& values) {
  conds.push_back(inList(column, " IN (", values.size()));
  for (const auto& v : values) args.emplace_back(v);
}

void Where::NotIn(std::string_view column, const std::vector<std::string>& values) {
  conds.push_back(inList(column, " NOT IN (", values.size()));
  for (const auto& v : values) args.emplace_back(v);
}

void Where::Window(std::string_view column, TimePoint from, TimePoint to) {
  // A zero TimePoint leaves that side open. Both bounds are inclusive and compared as time text.
  if (from != TimePoint{}) Add(std::string(column) + " >= ?", {TimeText(from)});
  if (to != TimePoint{}) Add(std::string(column) + " <= ?", {TimeText(to)});
}

std::string Where::Clause() const {
  // No conditions give an empty string, so the caller can always append the clause.
  if (conds.empty()) return "";
  std::string s = " WHERE ";
  for (std::size_t i = 0; i < conds.size(); ++i) {
    if (i) s += " AND ";
    s += conds[i];
  }
  return s;
}

}  // namespace kvn::store
