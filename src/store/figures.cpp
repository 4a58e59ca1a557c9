// Figures for the executor, the guards, the supervisor and the window, and the day tables.
// Only SeedDay reports an error; the others answer what they could read.
#include <algorithm>

#include "store/rows.h"
#include "store/store.h"

namespace kvn::store {
namespace {

// A leg is settled when it is closed, belongs to a non-test signal, and its close reason is none
// of the four listed. Legs closed for those four reasons therefore never reach any win, loss or
// net figure built on this filter.
const char* const kSettled =
    "s.test = 0 AND l.closed = 1 AND l.close_reason NOT IN ('expired', 'canceled', 'oco', "
    "'left')";

// Settled legs of signals recorded in the window.
std::pair<std::string, Args> settledIn(TimePoint from, TimePoint to) {
  // The window applies to s.time, the signal's own time, not to l.closed_at. A leg closed today
  // for a signal recorded last week is outside today's window.
  Where w;
  w.Add(kSettled);
  w.Window("s.time", from, to);
  // The pair holds the FROM-and-WHERE text and its arguments in placeholder order. Callers hand
  // both unchanged to EachPnL.
  return {"signals s CROSS JOIN legs l ON l.signal_id = s.id" + w.Clause(), w.args};
}

// Unlike kSettled, this filter keeps every close reason, expired and canceled included, and dates
// legs by l.closed_at. It ends with its own placeholder, so callers append further conditions with
// AND and pass the time as the first argument.
const char* const kClosedSince =
    "legs l CROSS JOIN signals s ON s.id = l.signal_id WHERE s.test = 0 AND l.closed = 1 AND "
    "l.closed_at >= ?";

}  // namespace

// The number is matched against both the position and the ticket column. rowid DESC picks the
// newest signal, and l.seq then picks that signal's earliest leg. When no row is found, both texts
// stay empty.
std::pair<std::string, std::string> SignalStore::SignalForPosition(const Context& ctx,
                                                                   std::uint64_t number) {
  std::pair<std::string, std::string> out;
  (void)read(ctx, false, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(
        Rows r, tx.Query("SELECT l.signal_id, s.source FROM legs l JOIN signals s ON s.id = "
                         "l.signal_id\n\t\tWHERE s.test = 0 AND (l.position = ? OR l.ticket = ?) "
                         "ORDER BY s.rowid DESC, l.seq LIMIT 1",
                         {number, number}));
    KVN_ASSIGN_OR_RETURN(bool row, r.Next());
    if (row) out = {r.Text(0), r.Text(1)};
    return OkStatus();
  });  // two empty texts on a failed read
  return out;
}

// Only exit legs that are still open are searched by ticket. The answer is that leg's signal id
// and its stored position.
std::optional<std::pair<std::string, std::uint64_t>> SignalStore::ExitLeg(const Context& ctx,
                                                                          std::uint64_t ticket) {
  std::optional<std::pair<std::string, std::uint64_t>> out;
  (void)read(ctx, false, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(Rows r, tx.Query("SELECT signal_id, position FROM legs WHERE ticket = ? "
                                          "AND type = 'exit' AND closed = 0",
                                          {ticket}));
    KVN_ASSIGN_OR_RETURN(bool row, r.Next());
    if (row) out = std::pair{r.Text(0), r.U64(1)};
    return OkStatus();
  });  // not found on a failed read
  return out;
}

std::pair<double, double> SignalStore::SourceNetSince(const Context& ctx, const std::string& source,
                                                      TimePoint since) {
  // loss adds only the negative results. Legs of 30, -10 and -5 give net 15 and loss -15.
  double net = 0, loss = 0;
  (void)read(ctx, true, [&](Tx& tx) {
    // The source condition comes after kClosedSince's own placeholder, so the arguments are the
    // time first, then the source.
    return EachPnL(tx, std::string(kClosedSince) + " AND s.source = ?", {TimeText(since), source},
                   [&](const std::string&, double p) {
                     net += p;
                     loss += std::min(p, 0.0);
                   });
  });  // the sums reached so far
  return {net, loss};
}

// This is the same sum as SourceNetSince, taken over every source, without the loss half.
double SignalStore::NetSince(const Context& ctx, TimePoint since) {
  double net = 0;
  (void)read(ctx, false, [&](Tx& tx) {
    return EachPnL(tx, kClosedSince, {TimeText(since)},
                   [&](const std::string&, double p) { net += p; });
  });  // the sum reached so far
  return net;
}

