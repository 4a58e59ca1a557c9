// Signal records and their legs: the row helpers, the record operations, the leg updates,
// the repairs and the readings for the executor.
#include <algorithm>

#include "store/rows.h"
#include "store/store.h"

namespace kvn::store {

// --- row helpers ---

std::optional<TimePoint> OptTime(const Rows& r, int col) {
  // A null column gives none. Non-null text is handed to ParseTimeText and its result is returned
  // as is, so text that does not parse also gives none.
  if (r.IsNull(col)) return std::nullopt;
  return ParseTimeText(r.Text(col));
}

TimePoint TimeCol(const Rows& r, int col) {
  // Text that does not parse falls back to the zero time rather than failing the row, so a damaged
  // time reads as TimePoint{}.
  return ParseTimeText(r.Text(col)).value_or(TimePoint{});
}

namespace {
// An absent time is bound as SQL null and a present one as its text form. filled_at and closed_at
// therefore stay null until set, and OptTime reads them back as none.
Arg optTimeArg(const std::optional<TimePoint>& t) {
  if (!t) return nullptr;
  return TimeText(*t);
}

// These indexes must follow kLegColumns exactly: 0 signal_id, 1 seq, then the leg columns.
// initial_sl is last, at 17, although it sits earlier in Leg. Reordering kLegColumns means
// renumbering every read here.
LegRow readLeg(const Rows& r) {
  LegRow row;
  row.SignalID = r.Text(0);
  row.Seq = r.Int(1);
  Leg& l = row.L;
  l.Ticket = r.U64(2);
  l.Position = r.U64(3);
  l.Role = r.Text(4);
  l.Type = r.Text(5);
  l.Lots = r.Real(6);
  l.Entry = r.Real(7);
  l.SL = r.Real(8);
  l.TP = r.Real(9);
  l.FillPrice = r.Real(10);
  l.FilledAt = OptTime(r, 11);
  // closed is stored as an integer, and any nonzero value reads as true.
  l.Closed = r.Int(12) != 0;
  l.ClosePrice = r.Real(13);
  l.PnL = r.Real(14);
  l.CloseReason = r.Text(15);
  l.ClosedAt = OptTime(r, 16);
  l.InitialSL = r.Real(17);
  return row;
}

// The stored leg that `l` (at place `seq` of the new copy) stands for: the first one not yet
// taken with the same ticket, type and role; a leg without ticket stands for the stored leg
// at its own place when that one has no ticket either and the same type and role.
const Leg* counterpart(const std::vector<LegRow>& stored, std::vector<bool>& taken, const Leg& l,
                       std::size_t seq) {
  // A stored leg matches only when ticket, type and role are all equal.
  auto same = [&](const Leg& o) {
    return o.Ticket == l.Ticket && o.Type == l.Type && o.Role == l.Role;
  };
  // A leg with a ticket is searched for among all stored legs whatever their place, so a reordered
  // copy still finds its counterpart. For example, stored [t5, t7] and new [t7, t5] pair new 0
  // with stored 1 and new 1 with stored 0. `taken` stops two equal new legs from claiming one
  // stored leg.
  if (l.Ticket != 0) {
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (!taken[i] && same(stored[i].L)) {
        taken[i] = true;
        return &stored[i].L;
      }
    }
    return nullptr;
  }
  // A leg without a ticket is tried only at its own place. A place past the stored end, such as an
  // appended leg, gets no counterpart and is written exactly as given.
  if (seq < stored.size() && !taken[seq] && same(stored[seq].L)) {
    taken[seq] = true;
    return &stored[seq].L;
  }
  return nullptr;
}

// A leg's life only moves forward: filled stays filled, closed stays closed, and a stop set
// by the executor is never loosened. Where the new copy is behind the stored leg, the stored
// marks stay.
void keepMarks(const Leg& old, Leg& l, std::string_view side) {
  // The stored fill is copied only when the new copy has none; when both carry a fill, the new
  // copy's fill is written.
  if (!l.FilledAt && old.FilledAt) {
    l.FilledAt = old.FilledAt;
    l.FillPrice = old.FillPrice;
  }
  // Position 0 means not yet known, so the stored position fills it in.
  if (l.Position == 0) l.Position = old.Position;
  // An older copy cannot reopen a leg. A stored close brings along all five close fields,
  // overwriting whatever the new copy holds for them.
  if (!l.Closed && old.Closed) {
    l.Closed = true;
    l.ClosePrice = old.ClosePrice;
    l.PnL = old.PnL;
    l.CloseReason = old.CloseReason;
    l.ClosedAt = old.ClosedAt;
  }
  // The stop is merged only when the stored stop is set and differs. A new stop of 0 or below
  // keeps the stored one. For "buy" the higher stop wins (stored 1.0950, new 1.0900 gives 1.0950),
  // and for "sell" the lower. For any other side text the new copy's stop is written.
  if (old.SL > 0 && old.SL != l.SL) {
    if (l.SL <= 0) {
      l.SL = old.SL;
    } else if (side == "buy") {
      l.SL = std::max(l.SL, old.SL);
    } else if (side == "sell") {
      l.SL = std::min(l.SL, old.SL);
    }
  }
}
}  // namespace

