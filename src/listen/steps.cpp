// The step journal of an arrival and the JSON forms of its step values.
#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "listen/pipeline.h"
#include "store/store.h"

namespace kvn::listen {

using nlohmann::json;

// Records one step of this arrival in the journal under the job's part prefix plus `name`, so part
// "leg/1/" and name "sent" give the key "leg/1/sent". It does nothing without a run or a signal
// store. A failed write is only logged, never returned, so the handling goes on either way.
void step(const Job& job, std::string_view name, std::string_view value) {
  if (!job.run || !job.run->sigs) return;
  std::string full = job.part + std::string(name);
  Status st = job.run->sigs->ArrivalStep(Context::Background(), job.run->peer, job.run->msgID, full,
                                         std::string(value));
  if (!st.ok()) {
    job.run->log->Log(log::Level::kError, "cannot write down a step of a message's handling",
                      {{"msg_id", job.run->msgID}, {"step", full}, {"error", st.error().Text()}});
  }
}

// The library's dump() throws on a string that is not valid UTF-8; in that case the step is still
// written, with an empty value.
void stepJSON(const Job& job, std::string_view name, const json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception&) {
    text.clear();  // an encoding failure writes an empty value
  }
  step(job, name, text);
}

// Looks up the same prefixed key that step() writes, but in the run's `before` map rather than the
// store. It gives nullopt when there is no run or no entry, so a caller can tell "not recorded"
// from an empty value.
std::optional<std::string> stepDone(const Job& job, std::string_view name) {
  if (!job.run) return std::nullopt;
  auto it = job.run->before.find(job.part + std::string(name));
  if (it == job.run->before.end()) return std::nullopt;
  return it->second;
}

// Gives every entry of `before` whose key starts with the prefix, with the prefix cut off. The map
// is sorted, so all such keys sit together from lower_bound onward, and the loop stops at the
// first key that lacks the prefix. For example, "leg/0/sent" and "leg/1/sent" under "leg/" come
// back as "0/sent" and "1/sent".
std::map<std::string, std::string> stepsUnder(const Job& job, std::string_view name) {
  std::map<std::string, std::string> out;
  if (!job.run) return out;
  std::string prefix = job.part + std::string(name);
  for (auto it = job.run->before.lower_bound(prefix);
       it != job.run->before.end() && it->first.starts_with(prefix); ++it) {
    out.emplace(it->first.substr(prefix.size()), it->second);
  }
  return out;
}

// Works on a copy, so the caller's job keeps its part. Nesting adds one level each time: "" then
// "leg" gives "leg/", then "1" gives "leg/1/".
Job within(const Job& job, std::string_view name) {
  Job j = job;
  j.part += std::string(name) + "/";
  return j;
}

// Sets the run's shared atomic flag; it does nothing when there is no run.
void cutShort(const Job& job) {
  if (job.run) job.run->cut.store(true);
}

void keepOpen(const Job& job) {
  if (job.run) job.run->open.store(true);
}

// True only when the context's error matches ErrCanceled; no error, or any other error such as a
// deadline, gives false.
bool ending(const Context& ctx) {
  auto err = ctx.Err();
  return err && Is(*err, ErrCanceled);
}

// --- step values ---

