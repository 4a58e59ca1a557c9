// The journal database: files and modes, the schema as the sqlite3 tool reads it,
// migrations of older files, the older line files, the write discipline, a held database and
// a writer killed in the middle of its writes.
#include "store/store.h"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/sqlite.h"
#include "store/db.h"
#include "store/test_util.h"

namespace kvn::store {
namespace {

using namespace storetest;
using ::testing::HasSubstr;

// Gives only the permission bits, so 0600 reads the same whatever the file type; a path that
// cannot be stat'ed gives 0, which fails any mode check instead of stopping the test.
std::uint32_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// What the sqlite3 command-line tool prints for `sql` on the file.
std::string cli(const std::filesystem::path& db, const std::string& sql) {
  // The path sits in single quotes and the SQL in double quotes, so the SQL must use single quotes
  // for its literals, as every query here does; stderr is merged in, so an SQL error becomes the
  // compared text and fails the check visibly.
  std::string cmd = "sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  // If the tool cannot be started the result is empty. Trailing newlines are cut below, so a
  // one-value query compares as plain text such as "14".
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void writeFile(const std::filesystem::path& p, const std::string& data) {
  // Truncates any existing file; the data is written as given, with no newline added.
  std::ofstream(p, std::ios::binary) << data;
}

using JournalTest = StoreTest;

TEST_F(JournalTest, FreshFolderGetsTheWholeSchemaOwnerOnly) {
  // The first write creates the folder, the database and the write-ahead side files whose modes
  // are checked next.
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("s1", {L(11)})).ok());
  const auto db = folder() / "signals.db";
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(db), 0600u);
  // The -wal and -shm files exist because the journal runs in WAL mode, as checked below; all
  // three files must be owner-only.
  EXPECT_EQ(modeOf(db.string() + "-wal"), 0600u);
  EXPECT_EQ(modeOf(db.string() + "-shm"), 0600u);