// Rows are collected in the order the query returns them. An error from the query ends the reading
// and is returned; the rows read so far are discarded.
Result<std::vector<LegRow>> LegRows(Tx& tx, std::string_view sql, const Args& args) {
  std::vector<LegRow> out;
  KVN_RETURN_IF_ERROR(tx.Each(sql, args, [&](Rows& r) -> Status {
    out.push_back(readLeg(r));
    return OkStatus();
  }));
  return out;
}

namespace {
// Ordering by seq makes index i the leg of seq i, because PutSignal writes seqs 0..n-1.
// counterpart's by-place match indexes the stored legs on that assumption.
const std::string kLegsOf =
    "SELECT " + std::string(kLegColumns) + " FROM legs WHERE signal_id = ? ORDER BY seq";
}

Status PutSignal(Tx& tx, const Signal& in) {
  // The legs are cleared from a copy before encoding, so the data column holds "legs": null and
  // the legs live only in the legs table.
  Signal row = in;
  row.Legs.clear();
  KVN_ASSIGN_OR_RETURN(std::string data, SignalToJSON(row));
  // An existing id is updated in place rather than deleted and reinserted. The row keeps its
  // rowid, so queries ordered by s.rowid keep the first insert's position.
  KVN_RETURN_IF_ERROR(tx.Exec(
      "INSERT INTO signals (id, time, source, symbol, side, action, test, data) VALUES (?, ?, "
      "?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET time = excluded.time, source = "
      "excluded.source, symbol = excluded.symbol, side = excluded.side, action = "
      "excluded.action, test = excluded.test, data = excluded.data",
      {in.ID, TimeText(in.Time), in.Source, in.Symbol, in.Side, in.Action, in.Test, data}));
  // The stored legs must be read before the delete, since they supply the marks that keepMarks
  // restores. Every leg is then rewritten from in.Legs with seq equal to its index, so a stored
  // leg that is absent from the new copy is gone afterwards.
  KVN_ASSIGN_OR_RETURN(auto stored, LegRows(tx, kLegsOf, {in.ID}));
  KVN_RETURN_IF_ERROR(tx.Exec("DELETE FROM legs WHERE signal_id = ?", {in.ID}));
  std::vector<bool> taken(stored.size(), false);
  for (std::size_t i = 0; i < in.Legs.size(); ++i) {
    Leg l = in.Legs[i];
    // The side passed here decides the stop rule in keepMarks, so stops are only ever tightened
    // for "buy" and "sell".
    if (const Leg* old = counterpart(stored, taken, l, i)) keepMarks(*old, l, in.Side);
    KVN_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO legs (signal_id, seq, ticket, position, role, type, lots, entry, sl, tp, "
        "fill_price, filled_at, closed, close_price, pnl, close_reason, closed_at, initial_sl) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {in.ID, static_cast<std::int64_t>(i), l.Ticket, l.Position, l.Role, l.Type, l.Lots, l.Entry,
         l.SL, l.TP, l.FillPrice, optTimeArg(l.FilledAt), l.Closed, l.ClosePrice, l.PnL,
         l.CloseReason, optTimeArg(l.ClosedAt), l.InitialSL}));
  }
  return OkStatus();
}

