/*
 * A simulated terminal expert for tests. It dials the bridge over TCP or a named pipe and greets
 * with HELLO. A reader thread then splits the incoming bytes into lines, records each one and
 * answers every request that carries an "id" from an in-memory market of symbols, positions,
 * resting orders and a balance. Quote moves that market: resting orders fill, close levels, stops
 * and targets fire, and the trade events go out followed by a SNAP line. Per-kind behaviours make
 * replies refused, delayed or silent, or drop the link, and ParseScript builds the same setup from
 * text. State sits under mu_, "Locked" methods expect it held, and stream writes happen outside
 * mu_ under write_mu_.
 */
#include "testing/sim_expert/sim_expert.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/numbers.h"
#include "bridge/server.h"

namespace kvn::sim {
namespace {

using wire::PlainNumber;

std::string num(double v) {
  return PlainNumber(v);
}

// Every answer carries the request's kind and id so the bridge can pair it with its request;
// status is "ok" unless a caller passes another.
Line reply(const Line& req, std::string status = "ok") {
  Line r;
  r.Kind = req.Kind;
  r.Set("id", req.Str("id"));
  r.Set("status", std::move(status));
  return r;
}

// A refused request: status "error" plus the numeric code and message exactly as the caller gives
// them.
Line refusal(const Line& req, std::int64_t code, std::string msg) {
  Line r = reply(req, "error");
  r.Set("code", std::to_string(code));
  r.Set("msg", std::move(msg));
  return r;
}

// The expert version each request kind needs, as the real expert grew them.
bool versionKnows(const std::string& version, const std::string& kind) {
  // Kinds missing from this table count as unknown, so answer refuses them with code 0. For
  // example, an expert whose bridge fails BridgeAtLeast(1, 24) refuses WATCH and GET_ACCOUNT,
  // while PING at {1, 0} is known to any version that passes the check.
  static const std::map<std::string, std::pair<int, int>> since = {
      {"GET_ORDERS", {1, 3}},   {"GET_CLOSED", {1, 10}},  {"GET_BARS", {1, 11}},
      {"LEVELS", {1, 13}},      {"CLOSE_PART", {1, 15}},  {"FIND_SYMBOLS", {1, 17}},
      {"GET_TICK_AT", {1, 18}}, {"WATCH", {1, 24}},       {"GET_ACCOUNT", {1, 24}},
      {"PING", {1, 0}},         {"ORDER", {1, 0}},        {"CLOSE", {1, 0}},
      {"CANCEL", {1, 0}},       {"MODIFY", {1, 0}},       {"GET_SPEC", {1, 0}},
      {"GET_TICK", {1, 0}},     {"GET_POSITIONS", {1, 0}}};
  auto it = since.find(kind);
  if (it == since.end()) return false;
  return bridge::BridgeAtLeast(version, it->second.first, it->second.second);
}

}  // namespace

// ctx_ starts as Background only so the member is initialised; it is then replaced by a
// cancellable child, and cancel_ is what the destructor fires to end delayed replies, the
// reconnect loop and the push loop.
SimExpert::SimExpert(Inputs in, Identity id, const Clock& clock)
    : in_(std::move(in)), clock_(clock), ctx_(Context::Background()), id_(std::move(id)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

// Order matters: cancelling first makes sleeping tasks return, closing the stream lets the
// reader's Read end, and only then does Join wait for every task.
SimExpert::~SimExpert() {
  cancel_();
  Disconnect();
  tasks_.Join();
}

// --- the market ---

void SimExpert::AddSymbol(const wire::SymbolSpec& sym, double bid, double ask,
                          std::string description) {
  // Re-adding a symbol replaces its spec and quote but keeps its history and bars, because
  // operator[] reuses the entry. The quote is recorded at the current time so GET_TICK_AT and
  // history bars see it. No orders are checked against it here.
  std::lock_guard g(mu_);
  Sym& s = symbols_[sym.Symbol];
  s.sym = sym;
  s.bid = bid;
  s.ask = ask;
  s.description = std::move(description);
  s.history.push_back({clock_.Now(), bid, ask});
}

// The offset shifts every server-time figure written here: server_time, tick time, resting order
// times, close times and history bar opens. A position's opening time (pt) is written without it.
void SimExpert::SetServerOffset(Duration offset) {
  std::lock_guard g(mu_);
  server_offset_ = offset;
}

void SimExpert::SetAlgoTrading(bool on) {
  std::lock_guard g(mu_);
  algo_ = on;
}

void SimExpert::SetEventsBeforeReply(bool on) {
  std::lock_guard g(mu_);
  events_first_ = on;
}

// Only positions filled afterwards are delayed; each keeps the visible_at it got when it opened.
void SimExpert::SetVisibleAfter(Duration d) {
  std::lock_guard g(mu_);
  visible_after_ = d;
}

// In "netting" or "exchange" mode a deal merges into the symbol's existing position; any other
// mode opens a separate position for each deal.
bool SimExpert::nettingLocked() const {
  return id_.MarginMode == "netting" || id_.MarginMode == "exchange";
}

// Inclusive, so with a zero delay a position is visible at the moment it opens.
bool SimExpert::visibleLocked(const Pos& p) const {
  return clock_.Now() >= p.visible_at;
}

// Non-empty bars are answered as they are; an empty vector brings back bars built from the quote
// history. operator[] creates the symbol entry if it is missing.
void SimExpert::SetBars(const std::string& symbol, std::vector<wire::Bar> bars) {
  std::lock_guard g(mu_);
  symbols_[symbol].bars = std::move(bars);
}

void SimExpert::SetBalance(double balance) {
  std::lock_guard g(mu_);
  balance_ = balance;
}

// Unknown symbols are ignored. A quote is stored, the market moves, and a SNAP follows only if
// some event happened. The stream is copied under mu_ and written after mu_ is released. When the
// expert is not connected, the state still changes but nothing is sent.
void SimExpert::Quote(const std::string& symbol, double bid, double ask) {
  std::vector<Line> events;
  std::shared_ptr<platform::Stream> s;
  std::optional<Line> snap;
  {
    std::lock_guard g(mu_);
    auto it = symbols_.find(symbol);
    if (it == symbols_.end()) return;
    it->second.bid = bid;
    it->second.ask = ask;
    it->second.history.push_back({clock_.Now(), bid, ask});
    moveLocked(symbol, events);
    s = stream_;
    if (!events.empty()) snap = snapLineLocked();
  }
  if (!s) return;
  for (const auto& e : events) (void)write(s, e);  // a lost event is the link's loss
  if (snap) (void)write(s, *snap);
}

// Each pair is a separate Quote in order, so every step can fill or close and send its own events
// before the next one.
void SimExpert::Path(const std::string& symbol,
                     const std::vector<std::pair<double, double>>& quotes) {
  for (auto [bid, ask] : quotes) Quote(symbol, bid, ask);
}

// Whole seconds of the clock plus the server offset; duration_cast truncates any fraction of a
// second.
std::int64_t SimExpert::nowSecondsLocked() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (clock_.Now() + server_offset_).time_since_epoch())
      .count();
}

