// Dry-run records and the held approvals (the approval queue's Keeper).
#include "signal/json_fields.h"
#include "store/rows.h"
#include "store/store.h"

namespace kvn::store {

// A plain INSERT, so a second record with the same id fails.
Status SignalStore::CreateDryRun(const Context& ctx, const DryRun& d) {
  return write(ctx, [&](Tx& tx) -> Status {
    KVN_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO dry_runs (id, source, server_id, listener, chat, "
                "chat_title, status, started_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {d.ID, d.Source, d.ServerID, d.Listener, d.Chat, d.ChatTitle, d.Status,
                 TimeText(d.StartedAt)}));
    return OkStatus();
  });
}

Status SignalStore::SetDryRunServerID(const Context& ctx, const std::string& id,
                                      std::int64_t server_id) {
  return write(ctx, [&](Tx& tx) -> Status {
    // An unknown id updates nothing and still reports success.
    KVN_RETURN_IF_ERROR(tx.Exec("UPDATE dry_runs SET server_id = ? WHERE id = ?", {server_id, id}));
    return OkStatus();
  });
}

Status SignalStore::FinishDryRun(const Context& ctx, const DryRun& d) {
  // The summary is turned into JSON before the write, so a failure there leaves the record
  // unchanged. A missing finish time is replaced by the current time.
  KVN_ASSIGN_OR_RETURN(std::string summary, DryRunSummaryToJSON(d.Summary));
  const std::string at = TimeText(d.FinishedAt ? *d.FinishedAt : now());
  // Empty rows are stored as an empty JSON array.
  const std::string rows = d.Rows.empty() ? "[]" : d.Rows;
  return write(ctx, [&](Tx& tx) -> Status {
    KVN_RETURN_IF_ERROR(
        tx.Exec("UPDATE dry_runs SET status = ?, finished_at = ?, messages = ?, "
                "summary = ?, rows = ?, error = ? WHERE id = ?",
                {d.Status, at, d.Messages, summary, rows, d.Error, d.ID}));
    return OkStatus();
  });
}

Status SignalStore::DeleteDryRun(const Context& ctx, const std::string& id) {
  return write(ctx, [&](Tx& tx) -> Status {
    KVN_RETURN_IF_ERROR(tx.Exec("DELETE FROM dry_runs WHERE id = ?", {id}));
    return OkStatus();
  });
}

namespace {
// This column order fixes the indexes scanDryRun reads, 0 through 11. DryRunByID appends `rows` as
// column 12.
const char* const kRunColumns =
    "id, source, server_id, listener, chat, chat_title, status, started_at, finished_at, "
    "messages, summary, error";

DryRun scanDryRun(const Rows& r, bool with_rows) {
  DryRun d;
  d.ID = r.Text(0);
  d.Source = r.Text(1);
  d.ServerID = r.Int(2);
  d.Listener = r.Text(3);
  d.Chat = r.Text(4);
  d.ChatTitle = r.Text(5);
  d.Status = r.Text(6);
  d.StartedAt = TimeCol(r, 7);
  // An unparseable finish time becomes an empty value.
  d.FinishedAt = ParseTimeText(r.Text(8));
  d.Messages = r.Int(9);
  d.Summary = DryRunSummaryFromJSON(r.Text(10)).value_or(DryRunSummary{});  // broken: zeros
  d.Error = r.Text(11);
  // Column 12 is only read when the query selected `rows`.
  if (with_rows) d.Rows = r.Text(12);
  return d;
}
}  // namespace

std::pair<std::vector<DryRun>, Status> SignalStore::DryRuns(const Context& ctx,
                                                            const std::string& source,
                                                            std::int64_t limit) {
  std::vector<DryRun> out;
  Status st = read(ctx, true, [&](Tx& tx) {
    // The newest runs of one source come first, up to `limit`, without their rows.
    return tx.Each(
        Format("SELECT %s FROM dry_runs WHERE source = ? ORDER BY started_at DESC LIMIT ?",
               kRunColumns),
        {source, limit}, [&](Rows& r) -> Status {
          out.push_back(scanDryRun(r, false));
          return OkStatus();
        });
  });
  return {std::move(out), std::move(st)};
}