// Only the nine life columns are written; ticket, role, type, lots, entry, tp and initial_sl keep
// their stored values. No keepMarks rule applies here, so marks can move in either direction. An
// (id, seq) with no row updates nothing.
Status SaveLeg(Tx& tx, const std::string& id, std::int64_t seq, const Leg& l) {
  KVN_RETURN_IF_ERROR(tx.Exec(
      "UPDATE legs SET position = ?, sl = ?, fill_price = ?, filled_at = ?, closed = ?, "
      "close_price = ?, pnl = ?, close_reason = ?, closed_at = ? WHERE signal_id = ? AND seq = ?",
      {l.Position, l.SL, l.FillPrice, optTimeArg(l.FilledAt), l.Closed, l.ClosePrice, l.PnL,
       l.CloseReason, optTimeArg(l.ClosedAt), id, seq}));
  return OkStatus();
}

// The block ends r's life before the legs query runs on the same transaction.
Result<std::optional<Signal>> LoadSignal(Tx& tx, const std::string& id) {
  std::optional<std::string> data;
  {
    KVN_ASSIGN_OR_RETURN(Rows r, tx.Query("SELECT data FROM signals WHERE id = ?", {id}));
    KVN_ASSIGN_OR_RETURN(bool row, r.Next());
    // An absent id is an empty optional, not an error.
    if (!row) return std::optional<Signal>{};
    data = r.Text(0);
  }
  // A data column that does not decode fails the whole load. The JSON's null legs are replaced by
  // the legs table in seq order.
  KVN_ASSIGN_OR_RETURN(Signal s, SignalFromJSON(*data));
  KVN_ASSIGN_OR_RETURN(auto legs, LegRows(tx, kLegsOf, {id}));
  s.Legs.clear();
  for (auto& l : legs) s.Legs.push_back(std::move(l.L));
  return std::optional<Signal>(std::move(s));
}

// With if_new the insert is OR IGNORE, so a row that the table's constraints would refuse is
// skipped without an error instead of failing the write.
Status PutEvent(Tx& tx, const SignalLog& l, bool if_new) {
  KVN_ASSIGN_OR_RETURN(std::string data, SignalLogToJSON(l));
  std::string sql = if_new ? "INSERT OR IGNORE INTO events" : "INSERT INTO events";
  sql += " (uid, time, level, signal_id, source, kind, data) VALUES (?, ?, ?, ?, ?, ?, ?)";
  KVN_RETURN_IF_ERROR(
      tx.Exec(sql, {l.UID, TimeText(l.Time), l.Level, l.Signal, l.Source, l.Kind, data}));
  return OkStatus();
}

// Column 0 of each row must hold a record's JSON. The first row that does not decode stops the
// walk and returns its error; records already passed to fn stay passed.
Status EachSignal(Tx& tx, std::string_view sql, const Args& args,
                  const std::function<void(Signal)>& fn) {
  return tx.Each(sql, args, [&](Rows& r) -> Status {
    KVN_ASSIGN_OR_RETURN(Signal s, SignalFromJSON(r.Text(0)));
    fn(std::move(s));
    return OkStatus();
  });
}

// Works like EachSignal, for activity records: the first row that does not decode ends the walk
// with its error.
Status EachLog(Tx& tx, std::string_view sql, const Args& args,
               const std::function<void(SignalLog)>& fn) {
  return tx.Each(sql, args, [&](Rows& r) -> Status {
    KVN_ASSIGN_OR_RETURN(SignalLog l, SignalLogFromJSON(r.Text(0)));
    fn(std::move(l));
    return OkStatus();
  });
}

// --- record operations ---

Status SignalStore::RecordSignal(const Context& ctx, Signal s) {
  // An empty id is refused before anything is written. A zero time is replaced with the clock's
  // now, which is also what gets stored.
  if (s.ID.empty()) return Errorf("signal journal: a record needs an id");
  if (s.Time == TimePoint{}) s.Time = now();
  KVN_RETURN_IF_ERROR(write(ctx, [&](Tx& tx) { return PutSignal(tx, s); }));
  // Only non-test records reach fireChange, and only after the write succeeded.
  if (!s.Test) fireChange(s.ID);
  return OkStatus();
}

bool SignalStore::Empty(const Context& ctx) {
  return countIsZero(ctx, "SELECT COUNT(*) FROM signals");
}

// n starts at -1, so a missing count or a failed read answers false and never "empty".
bool SignalStore::countIsZero(const Context& ctx, std::string_view sql) {
  std::int64_t n = -1;
  auto st = read(ctx, false, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(auto c, tx.Int(sql));
    n = c.value_or(-1);
    return OkStatus();
  });
  return st.ok() && n == 0;  // a failed count is not "empty"
}