// Example: a buy of 0.5 lots at 1.10000 priced at 1.10100, with TickSize 0.00001 and TickValue 1,
// gives 100 ticks, so 100 × 1 × 0.5 = 50.00, rounded to cents. An unknown symbol or a tick size of
// zero or below gives 0.
double SimExpert::profitLocked(const wire::Position& p, double price) const {
  auto it = symbols_.find(p.Symbol);
  if (it == symbols_.end() || it->second.sym.TickSize <= 0) return 0;
  double dir = p.Side == "buy" ? 1 : -1;
  double ticks = (price - p.OpenPrice) * dir / it->second.sym.TickSize;
  return std::round(ticks * it->second.sym.TickValue * p.Lots * 100) / 100;
}

// A buy closes at the bid and a sell at the ask. An unknown symbol falls back to the opening
// price, which makes its profit 0.
double SimExpert::closePriceLocked(const wire::Position& p) const {
  auto it = symbols_.find(p.Symbol);
  if (it == symbols_.end()) return p.OpenPrice;
  return p.Side == "buy" ? it->second.bid : it->second.ask;
}

// An unknown ticket does nothing. The profit goes into the balance and a record is kept for
// GET_CLOSED. The erase comes last because p refers into the map element that is removed.
void SimExpert::closeLocked(std::uint64_t ticket, double price, const std::string& reason,
                            std::vector<Line>& events) {
  auto it = positions_.find(ticket);
  if (it == positions_.end()) return;
  const auto& p = it->second.p;
  double profit = profitLocked(p, price);
  balance_ += profit;
  closed_positions_[ticket] = Closed{p.Symbol, reason, profit, price, nowSecondsLocked()};
  Line e;
  e.Kind = "CLOSED";
  e.Set("position", std::to_string(ticket)).Set("symbol", p.Symbol).Set("profit", num(profit));
  e.Set("price", num(price)).Set("reason", reason);
  events.push_back(std::move(e));
  positions_.erase(it);
}

// In hedging mode the order's ticket also becomes the position's ticket. In netting mode the deal
// adds to, reduces, closes or reverses the symbol's position.
void SimExpert::dealLocked(std::uint64_t order, const std::string& symbol, const std::string& side,
                           double lots, double price, double sl, double tp,
                           std::vector<Line>& events) {
  // The position ticket differs from the order number when a netting deal adds to an existing
  // position.
  auto filled = [&](std::uint64_t position) {
    Line e;
    e.Kind = "FILLED";
    e.Set("order", std::to_string(order)).Set("position", std::to_string(position));
    e.Set("price", num(price)).Set("symbol", symbol);
    events.push_back(std::move(e));
  };
  // Opened uses the plain clock with no server offset. visible_at is when SNAP and position
  // requests start to see the position.
  auto open = [&](std::uint64_t ticket, double volume) {
    Pos p;
    p.p = wire::Position{ticket, symbol, side, volume, price, sl, tp, 0, clock_.Now(), 0, 0};
    p.visible_at = clock_.Now() + visible_after_;
    positions_[ticket] = p;
    filled(ticket);
  };
  if (!nettingLocked()) {
    open(order, lots);
    return;
  }
  // Netting: the first position with this symbol in ticket order is the one the deal acts on.
  auto it = std::find_if(positions_.begin(), positions_.end(),
                         [&](const auto& kv) { return kv.second.p.Symbol == symbol; });
  if (it == positions_.end()) {
    open(order, lots);
    return;
  }
  wire::Position& p = it->second.p;
  std::uint64_t ticket = it->first;
  // Example: 1 lot at 1.1000 plus 0.5 at 1.1030 gives (1.1 + 0.5515) / 1.5 = 1.1010 on 1.5 lots. A
  // zero sl or tp keeps the position's old one.
  if (p.Side == side) {  // adds to the position at the average price
    double total = p.Lots + lots;
    p.OpenPrice = (p.OpenPrice * p.Lots + price * lots) / total;
    p.Lots = std::round(total * 1e8) / 1e8;
    if (sl > 0) p.SL = sl;
    if (tp > 0) p.TP = tp;
    filled(ticket);
    return;
  }
  // A smaller opposite deal books its share of the profit at the deal price and sends PARTIAL with
  // an empty role, and no FILLED. The 1e-9 tolerance sends an equal volume to the full close
  // below.
  if (lots < p.Lots - 1e-9) {  // reduces it
    wire::Position part = p;
    part.Lots = lots;
    double profit = profitLocked(part, price);
    balance_ += profit;
    p.Lots = std::round((p.Lots - lots) * 1e8) / 1e8;
    Line e;
    e.Kind = "PARTIAL";
    e.Set("order", std::to_string(order)).Set("position", std::to_string(ticket));
    e.Set("symbol", symbol).Set("profit", num(profit)).Set("price", num(price));
    e.Set("lots", num(lots)).Set("role", "");
    events.push_back(std::move(e));
    return;
  }
  // Example: 1 lot bought, then 1.5 sold, closes the buy and opens 0.5 sell under the order's
  // ticket. An exactly equal volume leaves rest 0, so no position is opened and no FILLED is sent.
  double rest = std::round((lots - p.Lots) * 1e8) / 1e8;
  closeLocked(ticket, price, "close", events);  // closed, and reversed by the rest
  if (rest > 1e-9) open(order, rest);
}

