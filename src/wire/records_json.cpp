#include "wire/records_json.h"

#include <nlohmann/json.hpp>

namespace kvn::wire {
namespace {
std::string timeText(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339(t);
}
}  // namespace

void to_json(nlohmann::json& j, const Position& p) {
  j = nlohmann::json{
      {"ticket", p.Ticket}, {"symbol", p.Symbol},        {"side", p.Side},
      {"lots", p.Lots},     {"open_price", p.OpenPrice}, {"sl", p.SL},
      {"tp", p.TP},         {"profit", p.Profit},        {"opened", timeText(p.Opened)}};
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
  j = nlohmann::json{
      {"Currency", a.Currency},         {"Balance", a.Balance},       {"Equity", a.Equity},
      {"MarginUsed", a.MarginUsed},     {"MarginFree", a.MarginFree}, {"ServerTime", a.ServerTime},
      {"TradeAllowed", a.TradeAllowed}, {"Offline", a.Offline},       {"Open", a.Open},
      {"Pending", a.Pending},           {"Counted", a.Counted},       {"At", FormatRFC3339(a.At)}};
}

}  // namespace kvn::wire