Result<std::optional<DryRun>> SignalStore::DryRunByID(const Context& ctx, const std::string& id) {
  std::optional<DryRun> out;
  KVN_RETURN_IF_ERROR(read(ctx, true, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(
        Rows r, tx.Query(Format("SELECT %s, rows FROM dry_runs WHERE id = ?", kRunColumns), {id}));
    KVN_ASSIGN_OR_RETURN(bool row, r.Next());
    // An unknown id gives an empty optional; read failures are returned.
    if (row) out = scanDryRun(r, true);
    return OkStatus();
  }));
  return out;
}

Status SignalStore::EndInterruptedDryRuns(const Context& ctx) {
  const std::string at = TimeText(now());
  return write(ctx, [&](Tx& tx) -> Status {
    // Every run still marked running becomes failed, with error "interrupted" and the current time
    // as its finish.
    KVN_RETURN_IF_ERROR(
        tx.Exec("UPDATE dry_runs SET status = ?, error = ?, finished_at = ? WHERE status = ?",
                {"failed", "interrupted", at, "running"}));
    return OkStatus();
  });
}

// --- approvals ---

namespace {
// The signal id an item's JSON names under "signal" → "id"; empty when none.
std::string approvalSignal(std::string_view json) {
  // Overly nested JSON is treated as naming no signal, without being parsed.
  if (NestedDeeperThan(json, 64)) return "";
  auto v = signal::json::ParseObject(json);
  if (!v.ok()) return "";
  auto s = v->find("signal");
  if (s == v->end() || !s->is_object()) return "";
  auto id = s->find("id");
  if (id == s->end() || !id->is_string()) return "";
  return id->get<std::string>();
}
}  // namespace

Result<std::map<std::int64_t, std::string>> SignalStore::Approvals(const Context& ctx) {
  std::map<std::int64_t, std::string> out;
  Status st = read(ctx, true, [&](Tx& tx) {
    // Each approval's data is keyed by its id.
    return tx.Each("SELECT id, data FROM approvals", {}, [&](Rows& r) -> Status {
      out[r.Int(0)] = r.Text(1);
      return OkStatus();
    });
  });
  if (!st.ok()) return st.error();
  return out;
}

Status SignalStore::SaveApproval(const Context& ctx, std::int64_t id, std::string_view json) {
  KVN_RETURN_IF_ERROR(write(ctx, [&](Tx& tx) -> Status {
    KVN_RETURN_IF_ERROR(
        tx.Exec("INSERT OR REPLACE INTO approvals (id, data) VALUES (?, ?)", {id, json}));
    return OkStatus();
  }));
  // The hook fires after commit, only when the JSON names a signal id.
  if (std::string sid = approvalSignal(json); !sid.empty()) fireApproval(sid, true, json);
  return OkStatus();
}

void SignalStore::RemoveApproval(const Context& ctx, std::int64_t id) {
  std::optional<std::string> data;
  (void)write(ctx, [&](Tx& tx) -> Status {
    {
      // The data is read before the delete in the same transaction, so the hook can still learn
      // the signal id.
      KVN_ASSIGN_OR_RETURN(Rows r, tx.Query("SELECT data FROM approvals WHERE id = ?", {id}));
      KVN_ASSIGN_OR_RETURN(bool row, r.Next());
      if (row) data = r.Text(0);
    }
    KVN_RETURN_IF_ERROR(tx.Exec("DELETE FROM approvals WHERE id = ?", {id}));
    return OkStatus();
  });  // not reported: the item is gone from the queue either way, a row left is offered again
  // No row read means no hook.
  if (!data) return;
  if (std::string sid = approvalSignal(*data); !sid.empty()) fireApproval(sid, false, {});
}

Result<std::map<std::int64_t, std::string>> SignalStore::Approvals() {
  // Each keeper call builds its own context through keeperContext and cancels it once the call
  // returns.
  std::function<void()> cancel;
  Context ctx = keeperContext(cancel);
  auto out = Approvals(ctx);
  cancel();
  return out;
}

Status SignalStore::SaveApproval(std::int64_t id, std::string_view json) {
  std::function<void()> cancel;
  Context ctx = keeperContext(cancel);
  auto st = SaveApproval(ctx, id, json);
  cancel();
  return st;
}

void SignalStore::RemoveApproval(std::int64_t id) {
  std::function<void()> cancel;
  Context ctx = keeperContext(cancel);
  RemoveApproval(ctx, id);
  cancel();
}

}  // namespace kvn::store
