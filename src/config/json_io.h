// The JSON form of the configuration records (the window's local API, the website's
// records, the held website defaults), driven by the field tables (fields.h).
//
// Reading decodes over the values already in the record, as the plain JSON decoder does:
//  - keys match a field's JSON key or its field name, in any letter case ("RISKPERCENT"
//    and "risk_percent" both reach Risk::risk_percent); keys that match nothing, and keys
//    of fields that have no JSON form, are ignored; of two keys that reach one field the
//    later one wins;
//  - an absent key keeps the value; null leaves the value too, except that it makes an
//    optional value absent;
//  - objects merge into records and maps; a map given as `[]` reads as `{}`;
//  - a list of text is replaced whole; a list of records keeps its first elements as the
//    base of the array's first elements and is cut or extended (with empty records) to
//    the array's length;
//  - an integer key takes a whole number (2 or 2.0), a number key any finite number;
//  - a time is RFC 3339 text.
// Two records read in their own way wherever they stand (also inside a Config):
//  - Profile: the identity keys (key, name, server_id, avatar, mt5_path, bridge_port,
//    account, account_hold) are read into a fresh record and then replace all eight
//    fields (a key the object lacks leaves that field empty); the same object is then
//    read over the profile's settings, whose absent keys keep their values;
//    account_untold, unheard, mt5_chosen and mt5_none are not touched;
//  - Source: after reading, its legacy keys are folded into its override
//    (Source::foldLegacyOverrides).
//
// Writing puts every key with a JSON form in field order, zero values included (app.profile,
// a listener's forum, topics, …); absent optional values and the emptied legacy listener
// keys are left out. Keys are the JSON keys (a profile is one flat object; Config holds
// `profiles` and the top-level `trading_enabled`, `risk`, `symbols`, `sources`).
//
// All functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"

namespace kvn::config {

// Reads JSON `bytes` over `out` (any configuration record). Errors:
//   ErrSyntax     not JSON (also a number too large for a float);
//   ErrWrongType  a value of the wrong type, also at the top ("value: expected an object,
//                 found an array") ("risk.risk_percent: expected a number, found
//                 text"; list elements as "sources[1].mode");
//   ErrNotFinite  a number that is not finite;
//   ErrBadTime    a time that is not RFC 3339 or lies out of range.
// On an error `out` holds what was decoded before it.
template <class T>
Status ReadJson(std::string_view bytes, T& out);

// The JSON text of `rec` (compact). Error ErrUnwritable for a number that is not finite.
template <class T>
Result<std::string> WriteJson(const T& rec);

}  // namespace kvn::config
