// A small RAII wrapper over SQLite that returns Results.
//
//   KVN_ASSIGN_OR_RETURN(auto db, sqlite::Db::Open(path, {.wal = true, .busy_ms = 5000}));
//   KVN_RETURN_IF_ERROR(db.Exec("CREATE TABLE IF NOT EXISTS t (id TEXT PRIMARY KEY, n INTEGER)"));
//   KVN_ASSIGN_OR_RETURN(auto st, db.Prepare("INSERT INTO t VALUES (?, ?)"));
//   st.Bind(1, id).Bind(2, n);
//   KVN_RETURN_IF_ERROR(st.Run());
//
// Values always travel as bound parameters, never spliced into SQL text. A Db is used by
// one thread at a time (the owner serialises access); errors read "sqlite: <message>"
// and carry a SqliteError detail with the result code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kvn::sqlite {

struct SqliteError {
  int code = 0;  // the primary result code, e.g. SQLITE_BUSY (5), SQLITE_CONSTRAINT (19)
};

struct Options {
  bool wal = false;    // journal_mode WAL
  int busy_ms = 5000;  // busy_timeout
  bool synchronous_normal = false;
  bool create = true;
  std::uint32_t mode = 0600;  // mode of a newly created file
};

class Stmt {
 public:
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();

  // 1-based parameter index.
  Stmt& Bind(int i, std::int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<std::int64_t>(v)); }
  Stmt& Bind(int i, double v);
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& BindNull(int i);
  template <class T>
  Stmt& Bind(int i, const std::optional<T>& v) {
    return v ? Bind(i, *v) : BindNull(i);
  }

  // Steps once: true when a row is ready, false when done.
  Result<bool> Step();
  // Steps to the end (for statements without rows) and resets for reuse.
  Status Run();
  Status Reset();

  // Column readers of the current row (0-based).
  std::int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;
  int Columns() const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
  int bind_error_ = 0;
};

class Db {
 public:
  static Result<Db> Open(const std::string& path, const Options& opt = {});
  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  ~Db();

  Status Exec(std::string_view sql);
  Result<Stmt> Prepare(std::string_view sql);
  std::int64_t Changes() const;

  // Runs fn inside BEGIN IMMEDIATE … COMMIT; rolls back when fn fails.
  Status Transaction(const std::function<Status()>& fn);

  // The connection itself, for settings this wrapper does not cover (busy and progress
  // handlers). The Db keeps owning it.
  sqlite3* Handle() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace kvn::sqlite