// Called from Quote only for a known symbol. The reference stays valid while positions_ and
// orders_ change, because std::map never moves its nodes.
void SimExpert::moveLocked(const std::string& symbol, std::vector<Line>& events) {
  const Sym& s = symbols_[symbol];
  // Resting orders first: a filled order may meet its stop or target on the same quote.
  std::vector<wire::Order> hits;
  // A buy limit triggers when the ask falls to its price and a buy stop when the ask rises to it;
  // sells test the bid. Triggered orders leave orders_ before any deal.
  for (auto it = orders_.begin(); it != orders_.end();) {
    const wire::Order& o = it->second;
    bool buy = o.Side == "buy";
    bool hit = false;
    if (o.Symbol == symbol) {
      if (o.Kind == "limit") hit = buy ? s.ask <= o.Price : s.bid >= o.Price;
      if (o.Kind == "stop") hit = buy ? s.ask >= o.Price : s.bid <= o.Price;
    }
    if (!hit) {
      ++it;
      continue;
    }
    hits.push_back(o);
    it = orders_.erase(it);
  }
  // Example: a buy limit at 1.1000 with the ask gapping to 1.0990 fills at 1.0990; a buy stop at
  // 1.1000 with the ask at 1.1010 fills at 1.1010.
  for (const auto& o : hits) {
    bool buy = o.Side == "buy";
    double quote = buy ? s.ask : s.bid;
    // A limit fills at its price or the better quote it jumped to; a stop at the quote.
    double price =
        o.Kind == "limit" ? (buy ? std::min(o.Price, quote) : std::max(o.Price, quote)) : quote;
    dealLocked(o.Ticket, o.Symbol, o.Side, o.Lots, price, o.SL, o.TP, events);
  }
  // Tickets are gathered first because closeLocked erases from positions_, which would break a
  // loop over the map itself.
  std::vector<std::uint64_t> tickets;
  for (auto& [t, p] : positions_) {
    if (p.p.Symbol == symbol) tickets.push_back(t);
  }
  for (auto t : tickets) {
    Pos& p = positions_[t];
    bool buy = p.p.Side == "buy";
    // Each position is judged by the price it would close at: the bid for a buy, the ask for a
    // sell.
    double price = buy ? s.bid : s.ask;
    // Levels the expert closes by itself, in the order given.
    for (auto lv = p.levels.begin(); lv != p.levels.end();) {
      // Unreached levels stay for later quotes. Each reached level takes its own new order number,
      // and its name becomes the PARTIAL's role.
      auto [lprice, llots] = lv->second;
      bool reached = buy ? price >= lprice : price <= lprice;
      if (!reached) {
        ++lv;
        continue;
      }
      // Example: 1 lot with levels tp1 at 1.1050 for 0.4 and tp2 at 1.1080 for 0.6. At a bid of
      // 1.1060 only tp1 fires, leaving 0.6 lots and tp2 in place.
      double lots = std::min(llots, p.p.Lots);
      wire::Position part = p.p;
      part.Lots = lots;
      double profit = profitLocked(part, price);
      balance_ += profit;
      p.p.Lots = std::round((p.p.Lots - lots) * 1e8) / 1e8;
      Line e;
      e.Kind = "PARTIAL";
      e.Set("order", std::to_string(next_ticket_++)).Set("position", std::to_string(t));
      e.Set("symbol", symbol).Set("profit", num(profit)).Set("price", num(price));
      e.Set("lots", num(lots)).Set("role", lv->first);
      events.push_back(std::move(e));
      lv = p.levels.erase(lv);
      if (p.p.Lots <= 1e-9) break;
    }
    // Levels used up the whole volume. Lots is zeroed first, so the CLOSED event carries profit 0,
    // since the profit was already booked by the PARTIAL events.
    if (p.p.Lots <= 1e-9) {
      p.p.Lots = 0;
      closeLocked(t, price, "tp", events);
      continue;
    }
    // The stop is tested before the target, so if both are crossed the stop wins. A target closes
    // at the better of the target and the quote.
    if (p.p.SL > 0 && (buy ? price <= p.p.SL : price >= p.p.SL)) {
      closeLocked(t, price, "sl", events);  // a stop: at the quote it jumped to
    } else if (p.p.TP > 0 && (buy ? price >= p.p.TP : price <= p.p.TP)) {
      // Example: a buy with TP 1.1050 whose bid gaps to 1.1070 closes at 1.1070.
      closeLocked(t, buy ? std::max(p.p.TP, price) : std::min(p.p.TP, price), "tp", events);
    }
  }
}

// Five-minute (300 s) bars on server time are built from the quote history using bid prices.
// Spread is in points taken from the bar's latest quote. Example: quotes at server seconds 1000
// and 1150 both fall in the bar opening at 900. A new bar starts whenever the open differs from
// the last bar's.
std::vector<wire::Bar> SimExpert::barsLocked(const Sym& s) const {
  if (!s.bars.empty()) return s.bars;
  std::vector<wire::Bar> out;
  for (const auto& q : s.history) {
    std::int64_t at =
        std::chrono::duration_cast<std::chrono::seconds>((q.at + server_offset_).time_since_epoch())
            .count();
    std::int64_t open = at - at % 300;
    auto spread = s.sym.Point > 0
                      ? static_cast<std::int64_t>(std::llround((q.ask - q.bid) / s.sym.Point))
                      : 0;
    if (out.empty() || out.back().Time != open) {
      out.push_back(wire::Bar{open, q.bid, q.bid, q.bid, q.bid, spread});
    } else {
      wire::Bar& b = out.back();
      b.High = std::max(b.High, q.bid);
      b.Low = std::min(b.Low, q.bid);
      b.Close = q.bid;
      b.Spread = spread;
    }
  }
  return out;
}

// --- lines the expert writes ---

SimExpert::Figures SimExpert::figuresLocked() const {
  // Hidden positions count too. Used margin is lots × MarginPerLot for each known symbol, and
  // equity is the balance plus the floating profit.
  Figures f;
  for (auto& [t, p] : positions_) {
    f.floating += profitLocked(p.p, closePriceLocked(p.p));
    auto it = symbols_.find(p.p.Symbol);
    if (it != symbols_.end()) f.used += p.p.Lots * it->second.sym.MarginPerLot;
  }
  f.equity = balance_ + f.floating;
  return f;
}

// Example: a buy measured from 1.10000 with Point 0.00001 and StopsLevel 50 needs SL at or below
// 1.09950 and TP at or above 1.10050. A zero stop means none and passes. eps is a thousandth of a
// point to absorb floating error.
bool SimExpert::stopsOkLocked(const Sym& s, bool buy, double price, double sl, double tp) const {
  // Each stop at least the stops level away from the price it is measured from, on its side.
  double level = static_cast<double>(std::max<std::int64_t>(s.sym.StopsLevel, 0)) * s.sym.Point;
  double eps = s.sym.Point / 1000;
  if (sl > 0 &&
      !(buy ? sl < price && sl <= price - level + eps : sl > price && sl >= price + level - eps))
    return false;
  if (tp > 0 &&
      !(buy ? tp > price && tp >= price + level - eps : tp < price && tp <= price - level + eps))
    return false;
  return true;
}

