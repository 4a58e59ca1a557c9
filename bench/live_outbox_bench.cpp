// The live outbox's Add as the live feed calls it on the publisher's thread, with 50,000
// entries held (so every add also lets the oldest go), beside its floor: a bare SQLite
// insert of the same row on a database of the same settings.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/ids.h"
#include "base/sqlite.h"
#include "live/outbox.h"

namespace {

namespace fs = std::filesystem;

// Each run gets its own folder under the temp directory, named with a new id, so no database from
// an earlier run is reused; each benchmark removes it at the end.
fs::path freshDir() {
  fs::path d = fs::temp_directory_path() / ("kvn-bench-live-" + kvn::NewID());
  fs::create_directories(d);
  return d;
}

kvn::events::Event sample() {
  kvn::events::Event e;
  e.Type = "signal.changed";
  e.Profile = "gold";
  e.At = kvn::SystemClock::Instance().Now();
  e.Subject = "sig-1";
  e.Data = kvn::events::MakePayload(
      nlohmann::json{{"id", "sig-1"}, {"symbol", "XAUUSD"}, {"state", "placed"}, {"lots", 0.25}});
  return e;
}

// Creates the outbox table if needed and inserts seq 1 through rows with placeholder values in one
// transaction, so the database starts with that many entries held.
void fill(const fs::path& file, std::int64_t rows) {
  auto db = kvn::sqlite::Db::Open(file.string(), {.wal = true, .synchronous_normal = true});
  (void)db->Exec(
      "CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY, profile TEXT NOT NULL, "
      "type TEXT NOT NULL, at TEXT NOT NULL, data TEXT NOT NULL)");
  (void)db->Transaction([&]() -> kvn::Status {
    // The insert is prepared once and only the seq is re-bound per row; the first failing Run
    // returns its status out of the transaction callback.
    KVN_ASSIGN_OR_RETURN(auto st,
                         db->Prepare("INSERT INTO outbox VALUES (?, 'gold', 'x', 't', '{}')"));
    for (std::int64_t i = 1; i <= rows; ++i) {
      st.Bind(1, i);
      KVN_RETURN_IF_ERROR(st.Run());
    }
    return kvn::OkStatus();
  });
}

void BM_OutboxAddWith50kHeld(benchmark::State& state) {
  fs::path dir = freshDir();
  // The table is filled before the outbox opens it, so from the first Add onward the outbox
  // already holds kMaxEntries rows.
  fill(dir / "live.db", kvn::live::kMaxEntries);
  auto out = kvn::live::Outbox::Open(dir / "live.db");
  if (!out.ok()) {
    state.SkipWithError(out.error().Text().c_str());
    return;
  }
  kvn::events::Event e = sample();
  for (auto _ : state) {
    if (!(*out)->Add(e).ok()) state.SkipWithError("add failed");
  }
  // The count after the timed loop, to set beside kMaxEntries.
  state.counters["rows"] = static_cast<double>((*out)->Count());
  state.SetItemsProcessed(state.iterations());
  // The outbox is closed before its folder is removed.
  out->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_OutboxAddWith50kHeld);

void BM_BareSqliteInsert(benchmark::State& state) {
  fs::path dir = freshDir();
  fill(dir / "live.db", kvn::live::kMaxEntries);
  auto db = kvn::sqlite::Db::Open((dir / "live.db").string(),
                                  {.wal = true, .busy_ms = 5000, .synchronous_normal = true});
  auto st = db->Prepare("INSERT INTO outbox (seq, profile, type, at, data) VALUES (?, ?, ?, ?, ?)");
  // Starts far above fill's seq values 1 to kMaxEntries, so every insert, from 1,000,000,001 on,
  // has a new primary key and never conflicts.
  std::int64_t seq = 1'000'000'000;
  std::string data = kvn::events::DataJSON(sample());
  for (auto _ : state) {
    st->Bind(1, ++seq)
        .Bind(2, "gold")
        .Bind(3, "signal.changed")
        .Bind(4, "2026-12-14T07:03:42.5Z")
        .Bind(5, data);
    if (!st->Run().ok()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_BareSqliteInsert);

}  // namespace

BENCHMARK_MAIN();
