/*
 * Reads the expert's records out of decoded Msg lines. The single-record readers take required
 * fields through Msg::Float and Msg::Int and stop at the first failure. Optional figures fall back
 * to zero through optFloat and optInt. The position, order and bar readers first check the count
 * with RowCount. They then split each indexed row field (p0, p1, ...) at commas with Row and read
 * its columns in a fixed order; one bad row fails the whole list. Extras such as pt<i>, pm<i> and
 * pc<i> are read loosely and ignored when absent, malformed or not positive.
 */
#include "wire/records.h"

#include "base/numbers.h"

namespace kvn::wire {
namespace {

// An optional number: zero when missing or malformed.
double optFloat(const Msg& m, std::string_view key) {
  // value_or drops the error, so a missing field and a malformed one both give 0.
  return m.Float(key).value_or(0.0);
}
std::int64_t optInt(const Msg& m, std::string_view key) {
  return m.Int(key).value_or(std::int64_t{0});
}

// The latest opening time a time point holds (year 2262): later ones are not readable.
constexpr std::int64_t kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count();

// Builds row keys: indexed("p", 3) is "p3".
std::string indexed(std::string_view prefix, std::int64_t i) {
  return std::string(prefix) + std::to_string(i);
}

// Splits at every ",".
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    // Every call yields at least one value: "" gives one empty value, "a,,b" three, and "a," the
    // two values "a" and "".
    size_t c = s.find(',', start);
    out.emplace_back(
        s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

}  // namespace

Result<AccountState> ParseAccount(const Msg& m, TimePoint at) {
  AccountState a;
  a.Currency = m.Str("currency");
  // The first missing or malformed required field returns its field error, and no record is made.
  KVN_ASSIGN_OR_RETURN(a.Balance, m.Float("balance"));
  KVN_ASSIGN_OR_RETURN(a.Equity, m.Float("equity"));
  KVN_ASSIGN_OR_RETURN(a.MarginUsed, m.Float("margin_used"));
  KVN_ASSIGN_OR_RETURN(a.MarginFree, m.Float("margin_free"));
  KVN_ASSIGN_OR_RETURN(a.ServerTime, m.Int("server_time"));
  a.TradeAllowed = m.Str("algo") != "0";
  a.Offline = m.Str("online") == "0";
  // A malformed but non-empty "open", such as "open=x", still sets Counted, with Open 0.
  if (!m.Str("open").empty()) {
    a.Open = optInt(m, "open");
    a.Pending = optInt(m, "pending");
    a.Counted = true;
  }
  a.At = at;
  return a;
}

AccountMore ParseMore(const Msg& m) {
  AccountMore x;
  // Any "margin_level", even an empty one, marks the group Known; an empty one reads as
  // MarginLevel 0.
  if (!m.Has("margin_level")) return x;
  x.MarginLevel = optFloat(m, "margin_level");
  x.Profit = optFloat(m, "profit");
  x.Credit = optFloat(m, "credit");
  x.StopOutMode = m.Str("so_mode");
  x.MarginCall = optFloat(m, "so_call");
  x.StopOut = optFloat(m, "so_out");
  x.Leverage = optInt(m, "leverage");
  x.MarginInitial = optFloat(m, "margin_initial");
  x.MarginMaintenance = optFloat(m, "margin_maintenance");
  x.Assets = optFloat(m, "assets");
  x.Liabilities = optFloat(m, "liabilities");
  x.CommissionBlocked = optFloat(m, "commission_blocked");
  x.Known = true;
  return x;
}

Result<SymbolSpec> ParseSpec(const Msg& m) {
  SymbolSpec s;
  s.Symbol = m.Str("symbol");
  KVN_ASSIGN_OR_RETURN(s.Digits, m.Int("digits"));
  KVN_ASSIGN_OR_RETURN(s.Point, m.Float("point"));
  KVN_ASSIGN_OR_RETURN(s.TickSize, m.Float("tick_size"));
  KVN_ASSIGN_OR_RETURN(s.TickValue, m.Float("tick_value"));
  if (m.Has("tick_loss")) {
    // tick_loss is optional, but once present it must read as a number or the whole spec fails;
    // zero or below keeps tick_value.
    KVN_ASSIGN_OR_RETURN(double loss, m.Float("tick_loss"));
    if (loss > 0) s.TickValue = loss;
  }
  KVN_ASSIGN_OR_RETURN(s.LotStep, m.Float("lot_step"));
  KVN_ASSIGN_OR_RETURN(s.MinLot, m.Float("min_lot"));
  KVN_ASSIGN_OR_RETURN(s.MaxLot, m.Float("max_lot"));
  KVN_ASSIGN_OR_RETURN(s.MarginPerLot, m.Float("margin_per_lot"));
  // This runs after all required reads, so a missing field reports its own error first; MaxLot and
  // MarginPerLot are not checked here.
  if (s.Point <= 0 || s.TickSize <= 0 || s.LotStep <= 0 || s.MinLot <= 0) {
    return Errorf("bridge: spec for %s has a non-positive point, tick size or lot step",
                  Excerpt(s.Symbol));
  }
  // stops_level makes freeze_level required too: a line with the first but not the second fails.
  if (m.Has("stops_level")) {
    KVN_ASSIGN_OR_RETURN(s.StopsLevel, m.Int("stops_level"));
    KVN_ASSIGN_OR_RETURN(s.FreezeLevel, m.Int("freeze_level"));
  }
  s.TradeMode = m.Str("trade_mode");
  return s;
}

Result<Tick> ParseTick(const Msg& m) {
  Tick t;
  t.Symbol = m.Str("symbol");
  KVN_ASSIGN_OR_RETURN(t.Bid, m.Float("bid"));
  KVN_ASSIGN_OR_RETURN(t.Ask, m.Float("ask"));
  KVN_ASSIGN_OR_RETURN(t.Time, m.Int("time"));
  return t;
}

Result<std::int64_t> RowCount(const Msg& m, std::string_view count_key) {
  KVN_ASSIGN_OR_RETURN(std::int64_t n, m.Int(count_key));
  // Each row needs a field of its own, so a count above the field count cannot be met; the limit
  // also bounds the reserve that follows.
  auto fields = static_cast<std::int64_t>(m.Fields.size());
  if (n < 0 || n > fields)
    return Errorf("bridge: %s lists %d rows in %d fields", Excerpt(m.Kind), n, fields);
  return n;
}

Result<std::vector<std::string>> Row(const Msg& m, std::string_view key, size_t want) {
  auto values = splitComma(m.Str(key));
  if (values.size() != want) {
    return Errorf("bridge: %s row %s has %d fields, want %d", Excerpt(m.Kind), Excerpt(key),
                  values.size(), want);
  }
  return values;
}

Result<std::vector<Position>> PositionRows(const Msg& m, std::string_view count_key) {
  KVN_ASSIGN_OR_RETURN(std::int64_t n, RowCount(m, count_key));
  std::vector<Position> out;
  // RowCount has already kept n between 0 and the field count.
  out.reserve(static_cast<size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    KVN_ASSIGN_OR_RETURN(auto v, Row(m, indexed("p", i), 8));
    Position p;
    auto ticket = ParseUint(v[0]);
    // A ticket of 0 is refused just like one that is not a number.
    if (!ticket.ok() || *ticket == 0)
      return Errorf("bridge: position row %d: bad ticket %q", i, Excerpt(v[0]));
    p.Ticket = *ticket;
    p.Symbol = v[1];
    p.Side = v[2];
    // Columns 3 to 7 fill these in order: lots, open price, SL, TP, profit.
    double* nums[] = {&p.Lots, &p.OpenPrice, &p.SL, &p.TP, &p.Profit};
    for (size_t k = 0; k < 5; ++k) {
      auto x = ReadFloat(v[3 + k]);
      if (!x.ok()) return Errorf("bridge: position row %d: %w", i, x.error());
      *nums[k] = *x;
    }
    auto opened = ReadInt(m.Str(indexed("pt", i)));
    // Values at or below 0, or above kMaxSeconds, would not give a usable TimePoint, so Opened
    // stays at the epoch.
    if (opened.ok() && *opened > 0 && *opened <= kMaxSeconds) {
      p.Opened = TimePoint(std::chrono::seconds(*opened));
    }
    auto margin = ReadFloat(m.Str(indexed("pm", i)));
    // A margin or price that is missing, malformed or not positive leaves the field at 0.
    if (margin.ok() && *margin > 0) p.Margin = *margin;
    auto price = ReadFloat(m.Str(indexed("pc", i)));
    if (price.ok() && *price > 0) p.Price = *price;
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<Order>> OrderRows(const Msg& m, std::string_view count_key) {
  KVN_ASSIGN_OR_RETURN(std::int64_t n, RowCount(m, count_key));
  std::vector<Order> out;
  out.reserve(static_cast<size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    KVN_ASSIGN_OR_RETURN(auto v, Row(m, indexed("o", i), 8));
    Order o;
    auto ticket = ParseUint(v[0]);
    if (!ticket.ok() || *ticket == 0)
      return Errorf("bridge: order row %d: bad ticket %q", i, Excerpt(v[0]));
    o.Ticket = *ticket;
    o.Symbol = v[1];
    o.Side = v[2];
    double* nums[] = {&o.Lots, &o.Price, &o.SL, &o.TP};
    for (size_t k = 0; k < 4; ++k) {
      auto x = ReadFloat(v[3 + k]);
      if (!x.ok()) return Errorf("bridge: order row %d: %w", i, x.error());
      *nums[k] = *x;
    }
    // An order's time is a required column, unlike a position's opening time, which is an optional
    // extra.
    auto t = ReadInt(v[7]);
    if (!t.ok()) return Errorf("bridge: order row %d: %w", i, t.error());
    o.Time = *t;
    // A missing ok<i> gives an empty Kind.
    o.Kind = m.Str(indexed("ok", i));
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<Bar>> BarRows(const Msg& m) {
  KVN_ASSIGN_OR_RETURN(std::int64_t n, RowCount(m, "count"));
  std::vector<Bar> out;
  out.reserve(static_cast<size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    auto v = Row(m, indexed("b", i), 6);
    // Row's own error is wrapped so the text names the bar row.
    if (!v.ok()) return Errorf("bridge: bar row %d: %w", i, v.error());
    Bar b;
    auto t = ReadInt((*v)[0]);
    if (!t.ok()) return Errorf("bridge: bar row %d: %w", i, t.error());
    b.Time = *t;
    double* nums[] = {&b.Open, &b.High, &b.Low, &b.Close};
    for (size_t k = 0; k < 4; ++k) {
      auto x = ReadFloat((*v)[1 + k]);
      if (!x.ok()) return Errorf("bridge: bar row %d: %w", i, x.error());
      *nums[k] = *x;
    }
    auto spread = ReadInt((*v)[5]);
    if (!spread.ok()) return Errorf("bridge: bar row %d: %w", i, spread.error());
    b.Spread = *spread;
    out.push_back(b);
  }
  return out;
}

Result<std::vector<SymbolHit>> SymbolRows(const Msg& m) {
  KVN_ASSIGN_OR_RETURN(std::int64_t n, RowCount(m, "count"));
  std::vector<SymbolHit> out;
  // Rows with an empty symbol are skipped, so the list may be shorter than the count; a missing
  // s<i> is skipped rather than refused.
  for (std::int64_t i = 0; i < n; ++i) {
    std::string row = m.Str(indexed("s", i));
    std::string_view rv = row;
    // Only the first comma splits, so a description may hold commas; a row without one yields a
    // symbol alone.
    size_t c = rv.find(',');
    SymbolHit h;
    h.Symbol = std::string(TrimSpace(rv.substr(0, c)));
    if (h.Symbol.empty()) continue;
    if (c != std::string_view::npos) h.Description = std::string(TrimSpace(rv.substr(c + 1)));
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace kvn::wire