std::optional<Line> SimExpert::checkOrderLocked(const Line& m, const Sym& s,
                                                const std::string& side, const std::string& type,
                                                double lots, double entry, double sl, double tp) {
  // The checks run in order, and the first failure decides the refusal: trade mode, then volume,
  // then the entry of a resting order, then stops, then margin.
  const wire::SymbolSpec& spec = s.sym;
  if (spec.TradeMode == "disabled") return refusal(m, 10017, "trade disabled");
  if (spec.TradeMode == "close_only") return refusal(m, 10044, "only position closing is allowed");
  // Example: LotStep 0.01 and lots 0.015 give 1.5 steps, which is refused as invalid volume. A
  // MaxLot of 0 means no upper bound.
  double steps = spec.LotStep > 0 ? lots / spec.LotStep : 0;
  if (lots <= 0 || lots < spec.MinLot - 1e-9 || (spec.MaxLot > 0 && lots > spec.MaxLot + 1e-9) ||
      (spec.LotStep > 0 && std::abs(steps - std::round(steps)) > 1e-6)) {
    return refusal(m, 10014, "invalid volume");
  }
  bool buy = side == "buy";
  double level = static_cast<double>(std::max<std::int64_t>(spec.StopsLevel, 0)) * spec.Point;
  double eps = spec.Point / 1000;
  // A buy limit must sit below the ask by at least the stops level and a buy stop above it; sells
  // are measured from the bid.
  if (type != "market") {
    bool ok = type == "limit" ? (buy ? entry < s.ask && entry <= s.ask - level + eps
                                     : entry > s.bid && entry >= s.bid + level - eps)
                              : (buy ? entry > s.ask && entry >= s.ask + level - eps
                                     : entry < s.bid && entry <= s.bid - level + eps);
    if (entry <= 0 || !ok) return refusal(m, 10015, "invalid price");
  }
  // Stops are measured from where the position would close: the other side of the quote
  // for a market order, the entry for a resting one.
  double from = type == "market" ? (buy ? s.bid : s.ask) : entry;
  if (!stopsOkLocked(s, buy, from, sl, tp)) return refusal(m, 10016, "invalid stops");
  double volume = lots;
  // Netting: an opposite order first offsets the open position, so only the excess needs margin.
  // Example: 1 lot bought, then a 1.5 lot sell needs margin for 0.5.
  if (nettingLocked()) {
    for (const auto& [t, p] : positions_) {
      if (p.p.Symbol == spec.Symbol && p.p.Side != side) volume = std::max(0.0, lots - p.p.Lots);
    }
  }
  Figures f = figuresLocked();
  // Free margin is equity minus used margin; the order's margin may use all of it.
  if (volume * spec.MarginPerLot > f.equity - f.used + 1e-9) return refusal(m, 10019, "no money");
  return std::nullopt;
}

// Only currency, balance, equity, margins, server time, algo, online, counts, margin level and
// profit come from the state; every other field is a fixed value.
Line SimExpert::accountLineLocked(std::string kind) {
  Figures fig = figuresLocked();
  double floating = fig.floating, used = fig.used, equity = fig.equity;
  Line m;
  m.Kind = std::move(kind);
  m.Set("currency", id_.Currency).Set("balance", num(balance_)).Set("equity", num(equity));
  m.Set("margin_used", num(used)).Set("margin_free", num(equity - used));
  m.Set("server_time", std::to_string(nowSecondsLocked())).Set("algo", algo_ ? "1" : "0");
  m.Set("online", id_.Online ? "1" : "0");
  m.Set("open", std::to_string(positions_.size())).Set("pending", std::to_string(orders_.size()));
  // A percentage with two decimals: equity 1050 on 500 used gives round(21000) / 100 = 210. With
  // no margin used it is 0.
  m.Set("margin_level", num(used > 0 ? std::round(equity / used * 10000) / 100 : 0));
  m.Set("profit", num(floating)).Set("credit", "0").Set("so_mode", "percent");
  m.Set("so_call", "100").Set("so_out", "50").Set("leverage", "100");
  m.Set("margin_initial", "0").Set("margin_maintenance", "0").Set("assets", "0");
  m.Set("liabilities", "0").Set("commission_blocked", "0");
  return m;
}

// Position rows are numbered over visible positions only, so "pn" can be smaller than the account
// part's "open". Every resting order is listed.
Line SimExpert::snapLineLocked() {
  Line m = accountLineLocked("SNAP");
  size_t i = 0;
  for (auto& [t, pp] : positions_) {
    if (!visibleLocked(pp)) continue;
    const auto& p = pp.p;
    std::string n = std::to_string(i++);
    m.Set("p" + n,
          Format("%d,%s,%s,%s,%s,%s,%s,%s", t, p.Symbol, p.Side, num(p.Lots), num(p.OpenPrice),
                 num(p.SL), num(p.TP), num(profitLocked(p, closePriceLocked(p)))));
    m.Set(
        "pt" + n,
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(p.Opened.time_since_epoch()).count()));
    auto it = symbols_.find(p.Symbol);
    if (it != symbols_.end()) m.Set("pm" + n, num(p.Lots * it->second.sym.MarginPerLot));
    m.Set("pc" + n, num(closePriceLocked(p)));
  }
  m.Set("pn", std::to_string(i));
  m.Set("on", std::to_string(orders_.size()));
  i = 0;
  for (auto& [t, o] : orders_) {
    std::string n = std::to_string(i++);
    m.Set("o" + n, Format("%d,%s,%s,%s,%s,%s,%s,%d", t, o.Symbol, o.Side, num(o.Lots), num(o.Price),
                          num(o.SL), num(o.TP), o.Time));
    m.Set("ok" + n, o.Kind);
  }
  return m;
}

// The line is encoded outside the lock. write_mu_ keeps lines from the reader, delayed tasks,
// Quote and the pushes from mixing inside one line.
Status SimExpert::write(const std::shared_ptr<platform::Stream>& s, const Line& m) {
  std::string line = m.Encode();
  line += '\n';
  std::lock_guard g(write_mu_);
  return s->Write(line);
}

Status SimExpert::Send(const Line& line) {
  std::shared_ptr<platform::Stream> s;
  {
    std::lock_guard g(mu_);
    s = stream_;
  }
  if (!s) return Error("sim expert: not connected");
  return write(s, line);
}

// The bytes go out as given, with no newline added, so a test can send partial or malformed input.
Status SimExpert::SendRaw(std::string_view bytes) {
  std::shared_ptr<platform::Stream> s;
  {
    std::lock_guard g(mu_);
    s = stream_;
  }
  if (!s) return Error("sim expert: not connected");
  std::lock_guard g(write_mu_);
  return s->Write(bytes);
}

// An unrequested ACCOUNT line with the same fields as the one sent before a GET_ACCOUNT reply.
Status SimExpert::PushAccount() {
  Line m;
  {
    std::lock_guard g(mu_);
    m = accountLineLocked("ACCOUNT");
  }
  return Send(m);
}

Status SimExpert::PushSnap() {
  Line m;
  {
    std::lock_guard g(mu_);
    m = snapLineLocked();
  }
  return Send(m);
}

// --- the link ---

void SimExpert::Behave(const std::string& kind, Behaviour b) {
  // Replaces any earlier behaviour for the kind. The kind "*" covers requests whose kind has no
  // entry of its own.
  std::lock_guard g(mu_);
  behave_[kind] = std::move(b);
}

void SimExpert::SetIdentity(Identity id) {
  std::lock_guard g(mu_);
  id_ = std::move(id);
}

