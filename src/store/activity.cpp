// The activity log: appending, filtered and paged reading, a signal's story, the live sync
// and retention.
#include <set>

#include "store/rows.h"
#include "store/store.h"

namespace kvn::store {
namespace {

// Builds the filter that ActivityList and ActivityPage share. Records tied to a signal marked test
// are always left out. When LevelRank of the minimum is above zero, a record's level must be one
// of the four named levels whose rank reaches it, so any other level string drops out. A rank of
// zero or below adds no level condition.
Where activityWhere(const ActivityQuery& q) {
  Where w;
  w.Add("signal_id NOT IN (SELECT id FROM signals WHERE test = 1)");
  if (int min = LevelRank(q.MinLevel); min > 0) {
    std::vector<std::string> levels;
    for (const char* l : {"debug", "info", "warn", "error"}) {
      if (LevelRank(l) >= min) levels.emplace_back(l);
    }
    w.In("level", levels);
  }
  // Source and Sources can both be set; each adds its own condition, so a record must pass both.
  if (!q.Source.empty()) w.Add("source = ?", {q.Source});
  if (!q.Sources.empty()) w.In("source", q.Sources);
  w.Window("time", q.Since, q.Until);
  if (!q.Kinds.empty()) w.In("kind", q.Kinds);
  return w;
}

}  // namespace

// Fills a missing time, level or UID before writing. Callers that pass a UID keep it, so they can
// look the record up later with EventPayload.
Status SignalStore::Log(const Context& ctx, SignalLog l) {
  if (l.Time == TimePoint{}) l.Time = now();
  if (l.Level.empty()) l.Level = "info";
  if (l.UID.empty()) l.UID = NewID();
  // The false here and the true in ImportEvents are the only difference between the two write
  // paths into events.
  KVN_RETURN_IF_ERROR(write(ctx, [&](Tx& tx) { return PutEvent(tx, l, false); }));
  // The hook runs only after the write succeeded, since a failed write returns above. Test records
  // are stored but never announced.
  if (!l.Test) fireEvent(l.UID, l.Signal);
  return OkStatus();
}

// Returns one page and the count of every row matching the filter, from two separate reads. Page
// numbers start at 1, and per_page falls back to 15 when below 1.
std::pair<std::vector<SignalLog>, std::int64_t> SignalStore::ActivityPage(const Context& ctx,
                                                                          const ActivityQuery& q,
                                                                          std::int64_t page,
                                                                          std::int64_t per_page) {
  if (page < 1) page = 1;
  if (per_page < 1) per_page = 15;
  const Where w = activityWhere(q);
  std::int64_t total = 0;
  (void)read(ctx, false, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(auto n, tx.Int("SELECT COUNT(*) FROM events" + w.Clause(), w.args));
    total = n.value_or(0);
    return OkStatus();
  });  // a failed count reads as 0
  std::vector<SignalLog> out;
  Args args = w.args;
  // LIMIT and OFFSET follow the filter's placeholders, so these two values must be appended after
  // w.args and in this order.
  args.emplace_back(per_page);
  // Pages far past the end stay within range: the offset is capped, not wrapped.
  const std::int64_t cap = std::int64_t{1} << 40;
  // For page 1000000000000 with 1000000 per page, cap / per_page is 1099511, so the offset is
  // 1099511000000. That is under 2^40 and cannot overflow, and the page comes back empty.
  args.emplace_back(std::min(page - 1, cap / per_page) * per_page);
  (void)read(ctx, false, [&](Tx& tx) {
    return EachLog(tx,
                   "SELECT data FROM events" + w.Clause() +
                       (q.Oldest ? " ORDER BY time ASC, id ASC" : " ORDER BY time DESC, id DESC") +
                       " LIMIT ? OFFSET ?",
                   args, [&](SignalLog l) { out.push_back(std::move(l)); });
  });  // a row that does not decode ends the page there
  return {std::move(out), total};
}

std::vector<SignalLog> SignalStore::ActivityList(const Context& ctx, const ActivityQuery& q) {
  const Where w = activityWhere(q);
  Args args = w.args;
  // With no positive Limit, at most 5000 rows come back, newest first.
  args.emplace_back(q.Limit > 0 ? q.Limit : 5000);
  std::vector<SignalLog> out;
  (void)read(ctx, false, [&](Tx& tx) {
    return EachLog(tx,
                   "SELECT data FROM events" + w.Clause() + " ORDER BY time DESC, id DESC LIMIT ?",
                   args, [&](SignalLog l) { out.push_back(std::move(l)); });
  });  // a row that does not decode ends the list there
  return out;
}

std::optional<SignalStore::StoryResult> SignalStore::Story(const Context& ctx,
                                                           const std::string& id) {
  StoryResult out;
  bool found = false;
  // Does not use activityWhere, so a test signal's own records do appear in its story. found is
  // set only after both the signal and its records were read.
  auto st = read(ctx, true, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(auto s, store::LoadSignal(tx, id));
    if (!s) return OkStatus();
    out.Signal = std::move(*s);
    KVN_RETURN_IF_ERROR(EachLog(tx, "SELECT data FROM events WHERE signal_id = ? ORDER BY time, id",
                                {id}, [&](SignalLog l) { out.Logs.push_back(std::move(l)); }));
    found = true;
    return OkStatus();
  });
  // A read error and an unknown id look the same to the caller: no result.
  if (!st.ok() || !found) return std::nullopt;
  out.Outcome = OutcomeOf(out.Signal);
  return out;
}