namespace {

// Parses a step value from the journal (which another computer of the account may have
// filled): bounded in depth first; none when it is not a JSON object.
std::optional<json> object(std::string_view text) {
  // The depth is checked before parsing. An empty text gives none without reaching the parser, and
  // so does any parse error.
  if (text.empty() || JsonTooDeep(text)) return std::nullopt;
  try {
    json j = json::parse(text);
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  // A missing key or a value of another type gives an empty string.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
double num(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}
std::int64_t integer(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  // A float gives 0 here, so 1.5 yields 0. An unsigned value above INT64_MAX saturates to
  // INT64_MAX.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  return 0;
}
std::uint64_t ticket(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A negative signed value gives 0 instead of wrapping, so -3 yields 0. A float also gives 0.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}
bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  // Only a JSON true counts; 1 or "true" reads as false.
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Encodes each present part by its own encoder and parses the text back, so the part nests as an
// object rather than as a quoted string. If any part fails to encode, the whole value is "".
// Absent parts are left out.
std::string EncodeRead(const readResult& r) {
  json j = json::object();
  if (!r.signals.empty()) {
    json list = json::array();
    for (const auto& s : r.signals) {
      auto text = signal::SignalToJSON(s);
      if (!text.ok()) return "";
      list.push_back(json::parse(*text));
    }
    j["signals"] = std::move(list);
  }
  if (r.followup) {
    auto text = parse::FollowupToJSON(*r.followup);
    if (!text.ok()) return "";
    j["followup"] = json::parse(*text);
  }
  if (r.why) {
    auto text = signal::NoteToJSON(*r.why);
    if (!text.ok()) return "";
    j["why"] = json::parse(*text);
  }
  return j.dump();
}

// A null part is treated as absent. One malformed part rejects the whole value, and exceptions
// from the nested calls also give none.
std::optional<readResult> DecodeRead(std::string_view text) {
  auto j = object(text);
  if (!j) return std::nullopt;
  readResult r;
  try {
    if (auto it = j->find("signals"); it != j->end() && !it->is_null()) {
      if (!it->is_array()) return std::nullopt;
      for (const auto& e : *it) {
        auto s = signal::SignalFromJSON(e.dump());
        if (!s.ok()) return std::nullopt;
        r.signals.push_back(std::move(*s));
      }
    }
    if (auto it = j->find("followup"); it != j->end() && !it->is_null()) {
      auto f = parse::FollowupFromJSON(it->dump());
      if (!f.ok()) return std::nullopt;
      r.followup = std::move(*f);
    }
    if (auto it = j->find("why"); it != j->end() && !it->is_null()) {
      auto n = signal::NoteFromJSON(it->dump());
      if (!n.ok()) return std::nullopt;
      r.why = std::move(*n);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return r;
}

// Only the id is always written. The other fields are left out when they hold their defaults,
// which DecodePark restores.
std::string EncodePark(const parkStep& p) {
  json j = {{"id", p.ID}};
  if (!p.DupeOf.empty()) j["dupe_of"] = p.DupeOf;
  if (p.Exact) j["exact"] = true;
  if (p.Late != 0) j["late"] = p.Late;
  if (!p.Why.empty()) j["why"] = p.Why;
  if (p.Held) j["held"] = true;
  return j.dump();
}

std::optional<parkStep> DecodePark(std::string_view text) {
  auto j = object(text);
  if (!j) return std::nullopt;
  parkStep p;
  p.ID = str(*j, "id");
  p.DupeOf = str(*j, "dupe_of");
  p.Exact = flag(*j, "exact");
  // Bounded to 0..527040 (60·24·366), so -5 becomes 0.
  p.Late = std::clamp<std::int64_t>(integer(*j, "late"), 0, 60 * 24 * 366);
  p.Why = str(*j, "why");
  p.Held = flag(*j, "held");
  // The id is required; without it the whole step is rejected.
  if (p.ID.empty()) return std::nullopt;
  return p;
}

std::string EncodePlacing(const placingStep& p) {
  // "at" must be readable by store::ParseTimeText on decoding; otherwise DecodePlacing gives none.
  return json{{"id", p.ID}, {"at", FormatRFC3339(p.At)}}.dump();
}

std::optional<placingStep> DecodePlacing(std::string_view text) {
  auto j = object(text);
  if (!j) return std::nullopt;
  placingStep p;
  p.ID = str(*j, "id");
  if (p.ID.empty()) return std::nullopt;
  auto at = store::ParseTimeText(str(*j, "at"));
  if (!at) return std::nullopt;
  p.At = *at;
  return p;
}

std::string EncodeLeg(const legStep& l) {
  const auto& p = l.Placement;
  // These capitalised keys must match the ones DecodeLeg reads.
  json pl = {{"Ticket", p.Ticket}, {"Type", p.Type}, {"Lots", p.Lots}, {"Price", p.Price},
             {"SL", p.SL},         {"TP", p.TP},     {"Role", p.Role}, {"Position", p.Position}};
  return json{{"placement", std::move(pl)}, {"of", l.Of}}.dump();
}

std::optional<legStep> DecodeLeg(std::string_view text) {
  auto j = object(text);
  if (!j) return std::nullopt;
  auto it = j->find("placement");
  if (it == j->end() || !it->is_object()) return std::nullopt;
  const json& p = *it;
  legStep l;
  l.Placement.Ticket = ticket(p, "Ticket");
  l.Placement.Type = str(p, "Type");
  l.Placement.Lots = num(p, "Lots");
  l.Placement.Price = num(p, "Price");
  l.Placement.SL = num(p, "SL");
  l.Placement.TP = num(p, "TP");
  l.Placement.Role = str(p, "Role");
  l.Placement.Position = ticket(p, "Position");
  // Bounded to 0..1000. Ticket and Position are read with ticket(), so a negative number in either
  // becomes 0.
  l.Of = std::clamp<std::int64_t>(integer(*j, "of"), 0, 1000);
  return l;
}

}  // namespace kvn::listen
