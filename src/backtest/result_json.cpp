/*
 * Converts a replay Result to and from JSON through two tables that pair each key with a member
 * pointer. writeFields and readFields walk a table and use std::visit on the member's type to pick
 * the conversion, so a field added to a table serves both directions. ToJSON writes the legs first
 * and then the scalar fields, in table order because the JSON type keeps insertion order.
 * ParseResult checks the nesting depth, parses, reads the scalar fields and then each leg, and
 * prefixes every error with "replay result".
 */
#include <nlohmann/json.hpp>

#include <variant>

#include "backtest/replay.h"
#include "base/json_depth.h"
#include "signal/signal.h"

namespace kvn::backtest {
namespace {

using json = nlohmann::ordered_json;

// One field of a record: its JSON key and its member.
template <class R>
struct Field {
  const char* key;
  // Only these five member types can appear; a field of any other type does not compile into a
  // table.
  std::variant<std::string R::*, double R::*, bool R::*, int R::*, TimePoint R::*> member;
};

const Field<LegResult> kLegFields[] = {
    {"role", &LegResult::Role},
    {"lots", &LegResult::Lots},
    {"filled", &LegResult::Filled},
    {"filled_at", &LegResult::FilledAt},
    {"fill", &LegResult::Fill},
    {"sl", &LegResult::SL},
    {"tp", &LegResult::TP},
    {"closed", &LegResult::Closed},
    {"closed_at", &LegResult::ClosedAt},
    {"exit", &LegResult::Exit},
    {"reason", &LegResult::Reason},
    {"pnl", &LegResult::PnL},
};

// The scalar fields of Result; "legs" is written first, before them.
const Field<Result> kResultFields[] = {
    {"realized", &Result::Realized},
    {"floating", &Result::Floating},
    {"bars", &Result::Bars},
    {"until", &Result::Until},
};

template <class R>
void writeFields(json& out, const R& r, std::span<const Field<R>> fields) {
  for (const Field<R>& f : fields) {
    std::visit(
        [&](auto member) {
          using V = std::remove_cvref_t<decltype(r.*member)>;
          // TimePoint is written as text through signal::FormatTime; every other type is stored as
          // the JSON value it converts to.
          if constexpr (std::is_same_v<V, TimePoint>) {
            out[f.key] = signal::FormatTime(r.*member);
          } else {
            out[f.key] = r.*member;
          }
        },
        f.member);
  }
}

template <class R>
Status readFields(const json& in, R& r, std::span<const Field<R>> fields) {
  for (const Field<R>& f : fields) {
    auto it = in.find(f.key);
    // A missing or null key leaves the member as it was, zero in a fresh record.
    if (it == in.end() || it->is_null()) continue;
    Status st = std::visit(
        [&](auto member) -> Status {
          using V = std::remove_cvref_t<decltype(r.*member)>;
          if constexpr (std::is_same_v<V, TimePoint>) {
            if (!it->is_string()) return Errorf("%s: not a time", f.key);
            KVN_ASSIGN_OR_RETURN(r.*member, signal::ParseTime(it->template get<std::string>()),
                                 "%s", f.key);
          } else if constexpr (std::is_same_v<V, std::string>) {
            if (!it->is_string()) return Errorf("%s: not a text", f.key);
            r.*member = it->template get<std::string>();
          } else if constexpr (std::is_same_v<V, bool>) {
            if (!it->is_boolean()) return Errorf("%s: not true or false", f.key);
            r.*member = it->template get<bool>();
          } else if constexpr (std::is_same_v<V, int>) {
            if (!it->is_number_integer()) return Errorf("%s: not an integer", f.key);
            r.*member = it->template get<int>();
          } else {
            // The double branch takes integers as well, since is_number is true for both.
            if (!it->is_number()) return Errorf("%s: not a number", f.key);
            r.*member = it->template get<double>();
          }
          return OkStatus();
        },
        f.member);
    KVN_RETURN_IF_ERROR(st);
  }
  return OkStatus();
}

}  // namespace

std::string ToJSON(const Result& r) {
  json out = json::object();
  json legs = json::array();
  for (const LegResult& leg : r.Legs) {
    json l = json::object();
    writeFields<LegResult>(l, leg, kLegFields);
    legs.push_back(std::move(l));
  }
  out["legs"] = std::move(legs);
  writeFields<Result>(out, r, kResultFields);
  // Texts come from our own roles and reasons; replace anything that is not UTF-8 rather
  // than fail.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

kvn::Result<Result> ParseResult(std::string_view text) {
  json in;
  // Depth is checked on the raw text before parsing, so a deeply nested input is refused without
  // being built.
  if (JsonTooDeep(text)) return Error("replay result: nested too deeply");
  try {
    in = json::parse(text);
  } catch (const json::exception& e) {
    return Errorf("replay result: %s", e.what());
  }
  if (!in.is_object()) return Errorf("replay result: %s", "not a JSON object");
  Result r;
  // The scalar fields are read before the legs, so a bad scalar is reported even when the legs are
  // bad too; a leg error reads "replay result: legs: <key>: …".
  KVN_RETURN_IF_ERROR(readFields<Result>(in, r, kResultFields), "replay result");
  if (auto legs = in.find("legs"); legs != in.end() && !legs->is_null()) {
    if (!legs->is_array()) return Errorf("replay result: %s", "legs: not a list");
    for (const json& l : *legs) {
      if (!l.is_object()) return Errorf("replay result: %s", "legs: not an object");
      LegResult leg;
      KVN_RETURN_IF_ERROR(readFields<LegResult>(l, leg, kLegFields), "replay result: legs");
      r.Legs.push_back(std::move(leg));
    }
  }
  return r;
}

}  // namespace kvn::backtest
