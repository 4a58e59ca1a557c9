/*
 * Checks the SQLite wrapper against real databases. Bound text shaped like SQL is stored verbatim,
 * and a transaction that hits a duplicate key rolls back all its rows and reports code 19. Lengths
 * past int are refused with code 18, and a newly created file is owner-only.
 */
#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace kvn::sqlite {
namespace {

TEST(Sqlite, BoundValuesRoundTripAndTransactionsRollBack) {
  auto db = Db::Open(":memory:");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER, p REAL, note TEXT)").ok());
  auto ins = db->Prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(ins.ok());
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(ins->Bind(1, hostile).Bind(2, 7).Bind(3, 1.085).BindNull(4).Run().ok());

  Status s = db->Transaction([&]() -> Status {
    // The first insert succeeds and resets; the second reuses the hostile id and violates the
    // primary key, so Transaction rolls back both.
    KVN_RETURN_IF_ERROR(ins->Bind(1, "second").Bind(2, 1).Bind(3, 0.0).BindNull(4).Run());
    return ins->Bind(1, hostile).Bind(2, 1).Bind(3, 0.0).BindNull(4).Run();  // duplicate key
  });
  ASSERT_FALSE(s.ok());
  ASSERT_NE(As<SqliteError>(s.error()), nullptr);
  EXPECT_EQ(As<SqliteError>(s.error())->code, 19);  // SQLITE_CONSTRAINT

  auto q = db->Prepare("SELECT id, n, p, note FROM t ORDER BY id");
  ASSERT_TRUE(q.ok());
  // With "second" rolled back, the hostile row is the only one, and its bound text comes back byte
  // for byte.
  ASSERT_TRUE(*q->Step());
  EXPECT_EQ(q->Text(0), hostile);
  EXPECT_EQ(q->Int(1), 7);
  EXPECT_DOUBLE_EQ(q->Real(2), 1.085);
  EXPECT_TRUE(q->IsNull(3));
  EXPECT_FALSE(*q->Step()) << "the rolled-back row is not there";
}

// A length past what int holds is refused as too big, never cut to its low bits (a text of
// 4 GiB + 3 bytes would bind as its first 3). SQLite checks the length before it reads.
TEST(Sqlite, LengthsBeyondIntAreRefusedNotCut) {
  auto db = Db::Open(":memory:");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->Exec("CREATE TABLE t (note TEXT)").ok());
  auto ins = db->Prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(ins.ok());
  const char text[] = "abc";
  const std::string_view overlong(text, (std::size_t{1} << 32) + 3);
  // The bind stores SQLITE_TOOBIG and Run reports it at the first Step, so nothing is inserted, as
  // the count below shows.
  Status s = ins->Bind(1, overlong).Run();
  ASSERT_FALSE(s.ok());
  ASSERT_NE(As<SqliteError>(s.error()), nullptr);
  EXPECT_EQ(As<SqliteError>(s.error())->code, 18);  // SQLITE_TOOBIG

  // Prepare's own int check refuses this before any text is read.
  auto prep = db->Prepare(std::string_view("SELECT 1", (std::size_t{1} << 32) + 8));
  ASSERT_FALSE(prep.ok());
  ASSERT_NE(As<SqliteError>(prep.error()), nullptr);
  EXPECT_EQ(As<SqliteError>(prep.error())->code, 18);
  auto q = db->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(*q->Step());
  EXPECT_EQ(q->Int(0), 0);
}

TEST(Sqlite, NewFileIsOwnerOnly) {
  // A directory named after the process id keeps parallel test runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("kvn-sqlite-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "live.db").string();
  {
    // The inner scope closes the Db before the file's mode is read.
    auto db = Db::Open(path, {.wal = true, .busy_ms = 5000, .synchronous_normal = true});
    ASSERT_TRUE(db.ok()) << db.error().Text();
    ASSERT_TRUE(db->Exec("CREATE TABLE x (a)").ok());
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; this holds while the umask leaves the owner's read and
  // write bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvn::sqlite