// Every Connect raises gen_, so a reader from an earlier link that ends later cannot mark this
// link closed or set its greeting. The greeting is cleared so AwaitGreeting waits for the new one.
Status SimExpert::Connect() {
  Result<std::unique_ptr<platform::Stream>> c =
      in_.InpTransport == "pipe" ? platform::DialPipe(bridge::PipeName(in_.InpPort))
                                 : platform::DialTCP(Format("%s:%d", in_.InpHost, in_.InpPort));
  if (!c.ok()) return c.error();
  std::shared_ptr<platform::Stream> s = std::move(*c);
  Line hello;
  std::uint64_t gen = 0;
  {
    std::lock_guard g(mu_);
    stream_ = s;
    gen = ++gen_;
    closed_ = false;
    greeting_.reset();
    hello.Kind = "HELLO";
    hello.Set("version", id_.ProtocolVersion).Set("token", in_.InpToken).Set("bridge", id_.Bridge);
    hello.Set("account", id_.Account).Set("broker", id_.Broker).Set("currency", id_.Currency);
    hello.Set("margin_mode", id_.MarginMode).Set("trade_mode", id_.TradeMode);
    hello.Set("server", id_.Server).Set("terminal", id_.Terminal);
    hello.Set("online", id_.Online ? "1" : "0");
    hello.Set("owner", in_.InpOwner).Set("profile", in_.InpProfile);
  }
  KVN_RETURN_IF_ERROR(write(s, hello), "sim expert greeting");
  // The reader starts only after HELLO is written, so HELLO is the first line the expert writes on
  // the link.
  tasks_.Go("sim expert reader", [this, s, gen] { readLoop(s, gen); });
  return OkStatus();
}

// Only closes the stream. closed_ and stream_ change when the reader sees the end.
void SimExpert::Disconnect() {
  std::shared_ptr<platform::Stream> s;
  {
    std::lock_guard g(mu_);
    s = stream_;
  }
  if (s) s->Close();
}

// Returns the WELCOME or ERROR line, or nullopt when the time runs out or the link closed first.
std::optional<Line> SimExpert::AwaitGreeting(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return greeting_.has_value() || closed_; });
  return greeting_;
}

bool SimExpert::AwaitClosed(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return closed_; });
}

// Counts every received line with an id, of the kind or of any kind when kind is empty. received_
// is not cleared by Connect, so the counts span reconnects.
bool SimExpert::AwaitRequests(const std::string& kind, int n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    int seen = 0;
    for (const auto& m : received_) {
      if (m.Has("id") && (kind.empty() || m.Kind == kind)) ++seen;
    }
    return seen >= n;
  });
}

std::vector<Line> SimExpert::Received() {
  std::lock_guard g(mu_);
  return received_;
}

std::vector<std::string> SimExpert::ReceivedText() {
  std::lock_guard g(mu_);
  return received_text_;
}

std::vector<wire::Position> SimExpert::Positions() {
  std::lock_guard g(mu_);
  std::vector<wire::Position> out;
  for (auto& [t, p] : positions_) out.push_back(p.p);
  return out;
}

std::vector<wire::Order> SimExpert::Orders() {
  std::lock_guard g(mu_);
  std::vector<wire::Order> out;
  for (auto& [t, o] : orders_) out.push_back(o);
  return out;
}

// Bytes collect until a newline; lines that fail to decode are dropped without being recorded, and
// an unfinished tail stays in buf. Each line is handled on this thread, so an answered request's
// reply is written before the next line is read. Read errors and end of stream both end the loop.
void SimExpert::readLoop(std::shared_ptr<platform::Stream> s, std::uint64_t gen) {
  std::string buf;
  char chunk[4096];
  while (true) {
    auto n = s->Read(chunk);
    if (!n.ok() || *n == 0) break;
    buf.append(chunk, *n);
    size_t start = 0;
    while (true) {
      size_t lf = buf.find('\n', start);
      if (lf == std::string::npos) break;
      std::string text = buf.substr(start, lf - start);
      start = lf + 1;
      auto m = wire::Decode(text);
      if (!m.ok()) continue;
      {
        std::lock_guard g(mu_);
        received_.push_back(*m);
        received_text_.push_back(text);
      }
      cv_.notify_all();
      handle(s, gen, *m);
    }
    buf.erase(0, start);
  }
  {
    std::lock_guard g(mu_);
    // Only the current link's reader may mark the link closed. link_cv_ wakes reconnectLoop.
    if (gen_ == gen) {
      closed_ = true;
      stream_.reset();
    }
  }
  cv_.notify_all();
  link_cv_.notify_all();
}

// Judged by the bridge version in the identity, not by ProtocolVersion.
bool SimExpert::knows(const std::string& kind) const {
  return versionKnows(id_.Bridge, kind);
}

void SimExpert::handle(const std::shared_ptr<platform::Stream>& s, std::uint64_t gen,
                       const Line& m) {
  // A WELCOME or ERROR line is kept as the greeting only for the current link. Other lines without
  // an id get no answer.
  if (m.Kind == "WELCOME" || m.Kind == "ERROR") {
    {
      std::lock_guard g(mu_);
      if (gen_ == gen) greeting_ = m;
    }
    cv_.notify_all();
    return;
  }
  if (!m.Has("id")) return;
  Behaviour b;
  std::vector<Line> before, after;
  Line r;
  {
    std::lock_guard g(mu_);
    auto it = behave_.find(m.Kind);
    if (it == behave_.end()) it = behave_.find("*");
    // With no entry for the kind or "*", b keeps its default-constructed value.
    if (it != behave_.end()) {
      b = it->second;
      // Misbehaving a number of times: this request uses one, and then it behaves.
      if (it->second.times > 0 && --it->second.times == 0) behave_.erase(it);
    }
    // Only answering modes run answer, so refused, silent or dropped requests change no state. A
    // delayed reply is worked out now, from the state at arrival.
    if (b.mode == Behaviour::Mode::kAnswer || b.mode == Behaviour::Mode::kDelay) {
      // For a bridge that knows GET_ACCOUNT, an ACCOUNT line is written before the plain reply.
      if (m.Kind == "GET_ACCOUNT" && knows(m.Kind)) before.push_back(accountLineLocked("ACCOUNT"));
      r = answer(m, after);
      // Trade events are always followed by a SNAP that includes them.
      if (!after.empty()) after.push_back(snapLineLocked());
      if (events_first_ && !after.empty()) {
        // The terminal's trade events overtaking the request's own reply.
        before.insert(before.end(), after.begin(), after.end());
        after.clear();
      }
    }
  }
  // All writes happen here, after mu_ is released.
  switch (b.mode) {
    case Behaviour::Mode::kSilent:
      return;
    case Behaviour::Mode::kDropLink:
      s->Close();
      return;
    case Behaviour::Mode::kRefuse:
      (void)write(s, refusal(m, b.code, b.msg));  // a lost line is the link's loss
      return;
    case Behaviour::Mode::kDelay:
      // The task holds copies of the lines. Cancellation by the destructor drops the reply, and
      // replies to later requests can overtake it.
      tasks_.Go("sim expert delayed reply", [this, s, b, before, r, after] {
        if (!clock_.SleepFor(ctx_, b.delay).ok()) return;
        for (const auto& l : before) (void)write(s, l);
        (void)write(s, r);
        for (const auto& l : after) (void)write(s, l);
      });
      return;
    case Behaviour::Mode::kAnswer:
      for (const auto& l : before) (void)write(s, l);
      (void)write(s, r);
      for (const auto& l : after) (void)write(s, l);
      return;
  }
}