// Every record is written in one write; records without an id are skipped silently. The first
// error from PutSignal ends the loop and is returned. No change hook fires for imported records.
Status SignalStore::Import(const Context& ctx, const std::vector<Signal>& records) {
  if (records.empty()) return OkStatus();
  return write(ctx, [&](Tx& tx) -> Status {
    for (const auto& s : records) {
      if (!s.ID.empty()) KVN_RETURN_IF_ERROR(PutSignal(tx, s));
    }
    return OkStatus();
  });
}

// Ids already stored are skipped and never overwritten, and the result lists only the ids
// inserted. `added` is cleared inside the callback so that each run of it starts empty. No change
// hook fires.
Result<std::vector<std::string>> SignalStore::ImportMissing(const Context& ctx,
                                                            const std::vector<Signal>& records) {
  std::vector<std::string> added;
  KVN_RETURN_IF_ERROR(write(ctx, [&](Tx& tx) -> Status {
    added.clear();
    for (const auto& s : records) {
      if (s.ID.empty()) continue;
      KVN_ASSIGN_OR_RETURN(auto have, tx.Int("SELECT 1 FROM signals WHERE id = ?", {s.ID}));
      if (have) continue;
      KVN_RETURN_IF_ERROR(PutSignal(tx, s));
      added.push_back(s.ID);
    }
    return OkStatus();
  }));
  return added;
}

namespace {
// Loads the record, lets `change` alter it (false: leave it as it is) and stores it again.
Status rewrite(Tx& tx, const std::string& id, bool& found, bool& changed,
               const std::function<bool(Signal&)>& change) {
  // Both flags are reset first. An absent id leaves found false, and a change that returns false
  // writes nothing. Storing goes through PutSignal, so keepMarks still guards the legs.
  found = changed = false;
  KVN_ASSIGN_OR_RETURN(auto s, LoadSignal(tx, id));
  if (!s) return OkStatus();
  found = true;
  if (!change(*s)) return OkStatus();
  changed = true;
  return PutSignal(tx, *s);
}
}  // namespace

// The new legs go after the existing ones and receive the next seqs in PutSignal. The result is
// false when the write fails or the id is absent; otherwise the change hook fires.
bool SignalStore::AppendLegs(const Context& ctx, const std::string& id,
                             const std::vector<Leg>& legs) {
  bool found = false, changed = false;
  auto st = write(ctx, [&](Tx& tx) {
    return rewrite(tx, id, found, changed, [&](Signal& s) {
      s.Legs.insert(s.Legs.end(), legs.begin(), legs.end());
      return true;
    });
  });
  if (!st.ok() || !found) return false;
  fireChange(id);
  return true;
}

// The record is rewritten and the hook fires even when the level equals the stored one.
bool SignalStore::SetGroupTrail(const Context& ctx, const std::string& id, double level) {
  bool found = false, changed = false;
  auto st = write(ctx, [&](Tx& tx) {
    return rewrite(tx, id, found, changed, [&](Signal& s) {
      s.GroupTrail = level;
      return true;
    });
  });
  if (!st.ok() || !found) return false;
  fireChange(id);
  return true;
}

// The first report fixes At. Later calls only set or replace the ticket. A call with an empty
// ticket, or with the ticket already stored, leaves the record untouched and fires nothing, but
// still returns true for a found record. For example: "" creates Report{At}; "T1" then adds the
// ticket; "T1" again changes nothing.
bool SignalStore::MarkReported(const Context& ctx, const std::string& id, const std::string& ticket,
                               std::int64_t ticket_id) {
  bool found = false, changed = false;
  const TimePoint at = now();
  auto st = write(ctx, [&](Tx& tx) {
    return rewrite(tx, id, found, changed, [&](Signal& s) {
      if (s.Report && (ticket.empty() || ticket == s.Report->Ticket)) return false;
      if (!s.Report) s.Report = Report{.At = at};
      if (!ticket.empty()) {
        s.Report->Ticket = ticket;
        s.Report->TicketID = ticket_id;
      }
      return true;
    });
  });
  if (!st.ok() || !found) return false;
  if (changed) fireChange(id);
  return true;
}

