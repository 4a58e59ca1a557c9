// Inside the signal store: the row helpers that the query files share. Not for other
// modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/records.h"

namespace kvn::store {

// The 18 leg columns in their table order, for "SELECT " + kLegColumns + " FROM legs ...".
inline constexpr std::string_view kLegColumns =
    "signal_id, seq, ticket, position, role, type, lots, entry, sl, tp, fill_price, filled_at, "
    "closed, close_price, pnl, close_reason, closed_at, initial_sl";

struct LegRow {
  std::string SignalID;
  std::int64_t Seq = 0;
  Leg L;
};

// A nullable time column; none when null or unparsable (`optTime`).
std::optional<TimePoint> OptTime(const Rows& r, int col);
// A non-null time column; the zero time when it does not parse.
TimePoint TimeCol(const Rows& r, int col);

// The legs of a leg query of the 18 columns, in query order.
Result<std::vector<LegRow>> LegRows(Tx& tx, std::string_view sql, const Args& args);

// Writes the record row and its legs. The legs' life marks already stored are kept where
// the new copy is behind them (see the .cpp), so a write of an older copy loses no fill,
// stop move or close.
Status PutSignal(Tx& tx, const Signal& s);
// Writes back the nine columns that change during a leg's life.
Status SaveLeg(Tx& tx, const std::string& id, std::int64_t seq, const Leg& l);
// The record with its legs; none when absent.
Result<std::optional<Signal>> LoadSignal(Tx& tx, const std::string& id);
// Inserts an activity record (OR IGNORE when `if_new`).
Status PutEvent(Tx& tx, const SignalLog& l, bool if_new);
// Runs "SELECT s.source, l.pnl FROM " + from_where + " ORDER BY s.rowid, l.seq".
template <class F>
Status EachPnL(Tx& tx, const std::string& from_where, const Args& args, F&& fn) {
  return tx.Each("SELECT s.source, l.pnl FROM " + from_where + " ORDER BY s.rowid, l.seq", args,
                 [&](Rows& r) -> Status {
                   fn(r.Text(0), r.Real(1));
                   return OkStatus();
                 });
}
// Decodes rows of one JSON column.
Status EachSignal(Tx& tx, std::string_view sql, const Args& args,
                  const std::function<void(Signal)>& fn);
Status EachLog(Tx& tx, std::string_view sql, const Args& args,
               const std::function<void(SignalLog)>& fn);

}  // namespace kvn::store
