// The reading endpoints: single, dry-run and batched readings, dry runs on the website
// and the webhook hand-over.
#include <cmath>

#include "api/client.h"
#include "api/client_shared.h"
#include "api/json_internal.h"
#include "base/numbers.h"
#include "base/unicode.h"

namespace kvn::api {

using wire::json;

ReadingFields WithUsualSymbol(ReadingFields fields, std::string_view symbol) {
  // Unicode white space is trimmed from both ends. usual_symbol is set even when nothing is left
  // after trimming.
  fields.usual_symbol = std::string(TrimUnicodeSpace(symbol));
  return fields;
}

namespace {

// The batch status is asked for after at most 10 seconds, sooner if the bell fires.
constexpr auto kBatchPoll = std::chrono::seconds(10);

// analysis is sent with every reading. usual_symbol goes whenever it is set, even as an empty
// string after trimming; source goes only when it is non-empty.
void usualFields(json& body, const ReadingFields& f) {
  body["analysis"] = true;
  if (f.usual_symbol) body["usual_symbol"] = std::string(TrimUnicodeSpace(*f.usual_symbol));
  if (!f.source.empty()) body["source"] = f.source;
}

// Each args element is re-encoded to compact JSON text whatever its type, so 5 becomes "5" and "x"
// becomes "\"x\"".
Result<Note> readNote(const json& v) {
  if (!v.is_object()) return Errorf("json: a note is %s, not an object", v.type_name());
  Note n;
  KVN_RETURN_IF_ERROR(wire::Read(v, "key", n.key));
  // An absent or null args leaves the list empty; any other non-list is an error.
  if (auto it = v.find("args"); it != v.end() && !it->is_null()) {
    if (!it->is_array())
      return Errorf("json: member %q is %s, not a list", "args", it->type_name());
    for (const json& a : *it) {
      KVN_ASSIGN_OR_RETURN(std::string text, wire::Encode(a));
      n.args.push_back(std::move(text));
    }
  }
  return n;
}

// An absent or null member gives an empty optional, and a present one of the wrong shape is an
// error.
Result<std::optional<Note>> readOptionalNote(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<Note>();
  KVN_ASSIGN_OR_RETURN(Note n, readNote(*it));
  return std::optional<Note>(std::move(n));
}

// Follow-ups nest through "then", each one read by this same function. Decode's depth limit bounds
// the recursion.
Result<ParsedFollowup> readFollowup(const json& v) {
  if (!v.is_object()) return Errorf("json: a follow-up is %s, not an object", v.type_name());
  ParsedFollowup f;
  KVN_RETURN_IF_ERROR(wire::Read(v, "action", f.action));
  KVN_RETURN_IF_ERROR(wire::Read(v, "symbol", f.symbol));
  KVN_RETURN_IF_ERROR(wire::Read(v, "price", f.price));
  KVN_RETURN_IF_ERROR(wire::Read(v, "pips", f.pips));
  KVN_RETURN_IF_ERROR(wire::Read(v, "fraction", f.fraction));
  if (auto it = v.find("then"); it != v.end() && !it->is_null()) {
    if (!it->is_array())
      return Errorf("json: member %q is %s, not a list", "then", it->type_name());
    for (const json& t : *it) {
      KVN_ASSIGN_OR_RETURN(ParsedFollowup next, readFollowup(t));
      f.then.push_back(std::move(next));
    }
  }
  return f;
}

Result<std::optional<ParsedFollowup>> readOptionalFollowup(const json& obj) {
  auto it = obj.find("followup");
  if (it == obj.end() || it->is_null()) return std::optional<ParsedFollowup>();
  KVN_ASSIGN_OR_RETURN(ParsedFollowup f, readFollowup(*it));
  return std::optional<ParsedFollowup>(std::move(f));
}

// The sign is dropped and zero means "not given": -1.5 gives 1.5, and 0 or -0 gives nullopt.
std::optional<double> absOrNone(std::optional<double> v) {
  if (!v) return v;
  double a = std::fabs(*v);
  if (a == 0) return std::nullopt;
  return a;
}

// Zeros are dropped and signs removed: {-20, 0, 40} gives {20, 40}. A NaN is dropped as well,
// since NaN > 0 is false.
std::vector<double> absPositive(const std::vector<double>& vs) {
  std::vector<double> out;
  for (double v : vs) {
    if (double a = std::fabs(v); a > 0) out.push_back(a);
  }
  return out;
}

void normalise(ParsedSignal& s) {
  s.sl_percent = absOrNone(s.sl_percent);
  s.tp_percents = absPositive(s.tp_percents);
  s.sl_pips = absOrNone(s.sl_pips);
  s.tp_pips = absPositive(s.tp_pips);
  // An entry range is kept only when both ends are present; one end alone is discarded.
  if (!s.entry_low || !s.entry_high) {
    s.entry_low.reset();
    s.entry_high.reset();
  }
}

// One signal object, read from its exact text, with its Raw text and the reading's id.
Result<ParsedSignal> readSignal(std::string_view raw, std::int64_t parse_id) {
  // The exact text is decoded again here, so that Raw below holds the signal as the service wrote
  // it.
  KVN_ASSIGN_OR_RETURN(json v, wire::Decode(raw));
  if (!v.is_object()) return Errorf("json: a signal is %s, not an object", v.type_name());
  ParsedSignal s;
  KVN_RETURN_IF_ERROR(wire::Read(v, "symbol", s.symbol));
  KVN_RETURN_IF_ERROR(wire::Read(v, "side", s.side));
  KVN_RETURN_IF_ERROR(wire::Read(v, "entry", s.entry));
  KVN_RETURN_IF_ERROR(wire::Read(v, "sl", s.sl));
  KVN_RETURN_IF_ERROR(wire::Read(v, "tps", s.tps));
  KVN_RETURN_IF_ERROR(wire::Read(v, "sl_percent", s.sl_percent));
  KVN_RETURN_IF_ERROR(wire::Read(v, "tp_percents", s.tp_percents));
  KVN_RETURN_IF_ERROR(wire::Read(v, "entry_low", s.entry_low));
  KVN_RETURN_IF_ERROR(wire::Read(v, "entry_high", s.entry_high));
  KVN_RETURN_IF_ERROR(wire::Read(v, "sl_pips", s.sl_pips));
  KVN_RETURN_IF_ERROR(wire::Read(v, "tp_pips", s.tp_pips));
  KVN_RETURN_IF_ERROR(wire::Read(v, "runner", s.runner));
  KVN_RETURN_IF_ERROR(wire::Read(v, "analysis", s.analysis));
  if (auto it = v.find("dropped_tps"); it != v.end() && !it->is_null()) {
    if (!it->is_array())
      return Errorf("json: member %q is %s, not a list", "dropped_tps", it->type_name());
    for (const json& d : *it) {
      if (!d.is_object())
        return Errorf("json: a dropped take-profit is %s, not an object", d.type_name());
      DroppedTP tp;
      KVN_RETURN_IF_ERROR(wire::Read(d, "n", tp.n));
      KVN_RETURN_IF_ERROR(wire::Read(d, "price", tp.price));
      s.dropped_tps.push_back(tp);
    }
  }
  if (auto it = v.find("notes"); it != v.end() && !it->is_null()) {
    if (!it->is_array())
      return Errorf("json: member %q is %s, not a list", "notes", it->type_name());
    for (const json& n : *it) {
      KVN_ASSIGN_OR_RETURN(Note note, readNote(n));
      s.notes.push_back(std::move(note));
    }
  }
  s.Raw = std::string(raw);
  s.ParseID = parse_id;
  // normalise runs after Raw is set, so Raw keeps the signs and zeros as sent while the fields are
  // cleaned.
  normalise(s);
  return s;
}

// The signals of a list text (each element read from its own exact text).
Result<std::vector<ParsedSignal>> readSignals(std::string_view list_raw, std::int64_t parse_id) {
  std::vector<ParsedSignal> out;
  // Each element's own text is sliced from the list, so every Raw is exactly that element's text.
  for (std::string_view raw : wire::RawElements(list_raw)) {
    KVN_ASSIGN_OR_RETURN(ParsedSignal s, readSignal(raw, parse_id));
    out.push_back(std::move(s));
  }
  return out;
}

bool isNullText(std::string_view raw) {
  // Spaces around the value are ignored, so " null " counts as null.
  return TrimSpace(raw) == "null";
}

}  // namespace

Result<Reading> Client::readOne(const Context& ctx, std::string body) {
  // Clearing first means a failed call leaves no follow-up or note from an earlier reading behind.
  last_followup_.store(nullptr);
  last_why_.store(nullptr);
  // The answer record (its id, follow-up, note and where its signals stand) is read by
  // the frame, so that an answer of the wrong shape is a bad answer; the signal objects
  // are read afterwards from their exact texts.
  Reading r;
  std::int64_t parse_id = 0;
  std::string text;
  std::optional<std::string_view> list;
  // The decode lambda checks the frame's shape, and the answer text is copied only once every
  // check has passed.
  auto decode = [&](std::string_view t) -> Status {
    KVN_ASSIGN_OR_RETURN(json a, wire::Decode(t));
    if (!a.is_object()) return Errorf("json: the answer is %s, not an object", a.type_name());
    KVN_RETURN_IF_ERROR(wire::Read(a, "parse_id", parse_id));
    KVN_ASSIGN_OR_RETURN(r.Followup, readOptionalFollowup(a));
    KVN_ASSIGN_OR_RETURN(r.Why, readOptionalNote(a, "why"));
    // Only the type of the signals member is checked here; its elements are read later from the
    // raw text.
    if (auto it = a.find("signals"); it != a.end() && !it->is_null() && !it->is_array()) {
      return Errorf("json: member %q is %s, not a list", "signals", it->type_name());
    }
    text = std::string(t);
    return OkStatus();
  };
  KVN_RETURN_IF_ERROR(call(ctx, "POST", "/api/app/parse", body, decode));

  if (r.Followup) r.Followup->ParseID = parse_id;
  // The stored copies are immutable and shared, so LastFollowup and LastWhy can copy them out from
  // any thread.
  last_followup_.store(r.Followup ? std::make_shared<const ParsedFollowup>(*r.Followup) : nullptr);
  last_why_.store(r.Why ? std::make_shared<const Note>(*r.Why) : nullptr);

  // A non-null "signals" takes precedence, and an empty list "[]" gives no signals without falling
  // back. Only an absent or null "signals" falls back to a single "signal" member.
  list = wire::RawMember(text, "signals");
  if (list && !isNullText(*list)) {
    KVN_ASSIGN_OR_RETURN(r.Signals, readSignals(*list, parse_id));
  } else if (std::optional<std::string_view> one = wire::RawMember(text, "signal");
             one && !isNullText(*one)) {
    KVN_ASSIGN_OR_RETURN(ParsedSignal s, readSignal(*one, parse_id));
    r.Signals.push_back(std::move(s));
  }
  return r;
}

Result<Reading> Client::Parse(const Context& ctx, std::string_view text, const ReadingFields& f) {
  json body{{"text", std::string(text)}};
  usualFields(body, f);
  KVN_ASSIGN_OR_RETURN(std::string encoded, wire::Encode(body));
  return readOne(ctx, std::move(encoded));
}

Result<Reading> Client::ParseDry(const Context& ctx, std::string_view text, std::int64_t dry_run,
                                 const ReadingFields& f) {
  json body{{"text", std::string(text)}, {"dry_run", dry_run}};
  usualFields(body, f);
  KVN_ASSIGN_OR_RETURN(std::string encoded, wire::Encode(body));
  return readOne(ctx, std::move(encoded));
}

std::optional<ParsedFollowup> Client::LastFollowup() const {
  // The result is a copy, so the caller never sees a later reading replace it.
  auto p = last_followup_.load();
  return p ? std::optional<ParsedFollowup>(*p) : std::nullopt;
}

std::optional<Note> Client::LastWhy() const {
  auto p = last_why_.load();
  return p ? std::optional<Note>(*p) : std::nullopt;
}

void Client::BatchRung() {
  shared_->ring();
}

namespace {

// The state of a batch, each answer read over the previous one.
struct BatchState {
  // A batch id of 0 means the first answer came with no batch to poll, and the results are read at
  // once.
  std::int64_t batch = 0;
  std::string status;
  std::string error;
  // From the latest answer that carried "results": each result without its signals, and
  // the exact texts of each result's signal objects.
  std::vector<BatchReading> readings;
  std::vector<std::vector<std::string>> signals;
};

// Reading goes into a copy that replaces st only when the whole answer has been read, so a bad
// answer leaves the previous state as it was.
Status readBatchAnswer(std::string_view text, BatchState& st) {
  KVN_ASSIGN_OR_RETURN(json a, wire::Decode(text));
  if (!a.is_object()) return Errorf("json: the answer is %s, not an object", a.type_name());
  BatchState next = st;
  KVN_RETURN_IF_ERROR(wire::Read(a, "batch", next.batch));
  KVN_RETURN_IF_ERROR(wire::Read(a, "status", next.status));
  KVN_RETURN_IF_ERROR(wire::Read(a, "error", next.error));
  // An answer without "results" keeps the readings from the previous answer; an answer with them
  // replaces them all.
  if (auto it = a.find("results"); it != a.end() && !it->is_null()) {
    if (!it->is_array())
      return Errorf("json: member %q is %s, not a list", "results", it->type_name());
    next.readings.clear();
    next.signals.clear();
    std::optional<std::string_view> list = wire::RawMember(text, "results");
    // Decode has already accepted the text and seen a "results" list, so the "[]" fallback only
    // guards the optional.
    for (std::string_view raw : wire::RawElements(list.value_or("[]"))) {
      KVN_ASSIGN_OR_RETURN(json v, wire::Decode(raw));
      if (!v.is_object()) return Errorf("json: a batch result is %s, not an object", v.type_name());
      BatchReading b;
      KVN_RETURN_IF_ERROR(wire::Read(v, "parse_id", b.ParseID));
      KVN_RETURN_IF_ERROR(wire::Read(v, "error", b.Error));
      KVN_ASSIGN_OR_RETURN(b.Followup, readOptionalFollowup(v));
      KVN_ASSIGN_OR_RETURN(b.Why, readOptionalNote(v, "why"));
      std::vector<std::string> raws;
      if (auto s = v.find("signals"); s != v.end() && !s->is_null()) {
        if (!s->is_array())
          return Errorf("json: member %q is %s, not a list", "signals", s->type_name());
        // The signal texts are only kept here; they are read after the loop, with each reading's
        // parse id.
        for (std::string_view r : wire::RawElements(*wire::RawMember(raw, "signals"))) {
          raws.emplace_back(r);
        }
      }
      next.readings.push_back(std::move(b));
      next.signals.push_back(std::move(raws));
    }
  }
  st = std::move(next);
  return OkStatus();
}

}  // namespace

Result<std::vector<BatchReading>> Client::ParseDryBatch(const Context& ctx,
                                                        const std::vector<std::string>& texts,
                                                        std::int64_t dry_run,
                                                        const ReadingFields& f) {
  // A fresh bell is taken before the first request and again after each wait, before the next GET.
  std::shared_ptr<Shared::Signal> bell = shared_->next();
  json body{{"texts", texts}, {"dry_run", dry_run}, {"async", true}};
  usualFields(body, f);
  KVN_ASSIGN_OR_RETURN(std::string encoded, wire::Encode(body));

  BatchState st;
  auto decode = [&st](std::string_view t) { return readBatchAnswer(t, st); };
  KVN_RETURN_IF_ERROR(
      call(ctx, "POST", "/api/app/parse/batch", encoded, decode, CallOptions{.slow = true}));

  while (st.batch > 0) {
    if (st.status == "done") break;
    // A failed batch returns the error text the service gave; a done batch ends the loop.
    if (st.status == "failed") return Errorf("batch read: %s", st.error);
    {
      std::unique_lock lk(bell->mu);
      Result<bool> woke = shared_->clock->Wait(
          ctx, lk, bell->cv, shared_->clock->Now() + kBatchPoll, [&] { return bell->fired; });
      if (!woke.ok()) return woke.error();
    }
    bell = shared_->next();
    Status s =
        call(ctx, "GET", "/api/app/parse/batch/" + std::to_string(st.batch), std::nullopt, decode);
    // An unreachable service is tolerated while ctx is alive: the loop waits again and asks again.
    // Any other failure ends the batch.
    if (!s.ok() && !(Unreachable(s.error()) && !ctx.Done())) return s.error();
  }

  // Every message needs exactly one reading: 3 texts and 2 readings is an error.
  if (st.readings.size() != texts.size()) {
    return Errorf("batch read: %d readings for %d messages", st.readings.size(), texts.size());
  }
  for (std::size_t i = 0; i < st.readings.size(); ++i) {
    for (const std::string& raw : st.signals[i]) {
      KVN_ASSIGN_OR_RETURN(ParsedSignal sig, readSignal(raw, st.readings[i].ParseID));
      st.readings[i].Signals.push_back(std::move(sig));
    }
  }
  return std::move(st.readings);
}

namespace {

// Sets body[key] to the JSON text `text` unless it is empty or "null" (or, when
// `drop_empty`, an empty object or list); a text that is not JSON is an error naming the
// key.
Status putValue(json& body, std::string_view key, std::string_view text, bool drop_empty) {
  // "" and "null" add nothing. "{}" or "[]" add nothing only with drop_empty. A text such as
  // "{\"a\":1}" is added as the parsed object, not as a string.
  if (TrimSpace(text).empty()) return OkStatus();
  KVN_ASSIGN_OR_RETURN(json v, wire::Decode(text), "%s", key);
  if (v.is_null()) return OkStatus();
  if (drop_empty && (v.is_object() || v.is_array()) && v.empty()) return OkStatus();
  body[std::string(key)] = std::move(v);
  return OkStatus();
}

Status putObject(json& body, std::string_view key, std::string_view text) {
  return putValue(body, key, text, true);
}

}  // namespace

Result<Reported> Client::CorrectParse(const Context& ctx, const Correction& c) {
  // parsed, proposed and context are dropped when empty or null. note, signal_id and log are
  // dropped when they are empty strings.
  json body{{"text", c.text}, {"kind", c.kind}};
  KVN_RETURN_IF_ERROR(putObject(body, "parsed", c.parsed));
  KVN_RETURN_IF_ERROR(putObject(body, "proposed", c.proposed));
  if (!c.note.empty()) body["note"] = c.note;
  if (!c.signal_id.empty()) body["signal_id"] = c.signal_id;
  KVN_RETURN_IF_ERROR(putObject(body, "context", c.context));
  if (!c.log.empty()) body["log"] = c.log;
  KVN_ASSIGN_OR_RETURN(std::string encoded, wire::Encode(body));
  Reported out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "POST", "/api/app/parse/corrections", encoded, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::Decode(t));
        if (!a.is_object()) return Errorf("json: the answer is %s, not an object", a.type_name());
        KVN_RETURN_IF_ERROR(wire::Read(a, "ticket", out.ticket));
        return wire::Read(a, "ticket_id", out.ticket_id);
      }));
  return out;
}