Activity SignalStore::ActivitySince(const Context& ctx, TimePoint since) {
  Activity a;
  const std::string at = TimeText(since);
  (void)read(ctx, true, [&](Tx& tx) -> Status {
    // Trades and PerSrc count signals, not legs, so an open signal with three legs adds 1. A
    // signal with no leg row is left out even when its action is open.
    KVN_RETURN_IF_ERROR(EachSignal(
        tx,
        "SELECT data FROM signals WHERE test = 0 AND time >= ? AND action = 'open' AND EXISTS "
        "(SELECT 1 FROM legs WHERE signal_id = signals.id) ORDER BY time, rowid",
        {at}, [&](Signal s) {
          ++a.Trades;
          ++a.PerSrc[s.Source];
          a.Placed.push_back({s.ID, s.Source, s.Symbol, s.Side, s.Entry, s.SL,
                              std::vector<double>(s.TPs.begin(), s.TPs.end()), s.Time});
        }));
    // This half dates legs by close time and keeps every close reason. The trade half above dates
    // by the signal's own time, so the two halves can cover different signals.
    return EachPnL(tx, kClosedSince, {at}, [&](const std::string&, double p) {
      a.Net += p;
      a.Loss += std::min(p, 0.0);
    });
  });  // what was summed until a failure
  return a;
}

// A leg whose result is exactly 0 counts in Closed but in neither Wins nor Losses. Wins plus
// Losses can therefore be less than Closed.
Stats SignalStore::StatsIn(const Context& ctx, TimePoint from, TimePoint to) {
  Stats s;
  auto [fw, args] = settledIn(from, to);
  (void)read(ctx, false, [&, &fw = fw, &args = args](Tx& tx) {
    return EachPnL(tx, fw, args, [&](const std::string&, double p) {
      ++s.Closed;
      s.NetProfit += p;
      if (p > 0) ++s.Wins;
      if (p < 0) ++s.Losses;
    });
  });  // the counts reached so far
  return s;
}

std::map<std::string, SourceStats> SignalStore::SourceStatsIn(const Context& ctx, TimePoint from,
                                                              TimePoint to) {
  std::map<std::string, SourceStats> out;
  // The counting pass names the table's bare columns, so it builds its own Where. settledIn's text
  // uses the s. and l. prefixes of a join.
  Where w;
  w.Add("test = 0");
  w.Window("time", from, to);
  auto [fw, args] = settledIn(from, to);
  (void)read(ctx, true, [&, &fw = fw, &args = args](Tx& tx) -> Status {
    KVN_RETURN_IF_ERROR(tx.Each(
        "SELECT source, side, action, EXISTS (SELECT 1 FROM legs WHERE signal_id = signals.id) "
        "FROM signals" +
            w.Clause(),
        w.args, [&](Rows& r) -> Status {
          // The map entry is created before the side check. A source whose rows all have an empty
          // side still appears, with every count at zero.
          SourceStats& e = out[r.Text(0)];
          if (r.Text(1).empty()) return OkStatus();
          ++e.Signals;
          const std::string action = r.Text(2);
          const bool legs = r.Int(3) != 0;
          // Each counted row lands in exactly one bucket. Open with legs is Traded, open without
          // legs is Failed, skip is Skipped, and any other action, message actions included, is
          // Held.
          if (action == "open") {
            ++(legs ? e.Traded : e.Failed);
          } else if (action == "skip") {
            ++e.Skipped;
          } else {
            ++e.Held;
          }
          return OkStatus();
        }));
    // The second pass adds one Closed and the result for each settled leg, keyed by the text
    // EachPnL passes first.
    return EachPnL(tx, fw, args, [&](const std::string& src, double p) {
      ++out[src].Closed;
      out[src].Net += p;
    });
  });  // the map as filled until a failure
  return out;
}

// A zero since sets no lower bound on closed_at. Rows come out oldest close first.
std::vector<ClosedLeg> SignalStore::ClosedLegs(const Context& ctx, TimePoint since) {
  std::string sql =
      "SELECT l.filled_at, l.closed_at, l.pnl, l.lots, l.fill_price, l.sl, l.tp FROM legs l "
      "JOIN signals s ON s.id = l.signal_id WHERE " +
      std::string(kSettled);
  Args args;
  if (since != TimePoint{}) {
    sql += " AND l.closed_at >= ?";
    args.emplace_back(TimeText(since));
  }
  sql += " ORDER BY l.closed_at";
  std::vector<ClosedLeg> out;
  auto st = read(ctx, true, [&](Tx& tx) {
    return tx.Each(sql, args, [&](Rows& r) -> Status {
      // A missing filled_at or closed_at becomes TimePoint{} instead of failing the row.
      out.push_back({OptTime(r, 0).value_or(TimePoint{}), OptTime(r, 1).value_or(TimePoint{}),
                     r.Real(2), r.Real(3), r.Real(4), r.Real(5), r.Real(6)});
      return OkStatus();
    });
  });
  // Unlike the sums above, any failure here returns an empty list rather than the rows read so
  // far.
  if (!st.ok()) return {};
  return out;
}