// A failed read and an absent id both give none, so callers cannot tell them apart.
std::optional<Signal> SignalStore::LoadSignal(const Context& ctx, const std::string& id) {
  std::optional<Signal> out;
  auto st = read(ctx, true, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(out, store::LoadSignal(tx, id));
    return OkStatus();
  });
  if (!st.ok()) return std::nullopt;
  return out;
}

// The record is loaded with its legs from the legs table, so this JSON carries the legs, unlike
// the stored data column.
std::optional<std::string> SignalStore::SyncPayload(const Context& ctx, const std::string& id) {
  auto s = LoadSignal(ctx, id);
  if (!s) return std::nullopt;
  auto json = SignalToJSON(*s);
  if (!json.ok()) return std::nullopt;
  return *json;
}

// An empty source selects every test record. Their events are deleted first, while the subquery
// can still find the signal rows. The count returned is the number of signal rows removed.
Result<std::int64_t> SignalStore::DeleteTests(const Context& ctx, const std::string& source) {
  Where w;
  w.Add("test = 1");
  if (!source.empty()) w.Add("source = ?", {source});
  std::int64_t n = 0;
  KVN_RETURN_IF_ERROR(write(ctx, [&](Tx& tx) -> Status {
    KVN_RETURN_IF_ERROR(
        tx.Exec("DELETE FROM events WHERE signal_id IN (SELECT id FROM signals" + w.Clause() + ")",
                w.args));
    KVN_ASSIGN_OR_RETURN(n, tx.Exec("DELETE FROM signals" + w.Clause(), w.args));
    return OkStatus();
  }));
  return n;
}

// --- leg updates ---

bool SignalStore::updateLeg(const Context& ctx, const std::string& id,
                            const std::function<bool(const Leg&)>& match,
                            const std::function<void(Leg&)>& change) {
  // Only the first matching leg in seq order is changed. found is reset on each run of the
  // callback. The hook fires only when a leg was saved.
  bool found = false;
  auto st = write(ctx, [&](Tx& tx) -> Status {
    found = false;
    KVN_ASSIGN_OR_RETURN(auto legs, LegRows(tx, kLegsOf, {id}));
    for (auto& r : legs) {
      if (!match(r.L)) continue;
      change(r.L);
      KVN_RETURN_IF_ERROR(SaveLeg(tx, id, r.Seq, r.L));
      found = true;
      break;
    }
    return OkStatus();
  });
  if (!st.ok() || !found) return false;
  fireChange(id);
  return true;
}

namespace {
// Every type other than "exit" and "level" counts as an entry leg.
bool isEntry(const Leg& l) {
  return l.Type != "exit" && l.Type != "level";
}
// A number of 0 never names a leg. Any other number matches either the position or the ticket.
bool names(const Leg& l, std::uint64_t number) {
  return number != 0 && (l.Position == number || l.Ticket == number);
}
}  // namespace

// Only a leg with this ticket and no fill yet is matched, so a repeated fill report finds nothing
// and returns false.
bool SignalStore::MarkFilled(const Context& ctx, const std::string& id, std::uint64_t ticket,
                             std::uint64_t position, double price) {
  const TimePoint at = now();
  return updateLeg(
      ctx, id, [&](const Leg& l) { return l.Ticket == ticket && !l.FilledAt; },
      [&](Leg& l) {
        l.Position = position;
        l.FillPrice = price;
        l.FilledAt = at;
      });
}

// The stop is saved exactly as given; the tightening rule of keepMarks does not apply on this
// path.
void SignalStore::MarkLaddered(const Context& ctx, const std::string& id, std::uint64_t number,
                               double sl) {
  (void)updateLeg(
      ctx, id, [&](const Leg& l) { return isEntry(l) && names(l, number); },
      [&](Leg& l) { l.SL = sl; });  // reports nothing, as its callers expect
}

void SignalStore::MarkClosedAt(const Context& ctx, const std::string& id, std::uint64_t number,
                               double price, double profit, const std::string& reason,
                               TimePoint at) {
  // A close time in the future is clamped to now; for example, at = now + 5 minutes is stored as
  // now.
  const TimePoint clock_now = now();
  const TimePoint when = at > clock_now ? clock_now : at;
  (void)updateLeg(
      ctx, id, [&](const Leg& l) { return isEntry(l) && names(l, number); },
      [&](Leg& l) {
        l.Closed = true;
        l.ClosePrice = price;
        l.PnL = profit;
        l.CloseReason = reason;
        l.ClosedAt = when;
      });  // reports nothing, as its callers expect
  // closeLevels runs as a separate write after the leg update, whether or not a leg matched.
  closeLevels(ctx, id, number, when);
}