Result<DryRunInfo> Client::StartDryRun(const Context& ctx, std::string_view source,
                                       std::string_view listener, std::string_view chat_title,
                                       std::int64_t limit) {
  json body{{"source", std::string(source)},
            {"limit", limit},
            {"listener", std::string(listener)},
            {"chat_title", std::string(chat_title)}};
  KVN_ASSIGN_OR_RETURN(std::string encoded, wire::Encode(body));
  DryRunInfo info;
  KVN_RETURN_IF_ERROR(
      call(ctx, "POST", "/api/app/dryruns", encoded, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::Decode(t));
        if (!a.is_object()) return Errorf("json: the answer is %s, not an object", a.type_name());
        KVN_RETURN_IF_ERROR(wire::Read(a, "id", info.id));
        return wire::Read(a, "budget", info.budget);
      }));
  return info;
}

Status Client::FinishDryRun(const Context& ctx, std::int64_t id, const DryRunReport& report) {
  json body{{"status", report.status}, {"messages", report.messages}};
  // drop_empty is false here, so an empty summary or results object or list is still sent.
  KVN_RETURN_IF_ERROR(putValue(body, "summary", report.summary, false));
  KVN_RETURN_IF_ERROR(putValue(body, "results", report.results, false));
  if (!report.error.empty()) body["error"] = report.error;
  KVN_ASSIGN_OR_RETURN(std::string encoded, wire::Encode(body));
  return call(ctx, "PUT", "/api/app/dryruns/" + std::to_string(id), encoded, nullptr);
}

