// Signal lists and pages for the window and the listening pipeline. Each runs its
// statements in one read-only transaction; none reports an error.
#include <unordered_map>

#include "store/rows.h"
#include "store/store.h"

namespace kvn::store {
namespace {

// The signals of "SELECT data FROM signals" + tail, with the legs of exactly those signals in
// one more statement (the tail repeated inside it), and their outcomes.
Status viewsIn(Tx& tx, const std::string& tail, const Args& args, std::vector<SignalView>& out) {
  // tail goes straight after FROM signals in both statements, so it must begin with WHERE or ORDER
  // BY. The same args are bound to each statement.
  std::vector<Signal> sigs;
  KVN_RETURN_IF_ERROR(EachSignal(tx, "SELECT data FROM signals" + tail, args,
                                 [&](Signal s) { sigs.push_back(std::move(s)); }));
  // Because tail, with any LIMIT and OFFSET, is repeated inside the IN subquery, this statement
  // fetches legs for the same page of signals. Running both statements in one read transaction
  // keeps the two sets equal.
  KVN_ASSIGN_OR_RETURN(auto legs, LegRows(tx,
                                          "SELECT " + std::string(kLegColumns) +
                                              " FROM legs WHERE signal_id IN (SELECT id FROM "
                                              "signals" +
                                              tail + ") ORDER BY signal_id, seq",
                                          args));
  std::unordered_map<std::string, std::vector<Leg>> by_signal;
  for (auto& r : legs) by_signal[r.SignalID].push_back(std::move(r.L));
  out.clear();
  for (auto& s : sigs) {
    auto it = by_signal.find(s.ID);
    // A signal with no leg rows gets an empty list. Each leg vector is moved out to its signal.
    s.Legs = it == by_signal.end() ? std::vector<Leg>{} : std::move(it->second);
    Outcome o = OutcomeOf(s);
    out.push_back({std::move(s), std::move(o)});
  }
  return OkStatus();
}

}  // namespace

std::pair<std::vector<SignalView>, std::int64_t> SignalStore::SignalsPage(const Context& ctx,
                                                                          const SignalQuery& q) {
  Where w;
  w.Window("time", q.From, q.To);
  // Message actions are excluded unless specific Actions are asked for or Messages is set.
  if (!q.Sources.empty()) w.In("source", q.Sources);
  if (!q.Actions.empty()) {
    w.In("action", q.Actions);
  } else if (!q.Messages) {
    w.NotIn("action", MessageActionList());
  }
  if (!q.Symbol.empty()) w.Add("symbol = ?", {q.Symbol});
  if (q.NoTests) w.Add("test = 0");
  if (q.OnlyTests) w.Add("test = 1");
  // PerPage below 1 becomes 20, and above 1 << 20 it is cut to 1048576. Page is held between 1 and
  // 2^40 / per, so (page - 1) * per stays within 2^40 and cannot overflow. With per 20 and page 3
  // the offset is 40.
  const std::int64_t per = q.PerPage < 1 ? 20 : std::min<std::int64_t>(q.PerPage, 1 << 20);
  const std::int64_t page = std::clamp<std::int64_t>(q.Page, 1, (std::int64_t{1} << 40) / per);
  const std::string tail =
      w.Clause() + (q.Asc ? " ORDER BY time ASC, rowid ASC" : " ORDER BY time DESC, rowid DESC") +
      " LIMIT ? OFFSET ?";
  Args args = w.args;
  args.emplace_back(per);
  args.emplace_back((page - 1) * per);
  std::vector<SignalView> out;
  std::int64_t total = 0;
  auto st = read(ctx, true, [&](Tx& tx) -> Status {
    // total applies the same filters without LIMIT or OFFSET, so it counts matches across all
    // pages.
    KVN_ASSIGN_OR_RETURN(auto n, tx.Int("SELECT count(*) FROM signals" + w.Clause(), w.args));
    total = n.value_or(0);
    return viewsIn(tx, tail, args, out);
  });
  if (!st.ok()) return {{}, 0};
  return {std::move(out), total};
}

// Results are newest first. A limit of 0 or below returns every matching non-test, non-message
// signal.
std::vector<SignalView> SignalStore::Signals(const Context& ctx, TimePoint from, TimePoint to,
                                             std::int64_t limit) {
  Where w;
  w.Add("test = 0");
  w.NotIn("action", MessageActionList());
  w.Window("time", from, to);
  std::string tail = w.Clause() + " ORDER BY time DESC, rowid DESC";
  Args args = w.args;
  if (limit > 0) {
    tail += " LIMIT ?";
    args.emplace_back(limit);
  }
  std::vector<SignalView> out;
  auto st = read(ctx, true, [&](Tx& tx) { return viewsIn(tx, tail, args, out); });
  if (!st.ok()) return {};
  return out;
}

// Only the newest 50 open signals of the source are looked at. Of those, the ones with at least
// one unclosed leg are kept.
std::vector<SignalView> SignalStore::LiveSignals(const Context& ctx, const std::string& source) {
  SignalQuery q;
  q.Sources = {source};
  q.Actions = {"open"};
  q.NoTests = true;
  q.Page = 1;
  q.PerPage = 50;
  std::vector<SignalView> out;
  for (auto& v : SignalsPage(ctx, q).first) {
    bool open = false;
    for (const auto& l : v.Signal.Legs) open = open || !l.Closed;
    if (open) out.push_back(std::move(v));
  }
  return out;
}

// Message id 0 returns nothing. Matching is done in memory over the newest 200 non-test signals of
// the source; message actions are excluded, since Actions is empty and Messages is unset.
std::vector<SignalView> SignalStore::SignalsByMessage(const Context& ctx, const std::string& source,
                                                      std::int64_t msg_id) {
  if (msg_id == 0) return {};
  SignalQuery q;
  q.Sources = {source};
  q.NoTests = true;
  q.Page = 1;
  q.PerPage = 200;
  std::vector<SignalView> out;
  for (auto& v : SignalsPage(ctx, q).first) {
    if (v.Signal.MsgID == msg_id) out.push_back(std::move(v));
  }
  return out;
}

// Only message-action records are searched, with msg_id matched inside the stored JSON. The newest
// match wins, and id 0 returns nothing.
std::optional<Signal> SignalStore::MessageNote(const Context& ctx, const std::string& source,
                                               std::int64_t msg_id) {
  if (msg_id == 0) return std::nullopt;
  Where w;
  w.Add("source = ?", {source});
  w.In("action", MessageActionList());
  w.Add("test = 0");
  w.Add("json_extract(data, '$.msg_id') = ?", {msg_id});
  std::optional<Signal> out;
  auto st = read(ctx, true, [&](Tx& tx) {
    return EachSignal(
        tx, "SELECT data FROM signals" + w.Clause() + " ORDER BY time DESC, rowid DESC LIMIT 1",
        w.args, [&](Signal s) { out = std::move(s); });
  });
  if (!st.ok()) return std::nullopt;
  return out;
}

}  // namespace kvn::store