  // Lists the user tables in name order and leaves out SQLite's own internal tables.
  EXPECT_EQ(cli(db,
                "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE "
                "type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "approvals arrival_steps arrivals day_lines day_open dry_runs events legs "
            "schema_version signals");
  // One row per applied migration, 1 through 14 in order.
  EXPECT_EQ(cli(db, "SELECT group_concat(version) FROM schema_version"),
            "1,2,3,4,5,6,7,8,9,10,11,12,13,14");
  EXPECT_EQ(cli(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(cli(db, "SELECT count(*) FROM legs"), "1");
  // The leg is counted in its own table, and the signal's JSON data carries no legs key.
  EXPECT_EQ(cli(db, "SELECT json_extract(data, '$.legs') IS NULL FROM signals"), "1");

  // Open drops the store and opens the folder again; the count staying at 14 shows recorded
  // migrations are not applied twice.
  Open();  // a second open runs no migration
  EXPECT_EQ(cli(db, "SELECT count(*) FROM schema_version"), "14");
}

TEST_F(JournalTest, AnExistingFolderAndFilesAreTightened) {
  // The store is closed first so the loosened modes are seen by a fresh open, which must set them
  // back.
  store.reset();
  ::chmod(folder().c_str(), 0755);
  ::chmod((folder() / "signals.db").c_str(), 0644);
  Open();
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(folder() / "signals.db"), 0600u);
}

// A journal left by an older program at `version`, with `fill` run on it.
void olderJournal(const std::filesystem::path& folder, int version, const std::string& fill) {
  // Migrates a new file only up to `version` and then runs `fill`. An ASSERT failure here returns
  // only from this helper, so the calling test goes on and fails at its later checks.
  std::filesystem::create_directories(folder);
  auto c = Conn::Open((folder / "signals.db").string(), std::chrono::seconds(1), false);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_TRUE(Migrate(**c, version).ok());
  ASSERT_TRUE((*c)->Exec(fill).ok()) << fill;
}

TEST(Migration, AnOlderJournalMigratesWithItsBackFills) {
  TempDir dir;
  const auto folder = dir.path / "p";
  // Version 2: legs without initial_sl, events whose data lacks the uid.
  olderJournal(
      folder, 2,
      "INSERT INTO signals (id, time, source, symbol, side, action, data) VALUES "
      "('b', '2024-01-01T00:00:00.000000000Z', 'l', 'EURUSD', 'buy', 'open', '{}'), "
      "('s', '2024-01-01T00:00:01.000000000Z', 'l', 'EURUSD', 'sell', 'open', '{}');"
      "INSERT INTO legs (signal_id, seq, ticket, position, role, type, lots, entry, sl, "
      "tp, fill_price, closed, close_price, pnl, close_reason) VALUES "
      "('b', 0, 1, 0, 'tp1', 'market', 1, 1.1000, 1.0950, 1.2, 0, 0, 0, 0, ''),"
      "('b', 1, 2, 0, 'tp2', 'market', 1, 1.1000, 1.1010, 1.2, 0, 0, 0, 0, ''),"
      "('b', 2, 3, 0, 'tp3', 'market', 1, 1.1000, 0, 1.2, 0, 0, 0, 0, ''),"
      "('b', 3, 4, 0, 'tp4', 'market', 1, 1.1000, 1.1005, 1.2, 1.1020, 0, 0, 0, ''),"
      "('s', 0, 5, 0, 'tp1', 'market', 1, 1.1000, 1.1050, 1.0, 0, 0, 0, 0, '');"
      "INSERT INTO events (time, level, signal_id, source, kind, data, uid) VALUES "
      "('2024-01-01T00:00:00.000000000Z', 'info', 'b', 'l', 'note', '{\"kind\":\"note\"}', "
      "'00aa11bb22cc33dd');");
  auto s = SignalStore::OpenSignals(Context::Background(), folder);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  const auto db = folder / "signals.db";
  EXPECT_EQ(cli(db, "SELECT group_concat(version) FROM schema_version"),
            "1,2,3,4,5,6,7,8,9,10,11,12,13,14");
  // A stop on the losing side is the initial one; one moved past the reference is not; a
  // filled leg is judged against its fill price.
  EXPECT_EQ(cli(db,
                "SELECT group_concat(initial_sl, ' ') FROM (SELECT initial_sl FROM legs "
                "ORDER BY ticket)"),
            "1.095 0.0 0.0 1.1005 1.105");
  // The event's JSON data, written without a uid, now carries the uid column's value.
  EXPECT_EQ(cli(db, "SELECT json_extract(data, '$.uid') FROM events"), "00aa11bb22cc33dd");
}

// In the older form "12:00:00.5Z" sorts before "12:00:00Z" as text, because '.' comes before 'Z',
// though it is later in time. Padded to nine digits, ".000000000Z" sorts before ".500000000Z", so
// ORDER BY received puts message 2 first.
TEST(Migration, ArrivalTimesBecomeFixedWidth) {
  TempDir dir;
  const auto folder = dir.path / "p";
  // The older form: the fraction cut after its last non-zero digit, none on a whole second.
  olderJournal(folder, 13,
               "INSERT INTO arrivals (peer, msg_id, source, text, posted, received, done_at) "
               "VALUES ('c', 1, 'l', 'a', '2024-03-05T12:00:00.5Z', '2024-03-05T12:00:00.5Z', "
               "NULL), ('c', 2, 'l', 'b', '2024-03-05T12:00:00Z', '2024-03-05T12:00:00Z', "
               "'2024-03-05T12:00:01.25Z');"
               "INSERT INTO arrival_steps (peer, msg_id, step, at) VALUES ('c', 1, 'read', "
               "'2024-03-05T12:00:00.123456789Z');"
               "INSERT INTO dry_runs (id, source, status, started_at) VALUES ('r', 'l', 'done', "
               "'2024-03-05T12:00:00.1Z');");
  auto s = SignalStore::OpenSignals(Context::Background(), folder);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  const auto db = folder / "signals.db";
  EXPECT_EQ(cli(db,
                "SELECT group_concat(received || ' ' || coalesce(done_at, '-'), ' | ') FROM "
                "(SELECT * FROM arrivals ORDER BY received)"),
            "2024-03-05T12:00:00.000000000Z 2024-03-05T12:00:01.250000000Z | "
            "2024-03-05T12:00:00.500000000Z -");
  // A time already nine digits wide is left as it was.
  EXPECT_EQ(cli(db, "SELECT at FROM arrival_steps"), "2024-03-05T12:00:00.123456789Z");
  // finished_at must read as empty text rather than NULL, because a NULL would make the whole
  // concatenation NULL and print nothing.
  EXPECT_EQ(cli(db, "SELECT started_at || '|' || finished_at FROM dry_runs"),
            "2024-03-05T12:00:00.100000000Z|");
}

// A day_open table made at version 6 is in the way of migration 7, which fails; no row for 7 is
// written, and the next open tries again from there.
TEST(Migration, AFailedMigrationStaysAtTheLastVersionAndIsRetried) {
  TempDir dir;
  const auto folder = dir.path / "p";
  // A table in the way of migration 7.
  olderJournal(folder, 6, "CREATE TABLE day_open (x);");
  auto s = SignalStore::OpenSignals(Context::Background(), folder);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), HasSubstr("migration 7"));
  const auto db = folder / "signals.db";
  EXPECT_EQ(cli(db, "SELECT max(version) FROM schema_version"), "6");
  // Clearing the obstacle with the command-line tool is enough; the store needs no reset of its
  // own.
  cli(db, "DROP TABLE day_open");
  s = SignalStore::OpenSignals(Context::Background(), folder);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(cli(db, "SELECT group_concat(version) FROM schema_version"),
            "1,2,3,4,5,6,7,8,9,10,11,12,13,14");
}

