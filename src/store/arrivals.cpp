// The arrivals inbox and its steps: the durable intake that lets a restart resume without
// reading or placing twice. Times are the journal's fixed-width text (see TimeText), so that
// ordering by `received` and comparing `done_at` with a cut-off order and compare times.
#include "store/rows.h"
#include "store/store.h"

namespace kvn::store {

// Files an arrival once. INSERT OR IGNORE leaves an existing row with the same peer and message id
// untouched, so a repeat's text and times are dropped. Tries and done_at are not bound, so the
// table's defaults apply. No arrival hook fires here.
Result<bool> SignalStore::KeepArrival(const Context& ctx, const Arrival& a) {
  std::int64_t n = 0;
  KVN_RETURN_IF_ERROR(write(ctx, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(
        n, tx.Exec("INSERT OR IGNORE INTO arrivals (peer, msg_id, source, text, posted, received, "
                   "reply_to, topic) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {a.Peer, a.MsgID, a.Source, a.Text, TimeText(a.Posted), TimeText(a.Received),
                    a.ReplyTo, a.Topic}));
    return OkStatus();
  }));
  // Exec returns the connection's change count, which is 1 when the row was added and 0 when the
  // insert was ignored; only a newly filed arrival gives true.
  return n == 1;
}

bool SignalStore::HasArrival(const Context& ctx, const std::string& peer, std::int64_t msg_id) {
  bool found = false;
  (void)read(ctx, false, [&](Tx& tx) -> Status {
    KVN_ASSIGN_OR_RETURN(
        auto r, tx.Int("SELECT 1 FROM arrivals WHERE peer = ? AND msg_id = ?", {peer, msg_id}));
    // `SELECT 1` never yields NULL, so an empty optional from Int means no row matched.
    found = r.has_value();
    return OkStatus();
  });  // false when the read fails
  return found;
}

// The step time is taken before the write, so it is the time of the call rather than of the
// commit.
Status SignalStore::ArrivalStep(const Context& ctx, const std::string& peer, std::int64_t msg_id,
                                const std::string& step, const std::string& data) {
  const std::string at = TimeText(now());
  KVN_RETURN_IF_ERROR(write(ctx, [&](Tx& tx) -> Status {
    // INSERT OR REPLACE makes the latest data win for a step name. Writing "read" with "a" and
    // then "b" leaves "b".
    KVN_RETURN_IF_ERROR(
        tx.Exec("INSERT OR REPLACE INTO arrival_steps (peer, msg_id, step, at, data) VALUES (?, ?, "
                "?, ?, ?)",
                {peer, msg_id, step, at, data}));
    return OkStatus();
  }));
  // The hook fires only after the write committed, and for every step name except exactly
  // "outcome". A name such as "pre-outcome" still fires it.
  if (step != "outcome") fireArrival(peer, msg_id);
  return OkStatus();
}

// Steps come back keyed by name. On a failed read the map holds whatever rows were read before the
// failure, next to the error.
std::pair<std::map<std::string, std::string>, Status> SignalStore::ArrivalSteps(
    const Context& ctx, const std::string& peer, std::int64_t msg_id) {
  std::map<std::string, std::string> out;
  Status st = read(ctx, true, [&](Tx& tx) {
    return tx.Each("SELECT step, data FROM arrival_steps WHERE peer = ? AND msg_id = ?",
                   {peer, msg_id}, [&](Rows& r) -> Status {
                     out[r.Text(0)] = r.Text(1);
                     return OkStatus();
                   });
  });
  return {std::move(out), std::move(st)};
}

std::pair<ArrivalShape, bool> SignalStore::ArrivalSnapshot(const Context& ctx,
                                                           const std::string& peer,
                                                           std::int64_t msg_id) {
  // Peer and MsgID come from the arguments, so a missing arrival still comes back with them set,
  // no steps, and found false.
  ArrivalShape a;
  a.Peer = peer;
  a.MsgID = msg_id;
  bool found = false;
  (void)read(ctx, true, [&](Tx& tx) -> Status {
    {
      // The enclosing braces end `r` before the steps query. Its destructor resets the statement,
      // ending this read.
      KVN_ASSIGN_OR_RETURN(Rows r, tx.Query("SELECT source, text, posted, received, reply_to, "
                                            "topic, tries, done_at FROM arrivals WHERE peer = ? "
                                            "AND msg_id = ?",
                                            {peer, msg_id}));
      KVN_ASSIGN_OR_RETURN(bool row, r.Next());
      if (!row) return OkStatus();
      found = true;
      a.Source = r.Text(0);
      a.Text = r.Text(1);
      a.Posted = TimeCol(r, 2);
      a.Received = TimeCol(r, 3);
      a.ReplyTo = r.Int(4);
      a.Topic = r.Int(5);
      a.Tries = r.Int(6);
      // done_at is NULL until the arrival is finished; OptTime carries that as an empty value.
      a.DoneAt = OptTime(r, 7);
    }
    return tx.Each("SELECT step, data FROM arrival_steps WHERE peer = ? AND msg_id = ?",
                   {peer, msg_id}, [&](Rows& r) -> Status {
                     a.Steps[r.Text(0)] = r.Text(1);
                     return OkStatus();
                   });
  });  // found from the moment the row was read, also when the steps then fail
  return {std::move(a), found};
}