// Called with mu_ held. Kinds this bridge does not know are refused with code 0 before any state
// is read or changed.
Line SimExpert::answer(const Line& m, std::vector<Line>& events) {
  const std::string& k = m.Kind;
  if (!knows(k)) return refusal(m, 0, "unknown command " + k);
  auto symIt = symbols_.find(m.Str("symbol"));
  auto ticket = wire::ParseUint(m.Str("ticket"));
  if (k == "PING" || k == "GET_ACCOUNT") return reply(m);
  if (k == "WATCH") {
    // The snapshot interval StartPushing reads; 0, or a missing "every", stops the timed SNAP
    // lines.
    watch_every_ms_ = m.Int("every").value_or(std::int64_t{0});
    cv_.notify_all();
    return reply(m);
  }
  if (k == "ORDER") {
    if (!algo_) return refusal(m, 10027, "autotrading disabled by client");
    if (symIt == symbols_.end()) return refusal(m, 10013, "unknown symbol " + m.Str("symbol"));
    std::string type = m.Str("type"), side = m.Str("side");
    if (side != "buy" && side != "sell") return refusal(m, 10013, "bad side");
    // Resting stop orders need at least bridge 1.19.
    if (type == "stop" && !bridge::BridgeAtLeast(id_.Bridge, 1, 19)) {
      return refusal(m, 10013, "unknown order type stop");
    }
    if (type != "market" && type != "limit" && type != "stop") {
      return refusal(m, 10013, "unknown order type " + type);
    }
    auto lots = m.Float("lots");
    auto entry = m.Float("entry");
    auto sl = m.Float("sl");
    auto tp = m.Float("tp");
    if (!lots.ok() || !entry.ok() || !sl.ok() || !tp.ok()) {
      return refusal(m, 10013, "invalid request");
    }
    const Sym& s = symIt->second;
    if (auto refused = checkOrderLocked(m, s, side, type, *lots, *entry, *sl, *tp)) {
      return *refused;
    }
    // A ticket is used only after every check passes. A market order deals at once at the ask for
    // a buy or the bid for a sell, and its reply gives the fill price. A resting order's reply
    // gives its entry.
    std::uint64_t t = next_ticket_++;
    Line r = reply(m);
    if (type == "market") {
      double price = side == "buy" ? s.ask : s.bid;
      dealLocked(t, s.sym.Symbol, side, *lots, price, *sl, *tp, events);
      r.Set("ticket", std::to_string(t)).Set("price", num(price));
      return r;
    }
    orders_[t] =
        wire::Order{t, s.sym.Symbol, side, *lots, *entry, *sl, *tp, nowSecondsLocked(), type};
    r.Set("ticket", std::to_string(t)).Set("price", num(*entry));
    return r;
  }
  if (k == "CLOSE" || k == "CLOSE_PART" || k == "MODIFY" || k == "LEVELS") {
    // A position still hidden by SetVisibleAfter is refused as if it did not exist.
    auto pit = ticket.ok() ? positions_.find(*ticket) : positions_.end();
    if (pit == positions_.end() || !visibleLocked(pit->second)) {
      return refusal(m, 10036, "no such position");
    }
    Pos& p = pit->second;
    if (k == "CLOSE") {
      closeLocked(*ticket, closePriceLocked(p.p), "close", events);
    } else if (k == "CLOSE_PART") {
      // More than the position is refused. A volume within 1e-9 of it becomes a full close with a
      // CLOSED event instead of a PARTIAL.
      auto lots = m.Float("lots");
      if (!lots.ok() || *lots <= 0 || *lots > p.p.Lots + 1e-9)
        return refusal(m, 10014, "invalid volume");
      double price = closePriceLocked(p.p);
      if (*lots >= p.p.Lots - 1e-9) {
        closeLocked(*ticket, price, "close", events);
      } else {
        wire::Position part = p.p;
        part.Lots = *lots;
        double profit = profitLocked(part, price);
        balance_ += profit;
        p.p.Lots = std::round((p.p.Lots - *lots) * 1e8) / 1e8;
        Line e;
        e.Kind = "PARTIAL";
        e.Set("order", std::to_string(next_ticket_++)).Set("position", std::to_string(*ticket));
        e.Set("symbol", p.p.Symbol).Set("profit", num(profit)).Set("price", num(price));
        e.Set("lots", num(*lots)).Set("role", "");
        events.push_back(std::move(e));
      }
    } else if (k == "MODIFY") {
      // Stops are measured from the current close price. Zero values pass the check and so remove
      // a stop.
      auto sl = m.Float("sl");
      auto tp = m.Float("tp");
      auto sit = symbols_.find(p.p.Symbol);
      if (!sl.ok() || !tp.ok() ||
          (sit != symbols_.end() &&
           !stopsOkLocked(sit->second, p.p.Side == "buy", closePriceLocked(p.p), *sl, *tp))) {
        return refusal(m, 10016, "invalid stops");
      }
      p.p.SL = *sl;
      p.p.TP = *tp;
    } else {
      p.levels.clear();
      std::string text = m.Str("levels");
      size_t start = 0;
      while (start < text.size()) {
        size_t semi = text.find(';', start);
        std::string one =
            text.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        start = semi == std::string::npos ? text.size() : semi + 1;
        size_t a = one.find('@');
        size_t b = a == std::string::npos ? a : one.find('@', a + 1);
        if (b == std::string::npos) return refusal(m, 10013, "bad levels");
        auto price = ParseFloat(one.substr(a + 1, b - a - 1));
        auto lots = ParseFloat(one.substr(b + 1));
        if (!price.ok() || !lots.ok()) return refusal(m, 10013, "bad levels");
        p.levels.push_back({one.substr(0, a), {*price, *lots}});
      }
    }
    return reply(m);
  }
  if (k == "CANCEL") {
    if (!ticket.ok() || !orders_.count(*ticket)) return refusal(m, 10013, "no such order");
    orders_.erase(*ticket);
    Line e;
    e.Kind = "CANCELED";
    e.Set("order", std::to_string(*ticket));
    events.push_back(std::move(e));
    return reply(m);
  }
  if (k == "GET_SPEC" || k == "GET_TICK" || k == "GET_TICK_AT" || k == "GET_BARS") {
    if (symIt == symbols_.end()) return refusal(m, 4301, "unknown symbol " + m.Str("symbol"));
    const Sym& s = symIt->second;
    Line r = reply(m);
    r.Set("symbol", s.sym.Symbol);
    if (k == "GET_SPEC") {
      r.Set("digits", std::to_string(s.sym.Digits)).Set("point", num(s.sym.Point));
      r.Set("tick_size", num(s.sym.TickSize)).Set("tick_value", num(s.sym.TickValue));
      r.Set("lot_step", num(s.sym.LotStep)).Set("min_lot", num(s.sym.MinLot));
      r.Set("max_lot", num(s.sym.MaxLot)).Set("margin_per_lot", num(s.sym.MarginPerLot));
      r.Set("stops_level", std::to_string(s.sym.StopsLevel));
      r.Set("freeze_level", std::to_string(s.sym.FreezeLevel));
      r.Set("trade_mode", s.sym.TradeMode.empty() ? "full" : s.sym.TradeMode);
    } else if (k == "GET_TICK") {
      r.Set("bid", num(s.bid))
          .Set("ask", num(s.ask))
          .Set("time", std::to_string(nowSecondsLocked()));
    } else if (k == "GET_TICK_AT") {
      // The last quote at or before the moment (UTC milliseconds).
      auto at = m.Int("at");
      const Quoted* q = nullptr;
      // Moments outside ±2^53 ms are treated as not found.
      if (at.ok() && *at > -(std::int64_t{1} << 53) && *at < (std::int64_t{1} << 53)) {
        TimePoint when{std::chrono::milliseconds(*at)};
        for (const auto& h : s.history) {
          // The last entry in recording order whose time is at or before the moment wins.
          if (h.at <= when) q = &h;
        }
      }
      r.Set("found", q ? "1" : "0");
      if (q) r.Set("bid", num(q->bid)).Set("ask", num(q->ask));
    } else {
      // "from" is compared with bar opening seconds. A missing "max" is 0, which returns no bars.
      auto from = m.Int("from").value_or(std::int64_t{0});
      auto max = m.Int("max").value_or(std::int64_t{0});
      std::int64_t n = 0;
      for (const auto& b : barsLocked(s)) {
        if (b.Time < from || n >= max) continue;
        r.Set("b" + std::to_string(n++), Format("%d,%s,%s,%s,%s,%d", b.Time, num(b.Open),
                                                num(b.High), num(b.Low), num(b.Close), b.Spread));
      }
      r.Set("count", std::to_string(n));
    }
    return r;
  }
  if (k == "GET_CLOSED") {
    Line r = reply(m);
    auto pos = wire::ParseUint(m.Str("position"));
    // A position never seen, including one still resting as an order, is "unknown". A hidden open
    // position still answers "open".
    if (pos.ok() && closed_positions_.count(*pos)) {
      const Closed& c = closed_positions_[*pos];
      r.Set("state", "closed").Set("symbol", c.symbol).Set("reason", c.reason);
      r.Set("profit", num(c.profit)).Set("price", num(c.price)).Set("time", std::to_string(c.at));
    } else {
      r.Set("state", pos.ok() && positions_.count(*pos) ? "open" : "unknown");
    }
    return r;
  }
  if (k == "GET_POSITIONS" || k == "GET_ORDERS") {
    // The SNAP rows are reused by key prefix, skipping the account fields that share the first
    // letter: pn, profit and pending for positions; on, online and open for orders.
    Line snap = snapLineLocked();
    Line r = reply(m);
    bool positions = k == "GET_POSITIONS";
    r.Set("count", snap.Str(positions ? "pn" : "on"));
    for (const auto& [key, value] : snap.Fields) {
      bool row =
          positions ? (key.rfind("p", 0) == 0 && key != "pn" && key != "profit" && key != "pending")
                    : (key.rfind("o", 0) == 0 && key != "on" && key != "online" && key != "open");
      if (row) r.Set(key, value);
    }
    return r;
  }
  if (k == "FIND_SYMBOLS") {
    // A case-insensitive substring match on name or description, in name order. An empty q matches
    // every symbol, and a missing "max" returns none.
    std::string q = ToUpper(m.Str("q"));
    auto max = m.Int("max").value_or(std::int64_t{0});
    Line r = reply(m);
    std::int64_t n = 0;
    for (const auto& [name, s] : symbols_) {
      if (n >= max) break;
      if (ToUpper(name).find(q) == std::string::npos &&
          ToUpper(s.description).find(q) == std::string::npos) {
        continue;
      }
      r.Set("s" + std::to_string(n++), name + "," + s.description);
    }
    r.Set("count", std::to_string(n));
    return r;
  }
  return refusal(m, 0, "unknown command " + k);
}