// Of six signal lines, the one without an id, the non-JSON one and the unfinished last one are
// dropped. "a" appears twice, and the later "open" line wins.
TEST(Legacy, LineFilesAreImportedOnceIntoAnEmptyJournal) {
  TempDir dir;
  const auto folder = dir.path / "p";
  std::filesystem::create_directories(folder);
  writeFile(
      folder / "signals.jsonl",
      "{\"id\":\"a\",\"time\":\"2024-01-01T00:00:00Z\",\"source\":\"l\",\"symbol\":\"EURUSD\","
      "\"side\":\"buy\",\"action\":\"skip\",\"legs\":null}\n"
      "{\"time\":\"2024-01-01T00:00:01Z\",\"action\":\"open\"}\n"
      "not json\n"
      "{\"id\":\"b\",\"time\":\"2024-01-01T00:00:02Z\",\"action\":\"open\",\"legs\":[{"
      "\"ticket\":7,\"type\":\"market\",\"closed\":false}]}\n"
      "{\"id\":\"a\",\"time\":\"2024-01-01T00:00:03Z\",\"source\":\"l\",\"action\":\"open\"}\n"
      "{\"id\":\"c\",\"time\":\"2024-01-01T00:00:04Z\"");  // unfinished
  writeFile(
      folder / "signal-logs.jsonl",
      "{\"time\":\"2024-01-01T00:00:00Z\",\"level\":\"info\",\"kind\":\"note\",\"signal\":\"a\"}\n"
      "{\"uid\":\"u2\",\"time\":\"2024-01-01T00:00:01Z\",\"level\":\"warn\",\"kind\":\"placed\"}\n"
      "{\"uid\":\"u3\",\"time\":\"2024-01-01T00:00:02Z\",\"level\":\"info\"}\n");
  auto s = SignalStore::OpenSignals(Context::Background(), folder);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  const auto db = folder / "signals.db";
  // The repeated id takes its last version in the place of its first line.
  EXPECT_EQ(cli(db,
                "SELECT group_concat(id || ':' || action, ' ') FROM (SELECT id, action FROM "
                "signals ORDER BY rowid)"),
            "a:open b:open");
  EXPECT_EQ(cli(db, "SELECT count(*) FROM legs WHERE signal_id = 'b'"), "1");
  // Three log lines yield two rows with distinct uids: the note, given a generated uid, and u2.
  // The third line, which has no kind, is not among them.
  EXPECT_EQ(cli(db,
                "SELECT count(*) || ' ' || count(DISTINCT uid) || ' ' || sum(uid = 'u2') "
                "FROM events"),
            "2 2 1");
  // The generated uid length matches the 13 to 17 characters NewID is checked for below.
  EXPECT_EQ(cli(db, "SELECT length(uid) >= 13 FROM events WHERE kind = 'note'"), "1");
  // Each imported line file is renamed with an .imported suffix, so a later open does not import
  // it again.
  EXPECT_TRUE(std::filesystem::exists(folder / "signals.jsonl.imported"));
  EXPECT_TRUE(std::filesystem::exists(folder / "signal-logs.jsonl.imported"));
  EXPECT_FALSE(std::filesystem::exists(folder / "signals.jsonl"));
}

