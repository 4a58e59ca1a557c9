#include "parse/service.h"

#include <atomic>
#include <unordered_map>
#include <utility>

#include "signal/json_fields.h"

namespace kvn::parse {
namespace {

using signal::Signal;

// What the latest single read of one thread through one parser found.
struct Last {
  std::optional<Followup> followup;
  std::optional<signal::Note> why;
};

// Per thread, per parser (by serial). Entries go with their thread; a parser's destructor
// drops its entry on the thread that destroys it, and entries of other threads are small
// and never looked up again (serials are not reused).
thread_local std::unordered_map<std::uint64_t, Last> tLast;

std::atomic<std::uint64_t> gSerial{0};

// Whether the reading's own JSON text has `key` with a value other than null: tells an
// absent list from an empty one, which the signal record keeps apart.
bool hasList(const signal::json::Value& raw, std::string_view key) {
  if (!raw.is_object()) return false;
  auto it = raw.find(key);
  return it != raw.end() && !it->is_null();
}

signal::List<double> listOf(const std::vector<double>& values, const signal::json::Value& raw,
                            std::string_view key) {
  signal::List<double> out(values.begin(), values.end());
  if (!values.empty() || hasList(raw, key)) out.MarkPresent();
  return out;
}

Result<Signal> signalFrom(const api::ParsedSignal& r, std::string_view source_id,
                          std::string_view text) {
  // The client read the same text, so it parses; a failure only loses the null/[] mark.
  Result<signal::json::Value> raw = signal::json::Parse(r.Raw);
  const signal::json::Value none;
  const signal::json::Value& obj = raw.ok() ? *raw : none;

  Signal s;
  s.SourceID = std::string(source_id);
  s.Symbol = r.symbol;
  s.Side = signal::Side(r.side);
  s.ParseID = r.ParseID;
  s.Entry = r.entry;
  s.SL = r.sl;
  s.TPs = listOf(r.tps, obj, "tps");
  s.EntryLow = r.entry_low;
  s.EntryHigh = r.entry_high;
  s.SLPercent = r.sl_percent;
  s.TPPercents = listOf(r.tp_percents, obj, "tp_percents");
  s.SLPips = r.sl_pips;
  s.TPPips = listOf(r.tp_pips, obj, "tp_pips");
  s.Runner = r.runner;
  s.Analysis = r.analysis;
  for (const api::DroppedTP& d : r.dropped_tps) s.DroppedTPs.push_back({d.n, d.price});
  for (const api::Note& n : r.notes) {
    KVN_ASSIGN_OR_RETURN(signal::Note note, NoteFrom(n));
    s.Notes.push_back(std::move(note));
  }
  s.Raw = std::string(text);
  s.AI = signal::CutAI(r.Raw);
  return s;
}

// The service's readings of one message as signals: the usable ones in order, or the first
// UnusableError when every reading is unusable, or an empty list when there are none.
Result<std::vector<Signal>> convertReadings(std::string_view source_id, std::string_view text,
                                            const std::vector<api::ParsedSignal>& readings) {
  std::vector<Signal> out;
  std::optional<Error> unusable;
  for (const api::ParsedSignal& r : readings) {
    KVN_ASSIGN_OR_RETURN(Signal s, signalFrom(r, source_id, text));
    if (!s.Side.Valid()) {
      if (!unusable) unusable = Unusable("side");
      continue;
    }
    if (s.Symbol.empty()) {
      if (!unusable) unusable = Unusable("symbol");
      continue;
    }
    out.push_back(std::move(s));
  }
  if (out.empty() && unusable) return *unusable;
  return out;
}

Result<std::optional<signal::Note>> optionalNote(const std::optional<api::Note>& n) {
  if (!n) return std::optional<signal::Note>();
  KVN_ASSIGN_OR_RETURN(signal::Note note, NoteFrom(*n));
  return std::optional<signal::Note>(std::move(note));
}

}  // namespace

namespace {

Followup followupFrom(const api::ParsedFollowup& f) {
  Followup out;
  out.Action = f.action;
  out.Symbol = f.symbol;
  out.Price = f.price.value_or(0);
  out.Pips = f.pips.value_or(0);
  out.Fraction = f.fraction.value_or(0);
  out.ParseID = f.ParseID;
  for (const api::ParsedFollowup& t : f.then) out.Then.push_back(followupFrom(t));
  return out;
}

// True when the service's follow-up nests "then" deeper than kMaxThenDepth. Without
// recursion, before anything recursive walks it.
bool thenTooDeep(const api::ParsedFollowup& root) {
  std::vector<std::pair<const api::ParsedFollowup*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    if (depth > kMaxThenDepth) return true;
    for (const api::ParsedFollowup& t : at->then) todo.push_back({&t, depth + 1});
  }
  return false;
}

}  // namespace