bool SimExpert::Linked() {
  std::lock_guard g(mu_);
  // False once the current link's reader has ended, until the next Connect.
  return !closed_;
}

// Only the first call starts the loop; later calls return at once.
void SimExpert::StartReconnecting() {
  {
    std::lock_guard g(mu_);
    if (reconnecting_) return;
    reconnecting_ = true;
  }
  tasks_.Go("sim expert reconnect", [this] { reconnectLoop(); });
}

// Waits until the link is closed, sleeps, then dials. A failed Connect leaves closed_ true, so the
// loop retries every 2 seconds until a link holds or ctx_ is cancelled.
void SimExpert::reconnectLoop() {
  while (true) {
    {
      std::unique_lock lk(mu_);
      if (!clock_.Wait(ctx_, lk, link_cv_, std::nullopt, [&] { return closed_; }).ok()) return;
    }
    // The real expert waits 2 seconds after its link ends, then calls again.
    if (!clock_.SleepFor(ctx_, std::chrono::seconds(2)).ok()) return;
    if (auto st = Connect(); !st.ok()) {
      log::Debug("sim expert cannot reach the bridge", {{"error", st.error()}});
    }
  }
}

// Symbols go first, each through AddSymbol with its own lock, and the rest is set under one lock.
// A misbehave replaces any behaviour already set for its kind. The script's path is not used here.
void SimExpert::ApplyScript(const Script& script) {
  for (const auto& sym : script.symbols) AddSymbol(sym.spec, sym.bid, sym.ask, sym.description);
  std::lock_guard g(mu_);
  if (script.balance) balance_ = *script.balance;
  if (script.margin_mode) id_.MarginMode = *script.margin_mode;
  if (script.algo) algo_ = *script.algo;
  if (script.server_offset) server_offset_ = *script.server_offset;
  for (const auto& mb : script.misbehave) behave_[mb.kind] = mb.b;
}

