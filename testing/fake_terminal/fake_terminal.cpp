/*
 * Keeps an in-memory paper account behind the bridge's Terminal calls. Each request first passes
 * begin, which logs it and applies the link state, version gate, cancellation, stalls and scripts;
 * the operation then reads or changes symbols_, positions_, orders_ and closed_ under mu_. Price
 * moves enter through Quote, whose moveLocked fills resting orders through fillLocked and closes
 * or trims positions through closeLocked and partLocked. Each of those queues an event in events_,
 * which Pump later hands to a sink with mu_ released. Helpers ending in Locked expect the caller
 * to hold mu_.
 */
#include "testing/fake_terminal/fake_terminal.h"

#include <algorithm>
#include <cmath>

#include "bridge/server.h"

namespace kvn::fake {
namespace {

using wire::PlainNumber;

// Every numeric event field and logged argument goes through wire::PlainNumber, so tests compare
// the same text the bridge would write.
std::string num(double v) {
  return PlainNumber(v);
}

// Refusals carry broker codes (10013 to 10036, 4301) as a bridge TradeError.
Error tradeError(std::int64_t code, std::string msg) {
  return bridge::NewTradeError(code, std::move(msg));
}

// Keeps lot arithmetic from drifting: 0.3 - 0.1 is 0.19999999999999998 in doubles, and rounding at
// eight decimals turns it back into 0.2.
double round8(double v) {
  return std::round(v * 1e8) / 1e8;
}

}  // namespace

// Only a reference is kept, so the clock must outlive the terminal.
FakeTerminal::FakeTerminal(const Clock& clock) : clock_(clock) {}

// --- set-up ---

void FakeTerminal::SetVersion(std::string version) {
  std::lock_guard g(mu_);
  version_ = std::move(version);
}
void FakeTerminal::SetNetting(bool netting) {
  std::lock_guard g(mu_);
  netting_ = netting;
}
void FakeTerminal::SetBalance(double balance) {
  std::lock_guard g(mu_);
  balance_ = balance;
}
void FakeTerminal::SetServerOffset(std::chrono::seconds ahead) {
  std::lock_guard g(mu_);
  offset_ = ahead;
}
// Account() stays empty until this call or a successful AccountNow; a scripted drop clears the
// flag again.
void FakeTerminal::PushAccount() {
  std::lock_guard g(mu_);
  pushed_ = true;
}
// Unlinking makes begin refuse every request with ErrNoExpert and empties Account(), but pushed_
// is left alone, so relinking brings the account back.
void FakeTerminal::SetLinked(bool linked) {
  std::lock_guard g(mu_);
  linked_ = linked;
}
void FakeTerminal::LoseEvents() {
  std::lock_guard g(mu_);
  lost_ = true;
}

// Replaces spec and quote but keeps bars stored earlier by SetBars. It runs no price move, so
// resting orders are checked only at the next Quote.
void FakeTerminal::AddSymbol(const wire::SymbolSpec& spec, double bid, double ask) {
  std::lock_guard g(mu_);
  Sym& s = symbols_[spec.Symbol];
  s.spec = spec;
  s.bid = bid;
  s.ask = ask;
}

void FakeTerminal::Quote(const std::string& symbol, double bid, double ask) {
  std::lock_guard g(mu_);
  auto it = symbols_.find(symbol);
  // An unknown symbol is ignored; unlike SetBars, no entry is created.
  if (it == symbols_.end()) return;
  it->second.bid = bid;
  it->second.ask = ask;
  // Fills, closes and their events happen inside the same call, before the lock is released.
  moveLocked(symbol);
}

void FakeTerminal::SetBars(const std::string& symbol, std::vector<wire::Bar> bars) {
  std::lock_guard g(mu_);
  // For a symbol not yet added, operator[] creates an entry with an empty spec and a zero quote.
  symbols_[symbol].bars = std::move(bars);
}

std::uint64_t FakeTerminal::AddPosition(wire::Position p) {
  std::lock_guard g(mu_);
  // Only a zero ticket draws from next_ticket_ (starting at 5000); a given ticket leaves the
  // counter unchanged and replaces any entry with that ticket.
  if (p.Ticket == 0) p.Ticket = next_ticket_++;
  // A zero open time becomes server time, the injected clock plus the offset.
  if (p.Opened == TimePoint{}) p.Opened = clock_.Now() + offset_;
  positions_[p.Ticket] = Pos{p, {}};
  return p.Ticket;
}

std::uint64_t FakeTerminal::AddOrder(wire::Order o) {
  std::lock_guard g(mu_);
  if (o.Ticket == 0) o.Ticket = next_ticket_++;
  // Order times are stored as whole server seconds.
  if (o.Time == 0) o.Time = serverSecondsLocked();
  orders_[o.Ticket] = o;
  return o.Ticket;
}

void FakeTerminal::Refuse(const std::string& kind, std::int64_t code, std::string msg, int times,
                          int skip) {
  std::lock_guard g(mu_);
  Script s;
  s.what = Script::What::kRefuse;
  s.code = code;
  s.msg = std::move(msg);
  s.times = times;
  s.skip = skip;
  // Scripts queue per kind and begin reads only the front, so a script with times -1 stays in
  // front and any added after it never runs.
  scripts_[kind].push_back(std::move(s));
}

void FakeTerminal::Fail(const std::string& kind, Error err, int times) {
  std::lock_guard g(mu_);
  Script s;
  s.what = Script::What::kFail;
  // begin returns this error unchanged, without the "bridge request" prefix.
  s.err = std::move(err);
  s.times = times;
  scripts_[kind].push_back(std::move(s));
}

void FakeTerminal::Stall(const std::string& kind, bool on) {
  std::lock_guard g(mu_);
  // Stalls live apart from scripts and are checked first, so a stalled request consumes neither
  // skip nor times.
  stalled_[kind] = on;
}

void FakeTerminal::DropMidRequest(const std::string& kind) {
  std::lock_guard g(mu_);
  Script s;
  s.what = Script::What::kDrop;
  // With times 1 it fires once and is then popped.
  s.times = 1;
  scripts_[kind].push_back(std::move(s));
}

// --- read-outs ---

std::vector<Request> FakeTerminal::Log() const {
  std::lock_guard g(mu_);
  return log_;
}

std::vector<Request> FakeTerminal::Log(std::string_view kind) const {
  std::lock_guard g(mu_);
  std::vector<Request> out;
  for (const auto& r : log_) {
    // Filters a copy; the log itself is unchanged.
    if (r.Kind == kind) out.push_back(r);
  }
  return out;
}

void FakeTerminal::ClearLog() {
  std::lock_guard g(mu_);
  log_.clear();
}

std::vector<wire::Position> FakeTerminal::OpenPositions() const {
  std::lock_guard g(mu_);
  std::vector<wire::Position> out;
  for (const auto& [t, p] : positions_) out.push_back(p.p);
  return out;
}

std::vector<wire::Order> FakeTerminal::OpenOrders() const {
  std::lock_guard g(mu_);
  std::vector<wire::Order> out;
  for (const auto& [t, o] : orders_) out.push_back(o);
  return out;
}

// Each event is popped under mu_ and the sink runs unlocked, so the sink may call back into the
// terminal. Events it causes (for example by calling Quote) are delivered in the same call,
// because the loop runs until the queue is empty.
int FakeTerminal::Pump(const std::function<void(const wire::Msg&)>& sink) {
  int n = 0;
  for (;;) {
    wire::Msg m;
    {
      std::lock_guard g(mu_);
      if (events_.empty()) return n;
      m = std::move(events_.front());
      events_.pop_front();
    }
    sink(m);
    ++n;
  }
}

std::vector<wire::Msg> FakeTerminal::QueuedEvents() const {
  std::lock_guard g(mu_);
  // Copies the queue without removing anything.
  return {events_.begin(), events_.end()};
}

// --- the account, with mu_ held ---

std::int64_t FakeTerminal::serverSecondsLocked() const {
  // For example, a clock at 1000.9 s with a one-hour offset gives 4600.
  return std::chrono::duration_cast<std::chrono::seconds>(
             (clock_.Now() + offset_).time_since_epoch())
      .count();
}

double FakeTerminal::profitLocked(const wire::Position& p, double price) const {
  auto it = symbols_.find(p.Symbol);
  // An unknown symbol or a non-positive tick size gives 0 rather than a division by zero.
  if (it == symbols_.end() || it->second.spec.TickSize <= 0) return 0;
  double dir = p.Side == "buy" ? 1 : -1;
  // For a buy at 1.1000 priced at 1.1010 with tick size 0.00001, tick value 1 and 0.5 lots: 100
  // ticks times 1 times 0.5 is 50.00 once rounded to cents. A sell flips the sign.
  double ticks = (price - p.OpenPrice) * dir / it->second.spec.TickSize;
  return std::round(ticks * it->second.spec.TickValue * p.Lots * 100) / 100;
}

double FakeTerminal::exitPriceLocked(const wire::Position& p) const {
  auto it = symbols_.find(p.Symbol);
  if (it == symbols_.end()) return p.OpenPrice;
  // A buy closes at the bid and a sell at the ask; an unknown symbol gives the open price, so the
  // result is 0.
  return p.Side == "buy" ? it->second.bid : it->second.ask;
}

bridge::AccountState FakeTerminal::accountLocked() const {
  bridge::AccountState a;
  double floating = 0, used = 0;
  // Used margin is lots times MarginPerLot summed over positions whose symbol is known. Balance
  // 10000, floating +50 and margin 100 give equity 10050 and free margin 9950; free margin can go
  // negative.
  for (const auto& [t, p] : positions_) {
    floating += profitLocked(p.p, exitPriceLocked(p.p));
    auto it = symbols_.find(p.p.Symbol);
    if (it != symbols_.end()) used += p.p.Lots * it->second.spec.MarginPerLot;
  }
  a.Currency = "USD";
  a.Balance = balance_;
  a.Equity = std::round((balance_ + floating) * 100) / 100;
  a.MarginUsed = used;
  a.MarginFree = a.Equity - used;
  a.ServerTime = serverSecondsLocked();
  a.TradeAllowed = true;
  a.Open = static_cast<std::int64_t>(positions_.size());
  a.Pending = static_cast<std::int64_t>(orders_.size());
  a.Counted = true;
  a.At = clock_.Now();
  return a;
}

void FakeTerminal::closeLocked(std::uint64_t ticket, double price, const std::string& reason) {
  auto it = positions_.find(ticket);
  // An unknown ticket does nothing and queues no event.
  if (it == positions_.end()) return;
  // p refers into the map entry, so profit, record and event must all be taken before the erase at
  // the end.
  const wire::Position& p = it->second.p;
  double profit = profitLocked(p, price);
  balance_ += profit;
  // The record outlives the position, so Closed() can still answer for it.
  closed_[ticket] =
      bridge::ClosedPosition{"closed", p.Symbol, profit, price, reason, serverSecondsLocked()};
  wire::Msg e;
  e.Kind = "CLOSED";
  e.Set("position", std::to_string(ticket)).Set("symbol", p.Symbol).Set("profit", num(profit));
  e.Set("price", num(price)).Set("reason", reason);
  events_.push_back(std::move(e));
  positions_.erase(it);
}

void FakeTerminal::partLocked(std::uint64_t ticket, double lots, double price, std::uint64_t order,
                              const std::string& role) {
  // Callers pass a ticket already in positions_; operator[] would insert a blank position for any
  // other.
  wire::Position& p = positions_[ticket].p;
  // The copy carries only the closed volume, so profit is booked for those lots alone.
  wire::Position part = p;
  part.Lots = lots;
  double profit = profitLocked(part, price);
  balance_ += profit;
  // Closing 0.3 of 1.0 leaves 0.7. A remainder of zero is not closed here: moveLocked and
  // ClosePartial handle that case.
  p.Lots = round8(p.Lots - lots);
  wire::Msg e;
  e.Kind = "PARTIAL";
  e.Set("order", std::to_string(order)).Set("position", std::to_string(ticket));
  e.Set("symbol", p.Symbol).Set("profit", num(profit)).Set("price", num(price));
  e.Set("lots", num(lots)).Set("role", role);
  events_.push_back(std::move(e));
}

void FakeTerminal::fillLocked(const wire::Order& o, double price) {
  // Without netting, or with no position in the symbol, the new position takes the order's ticket.
  std::uint64_t position = o.Ticket;
  bool merged = false;
  if (netting_) {
    // positions_ is ordered by ticket, so the lowest-ticket position in the symbol absorbs the
    // order.
    for (auto& [t, p] : positions_) {
      if (p.p.Symbol != o.Symbol) continue;
      position = t;
      merged = true;
      if (p.p.Side == o.Side) {
        double lots = round8(p.p.Lots + o.Lots);
        // Uses the old lot count before it is replaced. Example: 1 lot at 1.1000 plus 1 lot at
        // 1.1020 gives 2 lots at 1.1010.
        p.p.OpenPrice = (p.p.OpenPrice * p.p.Lots + price * o.Lots) / lots;
        p.p.Lots = lots;
        // An order without a stop or target keeps those of the position.
        if (o.SL > 0) p.p.SL = o.SL;
        if (o.TP > 0) p.p.TP = o.TP;
      } else if (o.Lots < p.p.Lots - 1e-9) {
        // A smaller opposite order trims the position; the PARTIAL event names the order's ticket
        // with an empty role.
        partLocked(t, o.Lots, price, o.Ticket, "");
      } else {
        double rest = round8(o.Lots - p.p.Lots);
        // Long 1.0 and sell 1.5: the whole position closes, then a 0.5 short opens under the same
        // ticket t, since closeLocked erased the old entry.
        closeLocked(t, price, "expert");
        if (rest > 1e-9) {
          positions_[t] = Pos{wire::Position{t, o.Symbol, o.Side, rest, price, o.SL, o.TP, 0,
                                             clock_.Now() + offset_, 0, 0},
                              {}};
        }
      }
      // Leaves right away because the entry being visited may just have been erased.
      break;
    }
  }
  if (!merged) {
    positions_[position] = Pos{wire::Position{position, o.Symbol, o.Side, o.Lots, price, o.SL, o.TP,
                                              0, clock_.Now() + offset_, 0, 0},
                               {}};
  }
  // FILLED is queued in every case, naming the netted position ticket when merged.
  wire::Msg e;
  e.Kind = "FILLED";
  e.Set("order", std::to_string(o.Ticket)).Set("position", std::to_string(position));
  e.Set("price", num(price)).Set("symbol", o.Symbol);
  events_.push_back(std::move(e));
}

void FakeTerminal::moveLocked(const std::string& symbol) {
  // Callers pass a symbol that exists; operator[] would otherwise add an empty one.
  const Sym& s = symbols_[symbol];
  for (auto it = orders_.begin(); it != orders_.end();) {
    const wire::Order& o = it->second;
    bool buy = o.Side == "buy";
    bool hit = false;
    if (o.Symbol == symbol) {
      // A stop fires once price moves through it (buy stop: ask at or above the entry); a limit
      // fires once price reaches a better level (buy limit: ask at or below the entry).
      if (o.Kind == "stop") {
        hit = buy ? s.ask >= o.Price : s.bid <= o.Price;
      } else {
        hit = buy ? s.ask <= o.Price : s.bid >= o.Price;
      }
    }
    if (!hit) {
      ++it;
      continue;
    }
    wire::Order filled = o;
    // Erasing first keeps the iterator valid and removes the order before the fill queues its
    // event.
    it = orders_.erase(it);
    // A limit fills at its own price and a stop at the current quote: a buy limit at 1.1000 with
    // the ask at 1.0995 fills at 1.1000.
    fillLocked(filled, filled.Kind == "stop" ? (buy ? s.ask : s.bid) : filled.Price);
  }
  // Tickets are gathered after the fills, so positions opened just now are also checked against
  // this quote. They are copied because the loop below erases entries.
  std::vector<std::uint64_t> tickets;
  for (const auto& [t, p] : positions_) {
    if (p.p.Symbol == symbol) tickets.push_back(t);
  }
  for (auto t : tickets) {
    Pos& p = positions_[t];
    bool buy = p.p.Side == "buy";
    double price = buy ? s.bid : s.ask;
    for (auto lv = p.levels.begin(); lv != p.levels.end();) {
      bool reached = buy ? price >= lv->Price : price <= lv->Price;
      if (!reached) {
        ++lv;
        continue;
      }
      // Never closes more than remains; each level's partial close takes a fresh ticket as its
      // order.
      partLocked(t, std::min(lv->Lots, p.p.Lots), price, next_ticket_++, lv->Role);
      lv = p.levels.erase(lv);
      if (p.p.Lots <= 1e-9) break;
    }
    if (p.p.Lots <= 1e-9) {
      // A position emptied by its levels ends with reason "tp".
      closeLocked(t, price, "tp");
      continue;
    }
    // The stop is checked before the target, and the close books at the stop or target price, not
    // the quote: a buy with SL 1.0950 and the bid gapping to 1.0900 closes at 1.0950.
    if (p.p.SL > 0 && (buy ? price <= p.p.SL : price >= p.p.SL)) {
      closeLocked(t, p.p.SL, "sl");
    } else if (p.p.TP > 0 && (buy ? price >= p.p.TP : price <= p.p.TP)) {
      closeLocked(t, p.p.TP, "tp");
    }
  }
}

// --- the request gate ---

Status FakeTerminal::begin(const Context& ctx, std::string_view kind,
                           std::map<std::string, std::string> args, int major, int minor) {
  // A unique_lock is needed because a stalled request hands it to clock_.Wait.
  std::unique_lock lk(mu_);
  // Logged before any check, so requests that are unlinked, too old or refused still show in the
  // log.
  log_.push_back(Request{std::string(kind), std::move(args), ctx.Deadline().has_value()});
  if (!linked_) return bridge::ErrNoExpert;
  // The checks run in a fixed order: link, version, context, stall, scripts. For example, expert
  // "1.12" fails a LEVELS request, which needs 1.13.
  if (!bridge::BridgeAtLeast(version_, major, minor)) return bridge::ErrExpertTooOld;
  if (auto e = ctx.Err()) {
    if (Is(*e, ErrDeadlineExceeded)) {
      // A passed deadline also wraps ErrNoAnswer, as the bridge does for a request left
      // unanswered.
      return Errorf("bridge request %s: %w (%w)", kind, *e, bridge::ErrNoAnswer);
    }
    return Errorf("bridge request %s: %w", kind, *e);
  }
  if (auto st = stalled_.find(kind); st != stalled_.end() && st->second) {
    if (!ctx.Deadline()) return ErrNoDeadline;
    // The predicate is never true, so the wait ends only when the context is cancelled or its
    // deadline passes.
    auto r = clock_.Wait(ctx, lk, cv_, std::nullopt, [] { return false; });
    if (!r.ok() && Is(r.error(), ErrDeadlineExceeded)) {
      return Errorf("bridge request %s: %w (%w)", kind, r.error(), bridge::ErrNoAnswer);
    }
    // A wait that ends without an error is reported as ErrCanceled.
    return Errorf("bridge request %s: %w", kind, r.ok() ? ErrCanceled : r.error());
  }
  auto sc = scripts_.find(kind);
  if (sc == scripts_.end() || sc->second.empty()) return OkStatus();
  // Skips are counted before times. Refuse(kind, code, msg, 2, 1) lets the first request pass,
  // refuses the second and third, and lets the fourth pass.
  if (sc->second.front().skip > 0) {
    --sc->second.front().skip;
    return OkStatus();
  }
  // Copied before any pop, so the script's values are still at hand.
  Script s = sc->second.front();
  if (sc->second.front().times > 0 && --sc->second.front().times == 0) sc->second.pop_front();
  switch (s.what) {
    case Script::What::kRefuse:
      return tradeError(s.code, s.msg);
    case Script::What::kFail:
      return *s.err;
    case Script::What::kDrop:
      // Afterwards every request fails with ErrNoExpert and Account() is empty until
      // SetLinked(true) and PushAccount.
      linked_ = false;
      pushed_ = false;
      return Errorf("bridge request %s: %w", kind, bridge::ErrExpertGone);
    case Script::What::kStall:
      break;
  }
  return OkStatus();
}

// --- bridge::Terminal ---

std::optional<bridge::AccountState> FakeTerminal::Account() {
  std::lock_guard g(mu_);
  // Needs both a link and a known account.
  if (!linked_ || !pushed_) return std::nullopt;
  return accountLocked();
}

std::optional<bridge::AccountState> FakeTerminal::AccountNow(const Context& ctx) {
  bool ask = false;
  {
    std::lock_guard g(mu_);
    // Asks only when linked with expert 1.24 or newer; otherwise it answers from the current
    // state. The lock is dropped because begin takes it itself.
    ask = linked_ && bridge::BridgeAtLeast(version_, 1, 24);
  }
  // A failed GET_ACCOUNT is not reported; the answer is whatever Account() then holds.
  if (ask && begin(ctx, "GET_ACCOUNT", {}, 1, 24).ok()) {
    std::lock_guard g(mu_);
    pushed_ = true;
  }
  return Account();
}

Result<std::vector<bridge::Bar>> FakeTerminal::Bars(const Context& ctx, std::string_view symbol,
                                                    std::int64_t from, std::int64_t max) {
  KVN_RETURN_IF_ERROR(begin(ctx, "GET_BARS",
                            {{"symbol", std::string(symbol)},
                             {"from", std::to_string(from)},
                             {"max", std::to_string(max)}},
                            1, 11));
  std::lock_guard g(mu_);
  auto it = symbols_.find(symbol);
  if (it == symbols_.end()) return tradeError(4301, "unknown symbol " + std::string(symbol));
  std::vector<bridge::Bar> out;
  // Bars keep their stored order; those before `from` are skipped and at most `max` are kept, so a
  // max of 0 or less returns none.
  for (const auto& b : it->second.bars) {
    if (b.Time < from) continue;
    if (static_cast<std::int64_t>(out.size()) >= max) break;
    out.push_back(b);
  }
  return out;
}

Status FakeTerminal::CancelOrder(const Context& ctx, std::uint64_t ticket) {
  KVN_RETURN_IF_ERROR(begin(ctx, "CANCEL", {{"ticket", std::to_string(ticket)}}, 1, 0));
  std::lock_guard g(mu_);
  // erase returns 0 for an unknown ticket; only a real cancel queues CANCELED.
  if (!orders_.erase(ticket)) return tradeError(10036, "no such order");
  wire::Msg e;
  e.Kind = "CANCELED";
  e.Set("order", std::to_string(ticket));
  events_.push_back(std::move(e));
  return OkStatus();
}

Status FakeTerminal::ClosePartial(const Context& ctx, std::uint64_t ticket, double lots) {
  KVN_RETURN_IF_ERROR(
      begin(ctx, "CLOSE_PART", {{"ticket", std::to_string(ticket)}, {"lots", num(lots)}}, 1, 15));
  std::lock_guard g(mu_);
  auto it = positions_.find(ticket);
  if (it == positions_.end()) return tradeError(10036, "no such position");
  Pos& p = it->second;
  // The volume must be positive and may exceed the position by at most 1e-9.
  if (lots <= 0 || lots > p.p.Lots + 1e-9) return tradeError(10014, "invalid volume");
  double price = exitPriceLocked(p.p);
  // A full close (within 1e-9) queues CLOSED with reason "expert" rather than PARTIAL: 1.0 of 1.0
  // closes, 0.4 leaves 0.6.
  if (lots >= p.p.Lots - 1e-9) {
    closeLocked(ticket, price, "expert");
    return OkStatus();
  }
  partLocked(ticket, lots, price, next_ticket_++, "");
  return OkStatus();
}

Status FakeTerminal::ClosePosition(const Context& ctx, std::uint64_t ticket) {
  KVN_RETURN_IF_ERROR(begin(ctx, "CLOSE", {{"ticket", std::to_string(ticket)}}, 1, 0));
  std::lock_guard g(mu_);
  auto it = positions_.find(ticket);
  if (it == positions_.end()) return tradeError(10036, "no such position");
  closeLocked(ticket, exitPriceLocked(it->second.p), "expert");
  return OkStatus();
}

Result<bridge::ClosedPosition> FakeTerminal::Closed(const Context& ctx, std::uint64_t position) {
  KVN_RETURN_IF_ERROR(begin(ctx, "GET_CLOSED", {{"position", std::to_string(position)}}, 1, 10));
  std::lock_guard g(mu_);
  if (auto it = closed_.find(position); it != closed_.end()) return it->second;
  bridge::ClosedPosition c;
  // Without a closed record, only State is set: "open" or "unknown".
  c.State = positions_.count(position) ? "open" : "unknown";
  return c;
}

bool FakeTerminal::Levels() {
  std::lock_guard g(mu_);
  // Levels are offered only when linked, hedging and on expert 1.13 or newer.
  return linked_ && !netting_ && bridge::BridgeAtLeast(version_, 1, 13);
}

bool FakeTerminal::Netting() {
  std::lock_guard g(mu_);
  return netting_;
}

Status FakeTerminal::ModifyPosition(const Context& ctx, std::uint64_t ticket, double sl,
                                    double tp) {
  KVN_RETURN_IF_ERROR(begin(
      ctx, "MODIFY", {{"ticket", std::to_string(ticket)}, {"sl", num(sl)}, {"tp", num(tp)}}, 1, 0));
  std::lock_guard g(mu_);
  auto it = positions_.find(ticket);
  if (it == positions_.end()) return tradeError(10036, "no such position");
  wire::Position& p = it->second.p;
  // A position whose symbol is unknown gets an empty symbol entry with a zero quote here.
  const Sym& s = symbols_[p.Symbol];
  bool buy = p.Side == "buy";
  double price = buy ? s.bid : s.ask;
  // Ten points of 0.00001 give room 0.0001. A buy with the bid at 1.1000 may then take SL 1.0999
  // but not 1.1000; 0 leaves that side unchecked.
  double room = static_cast<double>(s.spec.StopsLevel) * s.spec.Point;
  bool bad_sl = sl > 0 && (buy ? sl > price - room : sl < price + room);
  bool bad_tp = tp > 0 && (buy ? tp < price + room : tp > price - room);
  if (bad_sl || bad_tp) return tradeError(10016, "invalid stops");
  // Stores the values as given, so 0 removes a stop or target.
  p.SL = sl;
  p.TP = tp;
  return OkStatus();
}

Result<bridge::OrderResult> FakeTerminal::OpenOrder(const Context& ctx,
                                                    const bridge::OrderRequest& req) {
  {
    std::lock_guard g(mu_);
    // Logged by hand with only its type, because it fails before begin. When unlinked, begin's
    // ErrNoExpert is returned instead.
    if (linked_ && req.Type == "stop" && !bridge::BridgeAtLeast(version_, 1, 19)) {
      log_.push_back(Request{"ORDER", {{"type", "stop"}}, ctx.Deadline().has_value()});
      return Errorf("stop orders need the Korvane expert 1.19 in MetaTrader (it has %s): %w",
                    version_, bridge::ErrExpertTooOld);
    }
  }
  KVN_RETURN_IF_ERROR(begin(ctx, "ORDER",
                            {{"symbol", req.Symbol},
                             {"side", req.Side},
                             {"type", req.Type},
                             {"lots", num(req.Lots)},
                             {"entry", num(req.Entry)},
                             {"sl", num(req.SL)},
                             {"tp", num(req.TP)},
                             {"slippage", std::to_string(req.SlippagePoints)},
                             {"comment", req.Comment}},
                            1, 0));
  std::lock_guard g(mu_);
  auto it = symbols_.find(req.Symbol);
  // Checked after begin, so invalid orders are still logged.
  if (it == symbols_.end()) return tradeError(10013, "unknown symbol " + req.Symbol);
  if (req.Side != "buy" && req.Side != "sell") return tradeError(10013, "invalid side");
  if (!(req.Lots > 0)) return tradeError(10014, "invalid volume");
  const Sym& s = it->second;
  if (s.spec.TradeOff()) return tradeError(10017, "trade disabled");
  bool buy = req.Side == "buy";
  double room = static_cast<double>(s.spec.StopsLevel) * s.spec.Point;
  // Drawn before the later checks, so refused orders after this point still use up a ticket.
  std::uint64_t t = next_ticket_++;
  if (req.Type == "market") {
    // A buy opens at the ask, but its stop and target are judged against the bid it would close
    // at.
    double price = buy ? s.ask : s.bid;
    double exit = buy ? s.bid : s.ask;
    bool bad_sl = req.SL > 0 && (buy ? req.SL > exit - room : req.SL < exit + room);
    bool bad_tp = req.TP > 0 && (buy ? req.TP < exit + room : req.TP > exit - room);
    if (bad_sl || bad_tp) return tradeError(10016, "invalid stops");
    wire::Order o{t, req.Symbol, req.Side, req.Lots, price, req.SL, req.TP, 0, "market"};
    fillLocked(o, price);
    std::uint64_t position = t;
    // Answers with the symbol's position after netting; if the fill closed it out entirely, the
    // order ticket is returned.
    if (netting_) {
      for (const auto& [pt, p] : positions_) {
        if (p.p.Symbol == req.Symbol) position = pt;
      }
    }
    return bridge::OrderResult{position, price};
  }
  if (req.Type != "limit" && req.Type != "stop") return tradeError(10013, "unsupported type");
  double price = buy ? s.ask : s.bid;
  bool limit = req.Type == "limit";
  // A buy limit lies below the ask, a buy stop above it; the stops level keeps both apart.
  bool bad_price =
      req.Entry <= 0 || (limit ? (buy ? req.Entry > price - room : req.Entry < price + room)
                               : (buy ? req.Entry < price + room : req.Entry > price - room));
  if (bad_price) return tradeError(10015, "invalid price");
  // For resting orders, the stop and target are judged against the entry rather than the quote.
  bool bad_sl = req.SL > 0 && (buy ? req.SL >= req.Entry : req.SL <= req.Entry);
  bool bad_tp = req.TP > 0 && (buy ? req.TP <= req.Entry : req.TP >= req.Entry);
  if (bad_sl || bad_tp) return tradeError(10016, "invalid stops");
  // A resting order queues no event; it fills later through Quote.
  orders_[t] = wire::Order{t,         req.Symbol, req.Side, req.Lots,
                           req.Entry, req.SL,     req.TP,   serverSecondsLocked(),
                           req.Type};
  return bridge::OrderResult{t, req.Entry};
}

Result<std::vector<bridge::Order>> FakeTerminal::Orders(const Context& ctx) {
  KVN_RETURN_IF_ERROR(begin(ctx, "GET_ORDERS", {}, 1, 3));
  std::lock_guard g(mu_);
  std::vector<bridge::Order> out;
  for (const auto& [t, o] : orders_) out.push_back(o);
  return out;
}

Result<std::vector<bridge::Position>> FakeTerminal::Positions(const Context& ctx) {
  KVN_RETURN_IF_ERROR(begin(ctx, "GET_POSITIONS", {}, 1, 0));
  std::lock_guard g(mu_);
  std::vector<bridge::Position> out;
  for (const auto& [t, p] : positions_) {
    // Copies get the current exit price and floating result; the stored positions are unchanged.
    wire::Position q = p.p;
    q.Price = exitPriceLocked(q);
    q.Profit = profitLocked(q, q.Price);
    out.push_back(q);
  }
  return out;
}

Status FakeTerminal::SetLevels(const Context& ctx, std::uint64_t ticket,
                               const std::vector<bridge::Level>& levels) {
  // The levels are logged as role@price@lots joined by ";".
  std::string text;
  for (const auto& l : levels) {
    if (!text.empty()) text += ";";
    text += l.Role + "@" + num(l.Price) + "@" + num(l.Lots);
  }
  KVN_RETURN_IF_ERROR(
      begin(ctx, "LEVELS", {{"ticket", std::to_string(ticket)}, {"levels", text}}, 1, 13));
  std::lock_guard g(mu_);
  auto it = positions_.find(ticket);
  if (it == positions_.end()) return tradeError(10036, "no such position");
  // Replaces earlier levels without checking Levels(); they act only at the next Quote.
  it->second.levels = levels;
  return OkStatus();
}

Result<bridge::SymbolSpec> FakeTerminal::Spec(const Context& ctx, std::string_view symbol) {
  KVN_RETURN_IF_ERROR(begin(ctx, "GET_SPEC", {{"symbol", std::string(symbol)}}, 1, 0));
  std::lock_guard g(mu_);
  auto it = symbols_.find(symbol);
  if (it == symbols_.end()) return tradeError(4301, "unknown symbol " + std::string(symbol));
  return it->second.spec;
}

Result<wire::Tick> FakeTerminal::Tick(const Context& ctx, std::string_view symbol) {
  KVN_RETURN_IF_ERROR(begin(ctx, "GET_TICK", {{"symbol", std::string(symbol)}}, 1, 0));
  std::lock_guard g(mu_);
  auto it = symbols_.find(symbol);
  if (it == symbols_.end()) return tradeError(4301, "unknown symbol " + std::string(symbol));
  // The tick time is server seconds.
  return wire::Tick{it->second.spec.Symbol, it->second.bid, it->second.ask, serverSecondsLocked()};
}

bool FakeTerminal::TakeEventsLost() {
  std::lock_guard g(mu_);
  // Reading the flag clears it, so a later call answers false until LoseEvents.
  bool lost = lost_;
  lost_ = false;
  return lost;
}

Result<bridge::PastPrice> FakeTerminal::TickAt(const Context& ctx, std::string_view symbol,
                                               std::int64_t at_ms) {
  KVN_RETURN_IF_ERROR(begin(
      ctx, "GET_TICK_AT", {{"symbol", std::string(symbol)}, {"at", std::to_string(at_ms)}}, 1, 18));
  std::lock_guard g(mu_);
  auto it = symbols_.find(symbol);
  if (it == symbols_.end()) return tradeError(4301, "unknown symbol " + std::string(symbol));
  // Milliseconds are truncated to seconds. Any moment up to the server time gets the current
  // quote, as no price history is kept; a later moment gets a default PastPrice.
  bool found = at_ms / 1000 <= serverSecondsLocked();
  if (!found) return bridge::PastPrice{};
  return bridge::PastPrice{it->second.bid, it->second.ask, true};
}

}  // namespace kvn::fake
