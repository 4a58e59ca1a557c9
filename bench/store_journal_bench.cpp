// The signal journal on a real file, as a profile runs it (hooks set, WAL, synchronous
// NORMAL, one transaction per write): a signal record with three legs, one activity record,
// and an arriving message filed with one handling step. Beside each, its floor: the same
// rows inserted by bare SQLite statements in the same number of transactions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "base/sqlite.h"
#include "store/store.h"

namespace {

using namespace kvn;
using namespace kvn::store;

// Dir creates a fresh temporary folder and, when it is destroyed, removes that folder and
// everything in it, so each benchmark starts from empty files.
struct Dir {
  Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvn-bench-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX of the template in tmpl's own buffer, creates the
    // folder and returns that same buffer, so path names the created folder.
    path = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the folder cannot be
    // removed.
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Journal opens a signal store on a file in its own temporary folder and sets hooks like a running
// profile's. Because dir is declared before store, it is destroyed after it, so the store is
// closed before its folder is removed.
struct Journal {
  Journal() {
    auto s = SignalStore::OpenSignals(Context::Background(), dir.path / "p");
    // A store that fails to open aborts the whole process, since the benchmark cannot run without
    // it.
    if (!s.ok()) std::abort();
    store = std::move(*s);
    // The supervisor's hooks read the record back, as its publishers do.
    store->SetHooks({
        .OnChange = [this](const std::string&) { ++told; },
        .OnEvent =
            [this](const std::string& uid, const std::string&) {
              // The event hook reads the payload back by uid, and DoNotOptimize keeps that read
              // from being dropped, so its cost is part of every timed write that raises an event.
              benchmark::DoNotOptimize(store->EventPayload(Context::Background(), uid));
            },
        .OnArrival =
            [this](const std::string& peer, std::int64_t id) {
              // The arrival hook reads the snapshot back in the same way, so each kept arrival
              // also pays for one read.
              benchmark::DoNotOptimize(store->ArrivalSnapshot(Context::Background(), peer, id));
            },
    });
  }
  Dir dir;
  std::unique_ptr<SignalStore> store;
  // Counts the OnChange calls the store makes while the benchmark runs.
  std::atomic<long> told{0};
};

// Builds a signal with three legs whose tickets differ for each i: ticket is i*3+k+1, so i=2 gives
// tickets 7, 8 and 9. NewID gives each record its own ID, so repeated calls never collide.
Signal record(long i) {
  Signal s;
  s.ID = NewID();
  s.Source = "listener-1";
  s.Symbol = "XAUUSD";
  s.Side = "buy";
  s.Action = "open";
  s.Raw = "GOLD BUY NOW 2390 SL 2380 TP 2395 TP 2400 TP 2410";
  s.Entry = 2390;
  s.SL = 2380;
  s.TPs = List<double>{{2395, 2400, 2410}};
  s.Reasons = List<std::string>{{"placed"}};
  for (int k = 0; k < 3; ++k) {
    Leg l;
    l.Ticket = static_cast<std::uint64_t>(i * 3 + k + 1);
    l.Role = "tp" + std::to_string(k + 1);
    l.Type = "market";
    l.Lots = 0.01;
    l.Entry = 2390;
    l.SL = 2380;
    // Leg k takes the k-th target, so the three legs carry 2395, 2400 and 2410.
    l.TP = s.TPs[k];
    s.Legs.push_back(l);
  }
  return s;
}

void BM_RecordSignalThreeLegs(benchmark::State& state) {
  Journal j;
  long i = 0;
  for (auto _ : state) {
    // record(i++) is built inside the timed loop, so the timing includes building the signal as
    // well as writing it.
    if (!j.store->RecordSignal(Context::Background(), record(i++)).ok())
      state.SkipWithError("write");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Log(benchmark::State& state) {
  Journal j;
  for (auto _ : state) {
    // The same log entry is written on every iteration. Only the store's own handling of it
    // differs from one write to the next.
    SignalLog l{.Signal = "s1", .Source = "listener-1", .Kind = "filled", .Message = "filled 0.01"};
    l.Symbol = "XAUUSD";
    l.Ticket = 42;
    l.Price = 2390.5;
    if (!j.store->Log(Context::Background(), l).ok()) state.SkipWithError("write");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_KeepArrivalWithStep(benchmark::State& state) {
  Journal j;
  std::int64_t id = 0;
  // Posted stays fixed, and Received moves by id nanoseconds, so no two arrivals carry the same
  // times.
  const TimePoint t = SystemClock::Instance().Now();
  for (auto _ : state) {
    Arrival a{.Peer = "chat:1001",
              .MsgID = ++id,
              .Source = "listener-1",
              .Text = "GOLD BUY NOW 2390 SL 2380 TP 2395",
              .Posted = t,
              .Received = t + std::chrono::nanoseconds(id)};
    auto fresh = j.store->KeepArrival(Context::Background(), a);
    // ++id gives every arrival a new (peer, MsgID) pair, so a false value from KeepArrival is
    // reported as an error, just like a failed call.
    if (!fresh.ok() || !*fresh) state.SkipWithError("keep");
    if (!j.store->ArrivalStep(Context::Background(), a.Peer, a.MsgID, "read", "{\"signals\":1}")
             .ok())
      state.SkipWithError("step");
  }
  state.SetItemsProcessed(state.iterations());
}

// --- floors: bare statements on a file with the same settings ---

struct Bare {
  // Opens a bare database with the same WAL, busy timeout and synchronous NORMAL settings, then
  // creates plain tables sized for the same rows, so the difference from the journal is the
  // store's own work.
  Bare() {
    auto d = sqlite::Db::Open((dir.path / "bare.db").string(),
                              {.wal = true, .busy_ms = 5000, .synchronous_normal = true});
    if (!d.ok()) std::abort();
    db = std::make_unique<sqlite::Db>(std::move(*d));
    if (!db->Exec("CREATE TABLE s (id TEXT PRIMARY KEY, time TEXT, data TEXT);"
                  "CREATE TABLE l (sid TEXT, seq INTEGER, ticket INTEGER, sl REAL, tp REAL, "
                  "PRIMARY KEY (sid, seq));"
                  "CREATE TABLE e (id INTEGER PRIMARY KEY, uid TEXT UNIQUE, data TEXT);"
                  "CREATE TABLE a (peer TEXT, msg INTEGER, text TEXT, received TEXT, PRIMARY KEY "
                  "(peer, msg));"
                  "CREATE TABLE st (peer TEXT, msg INTEGER, step TEXT, data TEXT, PRIMARY KEY "
                  "(peer, msg, step));")
             .ok())
      std::abort();
  }
  Dir dir;
  std::unique_ptr<sqlite::Db> db;
};

void BM_FloorSignalThreeLegsInsert(benchmark::State& state) {
  Bare b;
  auto s = b.db->Prepare("INSERT INTO s VALUES (?, ?, ?)");
  auto l = b.db->Prepare("INSERT INTO l VALUES (?, ?, ?, ?, ?)");
  // The 600-byte filler stands in for the record's data column.
  const std::string data(600, 'x');  // about the size of a record's JSON
  long i = 0;
  for (auto _ : state) {
    std::string id = std::to_string(i++);
    (void)b.db->Transaction([&]() -> Status {
      s->Bind(1, id).Bind(2, "2026-01-05T09:00:00.000000000Z").Bind(3, data);
      KVN_RETURN_IF_ERROR(s->Run());
      for (int k = 0; k < 3; ++k) {
        l->Bind(1, id)
            .Bind(2, k)
            .Bind(3, static_cast<std::int64_t>(i * 3 + k))
            .Bind(4, 2380.0)
            .Bind(5, 2395.0);
        KVN_RETURN_IF_ERROR(l->Run());
      }
      return OkStatus();
    });
  }
  state.SetItemsProcessed(state.iterations());
}

// Writes one row per transaction, the floor for one activity record.
void BM_FloorLogInsert(benchmark::State& state) {
  Bare b;
  auto e = b.db->Prepare("INSERT INTO e (uid, data) VALUES (?, ?)");
  const std::string data(200, 'x');
  long i = 0;
  for (auto _ : state) {
    (void)b.db->Transaction([&]() -> Status {
      e->Bind(1, std::to_string(i++)).Bind(2, data);
      return e->Run();
    });
  }
  state.SetItemsProcessed(state.iterations());
}

// The arrival and its step go in two separate transactions, matching the two store calls the
// journal benchmark makes.
void BM_FloorArrivalWithStepInsert(benchmark::State& state) {
  Bare b;
  auto a = b.db->Prepare("INSERT INTO a VALUES (?, ?, ?, ?)");
  auto st = b.db->Prepare("INSERT INTO st VALUES (?, ?, ?, ?)");
  std::int64_t i = 0;
  for (auto _ : state) {
    ++i;
    (void)b.db->Transaction([&]() -> Status {
      a->Bind(1, "chat:1001")
          .Bind(2, i)
          .Bind(3, "GOLD BUY NOW")
          .Bind(4, "2026-01-05T09:00:00.000000000Z");
      return a->Run();
    });
    (void)b.db->Transaction([&]() -> Status {
      st->Bind(1, "chat:1001").Bind(2, i).Bind(3, "read").Bind(4, "{\"signals\":1}");
      return st->Run();
    });
  }
  state.SetItemsProcessed(state.iterations());
}

// Real time is measured because the cost is mostly file writes and syncs, which CPU time would
// miss. Each journal benchmark is registered next to its floor.
BENCHMARK(BM_RecordSignalThreeLegs)->UseRealTime();
BENCHMARK(BM_FloorSignalThreeLegsInsert)->UseRealTime();
BENCHMARK(BM_Log)->UseRealTime();
BENCHMARK(BM_FloorLogInsert)->UseRealTime();
BENCHMARK(BM_KeepArrivalWithStep)->UseRealTime();
BENCHMARK(BM_FloorArrivalWithStepInsert)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
