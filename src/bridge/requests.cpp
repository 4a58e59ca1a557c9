// Requests and replies: writing a line, the table of waiting requests, the version gates,
// the small requests, the trading requests and the queries, and the traffic counters.
// Locks: `mu_` for the waiting table and the link (never across a write or a wait), the
// connection's own `write_mu` for one encode-and-write, `wake_mu_` after it, and
// `traffic_mu_` for a counter.
#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/numbers.h"
#include "bridge/server.h"
#include "platform/local_socket.h"

namespace kvn::bridge {
namespace {

// Selects the request kinds whose answer queues the trade callback in answer(). MODIFY and LEVELS
// are not among them, so they never trigger it.
bool tradeKind(std::string_view kind) {
  return kind == "ORDER" || kind == "CLOSE" || kind == "CLOSE_PART" || kind == "CANCEL";
}

// Rejects NaN and ±infinity before anything is written. The error names the request kind and
// field, e.g. "bridge request ORDER: sl is not a finite number".
Status finite(std::string_view kind, std::string_view key, double v) {
  if (!std::isfinite(v)) return Errorf("bridge request %s: %s is not a finite number", kind, key);
  return OkStatus();
}

// respError: a reply whose status is "error" becomes a TradeError.
Status respError(const Msg& m) {
  // Any status other than exactly "error", including a missing one, passes. Callers run this after
  // request() so that an answered refusal becomes a failure.
  if (m.Str("status") != "error") return OkStatus();
  // A missing or unreadable code becomes 0. For example, code 42 with msg "no money" yields "trade
  // rejected: no money (retcode 42)".
  return NewTradeError(m.Int("code").value_or(std::int64_t{0}), m.Str("msg"));
}

// When a request's line must be written by: its context's deadline, at most kWriteLimit
// away. The peer's reading decides the write, so the time left is taken as real time.
std::chrono::steady_clock::time_point writeDeadline(const Context& ctx) {
  // Without a context deadline, or without a clock to measure it against, the full kWriteLimit of
  // five seconds applies.
  Duration limit = Server::kWriteLimit;
  if (auto d = ctx.Deadline(); d && ctx.DeadlineClock() != nullptr) {
    Duration left = *d - ctx.DeadlineClock()->Now();
    // The time left is clamped into [0, kWriteLimit]. A deadline 2s away gives 2s, one 9s away
    // gives 5s, and one already past gives zero, so the lock wait and the write expire at once.
    limit = std::clamp(left, Duration::zero(), Server::kWriteLimit);
  }
  return std::chrono::steady_clock::now() + limit;
}

}  // namespace

Error NewTradeError(std::int64_t code, std::string msg) {
  // The readable text comes first; the TradeError payload rides along so that As<TradeError> can
  // recover the code and message.
  std::string text = Format("trade rejected: %s (retcode %d)", msg, code);
  return Error::Typed(std::move(text), TradeError{code, std::move(msg)});
}

// Only plain decimal digits count on either side of the first dot. "1.24" passes for (1, 19),
// "1.9" fails it because 9 < 19, and "1.24b" reads as 1.24.
bool BridgeAtLeast(std::string_view version, std::int64_t major, std::int64_t minor) {
  size_t dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  auto digitsEnd = [&](size_t from) {
    size_t i = from;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') ++i;
    return i;
  };
  size_t majEnd = digitsEnd(0);
  // The major part must run from the start right up to the dot. ".5" (empty major) and "x1.2"
  // (non-digit before the dot) both fail here.
  if (majEnd != dot || majEnd == 0) return false;
  size_t minEnd = digitsEnd(dot + 1);
  // There must be at least one digit after the dot, so "1." fails.
  if (minEnd == dot + 1) return false;
  auto maj = ParseInt(version.substr(0, majEnd));
  auto min = ParseInt(version.substr(dot + 1, minEnd - dot - 1));
  // Digits too long for ParseInt make the text count as too old rather than as an error.
  if (!maj.ok() || !min.ok()) return false;
  return *maj > major || (*maj == major && *min >= minor);
}

// --- requests ---

void Server::counted(std::string_view dir, std::string_view kind) {
  std::lock_guard g(traffic_mu_);
  // The key is direction and kind joined by a space, e.g. "out ORDER". Every line is counted,
  // whether or not its write succeeds.
  traffic_[std::string(dir) + " " + std::string(kind)] += 1;
}

std::map<std::string, std::int64_t> Server::Traffic() {
  std::lock_guard g(traffic_mu_);
  // Returns a copy so that callers can read it without holding traffic_mu_.
  return traffic_;
}

Status Server::writeTo(const std::shared_ptr<Conn>& c, std::string_view kind, const Fields& fields,
                       SteadyTime deadline) {
  // The count happens before the write lock is tried, so lines that time out waiting for the lock
  // are counted too.
  counted("out", kind);
  Msg m;
  m.Kind = std::string(kind);
  m.Fields = fields;
  std::string line = m.Encode();
  line += '\n';
  // This status stands if the lock is not won by the deadline; the write itself bounds its own
  // time by the same deadline.
  Status st = platform::ErrWriteTimeout;  // another line of this connection took the whole time
  if (std::unique_lock g(c->write_mu, std::defer_lock); g.try_lock_until(deadline)) {
    st = c->stream->Write(line, deadline);
  }
  {
    // The wake event is signalled after every attempt, failed or not. Close resets wake_ under the
    // same lock, hence the null check.
    std::lock_guard g(wake_mu_);
    if (wake_) wake_->Set();
  }
  // A stalled or broken connection is gone: part of a line may have been written.
  if (!st.ok()) {
    log::Warn("bridge closed a connection whose write failed",
              {{"via", c->label}, {"kind", kind}, {"error", st.error()}});
    // Ending the connection wakes its reader. If this was the current link, the reader then fails
    // the waiting requests and clears the link.
    end(c);
  }
  return st;
}

Result<Server::Asked> Server::ask(const Context& ctx, std::string_view kind, Fields fields) {
  Asked a{std::string(kind), 0, std::make_shared<Slot>()};
  std::shared_ptr<Conn> link;
  {
    std::lock_guard g(mu_);
    // Checked under mu_ together with booking the slot, so a request is never booked on a link
    // that is already gone.
    if (!conn_ || !hello_) return ErrNoExpert;
    if (held_) return ErrOtherAccount;
    // Ids start at 1 and rise for the server's lifetime. The slot is registered before writing so
    // that an immediate reply finds it.
    a.id = ++next_id_;
    pending_[a.id] = a.slot;
    link = conn_;
  }
  // Overwrites any "id" the caller put in the fields.
  fields["id"] = std::to_string(a.id);
  if (auto st = writeTo(link, kind, fields, writeDeadline(ctx)); !st.ok()) {
    std::lock_guard g(mu_);
    // The line was not fully written, so no reply is expected; the slot is removed so nothing
    // waits on it.
    pending_.erase(a.id);
    return Errorf("bridge write: %w", st.error());
  }
  return a;
}

Result<Msg> Server::answer(const Context& ctx, const Asked& a) {
  std::unique_lock lk(mu_);
  // Waits under mu_ on reply_cv_ until the slot is marked done. Only the context, not a separate
  // limit, ends the wait early.
  auto r = clock_.Wait(ctx, lk, reply_cv_, std::nullopt, [&] { return a.slot->done; });
  if (!r.ok()) {
    // Removing the slot on a failed wait means a late reply finds nothing to fill.
    pending_.erase(a.id);
    lk.unlock();
    if (Is(r.error(), ErrDeadlineExceeded)) {
      // Recognisable both as the context's deadline and as ErrNoAnswer.
      return Errorf("bridge request %s: %w (%w)", a.kind, r.error(), ErrNoAnswer);
    }
    return Errorf("bridge request %s: %w", a.kind, r.error());
  }
  Result<Msg> out =
      a.slot->err ? Result<Msg>(*a.slot->err) : Result<Msg>(std::move(a.slot->msg));
  lk.unlock();
  // Called after mu_ is released, since traded() takes queue_mu_ and no thread holds two of these
  // locks at once.
  if (tradeKind(a.kind)) traded();
  return out;
}

Result<Msg> Server::request(const Context& ctx, std::string_view kind, Fields fields) {
  // ask must succeed before answer is called; a failed ask leaves no slot behind.
  KVN_ASSIGN_OR_RETURN(Asked a, ask(ctx, kind, std::move(fields)));
  return answer(ctx, a);
}

Status Server::gate(std::int64_t major, std::int64_t minor) {
  std::lock_guard g(mu_);
  // Without a greeting the gate passes; the request then fails in ask with ErrNoExpert instead.
  if (hello_ && !BridgeAtLeast(hello_->Bridge, major, minor)) return ErrExpertTooOld;
  return OkStatus();
}

Result<Msg> Server::trade(const Context& ctx, std::string_view kind, Fields fields) {
  std::function<std::string()> tied;
  {
    std::lock_guard g(mu_);
    // The callback is copied under mu_ but called outside it, so it may take its time without
    // blocking the link state.
    tied = tied_;
  }
  if (tied) {
    // An empty account text adds no "acct" field.
    if (std::string acct = tied(); !acct.empty()) fields["acct"] = acct;
  }
  KVN_ASSIGN_OR_RETURN(Msg reply, request(ctx, kind, std::move(fields)));
  // A reply with status "error" becomes a TradeError even though the request itself got through.
  KVN_RETURN_IF_ERROR(respError(reply));
  return reply;
}

Result<Duration> Server::Ping(const Context& ctx) {
  auto start = clock_.Monotonic();  // a wall clock set back meanwhile changes nothing
  KVN_ASSIGN_OR_RETURN(Msg reply, request(ctx, "PING", {}));
  (void)reply;  // any reply counts, whatever its status
  // Covers both writing and the wait, measured on the clock's monotonic reading.
  return clock_.Monotonic() - start;
}

std::optional<AccountState> Server::AccountNow(const Context& ctx) {
  bool ask = false;
  {
    std::lock_guard g(mu_);
    // A cached account younger than one second is fresh enough, and no request is sent.
    bool fresh = account_ && clock_.Now() - account_->At < std::chrono::seconds(1);
    // Experts older than 1.24 are not asked; the call then just returns the cache.
    ask = !fresh && hello_ && BridgeAtLeast(hello_->Bridge, 1, 24);
  }
  if (ask) {
    // The refresh is capped at two seconds even under a longer context deadline.
    auto [c, cancel] = WithTimeout(ctx, clock_, std::chrono::seconds(2));
    (void)request(c, "GET_ACCOUNT", {});  // only pushed ACCOUNT lines refresh the cache
    cancel();
  }
  // Reads the cache afresh, so an ACCOUNT push that arrived during the wait is included.
  return Account();
}

Status Server::Watch(const Context& ctx, Duration every, bool quiet) {
  KVN_RETURN_IF_ERROR(gate(1, 24));
  // Truncated to whole milliseconds: 1500µs is sent as "1".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(every).count();
  KVN_ASSIGN_OR_RETURN(
      Msg reply,
      request(ctx, "WATCH", Fields{{"every", std::to_string(ms)}, {"quiet", quiet ? "1" : "0"}}));
  return respError(reply);
}

Result<OrderResult> Server::OpenOrder(const Context& ctx, const OrderRequest& req) {
  // Only stop orders need 1.19. The check is skipped when no greeting exists, and the request then
  // fails in ask.
  if (req.Type == "stop") {
    std::lock_guard g(mu_);
    if (hello_ && !BridgeAtLeast(hello_->Bridge, 1, 19)) {
      return Errorf("stop orders need the Korvane expert 1.19 in MetaTrader (it has %s): %w",
                    hello_->Bridge, ErrExpertTooOld);
    }
  }
  for (auto [key, v] :
       {std::pair{"lots", req.Lots}, {"entry", req.Entry}, {"sl", req.SL}, {"tp", req.TP}}) {
    // All four numbers are checked before any field is built, so a NaN never reaches the wire.
    KVN_RETURN_IF_ERROR(finite("ORDER", key, v));
  }
  Fields f{{"symbol", req.Symbol},
           {"side", req.Side},
           {"type", req.Type},
           {"lots", PlainNumber(req.Lots)},
           {"entry", PlainNumber(req.Entry)},
           {"sl", PlainNumber(req.SL)},
           {"tp", PlainNumber(req.TP)},
           {"slippage", std::to_string(req.SlippagePoints)},
           {"comment", req.Comment}};
  KVN_ASSIGN_OR_RETURN(Msg reply, trade(ctx, "ORDER", std::move(f)));
  auto ticket = reply.Str("ticket");
  // The ticket must parse as an unsigned integer; a missing or negative one fails as a field
  // error.
  auto t = ParseUint(ticket);
  if (!t.ok()) return Errorf("%s: field %q: %w", reply.Kind, "ticket", t.error());
  KVN_ASSIGN_OR_RETURN(double price, reply.Float("price"));
  return OrderResult{*t, price};
}

Status Server::ClosePosition(const Context& ctx, std::uint64_t ticket) {
  KVN_ASSIGN_OR_RETURN(Msg reply, trade(ctx, "CLOSE", Fields{{"ticket", std::to_string(ticket)}}));
  (void)reply;
  return OkStatus();
}

Status Server::ClosePartial(const Context& ctx, std::uint64_t ticket, double lots) {
  // Partial closes need expert 1.15, which is checked before the lots value.
  KVN_RETURN_IF_ERROR(gate(1, 15));
  KVN_RETURN_IF_ERROR(finite("CLOSE_PART", "lots", lots));
  KVN_ASSIGN_OR_RETURN(
      Msg reply, trade(ctx, "CLOSE_PART",
                       Fields{{"ticket", std::to_string(ticket)}, {"lots", PlainNumber(lots)}}));
  (void)reply;
  return OkStatus();
}

Status Server::CancelOrder(const Context& ctx, std::uint64_t ticket) {
  KVN_ASSIGN_OR_RETURN(Msg reply, trade(ctx, "CANCEL", Fields{{"ticket", std::to_string(ticket)}}));
  (void)reply;
  return OkStatus();
}

Status Server::ModifyPosition(const Context& ctx, std::uint64_t ticket, double sl, double tp) {
  KVN_RETURN_IF_ERROR(finite("MODIFY", "sl", sl));
  KVN_RETURN_IF_ERROR(finite("MODIFY", "tp", tp));
  KVN_ASSIGN_OR_RETURN(Msg reply, trade(ctx, "MODIFY",
                                        Fields{{"ticket", std::to_string(ticket)},
                                               {"sl", PlainNumber(sl)},
                                               {"tp", PlainNumber(tp)}}));
  (void)reply;
  return OkStatus();
}

Status Server::SetLevels(const Context& ctx, std::uint64_t ticket,
                         const std::vector<Level>& levels) {
  // Each level is encoded as role@price@lots, and levels are joined by ';'. An empty vector still
  // sends an empty "levels" field.
  std::string text;
  for (const auto& l : levels) {
    // Both checks report the key "levels", so the error does not say which number of which level
    // failed.
    KVN_RETURN_IF_ERROR(finite("LEVELS", "levels", l.Price));
    KVN_RETURN_IF_ERROR(finite("LEVELS", "levels", l.Lots));
    if (!text.empty()) text += ';';
    text += l.Role + "@" + PlainNumber(l.Price) + "@" + PlainNumber(l.Lots);
  }
  KVN_ASSIGN_OR_RETURN(
      Msg reply,
      trade(ctx, "LEVELS", Fields{{"ticket", std::to_string(ticket)}, {"levels", text}}));
  (void)reply;
  return OkStatus();
}

// --- queries ---

Result<SymbolSpec> Server::Spec(const Context& ctx, std::string_view symbol) {
  KVN_ASSIGN_OR_RETURN(Msg reply,
                       request(ctx, "GET_SPEC", Fields{{"symbol", std::string(symbol)}}));
  KVN_RETURN_IF_ERROR(respError(reply));
  // Parsing happens only after an error reply has been ruled out.
  return ParseSpec(reply);
}

Result<wire::Tick> Server::Tick(const Context& ctx, std::string_view symbol) {
  KVN_ASSIGN_OR_RETURN(Msg reply,
                       request(ctx, "GET_TICK", Fields{{"symbol", std::string(symbol)}}));
  KVN_RETURN_IF_ERROR(respError(reply));
  return ParseTick(reply);
}

Result<PastPrice> Server::TickAt(const Context& ctx, std::string_view symbol, std::int64_t at_ms) {
  KVN_RETURN_IF_ERROR(gate(1, 18));
  KVN_ASSIGN_OR_RETURN(
      Msg reply, request(ctx, "GET_TICK_AT",
                         Fields{{"symbol", std::string(symbol)}, {"at", std::to_string(at_ms)}}));
  KVN_RETURN_IF_ERROR(respError(reply));
  // "Not found" is a success carrying a zero PastPrice whose found flag is false, not an error.
  if (reply.Str("found") != "1") return PastPrice{};
  KVN_ASSIGN_OR_RETURN(double bid, reply.Float("bid"));
  KVN_ASSIGN_OR_RETURN(double ask, reply.Float("ask"));
  return PastPrice{bid, ask, true};
}

Result<std::vector<Bar>> Server::Bars(const Context& ctx, std::string_view symbol,
                                      std::int64_t from, std::int64_t max) {
  // Bars need expert 1.11 or later; older experts fail before anything is written.
  KVN_RETURN_IF_ERROR(gate(1, 11));
  KVN_ASSIGN_OR_RETURN(Msg reply, request(ctx, "GET_BARS",
                                          Fields{{"symbol", std::string(symbol)},
                                                 {"from", std::to_string(from)},
                                                 {"max", std::to_string(max)}}));
  KVN_RETURN_IF_ERROR(respError(reply));
  return BarRows(reply);
}

Result<ClosedPosition> Server::Closed(const Context& ctx, std::uint64_t position) {
  KVN_RETURN_IF_ERROR(gate(1, 10));
  KVN_ASSIGN_OR_RETURN(Msg reply,
                       request(ctx, "GET_CLOSED", Fields{{"position", std::to_string(position)}}));
  KVN_RETURN_IF_ERROR(respError(reply));
  ClosedPosition out;
  out.State = reply.Str("state");
  // For any other state only State is filled; profit, price and time are read only for a closed
  // position.
  if (out.State != "closed") return out;
  out.Symbol = reply.Str("symbol");
  out.Reason = reply.Str("reason");
  KVN_ASSIGN_OR_RETURN(out.Profit, reply.Float("profit"));
  KVN_ASSIGN_OR_RETURN(out.Price, reply.Float("price"));
  // Any missing or unreadable figure fails the whole query rather than returning a partial record.
  KVN_ASSIGN_OR_RETURN(out.At, reply.Int("time"));
  return out;
}

Result<std::vector<Position>> Server::Positions(const Context& ctx) {
  KVN_ASSIGN_OR_RETURN(Msg reply, request(ctx, "GET_POSITIONS", {}));
  KVN_RETURN_IF_ERROR(respError(reply));
  // Rows are read against the reply's "count" field.
  return PositionRows(reply, "count");
}

Result<std::vector<Order>> Server::Orders(const Context& ctx) {
  // Pending orders need expert 1.3 or later.
  KVN_RETURN_IF_ERROR(gate(1, 3));
  KVN_ASSIGN_OR_RETURN(Msg reply, request(ctx, "GET_ORDERS", {}));
  KVN_RETURN_IF_ERROR(respError(reply));
  return OrderRows(reply, "count");
}

Glance Server::Look(const Context& ctx, std::string_view symbol) {
  // All three lines go out before the first answer is awaited; every line written is
  // awaited, so that no reply slot is left behind.
  Result<Asked> tick = ask(ctx, "GET_TICK", Fields{{"symbol", std::string(symbol)}});
  // Each ask that succeeds books a slot. Its failure is kept and reported in that part of the
  // Glance instead of aborting the others.
  Result<Asked> positions = ask(ctx, "GET_POSITIONS", {});
  // Without expert 1.3, orders is never asked and its part carries ErrExpertTooOld.
  Result<Asked> orders = ErrExpertTooOld;
  if (gate(1, 3).ok()) orders = ask(ctx, "GET_ORDERS", {});
  auto reply = [&](const Result<Asked>& a) -> Result<Msg> {
    if (!a.ok()) return a.error();
    KVN_ASSIGN_OR_RETURN(Msg m, answer(ctx, *a));
    KVN_RETURN_IF_ERROR(respError(m));
    return m;
  };
  // Answers are awaited in the order asked. They share ctx, so one slow reply shortens the time
  // left for the rest.
  Result<Msg> t = reply(tick);
  Result<Msg> p = reply(positions);
  Result<Msg> o = reply(orders);
  // Each of the three results fails or succeeds on its own; a failed tick does not hide positions.
  Glance out{t.ok() ? ParseTick(*t) : Result<wire::Tick>(t.error()),
             p.ok() ? PositionRows(*p, "count") : Result<std::vector<Position>>(p.error()),
             o.ok() ? OrderRows(*o, "count") : Result<std::vector<Order>>(o.error())};
  return out;
}

Result<std::vector<SymbolHit>> Server::FindSymbols(const Context& ctx, std::string_view q,
                                                   std::int64_t max) {
  // Symbol search needs expert 1.17 or later.
  KVN_RETURN_IF_ERROR(gate(1, 17));
  KVN_ASSIGN_OR_RETURN(
      Msg reply,
      request(ctx, "FIND_SYMBOLS", Fields{{"q", std::string(q)}, {"max", std::to_string(max)}}));
  KVN_RETURN_IF_ERROR(respError(reply));
  return SymbolRows(reply);
}

}  // namespace kvn::bridge