// Only pending legs are listed: limit or stop legs that are not closed, have never been filled,
// and belong to non-test signals recorded strictly before `before`. The third field is set to 0
// here.
std::vector<RestingLimit> SignalStore::RestingLimits(const Context& ctx, TimePoint before) {
  std::vector<RestingLimit> out;
  (void)read(ctx, false, [&](Tx& tx) {
    return tx.Each(
        "SELECT l.signal_id, l.ticket FROM legs l JOIN signals s ON s.id = l.signal_id\n\t\t"
        "WHERE s.test = 0 AND l.type IN ('limit', 'stop') AND l.closed = 0 AND l.filled_at IS "
        "NULL AND s.time < ?\n\t\tORDER BY s.rowid, l.seq",
        {TimeText(before)}, [&](Rows& r) -> Status {
          out.push_back({r.Text(0), r.U64(1), 0});
          return OkStatus();
        });
  });  // the list ends where a failure stopped it
  return out;
}

// This query reads the legs table alone, so exit legs of test signals are listed too. Rows are
// ordered by signal id text, then seq.
std::vector<RestingLimit> SignalStore::RestingExits(const Context& ctx) {
  std::vector<RestingLimit> out;
  (void)read(ctx, false, [&](Tx& tx) {
    return tx.Each(
        "SELECT signal_id, ticket, position FROM legs WHERE type = 'exit' AND closed = 0 ORDER "
        "BY signal_id, seq",
        {}, [&](Rows& r) -> Status {
          out.push_back({r.Text(0), r.U64(1), r.U64(2)});
          return OkStatus();
        });
  });  // the list ends where a failure stopped it
  return out;
}

std::vector<Signal> SignalStore::OpenTrades(const Context& ctx) {
  // The %s slot lets one filter serve twice. Filled with data it loads the signals; filled with id
  // it becomes the IN subquery for their legs. Both statements run in one read.
  const std::string open =
      "SELECT %s FROM signals WHERE test = 0 AND action = 'open' AND EXISTS (SELECT 1 FROM legs "
      "WHERE legs.signal_id = signals.id AND legs.closed = 0)";
  std::vector<Signal> out;
  auto st = read(ctx, true, [&](Tx& tx) -> Status {
    KVN_RETURN_IF_ERROR(EachSignal(tx, Format(open, "data") + " ORDER BY time, rowid", {},
                                   [&](Signal s) { out.push_back(std::move(s)); }));
    KVN_ASSIGN_OR_RETURN(auto legs, LegRows(tx,
                                            "SELECT " + std::string(kLegColumns) +
                                                " FROM legs WHERE signal_id IN (" +
                                                Format(open, "id") + ") ORDER BY signal_id, seq",
                                            {}));
    // Each signal's legs are replaced by every leg row of that signal, closed ones included, in
    // seq order. The nested loop costs signals times legs.
    for (auto& s : out) {
      s.Legs.clear();
      for (auto& r : legs) {
        if (r.SignalID == s.ID) s.Legs.push_back(r.L);
      }
    }
    return OkStatus();
  });
  // On any failure the caller gets no signals at all, not the ones read so far.
  if (!st.ok()) return {};
  return out;
}

// INSERT OR IGNORE keeps the first equity stored for a day. Calling with 1000 and then 1200 for
// the same day returns 1000 both times. The DELETE then drops rows for days that sort before this
// one.
double SignalStore::DayOpen(const Context& ctx, const std::string& day, double equity) {
  (void)write(ctx, [&](Tx& tx) -> Status {
    KVN_RETURN_IF_ERROR(
        tx.Exec("INSERT OR IGNORE INTO day_open (day, equity) VALUES (?, ?)", {day, equity}));
    KVN_RETURN_IF_ERROR(tx.Exec("DELETE FROM day_open WHERE day < ?", {day}));
    return OkStatus();
  });  // a failed write leaves the table as it was; the read below still answers
  // Starting from the given equity makes a missing row, or a failed read, answer with the caller's
  // value.
  double out = equity;
  (void)read(ctx, false, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(Rows r, tx.Query("SELECT equity FROM day_open WHERE day = ?", {day}));
    KVN_ASSIGN_OR_RETURN(bool row, r.Next());
    if (row) out = r.Real(0);
    return OkStatus();
  });  // the given equity when the read fails
  return out;
}

