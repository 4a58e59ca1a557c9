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

Line reply(const Line& req, std::string status = "ok") {
  Line r;
  r.Kind = req.Kind;
  r.Set("id", req.Str("id"));
  r.Set("status", std::move(status));
  return r;
}

Line refusal(const Line& req, std::int64_t code, std::string msg) {
  Line r = reply(req, "error");
  r.Set("code", std::to_string(code));
  r.Set("msg", std::move(msg));
  return r;
}

// The expert version each request kind needs, as the real expert grew them.
bool versionKnows(const std::string& version, const std::string& kind) {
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

SimExpert::SimExpert(Inputs in, Identity id, const Clock& clock)
    : in_(std::move(in)), clock_(clock), ctx_(Context::Background()), id_(std::move(id)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

SimExpert::~SimExpert() {
  cancel_();
  Disconnect();
  tasks_.Join();
}

// --- the market ---

void SimExpert::AddSymbol(const wire::SymbolSpec& sym, double bid, double ask,
                          std::string description) {
  std::lock_guard g(mu_);
  Sym& s = symbols_[sym.Symbol];
  s.sym = sym;
  s.bid = bid;
  s.ask = ask;
  s.description = std::move(description);
}

void SimExpert::SetBars(const std::string& symbol, std::vector<wire::Bar> bars) {
  std::lock_guard g(mu_);
  symbols_[symbol].bars = std::move(bars);
}

void SimExpert::SetBalance(double balance) {
  std::lock_guard g(mu_);
  balance_ = balance;
}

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
    moveLocked(symbol, events);
    s = stream_;
    if (!events.empty()) snap = snapLineLocked();
  }
  if (!s) return;
  for (const auto& e : events) (void)write(s, e);  // a lost event is the link's loss
  if (snap) (void)write(s, *snap);
}

void SimExpert::Path(const std::string& symbol,
                     const std::vector<std::pair<double, double>>& quotes) {
  for (auto [bid, ask] : quotes) Quote(symbol, bid, ask);
}

std::int64_t SimExpert::nowSecondsLocked() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

double SimExpert::profitLocked(const wire::Position& p, double price) const {
  auto it = symbols_.find(p.Symbol);
  if (it == symbols_.end() || it->second.sym.TickSize <= 0) return 0;
  double dir = p.Side == "buy" ? 1 : -1;
  double ticks = (price - p.OpenPrice) * dir / it->second.sym.TickSize;
  return std::round(ticks * it->second.sym.TickValue * p.Lots * 100) / 100;
}

double SimExpert::closePriceLocked(const wire::Position& p) const {
  auto it = symbols_.find(p.Symbol);
  if (it == symbols_.end()) return p.OpenPrice;
  return p.Side == "buy" ? it->second.bid : it->second.ask;
}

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

void SimExpert::moveLocked(const std::string& symbol, std::vector<Line>& events) {
  const Sym& s = symbols_[symbol];
  // Resting orders first: a filled order may meet its stop or target on the same quote.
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
    double price = o.Kind == "limit" ? o.Price : (buy ? s.ask : s.bid);
    Pos p;
    p.p = wire::Position{o.Ticket, o.Symbol, o.Side,       o.Lots, price, o.SL,
                         o.TP,     0,        clock_.Now(), 0,      0};
    positions_[o.Ticket] = p;
    Line e;
    e.Kind = "FILLED";
    e.Set("order", std::to_string(o.Ticket)).Set("position", std::to_string(o.Ticket));
    e.Set("price", num(price)).Set("symbol", o.Symbol);
    events.push_back(std::move(e));
    it = orders_.erase(it);
  }
  std::vector<std::uint64_t> tickets;
  for (auto& [t, p] : positions_) {
    if (p.p.Symbol == symbol) tickets.push_back(t);
  }
  for (auto t : tickets) {
    Pos& p = positions_[t];
    bool buy = p.p.Side == "buy";
    double price = buy ? s.bid : s.ask;
    // Levels the expert closes by itself, in the order given.
    for (auto lv = p.levels.begin(); lv != p.levels.end();) {
      auto [lprice, llots] = lv->second;
      bool reached = buy ? price >= lprice : price <= lprice;
      if (!reached) {
        ++lv;
        continue;
      }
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
    if (p.p.Lots <= 1e-9) {
      p.p.Lots = 0;
      closeLocked(t, price, "tp", events);
      continue;
    }
    if (p.p.SL > 0 && (buy ? price <= p.p.SL : price >= p.p.SL)) {
      closeLocked(t, p.p.SL, "sl", events);
    } else if (p.p.TP > 0 && (buy ? price >= p.p.TP : price <= p.p.TP)) {
      closeLocked(t, p.p.TP, "tp", events);
    }
  }
}

// --- lines the expert writes ---

Line SimExpert::accountLineLocked(std::string kind) {
  double floating = 0, used = 0;
  for (auto& [t, p] : positions_) {
    floating += profitLocked(p.p, closePriceLocked(p.p));
    auto it = symbols_.find(p.p.Symbol);
    if (it != symbols_.end()) used += p.p.Lots * it->second.sym.MarginPerLot;
  }
  double equity = balance_ + floating;
  Line m;
  m.Kind = std::move(kind);
  m.Set("currency", id_.Currency).Set("balance", num(balance_)).Set("equity", num(equity));
  m.Set("margin_used", num(used)).Set("margin_free", num(equity - used));
  m.Set("server_time", std::to_string(nowSecondsLocked())).Set("algo", "1");
  m.Set("online", id_.Online ? "1" : "0");
  m.Set("open", std::to_string(positions_.size())).Set("pending", std::to_string(orders_.size()));
  m.Set("margin_level", num(used > 0 ? std::round(equity / used * 10000) / 100 : 0));
  m.Set("profit", num(floating)).Set("credit", "0").Set("so_mode", "percent");
  m.Set("so_call", "100").Set("so_out", "50").Set("leverage", "100");
  m.Set("margin_initial", "0").Set("margin_maintenance", "0").Set("assets", "0");
  m.Set("liabilities", "0").Set("commission_blocked", "0");
  return m;
}