Status SignalStore::MergeArrival(const Context& ctx, const ArrivalShape& shape) {
  // A shape without a peer or with message id 0 is accepted and ignored, and nothing is written.
  if (shape.Peer.empty() || shape.MsgID == 0) return OkStatus();
  // The shape is checked before any write, so a rejected shape changes nothing.
  KVN_RETURN_IF_ERROR(CheckArrivalShape(shape));
  const std::string at = TimeText(now());
  return write(ctx, [&](Tx& tx) -> Status {
    // The insert only adds an arrival that is missing here. An existing row keeps its own source,
    // text and times, and only tries, done_at and steps are merged below.
    KVN_RETURN_IF_ERROR(
        tx.Exec("INSERT OR IGNORE INTO arrivals (peer, msg_id, source, text, posted, received, "
                "reply_to, topic, tries)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {shape.Peer, shape.MsgID, shape.Source, shape.Text, TimeText(shape.Posted),
                 TimeText(shape.Received), shape.ReplyTo, shape.Topic, shape.Tries}));
    // Tries only rise. For example, a local 0 and an incoming 2 give 2, and a later incoming 1
    // leaves 2.
    KVN_RETURN_IF_ERROR(
        tx.Exec("UPDATE arrivals SET tries = MAX(tries, ?) WHERE peer = ? AND "
                "msg_id = ?",
                {shape.Tries, shape.Peer, shape.MsgID}));
    // done_at is only filled when still NULL, so the first finish time recorded here is kept over
    // the incoming one.
    if (shape.DoneAt) {
      KVN_RETURN_IF_ERROR(
          tx.Exec("UPDATE arrivals SET done_at = ? WHERE peer = ? AND msg_id = ? "
                  "AND done_at IS NULL",
                  {TimeText(*shape.DoneAt), shape.Peer, shape.MsgID}));
    }
    // Each step is added only when the name is missing, so local data wins for shared names. Every
    // added step gets the same merge time `at`.
    for (const auto& [step, data] : shape.Steps) {
      KVN_RETURN_IF_ERROR(
          tx.Exec("INSERT OR IGNORE INTO arrival_steps (peer, msg_id, step, at, "
                  "data) VALUES (?, ?, ?, ?, ?)",
                  {shape.Peer, shape.MsgID, step, at, data}));
    }
    return OkStatus();
  });
}

// The `done_at IS NULL` guard keeps the first finish time, yet the hook fires on every call,
// including repeats that changed nothing.
Status SignalStore::ArrivalDone(const Context& ctx, const std::string& peer, std::int64_t msg_id,
                                TimePoint at) {
  KVN_RETURN_IF_ERROR(write(ctx, [&](Tx& tx) -> Status {
    KVN_RETURN_IF_ERROR(
        tx.Exec("UPDATE arrivals SET done_at = ? WHERE peer = ? AND msg_id = ? AND done_at IS NULL",
                {TimeText(at), peer, msg_id}));
    return OkStatus();
  }));
  fireArrival(peer, msg_id);
  return OkStatus();
}

std::pair<std::vector<Arrival>, Status> SignalStore::TakeUpArrivals(const Context& ctx,
                                                                    std::int64_t limit) {
  std::vector<Arrival> out;
  Status st = write(ctx, [&](Tx& tx) -> Status {
    out.clear();
    // Unfinished arrivals are taken oldest first, because fixed-width time text sorts like the
    // times; ties on `received` go by msg_id. With 7 at +0.5s and 8 and 6 at +1s, a limit of 2
    // gives 7 then 6.
    KVN_RETURN_IF_ERROR(
        tx.Each("SELECT peer, msg_id, source, text, posted, received, reply_to, topic, tries\nFROM "
                "arrivals WHERE done_at IS NULL ORDER BY received, msg_id LIMIT ?",
                {limit}, [&](Rows& r) -> Status {
                  // The fields are filled by position: peer, msg id, source, text, posted,
                  // received, reply_to, topic, tries. The tries value is the one before this
                  // take's increment.
                  out.push_back({r.Text(0), r.Int(1), r.Text(2), r.Text(3), TimeCol(r, 4),
                                 TimeCol(r, 5), r.Int(6), r.Int(7), r.Int(8)});
                  return OkStatus();
                }));
    // Each taken arrival's tries rise by one in the same transaction as the read, so a restart
    // sees the count of earlier take-ups.
    for (const auto& a : out) {
      KVN_RETURN_IF_ERROR(
          tx.Exec("UPDATE arrivals SET tries = tries + 1 WHERE peer = ? AND msg_id = ?",
                  {a.Peer, a.MsgID}));
    }
    return OkStatus();
  });
  // On failure the caller gets whatever rows were collected with the error, and no hooks fire.
  if (!st.ok()) return {std::move(out), std::move(st)};
  for (const auto& a : out) fireArrival(a.Peer, a.MsgID);
  return {std::move(out), OkStatus()};
}

// Removes only finished arrivals whose done_at is strictly before the cut. Unfinished arrivals
// stay however old they are.
Status SignalStore::TrimArrivals(const Context& ctx, TimePoint before) {
  const std::string cut = TimeText(before);
  return write(ctx, [&](Tx& tx) -> Status {
    // Steps go first, because their subquery finds the arrivals the second delete removes. Both
    // deletes share one transaction.
    KVN_RETURN_IF_ERROR(
        tx.Exec("DELETE FROM arrival_steps WHERE (peer, msg_id) IN\n(SELECT peer, "
                "msg_id FROM arrivals WHERE done_at IS NOT NULL AND done_at < ?)",
                {cut}));
    KVN_RETURN_IF_ERROR(
        tx.Exec("DELETE FROM arrivals WHERE done_at IS NOT NULL AND done_at < ?", {cut}));
    return OkStatus();
  });
}

}  // namespace kvn::store