// A folder holds a journal when it has the database or an older line file; asking creates
// nothing.
TEST(Legacy, JournalInLooksForTheDatabaseAndTheLineFiles) {
  TempDir dir;
  platform::FileSystem& fsys = platform::DefaultFS();
  EXPECT_FALSE(JournalIn(dir.path / "absent", fsys));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "absent"));
  // Each name is tried in a folder of its own. An empty folder is not a journal, but a zero-byte
  // file with the name makes it one, so only the file's presence counts.
  for (const char* name : {"signals.db", "signals.jsonl", "signal-logs.jsonl"}) {
    const auto folder = dir.path / name;
    std::filesystem::create_directories(folder);
    EXPECT_FALSE(JournalIn(folder, fsys)) << name;
    writeFile(folder / name, "");
    EXPECT_TRUE(JournalIn(folder, fsys)) << name;
  }
}

// Import runs only into an empty journal; here the line file is left untouched and is not renamed.
TEST_F(JournalTest, AJournalWithASignalImportsNothing) {
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("kept")).ok());
  store.reset();
  writeFile(folder() / "signals.jsonl", "{\"id\":\"x\",\"action\":\"open\"}\n");
  Open();
  EXPECT_FALSE(store->LoadSignal(ctx, "x").has_value());
  EXPECT_TRUE(std::filesystem::exists(folder() / "signals.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "signals.jsonl.imported"));
}

// The +02:00 offset is moved to UTC (14:07 becomes 12:07), and the fraction .12 is padded to nine
// digits.
TEST(TimeText, FixedWidthUTC) {
  // 14:07:09.12 at UTC+2.
  EXPECT_EQ(TimeText(storetest::At("2024-03-05T14:07:09.12+02:00")),
            "2024-03-05T12:07:09.120000000Z");
  // The default TimePoint prints as year 1 and parses back to itself.
  EXPECT_EQ(TimeText(TimePoint{}), "0001-01-01T00:00:00.000000000Z");
  EXPECT_EQ(ParseTimeText("0001-01-01T00:00:00.000000000Z"), TimePoint{});
  EXPECT_FALSE(ParseTimeText("yesterday").has_value());
  const std::string id = NewID();
  EXPECT_GE(id.size(), 13u);
  EXPECT_LE(id.size(), 17u);
  // IDs use only digits and lowercase letters.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

// A NaN entry fails the write. Import of "good" plus "bad" fails as a whole, and Empty shows
// "good" was not kept either.
TEST_F(JournalTest, AFailedWriteLeavesNoRowsAndCallsNoHook) {
  int changes = 0, events = 0;
  store->SetHooks({.OnChange = [&](const std::string&) { ++changes; },
                   .OnEvent = [&](const std::string&, const std::string&) { ++events; }});
  Signal bad = Sig("bad", {L(1)});
  bad.Entry = std::nan("");
  EXPECT_FALSE(store->RecordSignal(ctx, bad).ok());
  EXPECT_FALSE(store->Import(ctx, {Sig("good", {L(2)}), bad}).ok());
  EXPECT_TRUE(store->Empty(ctx));
  EXPECT_EQ(changes, 0);

  SignalLog l{.UID = "u1", .Kind = "note"};
  ASSERT_TRUE(store->Log(ctx, l).ok());
  auto dup = store->Log(ctx, l);
  ASSERT_FALSE(dup.ok());
  ASSERT_NE(dup.error().As<sqlite::SqliteError>(), nullptr);
  // 19 is SQLite's constraint-violation code, raised here by the repeated uid; OnEvent counts only
  // the first, successful Log.
  EXPECT_EQ(dup.error().As<sqlite::SqliteError>()->code, 19);  // the unique uid
  EXPECT_EQ(events, 1);
}

// Hooks are called after the commit: the hook reads the committed row and writes again without
// deadlocking. Its exception is logged and does not turn the write into a failure.
TEST_F(JournalTest, HooksRunAfterTheWriteAndMayReadAndWriteAgain) {
  std::vector<std::string> seen;
  store->SetHooks({.OnChange = [&](const std::string& id) {
    // The change is committed and the write lock free: the hook reads and writes.
    auto s = store->LoadSignal(ctx, id);
    seen.push_back(s ? s->Action : "missing");
    if (id == "s1") (void)store->Log(ctx, SignalLog{.Signal = id, .Kind = "note"});
    throw std::runtime_error("subscriber broke");  // logged, the write still succeeded
  }});
  log::CaptureLog capture;
  EXPECT_TRUE(store->RecordSignal(ctx, Sig("s1")).ok());
  // A single entry also shows the hook's own Log did not call OnChange again.
  EXPECT_EQ(seen, std::vector<std::string>{"open"});
  EXPECT_EQ(store->Story(ctx, "s1")->Logs.size(), 1u);
  EXPECT_TRUE(capture.sink().Has({"journal hook failed", "subscriber broke"}));
}

// 16 threads each make 10 rounds of a signal with three legs, a log and a MarkFilled, all on one
// store; the busy wait must absorb every contention.
TEST_F(JournalTest, SixteenWritersAtOnceNeverSeeALockedDatabase) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string id = Format("t%d-%d", t, i);
        if (!store->RecordSignal(ctx, Sig(id, {L(1), L(2), L(3)})).ok()) ++failures;
        if (!store->Log(ctx, SignalLog{.Signal = id, .Kind = "placed"}).ok()) ++failures;
        if (!store->MarkFilled(ctx, id, 2, 20, 1.1)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Both totals equal 16 × 10 = 160, one signal and one log per round.
  EXPECT_EQ(store->SignalsPage(ctx, {.PerPage = 1}).second, 160);
  EXPECT_EQ(store->ActivityPage(ctx, {}, 1, 1).second, 160);
}

// The fixture's busy time is 200 ms. The check of at least 150 ms shows the store waited rather
// than failing at once, with slack for timer rounding.
TEST_F(JournalTest, AHeldDatabaseGivesAClearErrorAfterTheBusyTime) {
  ASSERT_TRUE(store->RecordSignal(ctx, Sig("before")).ok());
  Options long_wait;
  long_wait.busy = std::chrono::seconds(60);
  // A second store on the same folder waits up to 60 s, so only the context deadline can end its
  // wait below.
  auto patient = SignalStore::OpenSignals(ctx, folder(), long_wait);
  ASSERT_TRUE(patient.ok());
  // Another program takes the file's write lock and keeps it.
  auto other = sqlite::Db::Open((folder() / "signals.db").string(), {.busy_ms = 0});
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE").ok());

  const auto began = std::chrono::steady_clock::now();
  auto st = store->RecordSignal(ctx, Sig("during"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(150));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrJournalBusy)) << st.error().Text();
  EXPECT_THAT(st.error().Text(), HasSubstr("after 200 ms"));
  // Readers are not held up by the writer of another program.
  EXPECT_TRUE(store->LoadSignal(ctx, "before").has_value());

  // A deadline shorter than the busy time ends the wait with the deadline.
  auto [short_ctx, cancel] =
      WithTimeout(Context::Background(), SystemClock::Instance(), std::chrono::milliseconds(50));
  st = (*patient)->RecordSignal(short_ctx, Sig("during"));
  cancel();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded)) << st.error().Text();
  // A cancelled context does not start.
  auto [gone, cancel_now] = WithCancel(Context::Background());
  cancel_now();
  st = store->Log(gone, SignalLog{.Kind = "note"});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrCanceled));

  // After the lock is released, "during" is absent because both attempts failed, and a new write
  // goes through.
  ASSERT_TRUE(other->Exec("ROLLBACK").ok());
  EXPECT_FALSE(store->LoadSignal(ctx, "during").has_value());
  EXPECT_TRUE(store->RecordSignal(ctx, Sig("after")).ok());
}

