#include "base/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <limits>

namespace kvn::sqlite {
namespace {
Error Fail(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // Masking keeps the primary code: the extended code 1555 becomes 19, SQLITE_CONSTRAINT.
  return Error::Typed(Format("sqlite: %s", msg), SqliteError{rc & 0xff});
}
}  // namespace

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_), bind_error_(o.bind_error_) {
  o.st_ = nullptr;
}
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement already held is finalized first, and the source is nulled so only one side
    // finalizes.
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    bind_error_ = o.bind_error_;
    o.st_ = nullptr;
  }
  return *this;
}
Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::Bind(int i, std::int64_t v) {
  // Each failing bind overwrites the stored code, so only the last failure is reported; the code
  // stays set until Reset.
  if (int rc = sqlite3_bind_int64(st_, i, v); rc != SQLITE_OK) bind_error_ = rc;
  return *this;
}
Stmt& Stmt::Bind(int i, double v) {
  if (int rc = sqlite3_bind_double(st_, i, v); rc != SQLITE_OK) bind_error_ = rc;
  return *this;
}
Stmt& Stmt::Bind(int i, std::string_view v) {
  // The 64-bit length form: SQLite refuses a text above its length limit (SQLITE_TOOBIG)
  // instead of binding a length cut to int.
  if (int rc = sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      rc != SQLITE_OK)
    bind_error_ = rc;
  return *this;
}
Stmt& Stmt::BindNull(int i) {
  if (int rc = sqlite3_bind_null(st_, i); rc != SQLITE_OK) bind_error_ = rc;
  return *this;
}

Result<bool> Stmt::Step() {
  if (bind_error_ != 0) return Fail(db_, bind_error_);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(db_, rc);
}

Status Stmt::Run() {
  while (true) {
    auto r = Step();
    if (!r.ok()) {
      // The reset lets the statement run again, while its bindings stay in place.
      sqlite3_reset(st_);
      return r.error();
    }
    if (!*r) break;
  }
  return Reset();
}

Status Stmt::Reset() {
  sqlite3_reset(st_);
  // Bindings are cleared after each run, so a reused statement needs every parameter bound again.
  sqlite3_clear_bindings(st_);
  bind_error_ = 0;
  return OkStatus();
}

std::int64_t Stmt::Int(int col) const {
  return sqlite3_column_int64(st_, col);
}
double Stmt::Real(int col) const {
  return sqlite3_column_double(st_, col);
}
std::string Stmt::Text(int col) const {
  // The text pointer is fetched before the byte count so the count matches it; NULL reads as an
  // empty string, and IsNull tells the two apart.
  const unsigned char* t = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return t ? std::string(reinterpret_cast<const char*>(t), n) : std::string();
}
bool Stmt::IsNull(int col) const {
  return sqlite3_column_type(st_, col) == SQLITE_NULL;
}
int Stmt::Columns() const {
  return sqlite3_column_count(st_);
}

Result<Db> Db::Open(const std::string& path, const Options& opt) {
  if (opt.create && path != ":memory:") {
    // Create the file owner-only before SQLite opens it, so its mode is right from the start.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, opt.mode);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (opt.create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = Fail(raw, rc);
    sqlite3_close(raw);
    return Wrap(e, "opening %s", path);
  }
  Db db(raw);
  sqlite3_busy_timeout(raw, opt.busy_ms);
  if (opt.wal) KVN_RETURN_IF_ERROR(db.Exec("PRAGMA journal_mode=WAL"), "opening %s", path);
  if (opt.synchronous_normal)
    KVN_RETURN_IF_ERROR(db.Exec("PRAGMA synchronous=NORMAL"), "opening %s", path);
  return db;
}

Db::Db(Db&& o) noexcept : db_(o.db_) {
  o.db_ = nullptr;
}
Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}
Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

Status Db::Exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Error::Typed(Format("sqlite: %s", msg), SqliteError{rc & 0xff});
  }
  return OkStatus();
}

Result<Stmt> Db::Prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // sqlite3_prepare_v2 takes an int length, so a longer text is refused as SQLITE_TOOBIG rather
  // than cut.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Fail(nullptr, SQLITE_TOOBIG);
  }
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return Fail(db_, rc);
  return Stmt(db_, st);
}

std::int64_t Db::Changes() const {
  return sqlite3_changes64(db_);
}

Status Db::Transaction(const std::function<Status()>& fn) {
  // IMMEDIATE takes the write lock at once, so contention shows up here, under the busy timeout,
  // rather than partway through fn.
  KVN_RETURN_IF_ERROR(Exec("BEGIN IMMEDIATE"));
  Status s = fn();
  if (!s.ok()) {
    (void)Exec("ROLLBACK");  // the transaction's own error is the one to report
    return s;
  }
  if (Status c = Exec("COMMIT"); !c.ok()) {
    (void)Exec("ROLLBACK");
    return c;
  }
  return OkStatus();
}

}  // namespace kvn::sqlite