Result<HookReading> Client::ReadForHook(const Context& ctx, std::string_view source,
                                        std::string_view text, std::string_view usual_symbol) {
  json body{{"text", std::string(text)},
            {"source", std::string(source)},
            {"detail", true},
            {"analysis", true},
            {"usual_symbol", std::string(usual_symbol)}};
  KVN_ASSIGN_OR_RETURN(std::string encoded, wire::Encode(body));
  HookReading r;
  KVN_RETURN_IF_ERROR(
      call(ctx, "POST", "/api/app/parse", encoded, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::Decode(t));
        if (!a.is_object()) return Errorf("json: the answer is %s, not an object", a.type_name());
        KVN_RETURN_IF_ERROR(wire::Read(a, "parse_id", r.ParseID));
        // The symbol is taken from the first signal, and every further signal only confirms that
        // Signal is set.
        if (auto it = a.find("signals"); it != a.end() && !it->is_null()) {
          if (!it->is_array())
            return Errorf("json: member %q is %s, not a list", "signals", it->type_name());
          for (const json& e : *it) {
            if (!e.is_object()) return Errorf("json: a signal is %s, not an object", e.type_name());
            std::string symbol;
            KVN_RETURN_IF_ERROR(wire::Read(e, "symbol", symbol));
            if (!r.Signal) r.Symbol = std::move(symbol);
            r.Signal = true;
          }
          // With at least one signal the follow-up is not looked at. An empty list or no list
          // falls through to the follow-up's symbol.
          if (r.Signal) return OkStatus();
        }
        if (auto it = a.find("followup"); it != a.end() && it->is_object()) {
          return wire::Read(*it, "symbol", r.Symbol);
        }
        return OkStatus();
      }));
  return r;
}