// Writes leave the copying of a long write-ahead log to the checkpoint task: the log is
// copied into the database file, and what was written reads back after reopening.
TEST_F(JournalTest, ALongWriteAheadLogIsCopiedBackByTheCheckpointTask) {
  const auto db = folder() / "signals.db";
  ASSERT_TRUE(store->KeepArrival(ctx, Arrival{.Peer = "chat:1",
                                              .MsgID = 1,
                                              .Source = "listener-1",
                                              .Text = "buy gold",
                                              .Posted = clock.Now(),
                                              .Received = clock.Now()})
                  .ok());
  const auto before = std::filesystem::file_size(db);
  // 300 steps of 16 KiB come to 4,915,200 bytes.
  const std::string value(16 * 1024, 'x');
  // About 1200 pages of 4096 bytes, past the checkpoint length.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(store->ArrivalStep(ctx, "chat:1", 1, Format("leg/%d", i), value).ok());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to 10 s because the checkpoint runs on its own task, not inside ArrivalStep.
  while (store->Checkpoints() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(store->Checkpoints(), 1);
  // At least the pages of the log at its first checkpoint (its length crossed 1000 pages,
  // about 4 MB, many of them the steps' own) are in the database file now.
  EXPECT_GT(std::filesystem::file_size(db), before + 1024 * 1024);
  // Reopening reads the steps back from the database file and whatever log remains.
  Open();
  auto [steps, st] = store->ArrivalSteps(ctx, "chat:1", 1);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(steps.size(), 300u);
}

TEST_F(JournalTest, ClosedStoreRefusesWork) {
  // After Close, writes fail with ErrClosed and reads return nothing.
  ASSERT_TRUE(store->Close().ok());
  auto st = store->RecordSignal(ctx, Sig("x"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrClosed));
  EXPECT_FALSE(store->LoadSignal(ctx, "x").has_value());
}

// The parent opens the folder first so the migrations are done before the fork. The child then
// writes signals until it is killed.
TEST(Crash, AWriterKilledMidBurstLeavesEveryCommittedRecord) {
  TempDir dir;
  const auto folder = dir.path / "p";
  ASSERT_TRUE(SignalStore::OpenSignals(Context::Background(), folder).ok());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto s = SignalStore::OpenSignals(Context::Background(), folder);
    // Exit codes 2 to 4 mark where the child failed; the WIFSIGNALED check below turns any such
    // exit into a test failure.
    if (!s.ok()) ::_exit(2);
    for (int i = 0;; ++i) {
      Signal sig;
      sig.ID = "c" + std::to_string(i);
      sig.Action = "open";
      sig.Side = "buy";
      // Tickets i*3+1 to i*3+3 are unique across signals; for example, i = 1 gives 4, 5 and 6.
      for (int k = 0; k < 3; ++k) sig.Legs.push_back(Leg{.Ticket = std::uint64_t(i * 3 + k + 1)});
      if (!(*s)->RecordSignal(Context::Background(), sig).ok()) ::_exit(3);
      std::string line = sig.ID + "\n";  // told only once committed
      if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(4);
    }
  }
  ::close(fds[1]);
  // The parent closed its copy of the write end, so read returns 0 once the killed child's end is
  // gone. Ids still in the pipe are then read after the kill too.
  std::vector<std::string> told;
  std::string buf;
  char chunk[512];
  bool killed = false;
  while (true) {
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, n);
    std::size_t nl;
    // Only whole lines are counted; a fragment without its newline stays in buf and is never
    // checked.
    while ((nl = buf.find('\n')) != std::string::npos) {
      told.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
    // The kill comes after at least 200 confirmed commits, and `killed` keeps it to a single
    // SIGKILL.
    if (!killed && told.size() >= 200) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << status;

  // Reopening runs the normal open path over whatever the killed writer left. The integrity check
  // and the lookups then show every reported signal complete with its three legs.
  auto s = SignalStore::OpenSignals(Context::Background(), folder);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(cli(folder / "signals.db", "PRAGMA integrity_check"), "ok");
  ASSERT_GE(told.size(), 200u);
  for (const auto& id : told) {
    auto got = (*s)->LoadSignal(Context::Background(), id);
    ASSERT_TRUE(got.has_value()) << id;
    EXPECT_EQ(got->Legs.size(), 3u) << id;
  }
}

}  // namespace
}  // namespace kvn::store