void SignalStore::MarkClosed(const Context& ctx, const std::string& id, std::uint64_t number,
                             double price, double profit, const std::string& reason) {
  MarkClosedAt(ctx, id, number, price, profit, reason, now());
}

// Open level legs that carry the closed leg's number as their position are closed as "canceled".
// The hook fires only when at least one row changed; errors are dropped.
void SignalStore::closeLevels(const Context& ctx, const std::string& id, std::uint64_t number,
                              TimePoint at) {
  std::int64_t n = 0;
  auto st = write(ctx, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(n, tx.Exec("UPDATE legs SET closed = 1, close_reason = 'canceled', "
                                    "closed_at = ? WHERE signal_id = ? AND type = 'level' AND "
                                    "position = ? AND closed = 0",
                                    {TimeText(at), id, number}));
    return OkStatus();
  });
  if (st.ok() && n > 0) fireChange(id);
}

namespace {
// A reached level or exit counts as both filled and closed, at the same price and time, with
// reason "tp".
void reachTP(Leg& l, double price, double profit, TimePoint at) {
  l.FillPrice = price;
  l.FilledAt = at;
  l.Closed = true;
  l.ClosePrice = price;
  l.PnL = profit;
  l.CloseReason = "tp";
  l.ClosedAt = at;
}
}  // namespace

// A level leg is matched by its position only, never by its ticket, together with its role; it
// must still be open.
bool SignalStore::MarkLevel(const Context& ctx, const std::string& id, std::uint64_t position,
                            const std::string& role, double price, double profit) {
  const TimePoint at = now();
  return updateLeg(
      ctx, id,
      [&](const Leg& l) {
        return l.Type == "level" && l.Position == position && l.Role == role && !l.Closed;
      },
      [&](Leg& l) { reachTP(l, price, profit, at); });
}

// Only an open "exit" leg with this ticket is matched.
bool SignalStore::MarkPartial(const Context& ctx, const std::string& id, std::uint64_t ticket,
                              double price, double profit) {
  const TimePoint at = now();
  return updateLeg(
      ctx, id, [&](const Leg& l) { return l.Type == "exit" && l.Ticket == ticket && !l.Closed; },
      [&](Leg& l) { reachTP(l, price, profit, at); });
}

// Any open leg with this ticket is matched, whatever its type or fill. Its close price and PnL are
// left as they were.
void SignalStore::MarkCanceled(const Context& ctx, const std::string& id, std::uint64_t ticket,
                               const std::string& reason) {
  const TimePoint at = now();
  (void)updateLeg(
      ctx, id, [&](const Leg& l) { return l.Ticket == ticket && !l.Closed; },
      [&](Leg& l) {
        l.Closed = true;
        l.CloseReason = reason;
        l.ClosedAt = at;
      });  // reports nothing, as its callers expect
}

// --- repairs and readings ---

std::int64_t SignalStore::LeaveAccount(const Context& ctx) {
  // Every signal that OpenTrades returns has all its open legs closed as "left". The count
  // returned is the number of those signals, including any whose write failed, and the hook fires
  // for each of them.
  const auto open = OpenTrades(ctx);
  const std::string at = TimeText(now());
  for (const auto& s : open) {
    // Each signal in a write of its own; its result is not reported, the hook still runs.
    (void)write(ctx, [&](Tx& tx) -> Status {
      KVN_RETURN_IF_ERROR(
          tx.Exec("UPDATE legs SET closed = 1, close_reason = 'left', "
                  "closed_at = ? WHERE signal_id = ? AND closed = 0",
                  {at, s.ID}));
      return OkStatus();
    });
    fireChange(s.ID);
  }
  return static_cast<std::int64_t>(open.size());
}