double SignalStore::DayLine(const Context& ctx, const std::string& day, const std::string& line,
                            double result) {
  (void)write(ctx, [&](Tx& tx) -> Status {
    // A zero result is not stored, so DayLine(day, line, 0) only reads. With nothing stored it
    // returns 0; after -250 was stored it returns -250. As in DayOpen, a later non-zero result for
    // the same day and line is ignored.
    if (result != 0) {
      KVN_RETURN_IF_ERROR(
          tx.Exec("INSERT OR IGNORE INTO day_lines (day, line, result) VALUES (?, ?, ?)",
                  {day, line, result}));
    }
    KVN_RETURN_IF_ERROR(tx.Exec("DELETE FROM day_lines WHERE day < ?", {day}));
    return OkStatus();
  });  // a failed write leaves the table as it was; the read below still answers
  double out = 0;
  (void)read(ctx, false, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(
        Rows r, tx.Query("SELECT result FROM day_lines WHERE day = ? AND line = ?", {day, line}));
    KVN_ASSIGN_OR_RETURN(bool row, r.Next());
    if (row) out = r.Real(0);
    return OkStatus();
  });  // 0 when the read fails
  return out;
}

// Zero values are skipped, and INSERT OR IGNORE means seeding never overwrites. After DayOpen
// stored 1200, seeding 900 still leaves 1200. Unlike DayOpen and DayLine, this deletes no earlier
// days.
Status SignalStore::SeedDay(const Context& ctx, const std::string& day, double equity, double loss,
                            double profit) {
  return write(ctx, [&](Tx& tx) -> Status {
    if (equity != 0) {
      KVN_RETURN_IF_ERROR(
          tx.Exec("INSERT OR IGNORE INTO day_open (day, equity) VALUES (?, ?)", {day, equity}));
    }
    for (const auto& [line, v] : {std::pair{"loss", loss}, std::pair{"profit", profit}}) {
      if (v == 0) continue;
      KVN_RETURN_IF_ERROR(tx.Exec(
          "INSERT OR IGNORE INTO day_lines (day, line, result) VALUES (?, ?, ?)", {day, line, v}));
    }
    return OkStatus();
  });
}

namespace {
// Both statements share args because each has its from placeholder first and its optional to
// placeholder second. A zero `to` leaves the window open at the end.
std::pair<std::int64_t, std::int64_t> dayCounts(Tx& tx, TimePoint from, TimePoint to) {
  Args args{TimeText(from)};
  std::string sig = "SELECT COUNT(*) FROM signals WHERE time >= ?";
  std::string fills =
      "SELECT COUNT(*) FROM legs l CROSS JOIN signals s ON s.id = l.signal_id\n\t\tWHERE "
      "l.filled_at >= ?";
  if (to != TimePoint{}) {
    sig += " AND time < ?";
    fills += " AND l.filled_at < ?";
    args.emplace_back(TimeText(to));
  }
  // The unary plus makes +test an expression in SQLite, so no index on test serves this term; the
  // rows matched are the same. Signals with an empty side are not counted.
  sig += " AND +test = 0 AND side != ''";
  // Fills are legs whose filled_at lies in the window. Exit and level legs are excluded, and so
  // are legs of test signals.
  fills += " AND l.type NOT IN ('exit', 'level') AND s.test = 0";
  auto a = tx.Int(sig, args);
  auto b = tx.Int(fills, args);
  return {a.ok() ? a->value_or(0) : 0, b.ok() ? b->value_or(0) : 0};  // a failed count reads 0
}
}  // namespace

std::pair<std::int64_t, std::int64_t> SignalStore::DayCounts(const Context& ctx, TimePoint from,
                                                             TimePoint to) {
  std::pair<std::int64_t, std::int64_t> out;
  (void)read(ctx, false, [&](Tx& tx) -> Status {
    out = dayCounts(tx, from, to);
    return OkStatus();
  });  // (0, 0) when no reader could be had
  return out;
}

std::pair<std::int64_t, std::int64_t> SignalStore::DayCountsIn(const Context& ctx,
                                                               const std::filesystem::path& folder,
                                                               TimePoint from, TimePoint to) {
  // The existence check runs before Conn::Open, so a folder without a journal gets no new database
  // file. The test checks exactly that.
  const auto path = folder / kJournalFile;
  if (!platform::Exists(platform::DefaultFS(), path)) return {0, 0};
  auto c = Conn::Open(path.string(), std::chrono::seconds(5), true);
  if (!c.ok()) return {0, 0};
  (*c)->Use(&ctx);
  Tx tx(**c);
  auto out = dayCounts(tx, from, to);
  (*c)->Use(nullptr);
  return out;
}

}  // namespace kvn::store
