/*
 * Turns the bridge's wire records into nlohmann::json objects through to_json overloads found by
 * ADL, and each overload replaces `j` wholesale. Times become RFC 3339 text: a Position's opening
 * time in UTC with a fixed year-one text for an unset time, and an AccountState's At on the local
 * wall clock with its offset. Optional members are written only when they are non-zero or
 * non-empty.
 */
#include "wire/records_json.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "platform/local_time.h"

namespace kvn::wire {
namespace {
std::string timeText(TimePoint t) {
  // A default-constructed TimePoint means "not sent", so it gets the fixed year-one text rather
  // than a formatted clock epoch.
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339(t);
}

// RFC 3339 on the local wall clock with its offset ("2026-01-05T12:00:00.5+03:00"), "Z"
// when local time is UTC.
std::string localTimeText(TimePoint t) {
  auto off = platform::LocalOffset(t);
  // Shifting by the offset makes FormatRFC3339 print local digits, but it still ends them with
  // "Z", which is dropped below and replaced by the offset.
  std::string s = FormatRFC3339(t + off);  // the local wall clock, written with "Z"
  if (off.count() == 0) return s;
  s.pop_back();
  // The division by 60 takes the offset's count as seconds; IST gives 19800 s, so 330 minutes,
  // written "+05:30".
  long long mins = std::llabs(static_cast<long long>(off.count())) / 60;
  return s + Format("%s%02d:%02d", off.count() < 0 ? "-" : "+", mins / 60, mins % 60);
}
}  // namespace

void to_json(nlohmann::json& j, const Position& p) {
  j = nlohmann::json{
      {"ticket", p.Ticket}, {"symbol", p.Symbol},        {"side", p.Side},
      {"lots", p.Lots},     {"open_price", p.OpenPrice}, {"sl", p.SL},
      {"tp", p.TP},         {"profit", p.Profit},        {"opened", timeText(p.Opened)}};
  // Exact zero is taken as "not sent", so a real zero margin or price is left out as well.
  if (p.Margin != 0) j["margin"] = p.Margin;
  if (p.Price != 0) j["price"] = p.Price;
}

void to_json(nlohmann::json& j, const Order& o) {
  j = nlohmann::json{{"ticket", o.Ticket}, {"symbol", o.Symbol}, {"side", o.Side},
                     {"lots", o.Lots},     {"price", o.Price},   {"sl", o.SL},
                     {"tp", o.TP},         {"time", o.Time}};
  if (!o.Kind.empty()) j["kind"] = o.Kind;
}

void to_json(nlohmann::json& j, const SymbolHit& h) {
  j = nlohmann::json{{"symbol", h.Symbol}, {"description", h.Description}};
}

void to_json(nlohmann::json& j, const AccountMore& m) {
  j = nlohmann::json{{"margin_level", m.MarginLevel},
                     {"profit", m.Profit},
                     {"credit", m.Credit},
                     {"stop_out_mode", m.StopOutMode},
                     {"margin_call", m.MarginCall},
                     {"stop_out", m.StopOut},
                     {"leverage", m.Leverage},
                     {"margin_initial", m.MarginInitial},
                     {"margin_maintenance", m.MarginMaintenance},
                     {"assets", m.Assets},
                     {"liabilities", m.Liabilities},
                     {"commission_blocked", m.CommissionBlocked},
                     {"known", m.Known}};
}

void to_json(nlohmann::json& j, const AccountState& a) {
  // Unlike the other records, the keys are the capitalised field names; only At is turned into
  // text, and ServerTime goes out as it stands.
  j = nlohmann::json{
      {"Currency", a.Currency},         {"Balance", a.Balance},       {"Equity", a.Equity},
      {"MarginUsed", a.MarginUsed},     {"MarginFree", a.MarginFree}, {"ServerTime", a.ServerTime},
      {"TradeAllowed", a.TradeAllowed}, {"Offline", a.Offline},       {"Open", a.Open},
      {"Pending", a.Pending},           {"Counted", a.Counted},       {"At", localTimeText(a.At)}};
}

}  // namespace kvn::wire