std::int64_t SignalStore::MendFutureCloses(const Context& ctx) {
  // A close stamped more than 24 hours after now is reset to the leg's fill time, or to the
  // signal's time when the leg has none. For example, closed_at = now + 3 days with a fill becomes
  // the fill time.
  const TimePoint limit = now() + std::chrono::hours(24);
  std::vector<std::pair<std::string, TimePoint>> found;
  (void)read(ctx, true, [&](Tx& tx) {
    return tx.Each(
        "SELECT s.id, s.time FROM signals s WHERE EXISTS (SELECT 1 FROM legs l WHERE "
        "l.signal_id = s.id AND l.closed = 1 AND l.closed_at > ?)",
        {TimeText(limit)}, [&](Rows& r) -> Status {
          found.emplace_back(r.Text(0), TimeCol(r, 1));
          return OkStatus();
        });
  });  // a failed reading still leaves the signals read before it
  std::int64_t total = 0;
  for (const auto& [id, time] : found) {
    std::int64_t n = 0;
    auto st = write(ctx, [&, &id = id, &time = time](Tx& tx) -> Status {
      n = 0;
      KVN_ASSIGN_OR_RETURN(auto legs, LegRows(tx, kLegsOf, {id}));
      for (auto& r : legs) {
        // The query selects signals, not legs, so each leg is tested again here; legs closing
        // within the limit are left alone.
        if (!r.L.Closed || !r.L.ClosedAt || *r.L.ClosedAt <= limit) continue;
        r.L.ClosedAt = r.L.FilledAt ? *r.L.FilledAt : time;
        KVN_RETURN_IF_ERROR(SaveLeg(tx, id, r.Seq, r.L));
        ++n;
      }
      return OkStatus();
    });
    if (st.ok()) total += n;
    // The hook fires for each found signal even when its write failed. total counts only the legs
    // saved by writes that succeeded.
    fireChange(id);
  }
  return total;
}

// A runner is an open entry leg with tp 0 in a non-test signal that has no open exit or level leg.
// The number matches the position, or the ticket while the position is 0. Opened is the fill time,
// else the signal's time. Only the first row is taken, and a failed read gives none.
std::optional<RunnerLeg> SignalStore::RunnerLegByPosition(const Context& ctx,
                                                          std::uint64_t number) {
  std::optional<RunnerLeg> out;
  auto st = read(ctx, false, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(
        Rows r,
        tx.Query("SELECT l.signal_id, s.source, l.initial_sl, COALESCE(l.filled_at, s.time)\n"
                 "FROM legs l JOIN signals s ON s.id = l.signal_id\n"
                 "WHERE s.test = 0 AND l.closed = 0 AND l.type NOT IN ('exit', 'level') AND "
                 "l.tp = 0\n"
                 "AND (l.position = ? OR (l.position = 0 AND l.ticket = ?))\n"
                 "AND NOT EXISTS (SELECT 1 FROM legs x WHERE x.signal_id = l.signal_id AND "
                 "x.type IN ('exit', 'level') AND x.closed = 0)\n"
                 "LIMIT 1",
                 {number, number}));
    KVN_ASSIGN_OR_RETURN(bool row, r.Next());
    if (row) out = RunnerLeg{r.Text(0), r.Text(1), r.Real(2), TimeCol(r, 3)};
    return OkStatus();
  });
  if (!st.ok()) return std::nullopt;
  return out;
}

// Open entry legs of non-test signals are listed in rowid and seq order. A market leg is listed
// even before its fill, while other types need a fill. A leg needs a ticket or a position to be
// listed. The position column falls back to the ticket. Unfilled marks a market leg whose position
// is still 0, and Since is the signal's time, not the fill time.
std::vector<OpenLeg> SignalStore::OpenLegs(const Context& ctx) {
  std::vector<OpenLeg> out;
  (void)read(ctx, false, [&](Tx& tx) {
    return tx.Each(
        "SELECT l.signal_id, s.source, CASE WHEN l.position > 0 THEN l.position ELSE l.ticket "
        "END, s.time, l.position = 0 AND l.type = 'market'\n"
        "FROM legs l JOIN signals s ON s.id = l.signal_id\n"
        "WHERE s.test = 0 AND l.closed = 0 AND l.type NOT IN ('exit', 'level') AND (l.type = "
        "'market' OR l.filled_at IS NOT NULL) AND (l.ticket > 0 OR l.position > 0)\n"
        "ORDER BY s.rowid, l.seq",
        {}, [&](Rows& r) -> Status {
          out.push_back({r.Text(0), r.Text(1), r.U64(2), TimeCol(r, 3), r.Int(4) != 0});
          return OkStatus();
        });
  });  // a failed query leaves the rows read before it
  return out;
}

}  // namespace kvn::store