std::optional<std::string> SignalStore::EventPayload(const Context& ctx, const std::string& uid) {
  std::optional<std::string> out;
  auto st = read(ctx, false, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(Rows r, tx.Query("SELECT data FROM events WHERE uid = ?", {uid}));
    KVN_ASSIGN_OR_RETURN(bool row, r.Next());
    if (row) out = r.Text(0);
    return OkStatus();
  });
  // Hands back the stored text only if it still decodes as a SignalLog. A row that does not decode
  // is reported as absent.
  if (!st.ok() || !out || !SignalLogFromJSON(*out).ok()) return std::nullopt;
  return out;
}

// The inner query takes the newest limit events at or after from, and the outer one puts them back
// oldest first. The ids list holds those lines' signals first, in line order, then signals created
// since from, each once. For five records s2,s1,s2,s1,s2 with limit 3, the lines are s2,s1,s2 and
// the ids start s2,s1.
std::pair<std::vector<EventLine>, std::vector<std::string>> SignalStore::Since(const Context& ctx,
                                                                               TimePoint from,
                                                                               std::int64_t limit) {
  std::vector<EventLine> lines;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  auto add = [&](const std::string& id) {
    // Events without a signal come through COALESCE as the empty string and are skipped here.
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
  };
  const std::string at = TimeText(from);
  (void)read(ctx, true, [&](Tx& tx) -> Status {
    KVN_RETURN_IF_ERROR(tx.Each(
        "SELECT uid, signal_id FROM (SELECT uid, COALESCE(signal_id, '') AS signal_id, time, "
        "rowid AS r FROM events WHERE time >= ? ORDER BY time DESC, rowid DESC LIMIT ?) ORDER "
        "BY time, r",
        {at, limit}, [&](Rows& r) -> Status {
          lines.push_back({r.Text(0), r.Text(1)});
          return OkStatus();
        }));
    for (const auto& l : lines) add(l.Signal);
    return tx.Each("SELECT id FROM signals WHERE time >= ? ORDER BY time, rowid", {at},
                   [&](Rows& r) -> Status {
                     add(r.Text(0));
                     return OkStatus();
                   });
  });  // read errors end the reading; what was read is handed back
  return {std::move(lines), std::move(ids)};
}

// All records go in one write. Records without a UID are skipped, no hook fires, and the first
// PutEvent error is returned from write.
Status SignalStore::ImportEvents(const Context& ctx, const std::vector<SignalLog>& logs) {
  if (logs.empty()) return OkStatus();
  return write(ctx, [&](Tx& tx) -> Status {
    for (const auto& l : logs) {
      if (l.UID.empty()) continue;
      KVN_RETURN_IF_ERROR(PutEvent(tx, l, true));
    }
    return OkStatus();
  });
}

bool SignalStore::EventsEmpty(const Context& ctx) {
  return countIsZero(ctx, "SELECT COUNT(*) FROM events");
}

std::optional<TimePoint> SignalStore::OldestEvent(const Context& ctx) {
  std::optional<TimePoint> out;
  (void)read(ctx, false, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(Rows r, tx.Query("SELECT MIN(time) FROM events"));
    KVN_ASSIGN_OR_RETURN(bool row, r.Next());
    // On an empty table the test expects no value here.
    if (row) out = OptTime(r, 0);
    return OkStatus();
  });  // not found on a failed read
  return out;
}

Result<std::int64_t> SignalStore::TrimEvents(const Context& ctx, TimePoint before) {
  std::int64_t n = 0;
  KVN_RETURN_IF_ERROR(write(ctx, [&](Tx& tx) -> Status {
    // Deletes only records strictly older than before, comparing against the TimeText form of the
    // cut. n is the count Exec reports.
    KVN_ASSIGN_OR_RETURN(n, tx.Exec("DELETE FROM events WHERE time < ?", {TimeText(before)}));
    return OkStatus();
  }));
  return n;
}

// Removes old records whose action is in MessageActionList and that hold no leg, together with
// their events. The returned count covers signals only.
Result<std::int64_t> SignalStore::TrimMessages(const Context& ctx, TimePoint before) {
  Where w;
  w.In("action", MessageActionList());
  w.Add("time < ?", {TimeText(before)});
  // A record that holds a leg is a trade whatever its action, and trades are never trimmed.
  w.Add("NOT EXISTS (SELECT 1 FROM legs WHERE legs.signal_id = signals.id)");
  std::int64_t n = 0;
  KVN_RETURN_IF_ERROR(write(ctx, [&](Tx& tx) -> Status {
    // Events go first: once the signals rows are deleted, this subquery would match nothing and
    // their events would remain.
    KVN_RETURN_IF_ERROR(
        tx.Exec("DELETE FROM events WHERE signal_id IN (SELECT id FROM signals" + w.Clause() + ")",
                w.args));
    KVN_ASSIGN_OR_RETURN(n, tx.Exec("DELETE FROM signals" + w.Clause(), w.args));
    return OkStatus();
  }));
  return n;
}

}  // namespace kvn::store