Line SimExpert::snapLineLocked() {
  Line m = accountLineLocked("SNAP");
  m.Set("pn", std::to_string(positions_.size()));
  size_t i = 0;
  for (auto& [t, pp] : positions_) {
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
  std::lock_guard g(mu_);
  behave_[kind] = std::move(b);
}

void SimExpert::SetIdentity(Identity id) {
  std::lock_guard g(mu_);
  id_ = std::move(id);
}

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
  tasks_.Go("sim expert reader", [this, s, gen] { readLoop(s, gen); });
  return OkStatus();
}

void SimExpert::Disconnect() {
  std::shared_ptr<platform::Stream> s;
  {
    std::lock_guard g(mu_);
    s = stream_;
  }
  if (s) s->Close();
}

std::optional<Line> SimExpert::AwaitGreeting(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return greeting_.has_value() || closed_; });
  return greeting_;
}

bool SimExpert::AwaitClosed(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return closed_; });
}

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
    if (gen_ == gen) {
      closed_ = true;
      stream_.reset();
    }
  }
  cv_.notify_all();
}

bool SimExpert::knows(const std::string& kind) const {
  return versionKnows(id_.Bridge, kind);
}

void SimExpert::handle(const std::shared_ptr<platform::Stream>& s, std::uint64_t gen,
                       const Line& m) {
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
    if (it != behave_.end()) b = it->second;
    if (b.mode == Behaviour::Mode::kAnswer || b.mode == Behaviour::Mode::kDelay) {
      if (m.Kind == "GET_ACCOUNT" && knows(m.Kind)) before.push_back(accountLineLocked("ACCOUNT"));
      r = answer(m, after);
      if (!after.empty()) after.push_back(snapLineLocked());
    }
  }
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

Line SimExpert::answer(const Line& m, std::vector<Line>& events) {
  const std::string& k = m.Kind;
  if (!knows(k)) return refusal(m, 0, "unknown command " + k);
  auto symIt = symbols_.find(m.Str("symbol"));
  auto ticket = wire::ParseUint(m.Str("ticket"));
  if (k == "PING" || k == "GET_ACCOUNT") return reply(m);
  if (k == "WATCH") {
    watch_every_ms_ = m.Int("every").value_or(std::int64_t{0});
    cv_.notify_all();
    return reply(m);
  }
  if (k == "ORDER") {
    if (symIt == symbols_.end()) return refusal(m, 10013, "unknown symbol " + m.Str("symbol"));
    std::string type = m.Str("type"), side = m.Str("side");
    if (side != "buy" && side != "sell") return refusal(m, 10013, "bad side");
    if (type == "stop" && !bridge::BridgeAtLeast(id_.Bridge, 1, 19)) {
      return refusal(m, 10013, "unknown order type stop");
    }
    auto lots = m.Float("lots");
    auto entry = m.Float("entry");
    auto sl = m.Float("sl");
    auto tp = m.Float("tp");
    if (!lots.ok() || !entry.ok() || !sl.ok() || !tp.ok() || *lots <= 0) {
      return refusal(m, 10014, "invalid volume or price");
    }
    const Sym& s = symIt->second;
    std::uint64_t t = next_ticket_++;
    Line r = reply(m);
    if (type == "market") {
      double price = side == "buy" ? s.ask : s.bid;
      Pos p;
      p.p = wire::Position{t, s.sym.Symbol, side, *lots, price, *sl, *tp, 0, clock_.Now(), 0, 0};
      positions_[t] = p;
      r.Set("ticket", std::to_string(t)).Set("price", num(price));
      Line e;
      e.Kind = "FILLED";
      e.Set("order", std::to_string(t)).Set("position", std::to_string(t)).Set("price", num(price));
      e.Set("symbol", s.sym.Symbol);
      events.push_back(std::move(e));
      return r;
    }
    if (type != "limit" && type != "stop") return refusal(m, 10013, "unknown order type " + type);
    orders_[t] =
        wire::Order{t, s.sym.Symbol, side, *lots, *entry, *sl, *tp, nowSecondsLocked(), type};
    r.Set("ticket", std::to_string(t)).Set("price", num(*entry));
    return r;
  }
  if (k == "CLOSE" || k == "CLOSE_PART" || k == "MODIFY" || k == "LEVELS") {
    if (!ticket.ok() || !positions_.count(*ticket)) return refusal(m, 10036, "position not found");
    Pos& p = positions_[*ticket];
    if (k == "CLOSE") {
      closeLocked(*ticket, closePriceLocked(p.p), "close", events);
    } else if (k == "CLOSE_PART") {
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
      auto sl = m.Float("sl");
      auto tp = m.Float("tp");
      if (!sl.ok() || !tp.ok()) return refusal(m, 10016, "invalid stops");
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
    if (!ticket.ok() || !orders_.count(*ticket)) return refusal(m, 10036, "order not found");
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
      auto at = m.Int("at");
      bool found = at.ok() && *at / 1000 <= nowSecondsLocked();
      r.Set("found", found ? "1" : "0");
      if (found) r.Set("bid", num(s.bid)).Set("ask", num(s.ask));
    } else {
      auto from = m.Int("from").value_or(std::int64_t{0});
      auto max = m.Int("max").value_or(std::int64_t{0});
      std::int64_t n = 0;
      for (const auto& b : s.bars) {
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
