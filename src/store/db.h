// Inside the signal store: connections, bound arguments, queries and the condition builder.
// Not for other modules.
//
// A Conn is one SQLite connection with the journal's settings, a statement cache, and the
// context of the call that uses it (read by its busy and progress handlers). A Conn is used
// by one thread at a time: the writer by the holder of the store's write lock, a reader by
// the call that leased it. A Tx is that connection seen by one call (the `querier` of the
// store's row helpers): its statements run inside the call's transaction when there is one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sqlite.h"

namespace kvn::store {

// One bound argument.
struct Arg {
  std::variant<std::nullptr_t, std::int64_t, double, std::string> v;
  Arg(std::nullptr_t) : v(nullptr) {}                             // NOLINT
  Arg(int x) : v(std::int64_t{x}) {}                              // NOLINT
  Arg(long x) : v(std::int64_t{x}) {}                             // NOLINT
  Arg(long long x) : v(std::int64_t{x}) {}                        // NOLINT
  Arg(unsigned long x) : v(static_cast<std::int64_t>(x)) {}       // NOLINT: tickets
  Arg(unsigned long long x) : v(static_cast<std::int64_t>(x)) {}  // NOLINT
  Arg(bool x) : v(std::int64_t{x ? 1 : 0}) {}                     // NOLINT
  Arg(double x) : v(x) {}                                         // NOLINT
  Arg(std::string x) : v(std::move(x)) {}                         // NOLINT
  Arg(std::string_view x) : v(std::string(x)) {}                  // NOLINT
  Arg(const char* x) : v(std::string(x)) {}                       // NOLINT
  template <class T>
  Arg(const std::optional<T>& x) : Arg(nullptr) {  // NOLINT
    if (x) *this = Arg(*x);
  }
};
using Args = std::vector<Arg>;

class Conn {
 public:
  // Opens `path` with the journal's settings (WAL, foreign keys, synchronous NORMAL, the
  // busy time); `query_only` opens an existing file for reading only, with none of them.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, std::chrono::milliseconds busy,
                                            bool query_only);
  ~Conn();

  // The cached statement for sql, reset and with its bindings cleared.
  Result<sqlite::Stmt*> Prepare(std::string_view sql);
  Status Exec(std::string_view sql);  // a batch of statements, no arguments
  std::int64_t Changes() const;

  // The call using the connection; its handlers read it.
  void Use(const Context* ctx) { ctx_ = ctx; }
  const Context* Ctx() const { return ctx_; }
  // Turns a failure of SQLite into the store's error: a done context gives the context's
  // error (wrapping err), a busy database after the busy time gives ErrJournalBusy.
  Error Map(const Error& err) const;

  sqlite::Db& Db() { return db_; }

 private:
  Conn(sqlite::Db db, std::chrono::milliseconds busy);
  static int onBusy(void* self, int count);
  static int onProgress(void* self);

  sqlite::Db db_;
  std::chrono::milliseconds busy_;
  const Context* ctx_ = nullptr;
  TimePoint busy_since_{};  // when the current busy wait began
  std::unordered_map<std::string, std::unique_ptr<sqlite::Stmt>> cache_;
};

// A running query; its statement is reset when the Rows ends.
class Rows {
 public:
  Rows(Conn* c, sqlite::Stmt* st) : c_(c), st_(st) {}
  Rows(Rows&& o) noexcept : c_(o.c_), st_(o.st_) { o.st_ = nullptr; }
  Rows& operator=(Rows&&) = delete;
  ~Rows();
  // Steps to the next row: true when one is ready.
  Result<bool> Next();
  std::int64_t Int(int col) const { return st_->Int(col); }
  std::uint64_t U64(int col) const { return static_cast<std::uint64_t>(st_->Int(col)); }
  double Real(int col) const { return st_->Real(col); }
  std::string Text(int col) const { return st_->Text(col); }
  bool IsNull(int col) const { return st_->IsNull(col); }

 private:
  Conn* c_;
  sqlite::Stmt* st_;
};

class Tx {
 public:
  explicit Tx(Conn& c) : c_(c) {}
  Result<Rows> Query(std::string_view sql, const Args& args = {});
  // Runs a statement without rows; returns the number of rows it changed.
  Result<std::int64_t> Exec(std::string_view sql, const Args& args = {});
  // Runs the query through each row (`each` of the store).
  template <class F>
  Status Each(std::string_view sql, const Args& args, F&& row) {
    KVN_ASSIGN_OR_RETURN(Rows r, Query(sql, args));
    while (true) {
      KVN_ASSIGN_OR_RETURN(bool more, r.Next());
      if (!more) return OkStatus();
      KVN_RETURN_IF_ERROR(row(r));
    }
  }
  // The first column of the first row as an integer; none without a row.
  Result<std::optional<std::int64_t>> Int(std::string_view sql, const Args& args = {});
  Conn& conn() { return c_; }

 private:
  Conn& c_;
};

// The condition builder: conditions and their arguments in order of addition.
struct Where {
  std::vector<std::string> conds;
  Args args;
  void Add(std::string cond, Args a = {});
  void In(std::string_view column, const std::vector<std::string>& values);
  void NotIn(std::string_view column, const std::vector<std::string>& values);
  // column >= ts(from) when from is set, column <= ts(to) when to is set.
  void Window(std::string_view column, std::chrono::system_clock::time_point from,
              std::chrono::system_clock::time_point to);
  // " WHERE " and the conditions joined by " AND ", or nothing.
  std::string Clause() const;
};

std::vector<std::string> MessageActionList();

// Brings the schema to version `upto` (at most the newest): each missing migration in a
// transaction of its own with its schema_version row; a failure rolls that one back and is
// returned ("migration N: ..."). A database at or above `upto` is left alone.
Status Migrate(Conn& c, std::int64_t upto);

}  // namespace kvn::store