Result<Followup> FollowupFrom(const api::ParsedFollowup& f) {
  if (thenTooDeep(f)) return Errorf("followup: then nested more than %d levels", kMaxThenDepth);
  return followupFrom(f);
}

Result<signal::Note> NoteFrom(const api::Note& n) {
  signal::json::Value v = signal::json::Value::object();
  v["key"] = n.key;
  signal::json::Value args = signal::json::Value::array();
  for (const std::string& a : n.args) {
    KVN_ASSIGN_OR_RETURN(signal::json::Value arg, signal::json::Parse(a), "note %q", n.key);
    args.push_back(std::move(arg));
  }
  v["args"] = std::move(args);
  return signal::NoteFromJSON(signal::json::Dump(v));
}

Server::Server(std::shared_ptr<api::Client> client, UsualSymbol usual_symbol)
    : client_(std::move(client)), usual_symbol_(std::move(usual_symbol)), serial_(++gSerial) {}

Server::~Server() {
  tLast.erase(serial_);
}

api::ReadingFields Server::fieldsFor(std::string_view source_id) const {
  api::ReadingFields f;
  f.source = std::string(source_id);
  if (usual_symbol_) {
    if (std::optional<std::string> usual = usual_symbol_(source_id)) {
      f = api::WithUsualSymbol(std::move(f), *usual);
    }
  }
  return f;
}

Result<std::vector<Signal>> Server::finish(Result<api::Reading> got, std::string_view source_id,
                                           std::string_view text) {
  Last& last = tLast[serial_];
  last = Last{};
  if (!got.ok()) return std::move(got).error();
  KVN_ASSIGN_OR_RETURN(std::optional<signal::Note> why, optionalNote(got->Why));
  if (got->Followup) {
    KVN_ASSIGN_OR_RETURN(Followup f, FollowupFrom(*got->Followup));
    last.followup = std::move(f);
  }
  last.why = std::move(why);
  return convertReadings(source_id, text, got->Signals);
}

Result<std::vector<Signal>> Server::Parse(const Context& ctx, std::string_view source_id,
                                          std::string_view text) {
  return finish(client_->Parse(ctx, text, fieldsFor(source_id)), source_id, text);
}

Result<std::vector<Signal>> Server::ParseDry(const Context& ctx, std::string_view source_id,
                                             std::string_view text, std::int64_t dry_run_id) {
  return finish(client_->ParseDry(ctx, text, dry_run_id, fieldsFor(source_id)), source_id, text);
}

std::optional<Followup> Server::LastFollowup() {
  auto it = tLast.find(serial_);
  return it != tLast.end() ? it->second.followup : std::nullopt;
}

std::optional<signal::Note> Server::LastWhy() {
  auto it = tLast.find(serial_);
  return it != tLast.end() ? it->second.why : std::nullopt;
}

Result<std::vector<DryReading>> Server::ParseDryBatch(const Context& ctx,
                                                      std::string_view source_id,
                                                      std::span<const std::string> texts,
                                                      std::int64_t dry_run_id) {
  std::vector<std::string> all(texts.begin(), texts.end());
  KVN_ASSIGN_OR_RETURN(std::vector<api::BatchReading> readings,
                       client_->ParseDryBatch(ctx, all, dry_run_id, fieldsFor(source_id)));
  // The client answers one reading per text; anything else would pair readings with the
  // wrong messages.
  if (readings.size() != all.size()) {
    return Errorf("batch read: %d readings for %d messages", readings.size(), all.size());
  }
  std::vector<DryReading> out;
  out.reserve(readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const api::BatchReading& r = readings[i];
    DryReading d;
    if (!r.Error.empty()) {
      d.Err = Error(r.Error);
      out.push_back(std::move(d));
      continue;
    }
    Result<std::vector<Signal>> sigs = convertReadings(source_id, all[i], r.Signals);
    if (sigs.ok()) {
      d.Signals = std::move(*sigs);
    } else {
      d.Err = sigs.error();
    }
    Result<std::optional<signal::Note>> why = optionalNote(r.Why);
    if (why.ok()) {
      d.Why = std::move(*why);
    } else if (!d.Err) {
      d.Err = why.error();
    }
    d.ParseID = r.ParseID;
    if (r.Signals.empty() && r.Followup) {
      Result<Followup> f = FollowupFrom(*r.Followup);
      if (f.ok()) {
        d.Followup = std::move(*f);
      } else if (!d.Err) {
        d.Err = f.error();
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace kvn::parse
