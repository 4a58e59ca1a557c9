// JSON forms of the bridge's records, for the window and the website (nlohmann::json
// through ADL: `nlohmann::json j = position;`). Keys as the records declare them:
//  - Position: ticket, symbol, side, lots, open_price, sl, tp, profit, opened (RFC 3339 in
//    UTC, "0001-01-01T00:00:00Z" when not sent), margin and price (left out when zero);
//  - Order: ticket, symbol, side, lots, price, sl, tp, time, kind (left out when empty);
//  - SymbolHit: symbol, description;
//  - AccountMore: margin_level, profit, credit, stop_out_mode, margin_call, stop_out,
//    leverage, margin_initial, margin_maintenance, assets, liabilities, commission_blocked,
//    known;
//  - AccountState: its field names (Currency, Balance, ... At), At in RFC 3339 on the local
//    wall clock with the local offset ("Z" when local time is UTC).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "wire/records.h"

namespace kvn::wire {

void to_json(nlohmann::json& j, const Position& p);
void to_json(nlohmann::json& j, const Order& o);
void to_json(nlohmann::json& j, const SymbolHit& h);
void to_json(nlohmann::json& j, const AccountMore& m);
void to_json(nlohmann::json& j, const AccountState& a);

}  // namespace kvn::wire