// One directive per line: "account", "symbol", "misbehave" or "path". After the first word, words
// holding '=' are key=value and the others are plain. Blank and '#' lines are skipped, and errors
// give the 1-based line number. Setting pos past the end ends the loop after a final line with no
// newline.
Result<Script> ParseScript(std::string_view text) {
  Script out;
  int n = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t lf = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    ++n;
    line = TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
      size_t sp = line.find_first_of(" \t", i);
      std::string_view w =
          line.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i);
      if (!w.empty()) words.emplace_back(w);
      if (sp == std::string_view::npos) break;
      i = sp + 1;
    }
    std::map<std::string, std::string> kv;
    std::vector<std::string> plain;
    for (size_t i = 1; i < words.size(); ++i) {
      size_t eq = words[i].find('=');
      if (eq == std::string::npos) {
        plain.push_back(words[i]);
      } else {
        kv[words[i].substr(0, eq)] = words[i].substr(eq + 1);
      }
    }
    auto fail = [&](std::string_view why) { return Errorf("script line %d: %s", n, why); };
    auto number = [&](const std::string& key, double& to) -> Status {
      if (!kv.count(key)) return OkStatus();
      auto v = ParseFloat(kv[key]);
      if (!v.ok()) return fail(Format("%s: %v", key, v.error()));
      to = *v;
      return OkStatus();
    };
    const std::string& what = words[0];
    if (what == "account") {
      // Only the keys present are set in the script; any algo other than 0 turns it on.
      double balance = 0, algo = 1, offset = 0;
      KVN_RETURN_IF_ERROR(number("balance", balance));
      KVN_RETURN_IF_ERROR(number("algo", algo));
      KVN_RETURN_IF_ERROR(number("server_offset", offset));
      if (std::abs(offset) > 86400) return fail("server_offset: more than a day");
      if (kv.count("balance")) out.balance = balance;
      if (kv.count("algo")) out.algo = algo != 0;
      // The offset in seconds is rounded to whole seconds, for example server_offset=7200.5 gives
      // 7201 s.
      if (kv.count("server_offset")) out.server_offset = std::chrono::seconds(std::llround(offset));
      if (kv.count("margin_mode")) out.margin_mode = kv["margin_mode"];
    } else if (what == "symbol") {
      if (plain.size() != 1) return fail("symbol: one name");
      Script::Symbol sym;
      wire::SymbolSpec& sp = sym.spec;
      sp.Symbol = plain[0];
      // Defaults apply to keys left out. TickSize follows the parsed point unless tick_size is
      // given, for example "symbol EURUSD point=0.001" gets a tick size of 0.001.
      double digits = 5, stops = 0;
      sp.Point = 0.00001;
      sp.TickValue = 1;
      sp.LotStep = 0.01;
      sp.MinLot = 0.01;
      sp.MaxLot = 100;
      sp.MarginPerLot = 1000;
      KVN_RETURN_IF_ERROR(number("digits", digits));
      KVN_RETURN_IF_ERROR(number("point", sp.Point));
      sp.TickSize = sp.Point;
      KVN_RETURN_IF_ERROR(number("tick_size", sp.TickSize));
      KVN_RETURN_IF_ERROR(number("tick_value", sp.TickValue));
      KVN_RETURN_IF_ERROR(number("lot_step", sp.LotStep));
      KVN_RETURN_IF_ERROR(number("min_lot", sp.MinLot));
      KVN_RETURN_IF_ERROR(number("max_lot", sp.MaxLot));
      KVN_RETURN_IF_ERROR(number("margin_per_lot", sp.MarginPerLot));
      KVN_RETURN_IF_ERROR(number("stops_level", stops));
      KVN_RETURN_IF_ERROR(number("bid", sym.bid));
      KVN_RETURN_IF_ERROR(number("ask", sym.ask));
      if (digits < 0 || digits > 10 || stops < 0 || stops > 100000) {
        return fail("symbol: digits 0-10, stops_level 0-100000");
      }
      if (sp.Point <= 0 || sp.TickSize <= 0 || sp.LotStep <= 0 || sp.MinLot <= 0) {
        return fail("symbol: point, tick size, lot step and minimum lot must be above zero");
      }
      sp.Digits = static_cast<std::int64_t>(digits);
      sp.StopsLevel = static_cast<std::int64_t>(stops);
      sp.TradeMode = kv.count("trade_mode") ? kv["trade_mode"] : "full";
      sym.description = kv.count("description") ? kv["description"] : "";
      out.symbols.push_back(std::move(sym));
    } else if (what == "misbehave") {
      if (plain.size() != 2) return fail("misbehave: a kind and a mode");
      Script::Misbehave mb;
      mb.kind = plain[0];
      const std::string& mode = plain[1];
      if (mode == "refuse") {
        mb.b.mode = Behaviour::Mode::kRefuse;
      } else if (mode == "delay") {
        mb.b.mode = Behaviour::Mode::kDelay;
      } else if (mode == "silent") {
        mb.b.mode = Behaviour::Mode::kSilent;
      } else if (mode == "drop") {
        mb.b.mode = Behaviour::Mode::kDropLink;
      } else {
        return fail("misbehave: mode refuse, delay, silent or drop");
      }
      // Example: "misbehave ORDER refuse times=2 code=10019 msg=busy". The fractional parts of
      // times, code and ms are dropped by the casts.
      double times = 0, code = 0, ms = 0;
      KVN_RETURN_IF_ERROR(number("times", times));
      KVN_RETURN_IF_ERROR(number("code", code));
      KVN_RETURN_IF_ERROR(number("ms", ms));
      if (times < 0 || times > 1e6 || ms < 0 || ms > 3.6e6 || std::abs(code) > 1e9) {
        return fail("misbehave: times 0-1000000, ms 0-3600000");
      }
      mb.b.times = static_cast<int>(times);
      mb.b.code = static_cast<std::int64_t>(code);
      mb.b.delay = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
      if (kv.count("msg")) mb.b.msg = kv["msg"];
      out.misbehave.push_back(std::move(mb));
    } else if (what == "path") {
      // Example: "path EURUSD 1.1/1.1002 1.1010/1.1012" adds two quotes for EURUSD. A quote
      // without '/' leaves ask empty, which fails to parse.
      if (plain.empty()) return fail("path: a symbol and quotes bid/ask");
      for (size_t i = 1; i < plain.size(); ++i) {
        size_t slash = plain[i].find('/');
        auto bid = ParseFloat(plain[i].substr(0, slash));
        auto ask = ParseFloat(slash == std::string::npos ? "" : plain[i].substr(slash + 1));
        if (!bid.ok() || !ask.ok()) return fail(Format("path: quote %q is not bid/ask", plain[i]));
        out.path.push_back({plain[0], {*bid, *ask}});
      }
    } else {
      return fail(Format("unknown directive %q", what));
    }
  }
  return out;
}

// Started once. The first ACCOUNT push comes one interval after start, and SNAP lines begin as
// soon as a WATCH sets an interval. Sleeping at most one second lets a new WATCH interval take
// effect within a second. Pushes that fail while not connected are simply tried again at the next
// interval.
void SimExpert::StartPushing() {
  {
    std::lock_guard g(mu_);
    if (pushing_) return;
    pushing_ = true;
  }
  tasks_.Go("sim expert pushes", [this] {
    TimePoint next_account = clock_.Now() + std::chrono::seconds(in_.InpAccountPushSeconds);
    TimePoint next_snap = clock_.Now();
    while (!ctx_.Done()) {
      TimePoint now = clock_.Now();
      std::int64_t every = 0;
      {
        std::lock_guard g(mu_);
        every = watch_every_ms_;
      }
      if (in_.InpAccountPushSeconds > 0 && now >= next_account) {
        (void)PushAccount();  // not connected: the next push tries again
        next_account = now + std::chrono::seconds(in_.InpAccountPushSeconds);
      }
      if (every > 0 && now >= next_snap) {
        (void)PushSnap();
        next_snap = now + std::chrono::milliseconds(every);
      }
      TimePoint wake = now + std::chrono::seconds(1);
      if (in_.InpAccountPushSeconds > 0) wake = std::min(wake, next_account);
      if (every > 0) wake = std::min(wake, next_snap);
      if (!clock_.SleepUntil(ctx_, wake).ok()) return;
    }
  });
}

}  // namespace kvn::sim
