// The JSON forms of the journal's records, each described once by a field table, and the
// outcome of a stored signal.
#include "store/records.h"

#include <algorithm>
#include <cmath>

#include "config/json_io.h"
#include "signal/json_fields.h"

namespace kvn::store {
namespace {

namespace sj = signal::json;
using sj::Field;
using sj::Value;

// --- member values: put writes, get reads (never given null) ---

Status put(const std::string& x, Value& o, bool& e) {
  // Each put sets o to the JSON value and e to whether the value counts as empty. A kOmit field
  // uses e to leave its key out. The scalar overloads leave that choice to WriteValue.
  return sj::WriteValue(x, o, e);
}
Status put(bool x, Value& o, bool& e) {
  return sj::WriteValue(x, o, e);
}
Status put(double x, Value& o, bool& e) {
  return sj::WriteValue(x, o, e);
}
Status put(std::int64_t x, Value& o, bool& e) {
  return sj::WriteValue(x, o, e);
}
Status put(const std::optional<double>& x, Value& o, bool& e) {
  return sj::WriteValue(x, o, e);
}
Status put(const List<double>& x, Value& o, bool& e) {
  return sj::WriteValue(x, o, e);
}
Status put(TimePoint x, Value& o, bool& e) {
  o = signal::FormatTime(x);
  e = false;  // a time key that is written is always written
  return OkStatus();
}
Status get(std::string_view k, const Value& in, std::string& x) {
  return sj::ReadValue(k, in, x);
}
Status get(std::string_view k, const Value& in, bool& x) {
  return sj::ReadValue(k, in, x);
}
Status get(std::string_view k, const Value& in, double& x) {
  return sj::ReadValue(k, in, x);
}
Status get(std::string_view k, const Value& in, std::int64_t& x) {
  return sj::ReadValue(k, in, x);
}
Status get(std::string_view k, const Value& in, std::optional<double>& x) {
  return sj::ReadValue(k, in, x);
}
Status get(std::string_view k, const Value& in, List<double>& x) {
  return sj::ReadValue(k, in, x);
}
Status get(std::string_view k, const Value& in, TimePoint& x) {
  return sj::ReadValue(k, in, x);
}

// Zero counts as empty, so a kOmit field whose value is 0 is left out.
Status put(std::uint64_t x, Value& o, bool& e) {
  o = x;
  e = x == 0;
  return OkStatus();
}
Status get(std::string_view k, const Value& in, std::uint64_t& x) {
  // An unsigned JSON number is taken whole. Anything else goes through ReadInteger and must be 0
  // or more, so -1 is refused rather than wrapping to 2^64 - 1.
  if (in.is_number_unsigned()) {
    x = in.get<std::uint64_t>();
    return OkStatus();
  }
  KVN_ASSIGN_OR_RETURN(std::int64_t n, sj::ReadInteger(k, in));
  if (n < 0) return Errorf("json: %s: want a number not below 0", k);
  x = static_cast<std::uint64_t>(n);
  return OkStatus();
}

Status put(const std::optional<TimePoint>& x, Value& o, bool& e) {
  // No value writes null and counts as empty, so a kOmit key is dropped.
  e = !x.has_value();
  if (x) {
    o = signal::FormatTime(*x);
  } else {
    o = nullptr;
  }
  return OkStatus();
}
Status get(std::string_view k, const Value& in, std::optional<TimePoint>& x) {
  // A read always sets the optional, since null is not passed in.
  TimePoint t;
  KVN_RETURN_IF_ERROR(sj::ReadValue(k, in, t));
  x = t;
  return OkStatus();
}

Status put(const List<std::string>& x, Value& o, bool& e) {
  // A null List writes JSON null, while a present one writes an array. Both count as empty when
  // they hold no texts.
  e = x.empty();
  if (x.IsNull()) {
    o = nullptr;
    return OkStatus();
  }
  o = Value::array();
  for (const auto& s : x) o.push_back(s);
  return OkStatus();
}
Status get(std::string_view k, const Value& in, List<std::string>& x) {
  if (!in.is_array()) return Errorf("json: %s: want a list of texts", k);
  x = List<std::string>{};
  // x is marked present before any element is added, so [] reads back as a present empty list.
  x.MarkPresent();
  for (const auto& v : in) {
    if (!v.is_string()) return Errorf("json: %s: want a list of texts", k);
    x.push_back(v.get<std::string>());
  }
  return OkStatus();
}
Status put(const std::vector<std::string>& x, Value& o, bool& e) {
  // Unlike List, a plain vector always writes an array, [] when empty.
  e = x.empty();
  o = Value::array();
  for (const auto& s : x) o.push_back(s);
  return OkStatus();
}
Status get(std::string_view k, const Value& in, std::vector<std::string>& x) {
  List<std::string> l;
  KVN_RETURN_IF_ERROR(get(k, in, l));
  x.assign(l.begin(), l.end());
  return OkStatus();
}
Status put(const std::vector<std::uint64_t>& x, Value& o, bool& e) {
  e = x.empty();
  o = Value::array();
  for (auto n : x) o.push_back(n);
  return OkStatus();
}
Status get(std::string_view k, const Value& in, std::vector<std::uint64_t>& x) {
  if (!in.is_array()) return Errorf("json: %s: want a list of numbers", k);
  x.clear();
  for (const auto& v : in) {
    std::uint64_t n = 0;
    // Each element reuses the unsigned reader, so one negative entry fails the whole list.
    KVN_RETURN_IF_ERROR(get(k, v, n));
    x.push_back(n);
  }
  return OkStatus();
}

Status put(const std::map<std::string, std::string>& x, Value& o, bool& e) {
  // A map never counts as empty, so its key is kept, written as {} when the map holds nothing.
  e = false;
  o = Value::object();
  for (const auto& [k, v] : x) o[k] = v;
  return OkStatus();
}
Status get(std::string_view k, const Value& in, std::map<std::string, std::string>& x) {
  if (!in.is_object()) return Errorf("json: %s: want an object", k);
  // More than kShapeMaxSteps keys is refused before any entry is copied.
  if (in.size() > kShapeMaxSteps) return Errorf("json: %s: more than %d steps", k, kShapeMaxSteps);
  x.clear();
  for (const auto& [name, d] : in.items()) {
    if (!d.is_string()) return Errorf("json: %s: %s: want a text", k, name);
    x[name] = d.get<std::string>();
  }
  return OkStatus();
}

// A configuration record in its own JSON form.
template <class T>
Status putConfig(const T& x, Value& o, bool& e) {
  // The record goes through config's own JSON writer and is parsed back, so the stored form is
  // whatever WriteJson emits. e is false, so the key is always kept.
  e = false;
  KVN_ASSIGN_OR_RETURN(std::string text, config::WriteJson(x));
  KVN_ASSIGN_OR_RETURN(o, sj::Parse(text));
  return OkStatus();
}
template <class T>
Status getConfig(std::string_view k, const Value& in, T& x) {
  if (!in.is_object()) return Errorf("json: %s: want an object", k);
  // x is reset to T{} first, so keys missing from the object take the type's defaults. Errors are
  // prefixed with the key.
  x = T{};
  KVN_RETURN_IF_ERROR(config::ReadJson(sj::Dump(in), x), "json: %s", k);
  return OkStatus();
}
Status put(const config::Risk& x, Value& o, bool& e) {
  return putConfig(x, o, e);
}
Status get(std::string_view k, const Value& in, config::Risk& x) {
  return getConfig(k, in, x);
}
template <class T>
Status putOpt(const std::optional<T>& x, Value& o, bool& e) {
  // No value writes null and counts as empty; a value is written through putConfig.
  e = !x;
  if (!x) {
    o = nullptr;
    return OkStatus();
  }
  return putConfig(*x, o, e);
}
Status put(const std::optional<config::Source>& x, Value& o, bool& e) {
  return putOpt(x, o, e);
}
Status put(const std::optional<config::Symbols>& x, Value& o, bool& e) {
  return putOpt(x, o, e);
}
Status get(std::string_view k, const Value& in, std::optional<config::Source>& x) {
  // These readers always produce a value, since null does not reach a get.
  config::Source s;
  KVN_RETURN_IF_ERROR(getConfig(k, in, s));
  x = std::move(s);
  return OkStatus();
}
Status get(std::string_view k, const Value& in, std::optional<config::Symbols>& x) {
  config::Symbols s;
  KVN_RETURN_IF_ERROR(getConfig(k, in, s));
  x = std::move(s);
  return OkStatus();
}
Status put(const std::optional<signal::Manage>& x, Value& o, bool& e) {
  e = !x;
  if (!x) {
    o = nullptr;
    return OkStatus();
  }
  // Manage is stored through its own JSON converters, dumped to text and parsed back into a value.
  KVN_ASSIGN_OR_RETURN(std::string text, signal::ManageToJSON(*x));
  KVN_ASSIGN_OR_RETURN(o, sj::Parse(text));
  return OkStatus();
}
Status get(std::string_view k, const Value& in, std::optional<signal::Manage>& x) {
  auto m = signal::ManageFromJSON(sj::Dump(in));
  if (!m.ok()) return Wrap(m.error(), "json: %s", k);
  x = *m;
  return OkStatus();
}

// Records inside records, through their own tables (below).
Status put(const Leg& x, Value& o, bool& e);
Status get(std::string_view k, const Value& in, Leg& x);
Status put(const DroppedLeg& x, Value& o, bool& e);
Status get(std::string_view k, const Value& in, DroppedLeg& x);
Status put(const std::optional<Report>& x, Value& o, bool& e);
Status get(std::string_view k, const Value& in, std::optional<Report>& x);

template <class T>
Status put(const std::vector<T>& x, Value& o, bool& e) {
  // An empty list writes null, not [], and counts as empty. Each element's own empty flag is
  // ignored, so every element is written.
  e = x.empty();
  if (x.empty()) {
    o = nullptr;
    return OkStatus();
  }
  o = Value::array();
  for (const auto& r : x) {
    Value v;
    bool ignored = false;
    KVN_RETURN_IF_ERROR(put(r, v, ignored));
    o.push_back(std::move(v));
  }
  return OkStatus();
}
template <class T>
Status get(std::string_view k, const Value& in, std::vector<T>& x) {
  if (!in.is_array()) return Errorf("json: %s: want a list", k);
  x.clear();
  for (const auto& v : in) {
    T r{};
    // A null element reads as a default T instead of failing the list.
    if (!v.is_null()) KVN_RETURN_IF_ERROR(get(k, v, r));
    x.push_back(std::move(r));
  }
  return OkStatus();
}

// RecordOf<P> is the class owning the data member pointer P, as MemberOf reports it.
template <auto P>
using RecordOf = typename sj::MemberOf<decltype(P)>::Record;

template <auto P>
Status writeM(const RecordOf<P>& r, Value& o, bool& e) {
  return put(r.*P, o, e);
}
template <auto P>
Status readM(const Value& in, RecordOf<P>& r, std::string_view k) {
  return get(k, in, r.*P);
}
// A table entry for the data member P.
template <auto P>
constexpr Field<RecordOf<P>> M(std::string_view key, bool omit_empty = false) {
  // M<&Leg::Ticket>("ticket") pairs the key with writeM and readM built for that member. A table
  // row names each field once, and the member's type picks the put/get overload.
  return {key, &writeM<P>, &readM<P>, omit_empty};
}
constexpr bool kOmit = true;

// Only initial_sl carries kOmit here, so it is the one key a leg may lack when written empty.
const auto kLegFields = std::to_array<Field<Leg>>({
    M<&Leg::Ticket>("ticket"),
    M<&Leg::Role>("role"),
    M<&Leg::Type>("type"),
    M<&Leg::Lots>("lots"),
    M<&Leg::Entry>("entry"),
    M<&Leg::SL>("sl"),
    M<&Leg::TP>("tp"),
    M<&Leg::InitialSL>("initial_sl", kOmit),
    M<&Leg::Position>("position"),
    M<&Leg::FillPrice>("fill_price"),
    M<&Leg::FilledAt>("filled_at"),
    M<&Leg::Closed>("closed"),
    M<&Leg::ClosePrice>("close_price"),
    M<&Leg::PnL>("pnl"),
    M<&Leg::CloseReason>("close_reason"),
    M<&Leg::ClosedAt>("closed_at"),
});

const auto kDroppedFields = std::to_array<Field<DroppedLeg>>({
    M<&DroppedLeg::Role>("role"),
    M<&DroppedLeg::TP>("tp"),
    M<&DroppedLeg::Reason>("reason"),
    M<&DroppedLeg::ReasonEN>("reason_en", kOmit),
    M<&DroppedLeg::Setting>("setting", kOmit),
    M<&DroppedLeg::SettingOwn>("setting_own", kOmit),
});

const auto kReportFields = std::to_array<Field<Report>>({
    M<&Report::At>("at"),
    M<&Report::Ticket>("ticket", kOmit),
    M<&Report::TicketID>("ticket_id", kOmit),
});

Status put(const Leg& x, Value& o, bool& e) {
  // e is false for a nested record; inside a list that flag is ignored anyway.
  e = false;
  return sj::WriteFields(x, kLegFields, o);
}
Status get(std::string_view, const Value& in, Leg& x) {
  return sj::ReadFields(in, kLegFields, x);
}
Status put(const DroppedLeg& x, Value& o, bool& e) {
  e = false;
  return sj::WriteFields(x, kDroppedFields, o);
}
Status get(std::string_view, const Value& in, DroppedLeg& x) {
  return sj::ReadFields(in, kDroppedFields, x);
}
Status put(const std::optional<Report>& x, Value& o, bool& e) {
  // No report writes null and counts as empty, so the kOmit report key is dropped.
  e = !x;
  if (!x) {
    o = nullptr;
    return OkStatus();
  }
  return sj::WriteFields(*x, kReportFields, o);
}
Status get(std::string_view, const Value& in, std::optional<Report>& x) {
  Report r;
  KVN_RETURN_IF_ERROR(sj::ReadFields(in, kReportFields, r));
  x = r;
  return OkStatus();
}

// One table drives SignalToJSON, SignalFromJSON and SignalViewToJSON, so adding or renaming a key
// here changes both the stored and the shown form. Keys with kOmit may be absent from stored
// records.
const auto kSignalFields = std::to_array<Field<Signal>>({
    M<&Signal::ID>("id"),
    M<&Signal::Time>("time"),
    M<&Signal::Source>("source"),
    M<&Signal::Symbol>("symbol"),
    M<&Signal::Side>("side"),
    M<&Signal::Raw>("raw"),
    M<&Signal::ParseMode>("parse_mode"),
    M<&Signal::AI>("ai"),
    M<&Signal::ParseID>("parse_id"),
    M<&Signal::Entry>("entry"),
    M<&Signal::SL>("sl"),
    M<&Signal::TPs>("tps"),
    M<&Signal::SLPercent>("sl_percent"),
    M<&Signal::TPPercents>("tp_percents"),
    M<&Signal::EntryLow>("entry_low"),
    M<&Signal::EntryHigh>("entry_high"),
    M<&Signal::SLPips>("sl_pips"),
    M<&Signal::TPPips>("tp_pips"),
    M<&Signal::Targets>("targets", kOmit),
    M<&Signal::Runner>("runner"),
    M<&Signal::Stop>("stop", kOmit),
    M<&Signal::Limit>("limit", kOmit),
    M<&Signal::Action>("action"),
    M<&Signal::Reasons>("reasons"),
    M<&Signal::Error>("error"),
    M<&Signal::ReasonsEN>("reasons_en", kOmit),
    M<&Signal::ErrorEN>("error_en", kOmit),
    M<&Signal::ReadSuspect>("read_suspect"),
    M<&Signal::MsgID>("msg_id", kOmit),
    M<&Signal::Named>("named", kOmit),
    M<&Signal::DupeOf>("dupe_of"),
    M<&Signal::DupeExact>("dupe_exact"),
    M<&Signal::Settings>("settings"),
    M<&Signal::Listener>("listener", kOmit),
    M<&Signal::Symbols>("symbols", kOmit),
    M<&Signal::Legs>("legs"),
    M<&Signal::Dropped>("dropped", kOmit),
    M<&Signal::Test>("test"),
    M<&Signal::Run>("run", kOmit),
    M<&Signal::Posted>("posted", kOmit),
    M<&Signal::Received>("received", kOmit),
    M<&Signal::Asked>("asked", kOmit),
    M<&Signal::Retryable>("retryable", kOmit),
    M<&Signal::Anyway>("anyway", kOmit),
    M<&Signal::Setting>("setting", kOmit),
    M<&Signal::SettingOwn>("setting_own", kOmit),
    M<&Signal::Report>("report", kOmit),
    M<&Signal::SymbolMissing>("symbol_missing", kOmit),
    M<&Signal::TopicID>("topic_id", kOmit),
    M<&Signal::Topic>("topic", kOmit),
    M<&Signal::Pip>("pip", kOmit),
    M<&Signal::Waiting>("waiting", kOmit),
    M<&Signal::GroupTrail>("group_trail", kOmit),
    M<&Signal::Manage>("manage", kOmit),
});

// These keys appear only inside the "outcome" object that SignalViewToJSON adds.
const auto kOutcomeFields = std::to_array<Field<Outcome>>({
    M<&Outcome::Status>("status"),
    M<&Outcome::Legs>("legs"),
    M<&Outcome::Open>("open"),
    M<&Outcome::Closed>("closed"),
    M<&Outcome::Won>("won"),
    M<&Outcome::Lost>("lost"),
    M<&Outcome::Unfilled>("unfilled"),
    M<&Outcome::Left>("left"),
    M<&Outcome::TPsHit>("tps_hit"),
    M<&Outcome::Net>("net"),
});

// Every key of an activity record but "time", "level" and "kind" is left out when empty.
const auto kLogFields = std::to_array<Field<SignalLog>>({
    M<&SignalLog::UID>("uid", kOmit),
    M<&SignalLog::Time>("time"),
    M<&SignalLog::Level>("level"),
    M<&SignalLog::Signal>("signal", kOmit),
    M<&SignalLog::Source>("source", kOmit),
    M<&SignalLog::Kind>("kind"),
    M<&SignalLog::Message>("message", kOmit),
    M<&SignalLog::MessageEN>("message_en", kOmit),
    M<&SignalLog::ReasonsEN>("reasons_en", kOmit),
    M<&SignalLog::Symbol>("symbol", kOmit),
    M<&SignalLog::Side>("side", kOmit),
    M<&SignalLog::Ticket>("ticket", kOmit),
    M<&SignalLog::Position>("position", kOmit),
    M<&SignalLog::Lots>("lots", kOmit),
    M<&SignalLog::Price>("price", kOmit),
    M<&SignalLog::SL>("sl", kOmit),
    M<&SignalLog::TP>("tp", kOmit),
    M<&SignalLog::Profit>("profit", kOmit),
    M<&SignalLog::Reason>("reason", kOmit),
    M<&SignalLog::Reasons>("reasons", kOmit),
    M<&SignalLog::Test>("test", kOmit),
    M<&SignalLog::Text>("msg_text", kOmit),
    M<&SignalLog::MsgID>("msg_id", kOmit),
    M<&SignalLog::ReplyTo>("reply_to", kOmit),
    M<&SignalLog::Fraction>("fraction", kOmit),
    M<&SignalLog::Pips>("pips", kOmit),
    M<&SignalLog::ParseID>("parse_id", kOmit),
    M<&SignalLog::Reached>("reached", kOmit),
});

// Every key but reply_to and topic is written even when empty.
const auto kShapeFields = std::to_array<Field<ArrivalShape>>({
    M<&ArrivalShape::Peer>("peer"),
    M<&ArrivalShape::MsgID>("msg_id"),
    M<&ArrivalShape::Source>("source"),
    M<&ArrivalShape::Text>("text"),
    M<&ArrivalShape::Posted>("posted"),
    M<&ArrivalShape::Received>("received"),
    M<&ArrivalShape::ReplyTo>("reply_to", kOmit),
    M<&ArrivalShape::Topic>("topic", kOmit),
    M<&ArrivalShape::Tries>("tries"),
    M<&ArrivalShape::DoneAt>("done_at"),
    M<&ArrivalShape::Steps>("steps"),
});

const auto kSummaryFields = std::to_array<Field<DryRunSummary>>({
    M<&DryRunSummary::Signals>("signals"),
    M<&DryRunSummary::Open>("open"),
    M<&DryRunSummary::Skipped>("skipped"),
    M<&DryRunSummary::Followups>("followups"),
    M<&DryRunSummary::None>("none"),
    M<&DryRunSummary::Errors>("errors"),
    M<&DryRunSummary::Net>("net"),
});

Result<Value> parseObject(std::string_view json) {
  // The depth check runs on the raw text before parsing, so input nested past 64 levels is refused
  // before any tree is built.
  if (NestedDeeperThan(json, 64)) return Errorf("json: nested too deeply");
  return sj::ParseObject(json);
}

}  // namespace

bool NestedDeeperThan(std::string_view json, int limit) {
  int depth = 0;
  bool in_string = false;
  // Only brackets outside strings count. A backslash inside a string skips the next character, so
  // \" does not end the string. With limit 1, "[[1]]" returns true at the second [.
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

bool IsMessageAction(std::string_view action) {
  return std::find(std::begin(kMessageActions), std::end(kMessageActions), action) !=
         std::end(kMessageActions);
}

bool IsUnfilledReason(std::string_view r) {
  // left is not in this set; OutcomeOf counts left legs apart from unfilled ones.
  return r == "expired" || r == "canceled" || r == "oco";
}

int LevelRank(std::string_view level) {
  if (level == "info") return 1;
  if (level == "warn") return 2;
  if (level == "error") return 3;
  // An unknown or empty level ranks 0, below info.
  return 0;
}

Result<std::string> SignalToJSON(const Signal& s) {
  Value v;
  KVN_RETURN_IF_ERROR(sj::WriteFields(s, kSignalFields, v));
  return sj::Dump(v);
}

Result<Signal> SignalFromJSON(std::string_view json) {
  KVN_ASSIGN_OR_RETURN(Value v, parseObject(json));
  Signal s;
  KVN_RETURN_IF_ERROR(sj::ReadFields(v, kSignalFields, s));
  return s;
}

Result<std::string> SignalViewToJSON(const SignalView& view) {
  Value v;
  KVN_RETURN_IF_ERROR(sj::WriteFields(view.Signal, kSignalFields, v));
  Value o;
  KVN_RETURN_IF_ERROR(sj::WriteFields(view.Outcome, kOutcomeFields, o));
  // The outcome is nested under "outcome" beside the signal's own keys.
  v["outcome"] = std::move(o);
  return sj::Dump(v);
}

Result<std::string> SignalLogToJSON(const SignalLog& l) {
  Value v;
  KVN_RETURN_IF_ERROR(sj::WriteFields(l, kLogFields, v));
  return sj::Dump(v);
}

Result<SignalLog> SignalLogFromJSON(std::string_view json) {
  KVN_ASSIGN_OR_RETURN(Value v, parseObject(json));
  SignalLog l;
  KVN_RETURN_IF_ERROR(sj::ReadFields(v, kLogFields, l));
  return l;
}

Result<std::string> ArrivalShapeToJSON(const ArrivalShape& a) {
  Value v;
  KVN_RETURN_IF_ERROR(sj::WriteFields(a, kShapeFields, v));
  return sj::Dump(v);
}

Status CheckArrivalShape(const ArrivalShape& a) {
  auto bad = [](std::string_view what) { return Errorf("arrival shape: %s", what); };
  // The limits cover key and text lengths, id signs, the tries range and the step count. Each step
  // name must also be non-empty.
  if (a.Peer.size() > kShapeMaxKey || a.Source.size() > kShapeMaxKey) return bad("key too long");
  if (a.Text.size() > kShapeMaxText) return bad("text too long");
  if (a.MsgID < 0 || a.ReplyTo < 0 || a.Topic < 0) return bad("negative id");
  if (a.Tries < 0 || a.Tries > kShapeMaxTries) return bad("tries out of range");
  if (a.Steps.size() > kShapeMaxSteps) return bad("too many steps");
  for (const auto& [k, v] : a.Steps) {
    if (k.empty() || k.size() > kShapeMaxKey) return bad("step name empty or too long");
    if (v.size() > kShapeMaxText) return bad("step data too long");
  }
  return OkStatus();
}

Result<ArrivalShape> ArrivalShapeFromJSON(std::string_view json) {
  // The size check comes before parsing, so oversized text is never parsed.
  if (json.size() > kShapeMaxBytes)
    return Errorf("arrival shape: larger than %d bytes", kShapeMaxBytes);
  auto v = parseObject(json);
  if (!v.ok()) return Wrap(v.error(), "arrival shape");
  ArrivalShape a;
  if (auto st = sj::ReadFields(*v, kShapeFields, a); !st.ok())
    return Wrap(st.error(), "arrival shape");
  // Range checks run after the fields are read, so a well-formed record with out-of-range values
  // is still refused.
  KVN_RETURN_IF_ERROR(CheckArrivalShape(a));
  return a;
}

Result<std::string> DryRunSummaryToJSON(const DryRunSummary& s) {
  Value v;
  KVN_RETURN_IF_ERROR(sj::WriteFields(s, kSummaryFields, v));
  return sj::Dump(v);
}

Result<DryRunSummary> DryRunSummaryFromJSON(std::string_view json) {
  KVN_ASSIGN_OR_RETURN(Value v, parseObject(json));
  DryRunSummary s;
  KVN_RETURN_IF_ERROR(sj::ReadFields(v, kSummaryFields, s));
  return s;
}

Result<std::string> DryRunToJSON(const DryRun& d) {
  // The record is built by hand. server_id is kept only when non-zero, finished_at only when set,
  // and rows and error only when non-empty.
  Value v = Value::object();
  v["id"] = d.ID;
  v["source"] = d.Source;
  if (d.ServerID != 0) v["server_id"] = d.ServerID;
  v["listener"] = d.Listener;
  v["chat"] = d.Chat;
  v["chat_title"] = d.ChatTitle;
  v["status"] = d.Status;
  v["started_at"] = signal::FormatTime(d.StartedAt);
  if (d.FinishedAt) v["finished_at"] = signal::FormatTime(*d.FinishedAt);
  v["messages"] = d.Messages;
  Value s;
  KVN_RETURN_IF_ERROR(sj::WriteFields(d.Summary, kSummaryFields, s));
  v["summary"] = std::move(s);
  if (!d.Rows.empty()) {
    // Rows holds JSON text of any kind. Wrapping it as {"r": ...} lets parseObject, which accepts
    // only objects and checks depth, read it; the value under r is then copied out. Bad rows text
    // fails the whole conversion.
    auto rows = parseObject("{\"r\":" + d.Rows + "}");
    if (!rows.ok()) return Wrap(rows.error(), "dry run rows");
    v["rows"] = (*rows)["r"];
  }
  if (!d.Error.empty()) v["error"] = d.Error;
  return sj::Dump(v);
}

Outcome OutcomeOf(const Signal& s) {
  Outcome o;
  bool any_filled = false;
  for (const auto& l : s.Legs) {
    ++o.Legs;
    // any_filled looks at every leg, closed or not, and matters only for the planned case below.
    if (l.FilledAt) any_filled = true;
    // Legs fall into one bucket each: open, unfilled (expired, canceled, oco), left, or closed.
    // Only closed legs add to Net. Closed legs of 30 by tp and -10 give Closed 2, Won 1, Lost 1,
    // TPsHit 1 and Net 20, so the status is won.
    if (!l.Closed) {
      ++o.Open;
    } else if (IsUnfilledReason(l.CloseReason)) {
      ++o.Unfilled;
    } else if (l.CloseReason == "left") {
      ++o.Left;
    } else {
      ++o.Closed;
      o.Net += l.PnL;
      if (l.PnL > 0) ++o.Won;
      if (l.PnL < 0) ++o.Lost;
      if (l.CloseReason == "tp") ++o.TPsHit;
    }
  }
  // Without legs, an error wins first, then the action decides. An open signal with no legs and no
  // error is still failed.
  if (o.Legs == 0) {
    if (!s.Error.empty()) {
      o.Status = "failed";
    } else if (s.Action == "skip") {
      o.Status = "skipped";
    } else if (IsMessageAction(s.Action)) {
      o.Status = "message";
    } else if (s.Action == "parse_failed" || s.Action == "stale") {
      o.Status = s.Action;
    } else if (s.Action == "open") {
      o.Status = "failed";
    } else {
      o.Status = "held";
    }
  } else if (!s.Error.empty()) {
    o.Status = "partial";
  } else if (s.Test && o.Closed == 0 && o.Unfilled == 0 && !any_filled) {
    o.Status = "planned";
  } else if (o.Open > 0) {
    o.Status = "running";
  } else if (o.Closed == 0 && o.Left > 0) {
    o.Status = "left";
  } else if (o.Closed == 0) {
    o.Status = "unfilled";
  } else if (o.Net > 0) {
    o.Status = "won";
  } else if (o.Net < 0) {
    o.Status = "lost";
  } else {
    o.Status = "breakeven";
  }
  return o;
}

}  // namespace kvn::store