Status Client::HandOver(const Context& ctx, const HookMessage& msg) {
  json meta{{"id", msg.message.id}};
  // A reply_to of 0 is left out, and each time field goes only when set, written in RFC 3339.
  if (msg.message.reply_to != 0) meta["reply_to"] = msg.message.reply_to;
  if (msg.message.posted_at) meta["posted_at"] = FormatRFC3339(*msg.message.posted_at);
  if (msg.message.edited_at) meta["edited_at"] = FormatRFC3339(*msg.message.edited_at);
  if (msg.message.deleted_at) meta["deleted_at"] = FormatRFC3339(*msg.message.deleted_at);
  if (!msg.message.text.empty()) meta["text"] = msg.message.text;
  // The image bytes are sent as padded standard Base64 text.
  if (!msg.message.image.empty())
    meta["image"] = wire::Base64(std::string_view(
        reinterpret_cast<const char*>(msg.message.image.data()), msg.message.image.size()));
  json body{{"source", msg.source}, {"message", std::move(meta)}};
  // A parse_id of 0 is left out; the price object goes whole or not at all.
  if (msg.parse_id != 0) body["parse_id"] = msg.parse_id;
  if (!msg.media.empty()) body["media"] = msg.media;
  if (msg.price) {
    body["price"] = json{{"symbol", msg.price->symbol},
                         {"bid", msg.price->bid},
                         {"ask", msg.price->ask},
                         {"digits", msg.price->digits}};
  }
  KVN_ASSIGN_OR_RETURN(std::string encoded, wire::Encode(body));
  return call(ctx, "POST", "/api/app/webhook", encoded, nullptr);
}

}  // namespace kvn::api
