// The support, progression, live-link and data endpoints.
#include "api/service.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <array>
#include <utility>

#include "api/client.h"
#include "api/device.h"
#include "api/json_internal.h"
#include "api/records_internal.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/numbers.h"

namespace kvn::api {

using wire::json;

namespace {

// Builds the error used throughout this file for a value of the wrong JSON kind. `what` names the
// value, `v.type_name()` reports the kind it really has, and `want` names the kind expected.
Error notA(std::string_view what, const json& v, std::string_view want) {
  return Errorf("json: %s is %s, not %s", what, v.type_name(), want);
}

// The member `key` when present and not null, else nullptr.
const json* present(const json& obj, std::string_view key) {
  // A null member counts as absent, so optional members sent as null are skipped by callers rather
  // than failing their type checks.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The exact text of the member `key` of the object text, "" when absent or null.
std::string rawOf(std::string_view text, std::string_view key) {
  // The member's text is cut from the undecoded text, so nested content is kept byte for byte
  // rather than re-encoded. A literal null is folded into "", so callers test for an empty result
  // to mean absent.
  std::optional<std::string_view> raw = wire::RawMember(text, key);
  if (!raw || *raw == "null") return "";
  return std::string(*raw);
}

// Fills a language-to-text map. An absent or null member succeeds and leaves `out` as it was.
// Entries are written one by one, so a non-string entry fails the read but leaves the entries
// before it in `out`. A repeated language key overwrites the earlier text.
Status readNames(const json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const json* v = present(obj, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_object()) return notA(Format("member %q", key), *v, "an object");
  for (const auto& [lang, text] : v->items()) {
    if (!text.is_string()) return notA(Format("member %q", key), text, "a map of texts");
    out[lang] = text.get<std::string>();
  }
  return OkStatus();
}

// `out` is set only when the member is present and not null, and is otherwise left empty rather
// than set to 0. This lets callers tell a missing value from a zero.
Status readOptInt(const json& obj, std::string_view key, std::optional<std::int64_t>& out) {
  if (present(obj, key) == nullptr) return OkStatus();
  std::int64_t v = 0;
  KVN_RETURN_IF_ERROR(wire::Read(obj, key, v));
  out = v;
  return OkStatus();
}

// The member is read as text first. An empty text leaves `out` unchanged, so the caller's default
// time stands. Any other text must parse as RFC 3339 or the read fails with the offending text in
// the message.
Status readTime(const json& obj, std::string_view key, TimePoint& out) {
  std::string text;
  KVN_RETURN_IF_ERROR(wire::Read(obj, key, text));
  if (text.empty()) return OkStatus();
  std::optional<TimePoint> t = ParseRFC3339(text);
  if (!t) return Errorf("json: member %q is no time: %q", key, text);
  out = *t;
  return OkStatus();
}

// Fields are read in order and the first failure ends the read, leaving earlier fields of `b`
// already set. `name` is the only field read as a language map.
Status readBadge(const json& v, Badge& b) {
  if (!v.is_object()) return notA("a badge", v, "an object");
  KVN_RETURN_IF_ERROR(wire::Read(v, "earned_at", b.earned_at));
  KVN_RETURN_IF_ERROR(wire::Read(v, "rarity", b.rarity));
  KVN_RETURN_IF_ERROR(wire::Read(v, "rank", b.rank));
  KVN_RETURN_IF_ERROR(wire::Read(v, "family", b.family));
  KVN_RETURN_IF_ERROR(readNames(v, "name", b.name));
  return wire::Read(v, "url", b.url);
}

// Same pattern as readBadge: the value must be an object, and fields are filled in order until the
// first failure.
Status readSeasonResult(const json& v, SeasonResult& s) {
  if (!v.is_object()) return notA("a season result", v, "an object");
  KVN_RETURN_IF_ERROR(wire::Read(v, "key", s.key));
  KVN_RETURN_IF_ERROR(readNames(v, "name", s.name));
  KVN_RETURN_IF_ERROR(wire::Read(v, "tier", s.tier));
  KVN_RETURN_IF_ERROR(wire::Read(v, "rank", s.rank));
  return wire::Read(v, "players", s.players);
}

// Reads one element of a ticket's `messages` list. A non-object element fails the whole ticket.
Status readTicketMessage(const json& v, TicketMessage& m) {
  if (!v.is_object()) return notA("a ticket message", v, "an object");
  KVN_RETURN_IF_ERROR(wire::Read(v, "id", m.id));
  KVN_RETURN_IF_ERROR(wire::Read(v, "author", m.author));
  KVN_RETURN_IF_ERROR(wire::Read(v, "name", m.name));
  KVN_RETURN_IF_ERROR(wire::Read(v, "body", m.body));
  KVN_RETURN_IF_ERROR(wire::Read(v, "has_log", m.has_log));
  return wire::Read(v, "at", m.at);
}

// A ticket from its object text (its `report` is kept as the exact text).
Status readTicket(std::string_view text, Ticket& t) {
  // The ticket is decoded here from its own text because `report` must be cut from that same text
  // by rawOf. It is stored verbatim, or "" when absent or null.
  KVN_ASSIGN_OR_RETURN(json v, wire::Decode(text));
  if (!v.is_object()) return notA("a ticket", v, "an object");
  KVN_RETURN_IF_ERROR(wire::Read(v, "id", t.id));
  KVN_RETURN_IF_ERROR(wire::Read(v, "ref", t.ref));
  KVN_RETURN_IF_ERROR(wire::Read(v, "kind", t.kind));
  KVN_RETURN_IF_ERROR(wire::Read(v, "subject", t.subject));
  KVN_RETURN_IF_ERROR(wire::Read(v, "status", t.status));
  KVN_RETURN_IF_ERROR(wire::Read(v, "category", t.category));
  KVN_RETURN_IF_ERROR(wire::Read(v, "signal_id", t.signal_id));
  t.report = rawOf(text, "report");
  KVN_RETURN_IF_ERROR(wire::Read(v, "unread", t.unread));
  KVN_RETURN_IF_ERROR(wire::Read(v, "created_at", t.created_at));
  KVN_RETURN_IF_ERROR(wire::Read(v, "updated_at", t.updated_at));
  // An absent or null `messages` member means no messages. Each element is appended with
  // emplace_back before it is read, so a failing element leaves a partly filled message at the end
  // of `t.messages`.
  if (const json* list = present(v, "messages")) {
    if (!list->is_array()) return notA("member \"messages\"", *list, "a list");
    for (const json& m : *list) {
      KVN_RETURN_IF_ERROR(readTicketMessage(m, t.messages.emplace_back()));
    }
  }
  return OkStatus();
}

// The exact texts of the elements of the list member `key` of an object text; an error
// when the member is there and not a list.
Result<std::vector<std::string_view>> listTexts(const json& obj, std::string_view text,
                                                std::string_view key) {
  // The kind is checked on the decoded value before the raw text is sliced. The returned views
  // point into `text` and are valid only while it lives. An absent or null member gives an empty
  // list, as does a raw member that wire::RawMember cannot find.
  const json* v = present(obj, key);
  if (v == nullptr) return std::vector<std::string_view>();
  if (!v->is_array()) return notA(Format("member %q", key), *v, "a list");
  std::optional<std::string_view> raw = wire::RawMember(text, key);
  return raw ? wire::RawElements(*raw) : std::vector<std::string_view>();
}

// The `data` member of an answer text, which must be an object: the exact text.
Result<std::string> dataObject(std::string_view text) {
  // Unlike most members in this file, a missing or null `data` is an error here. The result is the
  // raw object text, which readTicket decodes again.
  KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(text));
  const json* d = present(a, "data");
  if (d == nullptr) return Error("json: the answer has no \"data\"");
  if (!d->is_object()) return notA("member \"data\"", *d, "an object");
  return rawOf(text, "data");
}

// Gives every request body in this file one call point to wire::Encode.
Result<std::string> encode(const json& v) {
  return wire::Encode(v);
}

// Keeps the caller's order of ids. An empty vector gives an empty JSON list, not null.
json idList(const std::vector<std::int64_t>& ids) {
  json list = json::array();
  for (std::int64_t id : ids) list.push_back(id);
  return list;
}

// Sets key to a text member only when the text is not empty.
void putText(json& obj, std::string_view key, const std::string& v) {
  // Leaving the member out, rather than sending "", means the request carries only the fields the
  // caller filled.
  if (!v.empty()) obj[std::string(key)] = v;
}

// EVP_Digest with SHA-256 sets `len` to 32, which becomes 64 hex digits. On failure "" is
// returned, and that can never equal a 64-digit challenge in SolveCaptcha.
std::string hexSHA256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  return HexEncode(std::span<const std::uint8_t>(digest.data(), len));
}

// Walks a value, making every empty list null.
json nullEmptyLists(json v) {
  if (v.is_object()) {
    for (auto& [k, m] : v.items()) m = nullEmptyLists(std::move(m));
  } else if (v.is_array()) {
    if (v.empty()) return nullptr;
    for (auto& e : v) e = nullEmptyLists(std::move(e));
  }
  return v;
}

// A page of payloads: `data` (objects with `payload`) and `meta.last_page`.
Status readPayloadPage(std::string_view text, PayloadPage& out) {
  // Each `data` element must be an object. Its `payload` is kept as raw text with empty lists made
  // null. `out.payloads` is appended to, not cleared. `meta` is optional, and `last_page` is read
  // only when `meta` is present.
  KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(text));
  KVN_ASSIGN_OR_RETURN(std::vector<std::string_view> entries, listTexts(a, text, "data"));
  for (std::string_view e : entries) {
    KVN_ASSIGN_OR_RETURN(json entry, wire::Decode(e));
    if (!entry.is_object()) return notA("an entry", entry, "an object");
    std::string payload = rawOf(e, "payload");
    // A missing or null payload is stored as the text "null", so every entry yields exactly one
    // element and positions stay in step with the page's entries.
    out.payloads.push_back(payload.empty() ? "null" : EmptyListsAsNull(payload));
  }
  if (const json* meta = present(a, "meta")) {
    if (!meta->is_object()) return notA("member \"meta\"", *meta, "an object");
    KVN_RETURN_IF_ERROR(wire::Read(*meta, "last_page", out.last_page));
  }
  return OkStatus();
}

}  // namespace

// --- progression ---

namespace {

// Fields are read in order, and the first failure ends the read with the earlier fields of `p`
// set. `season`, `rank` and `look` are kept as raw text. Of those three, only `rank` is checked to
// be an object first.
Status readProgression(std::string_view text, Progression& p) {
  KVN_ASSIGN_OR_RETURN(json v, wire::Decode(text));
  if (!v.is_object()) return notA("a progression", v, "an object");
  KVN_RETURN_IF_ERROR(wire::Read(v, "level", p.level));
  KVN_RETURN_IF_ERROR(wire::Read(v, "title", p.title));
  KVN_RETURN_IF_ERROR(readNames(v, "title_names", p.title_names));
  KVN_RETURN_IF_ERROR(wire::Read(v, "band", p.band));
  KVN_RETURN_IF_ERROR(wire::Read(v, "xp", p.xp));
  KVN_RETURN_IF_ERROR(wire::Read(v, "season_xp", p.season_xp));
  KVN_RETURN_IF_ERROR(readOptInt(v, "next_xp", p.next_xp));
  KVN_RETURN_IF_ERROR(wire::Read(v, "level_xp", p.level_xp));
  KVN_RETURN_IF_ERROR(readOptInt(v, "next_level_xp", p.next_level_xp));
  KVN_RETURN_IF_ERROR(wire::Read(v, "streak_days", p.streak_days));
  KVN_RETURN_IF_ERROR(wire::Read(v, "shields", p.shields));
  p.season = rawOf(text, "season");
  // The kind check runs on the decoded value because the raw copy below is taken whatever its
  // kind.
  if (const json* rank = present(v, "rank"); rank != nullptr && !rank->is_object()) {
    return notA("member \"rank\"", *rank, "an object");
  }
  p.rank = rawOf(text, "rank");
  KVN_RETURN_IF_ERROR(wire::Read(v, "handle", p.handle));
  KVN_RETURN_IF_ERROR(wire::Read(v, "code", p.code));
  KVN_RETURN_IF_ERROR(wire::Read(v, "glomets", p.glomets));
  p.look = rawOf(text, "look");
  // Each badge key gets its entry through operator[], so repeated calls on the same Progression
  // overwrite badges that share a key.
  if (const json* badges = present(v, "badges")) {
    if (!badges->is_object()) return notA("member \"badges\"", *badges, "an object");
    for (const auto& [key, b] : badges->items()) {
      KVN_RETURN_IF_ERROR(readBadge(b, p.badges[key]));
    }
  }
  KVN_RETURN_IF_ERROR(wire::Read(v, "cosmetics", p.cosmetics));
  KVN_RETURN_IF_ERROR(wire::Read(v, "items", p.items));
  // emplace() creates the season result before it is filled, so `last_season` is set even if
  // readSeasonResult then fails.
  if (const json* last = present(v, "last_season")) {
    KVN_RETURN_IF_ERROR(readSeasonResult(*last, p.last_season.emplace()));
  }
  return OkStatus();
}

}  // namespace

// A missing or null `progression` member is a success with an empty optional. Any failure from
// readProgression is returned with the label "progression" attached.
Result<std::optional<Progression>> ReadProgressionMember(std::string_view object_text) {
  std::string text = rawOf(object_text, "progression");
  if (text.empty()) return std::optional<Progression>();
  Progression p;
  KVN_RETURN_IF_ERROR(readProgression(text, p), "progression");
  return std::optional<Progression>(std::move(p));
}

// `season` may hold either an object with key, name and tier, or a bare string key. An empty text,
// a decode failure, any other kind, or a failure on any of the three fields gives a default view.
// The object's fields go into a separate `obj`, so a partial read is thrown away. For example, the
// text "\"winter\"" gives a view whose key is winter.
SeasonView Progression::View() const {
  SeasonView out;
  if (season.empty()) return out;
  Result<json> v = wire::Decode(season);
  if (!v.ok()) return out;
  if (v->is_object()) {
    SeasonView obj;
    if (wire::Read(*v, "key", obj.key).ok() && readNames(*v, "name", obj.name).ok() &&
        wire::Read(*v, "tier", obj.tier).ok()) {
      return obj;
    }
    return out;
  }
  if (v->is_string()) out.key = v->get<std::string>();
  return out;
}

// Returns a default view when there is no progression.
SeasonView SeasonViewOf(const std::optional<Progression>& p) {
  return p ? p->View() : SeasonView{};
}

// Reads the `summary` of a progress answer, such as the text Client::Progress returns. Every
// failure becomes nullopt instead of an error. The summary is decoded a second time from its raw
// text so that readProgression can cut its raw members.
std::optional<Progression> ProgressSummary(std::string_view raw) {
  Result<json> a = wire::Decode(raw);
  if (!a.ok() || !a->is_object()) return std::nullopt;
  const json* s = present(*a, "summary");
  if (s == nullptr || !s->is_object()) return std::nullopt;
  Progression p;
  if (!readProgression(rawOf(raw, "summary"), p).ok()) return std::nullopt;
  return p;
}

namespace {

// A call whose success answer (any JSON object) is handed back as its exact text.
Result<std::string> rawCall(Client& c, const Context& ctx, std::string_view method,
                            std::string_view path, const std::optional<std::string>& body) {
  // The callback stores the answer only after wire::AnswerObject accepts it as a JSON object.
  // Otherwise the callback returns that error and nothing is kept.
  std::string out;
  KVN_RETURN_IF_ERROR(c.call(ctx, method, path, body, [&](std::string_view t) -> Status {
    KVN_RETURN_IF_ERROR(wire::AnswerObject(t));
    out = std::string(t);
    return OkStatus();
  }));
  return out;
}

}  // namespace

// `raw` is filled before the summary check, so a caller that passes it gets the answer text even
// when the call then fails with "no summary". A decode failure is treated the same as a missing
// summary.
Result<std::string> Client::Progress(const Context& ctx, std::string* raw) {
  KVN_ASSIGN_OR_RETURN(std::string text,
                       rawCall(*this, ctx, "GET", "/api/app/progress", std::nullopt));
  if (raw != nullptr) *raw = text;
  Result<json> a = wire::Decode(text);
  const json* s = a.ok() ? present(*a, "summary") : nullptr;
  if (s == nullptr || !s->is_object()) {
    return bad("GET", "/api/app/progress", "no summary", std::nullopt);
  }
  return text;
}

// The key is path-escaped so that characters such as '/' stay inside one path segment.
Result<std::string> Client::Season(const Context& ctx, std::string_view key) {
  return rawCall(*this, ctx, "GET", "/api/app/seasons/" + PathEscape(key), std::nullopt);
}

// The body is {"kind":…, "key":…}, and the answer comes back unparsed.
Result<std::string> Client::SetLook(const Context& ctx, std::string_view kind,
                                    std::string_view key) {
  KVN_ASSIGN_OR_RETURN(std::string body,
                       encode(json{{"kind", std::string(kind)}, {"key", std::string(key)}}));
  return rawCall(*this, ctx, "POST", "/api/app/progress/look", body);
}

// `is_public` is sent under the member name "public".
Result<std::string> Client::SetBoard(const Context& ctx, std::string_view name, bool is_public) {
  KVN_ASSIGN_OR_RETURN(std::string body,
                       encode(json{{"name", std::string(name)}, {"public", is_public}}));
  return rawCall(*this, ctx, "POST", "/api/app/progress/board", body);
}

// The id goes in the path, and the body is the literal empty object "{}".
Result<std::string> Client::UseItem(const Context& ctx, std::int64_t id) {
  return rawCall(*this, ctx, "POST", "/api/app/progress/items/" + std::to_string(id) + "/use",
                 "{}");
}

// The body is {"ids":[…]} in the caller's order. An empty vector sends [], not null.
Result<std::string> Client::UseItems(const Context& ctx, const std::vector<std::int64_t>& ids) {
  KVN_ASSIGN_OR_RETURN(std::string body, encode(json{{"ids", idList(ids)}}));
  return rawCall(*this, ctx, "POST", "/api/app/progress/items/use-all", body);
}

// Same body shape as UseItems. The order of `ids` is what the queue is set to.
Result<std::string> Client::ReorderQueue(const Context& ctx, const std::vector<std::int64_t>& ids) {
  KVN_ASSIGN_OR_RETURN(std::string body, encode(json{{"ids", idList(ids)}}));
  return rawCall(*this, ctx, "POST", "/api/app/progress/queue", body);
}

// Returns the inbox answer as raw object text.
Result<std::string> Client::ProgressInbox(const Context& ctx) {
  return rawCall(*this, ctx, "GET", "/api/app/progress/inbox", std::nullopt);
}

// A null callback means the answer body is not read.
Status Client::ProgressInboxRead(const Context& ctx) {
  return call(ctx, "POST", "/api/app/progress/inbox/read", "{}", nullptr);
}

// The `auto_` field is sent under the JSON name "auto", and the flags are nested under "flags".
Status Client::SendProgressPing(const Context& ctx, const ProgressPing& p) {
  json flags{{"require_sl", p.flags.require_sl},
             {"daily_loss", p.flags.daily_loss},
             {"watch", p.flags.watch},
             {"auto", p.flags.auto_}};
  KVN_ASSIGN_OR_RETURN(std::string body, encode(json{{"day", p.day},
                                                     {"trades", p.trades},
                                                     {"signals", p.signals},
                                                     {"listeners", p.listeners},
                                                     {"telegram_running", p.telegram_running},
                                                     {"mt5_connected", p.mt5_connected},
                                                     {"flags", std::move(flags)}}));
  return call(ctx, "POST", "/api/app/progress/ping", body, nullptr);
}

// An absent or null `data` gives an empty list. Each day is pushed only after all four fields are
// read, so a failure never leaves a partial day in `out`.
Result<std::vector<DayKept>> Client::Days(const Context& ctx) {
  std::vector<DayKept> out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "GET", "/api/app/days", std::nullopt, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        const json* list = present(a, "data");
        if (list == nullptr) return OkStatus();
        if (!list->is_array()) return notA("member \"data\"", *list, "a list");
        for (const json& d : *list) {
          if (!d.is_object()) return notA("a day", d, "an object");
          DayKept k;
          KVN_RETURN_IF_ERROR(wire::Read(d, "day", k.day));
          KVN_RETURN_IF_ERROR(wire::Read(d, "open", k.open));
          KVN_RETURN_IF_ERROR(wire::Read(d, "loss", k.loss));
          KVN_RETURN_IF_ERROR(wire::Read(d, "profit", k.profit));
          out.push_back(std::move(k));
        }
        return OkStatus();
      }));
  return out;
}

// Posts the same four fields that Days reads, to the same path.
Status Client::KeepDay(const Context& ctx, const DayKept& d) {
  KVN_ASSIGN_OR_RETURN(
      std::string body,
      encode(json{{"day", d.day}, {"open", d.open}, {"loss", d.loss}, {"profit", d.profit}}));
  return call(ctx, "POST", "/api/app/days", body, nullptr);
}

// --- site, help and prompts ---

std::string Client::Site() const {
  // Strips every trailing slash, so a base "x//" becomes "x" and a base of only slashes becomes
  // "".
  std::string s = Base();
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The locale is query-escaped into the path, and the answer is returned raw.
Result<std::string> Client::Invite(const Context& ctx, std::string_view locale) {
  return rawCall(*this, ctx, "GET", "/api/app/progress/invite?locale=" + QueryEscape(locale),
                 std::nullopt);
}

// Returns the `review_ask` member exactly as wire::Read reads it. `ask` starts false before the
// call.
Result<bool> Client::Prompts(const Context& ctx) {
  bool ask = false;
  KVN_RETURN_IF_ERROR(
      call(ctx, "GET", "/api/app/prompts", std::nullopt, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        return wire::Read(a, "review_ask", ask);
      }));
  return ask;
}

Result<std::string> Client::Tips(const Context& ctx) {
  return rawCall(*this, ctx, "GET", "/api/app/tips", std::nullopt);
}

// In the result, `first` holds the answer's `badge` and `second` its `new` flag.
Result<std::pair<std::string, bool>> Client::TourDone(const Context& ctx, std::string_view tour) {
  KVN_ASSIGN_OR_RETURN(std::string body, encode(json{{"tour", std::string(tour)}}));
  std::pair<std::string, bool> out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "POST", "/api/app/progress/tour", body, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        KVN_RETURN_IF_ERROR(wire::Read(a, "badge", out.first));
        return wire::Read(a, "new", out.second);
      }));
  return out;
}

// The locale is query-escaped, and the answer is returned raw.
Result<std::string> Client::Help(const Context& ctx, std::string_view locale) {
  return rawCall(*this, ctx, "GET", "/api/app/help?locale=" + QueryEscape(locale), std::nullopt);
}

// The handle is path-escaped into a single segment.
Result<std::string> Client::PublicProfile(const Context& ctx, std::string_view handle) {
  return rawCall(*this, ctx, "GET", "/api/app/profiles/" + PathEscape(handle), std::nullopt);
}

// The time is sent as RFC 3339 text under "at".
Status Client::NoticesRead(const Context& ctx, TimePoint at) {
  KVN_ASSIGN_OR_RETURN(std::string body, encode(json{{"at", FormatRFC3339(at)}}));
  return call(ctx, "POST", "/api/app/notices/read", body, nullptr);
}

// --- support ---

Result<TicketList> Client::Tickets(const Context& ctx, std::string_view kind) {
  // Each `data` element is parsed from its own raw text by readTicket, so reports are kept
  // verbatim. `unread` and `email` are read after the list. A ticket is emplaced before it is
  // read, as in readTicket's messages.
  TicketList out;
  KVN_RETURN_IF_ERROR(call(ctx, "GET", "/api/app/support?kind=" + QueryEscape(kind), std::nullopt,
                           [&](std::string_view t) -> Status {
                             KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
                             KVN_ASSIGN_OR_RETURN(std::vector<std::string_view> list,
                                                  listTexts(a, t, "data"));
                             for (std::string_view e : list) {
                               KVN_RETURN_IF_ERROR(readTicket(e, out.tickets.emplace_back()));
                             }
                             KVN_RETURN_IF_ERROR(wire::Read(a, "unread", out.unread));
                             return wire::Read(a, "email", out.email);
                           }));
  return out;
}

namespace {

// Shared by TicketShow, TicketOpen and TicketReply. The answer's `data` must be an object, and its
// raw text is decoded again inside readTicket.
Result<Ticket> ticketCall(Client& c, const Context& ctx, std::string_view method,
                          std::string_view path, const std::optional<std::string>& body) {
  Ticket out;
  KVN_RETURN_IF_ERROR(c.call(ctx, method, path, body, [&](std::string_view t) -> Status {
    KVN_ASSIGN_OR_RETURN(std::string data, dataObject(t));
    return readTicket(data, out);
  }));
  return out;
}

}  // namespace

// The numeric id is written into the path in decimal.
Result<Ticket> Client::TicketShow(const Context& ctx, std::int64_t id) {
  return ticketCall(*this, ctx, "GET", "/api/app/support/" + std::to_string(id), std::nullopt);
}

// Only non-empty fields are sent. A NewTicket with every field empty posts "{}".
Result<Ticket> Client::TicketOpen(const Context& ctx, const NewTicket& n) {
  json b = json::object();
  putText(b, "kind", n.kind);
  putText(b, "subject", n.subject);
  putText(b, "body", n.body);
  putText(b, "category", n.category);
  putText(b, "log", n.log);
  putText(b, "app_version", n.app_version);
  putText(b, "os", n.os);
  KVN_ASSIGN_OR_RETURN(std::string body, encode(b));
  return ticketCall(*this, ctx, "POST", "/api/app/support", body);
}

// `body` is always sent, even when empty. `log` is added only when non-empty.
Result<Ticket> Client::TicketReply(const Context& ctx, std::int64_t id, std::string_view text,
                                   std::string_view log) {
  json b{{"body", std::string(text)}};
  if (!log.empty()) b["log"] = std::string(log);
  KVN_ASSIGN_OR_RETURN(std::string body, encode(b));
  return ticketCall(*this, ctx, "POST", "/api/app/support/" + std::to_string(id) + "/reply", body);
}

// The log is attached to a single message, addressed by its id in the path.
Status Client::AttachLog(const Context& ctx, std::int64_t message_id, std::string_view log) {
  KVN_ASSIGN_OR_RETURN(std::string body, encode(json{{"log", std::string(log)}}));
  return call(ctx, "POST", "/api/app/support/messages/" + std::to_string(message_id) + "/log", body,
              nullptr);
}

// `component`, `message` and `app_version` are always sent, even when empty. `stack`, `log` and
// `os` go only when non-empty.
Status Client::ReportError(const Context& ctx, const ErrorReport& r) {
  json b{{"component", r.component}, {"message", r.message}};
  putText(b, "stack", r.stack);
  putText(b, "log", r.log);
  b["app_version"] = r.app_version;
  putText(b, "os", r.os);
  KVN_ASSIGN_OR_RETURN(std::string body, encode(b));
  return call(ctx, "POST", "/api/app/errors", body, nullptr);
}

// `status` is read first. `components` is optional, but when present it must be an object of
// objects. Each entry is created by operator[] under its name before its fields are read.
Result<ServiceStatus> Client::ServiceStatusNow(const Context& ctx) {
  ServiceStatus out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "GET", "/api/status", std::nullopt, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        KVN_RETURN_IF_ERROR(wire::Read(a, "status", out.status));
        const json* comps = present(a, "components");
        if (comps == nullptr) return OkStatus();
        if (!comps->is_object()) return notA("member \"components\"", *comps, "an object");
        for (const auto& [name, c] : comps->items()) {
          if (!c.is_object()) return notA("a component", c, "an object");
          ServiceStatus::Component& into = out.components[name];
          KVN_RETURN_IF_ERROR(wire::Read(c, "status", into.status));
          KVN_RETURN_IF_ERROR(wire::Read(c, "detail", into.detail));
        }
        return OkStatus();
      }));
  return out;
}

// Tries each n from kFirstProof through kLastProof in turn. For each, it hashes the salt followed
// by n in decimal and returns the first n whose hex digest equals the challenge. For example, salt
// "ab" with n = 12 hashes "ab12". The work grows with the size of that range.
std::optional<std::int64_t> SolveCaptcha(const Captcha& c) {
  // The digest is always 64 hex digits: a challenge of another length cannot match, and a
  // hex text never equals one with upper-case letters.
  if (c.challenge.size() != 64) return std::nullopt;
  std::string input = c.salt;
  std::size_t base = input.size();
  for (std::int64_t n = kFirstProof; n <= kLastProof; ++n) {
    // Trimming back to the salt's length reuses one buffer instead of rebuilding the input on
    // every try.
    input.resize(base);
    input += std::to_string(n);
    if (hexSHA256(input) == c.challenge) return n;
  }
  return std::nullopt;
}

// Order matters here. The challenge is fetched first, then solved, and only then is the message
// posted with the proof. `m` is taken by value, so setting `m.captcha` does not touch the caller's
// copy. The answer's `message` text is returned.
Result<std::string> Client::GuestContact(const Context& ctx, GuestMessage m) {
  Captcha cap;
  KVN_RETURN_IF_ERROR(call(ctx, "GET", "/captcha", std::nullopt, [&](std::string_view t) -> Status {
    KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
    KVN_RETURN_IF_ERROR(wire::Read(a, "salt", cap.salt));
    KVN_RETURN_IF_ERROR(wire::Read(a, "challenge", cap.challenge));
    return wire::Read(a, "signature", cap.signature);
  }));
  std::optional<std::int64_t> n = SolveCaptcha(cap);
  // If no number in the range matches, nothing is posted.
  if (!n) return Error("the server's proof of work has no answer");
  // The proof echoes the salt, challenge and signature with the found number, and goes out
  // base64-encoded in the always-sent `captcha` field.
  KVN_ASSIGN_OR_RETURN(std::string proof, encode(json{{"salt", cap.salt},
                                                      {"challenge", cap.challenge},
                                                      {"signature", cap.signature},
                                                      {"number", *n}}));
  m.captcha = wire::Base64(proof);
  json b = json::object();
  putText(b, "kind", m.kind);
  putText(b, "email", m.email);
  putText(b, "subject", m.subject);
  putText(b, "message", m.message);
  putText(b, "category", m.category);
  putText(b, "log", m.log);
  putText(b, "app_version", m.app_version);
  putText(b, "os", m.os);
  b["captcha"] = m.captcha;
  KVN_ASSIGN_OR_RETURN(std::string body, encode(b));
  std::string out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "POST", "/api/app/contact", body, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        return wire::Read(a, "message", out);
      }));
  return out;
}

// --- live link ---

Result<std::int64_t> Client::PostLiveEvents(const Context& ctx, const std::vector<Wire>& events) {
  // The stored data is inserted as it was kept, not re-encoded: each entry is written
  // around it by hand.
  std::string body = R"({"events":[)";
  // Each entry is built by encoding its head object and dropping the final brace, then appending
  // ,"data":<stored text>} by hand. This relies on wire::Encode ending its output with '}'. A
  // `profile` of 0 is left out, and an empty `data` becomes null.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Wire& w = events[i];
    json head{{"seq", w.seq}};
    if (w.profile != 0) head["profile"] = w.profile;
    head["type"] = w.type;
    head["at"] = w.at;
    KVN_ASSIGN_OR_RETURN(std::string text, encode(head));
    text.pop_back();  // the closing brace
    // Commas go only between entries, so an empty `events` posts {"events":[]}.
    if (i > 0) body += ',';
    body += text;
    body += R"(,"data":)";
    body += w.data.empty() ? "null" : w.data;
    body += '}';
  }
  body += "]}";
  // Returns the server's `ack` as read from the answer.
  std::int64_t ack = 0;
  KVN_RETURN_IF_ERROR(
      call(ctx, "POST", "/api/app/live/events", body, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        return wire::Read(a, "ack", ack);
      }));
  return ack;
}

// `as_read` receives whatever was parsed even when it has no token, since it is written before the
// empty-token check. It is left untouched if the call itself fails. `topics` must be a list of
// strings. `watchers` and `publish` are optional and are emplaced only when present. `expires_at`
// keeps its default when the text is empty.
Result<StreamToken> Client::LiveStreamToken(const Context& ctx, StreamToken* as_read) {
  StreamToken out;
  KVN_RETURN_IF_ERROR(call(ctx, "GET", "/api/app/live/stream-token", std::nullopt,
                           [&](std::string_view t) -> Status {
                             KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
                             KVN_RETURN_IF_ERROR(wire::Read(a, "hub", out.hub));
                             KVN_RETURN_IF_ERROR(wire::Read(a, "topic", out.topic));
                             if (const json* topics = present(a, "topics")) {
                               if (!topics->is_array())
                                 return notA("member \"topics\"", *topics, "a list");
                               for (const json& e : *topics) {
                                 if (!e.is_string()) return notA("a topic", e, "a string");
                                 out.topics.push_back(e.get<std::string>());
                               }
                             }
                             KVN_RETURN_IF_ERROR(wire::Read(a, "param", out.param));
                             KVN_RETURN_IF_ERROR(wire::Read(a, "token", out.token));
                             KVN_RETURN_IF_ERROR(readTime(a, "expires_at", out.expires_at));
                             if (const json* w = present(a, "watchers")) {
                               if (!w->is_object())
                                 return notA("member \"watchers\"", *w, "an object");
                               auto& into = out.watchers.emplace();
                               KVN_RETURN_IF_ERROR(wire::Read(*w, "topic", into.topic));
                               KVN_RETURN_IF_ERROR(wire::Read(*w, "list", into.list));
                               KVN_RETURN_IF_ERROR(wire::Read(*w, "match", into.match));
                             }
                             if (const json* p = present(a, "publish")) {
                               if (!p->is_object())
                                 return notA("member \"publish\"", *p, "an object");
                               auto& into = out.publish.emplace();
                               KVN_RETURN_IF_ERROR(wire::Read(*p, "topic", into.topic));
                               KVN_RETURN_IF_ERROR(wire::Read(*p, "token", into.token));
                             }
                             return OkStatus();
                           }));
  if (as_read != nullptr) *as_read = out;
  // An answer without a token counts as a failure even though it parsed.
  if (out.token.empty()) return bad("GET", "/api/app/live/stream-token", "no token", std::nullopt);
  return out;
}

// The key is sent with PUT under "public_key".
Status Client::PutDeviceKey(const Context& ctx, std::string_view public_key) {
  KVN_ASSIGN_OR_RETURN(std::string body, encode(json{{"public_key", std::string(public_key)}}));
  return call(ctx, "PUT", "/api/app/live/key", body, nullptr);
}

// Commands come from the `commands` list. `params` is kept as raw text, "" when absent or null.
// `expires_at` keeps its default time when empty. Each command is emplaced before it is read.
Result<std::vector<Command>> Client::LiveCommands(const Context& ctx) {
  std::vector<Command> out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "GET", "/api/app/live/commands", std::nullopt, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        KVN_ASSIGN_OR_RETURN(std::vector<std::string_view> list, listTexts(a, t, "commands"));
        for (std::string_view e : list) {
          KVN_ASSIGN_OR_RETURN(json v, wire::Decode(e));
          if (!v.is_object()) return notA("a command", v, "an object");
          Command& c = out.emplace_back();
          KVN_RETURN_IF_ERROR(wire::Read(v, "id", c.id));
          KVN_RETURN_IF_ERROR(wire::Read(v, "kind", c.kind));
          KVN_RETURN_IF_ERROR(wire::Read(v, "profile", c.profile));
          c.params = rawOf(e, "params");
          KVN_RETURN_IF_ERROR(wire::Read(v, "sealed", c.sealed));
          KVN_RETURN_IF_ERROR(readTime(v, "expires_at", c.expires_at));
        }
        return OkStatus();
      }));
  return out;
}

// An empty `data_json` sends {} as data. Otherwise the text must decode to an object, and a decode
// error is returned labelled "command result data". The id is path-escaped.
Status Client::LiveCommandResult(const Context& ctx, std::string_view id, std::string_view status,
                                 std::string_view message, std::string_view data_json) {
  json data = json::object();
  if (!data_json.empty()) {
    KVN_ASSIGN_OR_RETURN(data, wire::Decode(data_json), "command result data");
    if (!data.is_object()) return notA("the command result's data", data, "an object");
  }
  KVN_ASSIGN_OR_RETURN(std::string body, encode(json{{"status", std::string(status)},
                                                     {"message", std::string(message)},
                                                     {"data", std::move(data)}}));
  return call(ctx, "POST", "/api/app/live/commands/" + PathEscape(id) + "/result", body, nullptr);
}

// --- broker servers ---

Result<std::vector<BrokerServer>> Client::BrokerServers(const Context& ctx, std::string_view q) {
  // The query is escaped into `q=`. An absent or null `data` gives an empty list, and each server
  // must be an object.
  std::vector<BrokerServer> out;
  KVN_RETURN_IF_ERROR(call(ctx, "GET", "/api/app/broker-servers?q=" + QueryEscape(q), std::nullopt,
                           [&](std::string_view t) -> Status {
                             KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
                             const json* list = present(a, "data");
                             if (list == nullptr) return OkStatus();
                             if (!list->is_array()) return notA("member \"data\"", *list, "a list");
                             for (const json& v : *list) {
                               if (!v.is_object()) return notA("a server", v, "an object");
                               BrokerServer& b = out.emplace_back();
                               KVN_RETURN_IF_ERROR(wire::Read(v, "name", b.name));
                               KVN_RETURN_IF_ERROR(wire::Read(v, "company", b.company));
                               KVN_RETURN_IF_ERROR(wire::Read(v, "known", b.known));
                             }
                             return OkStatus();
                           }));
  return out;
}

// `out.name` starts as the requested name and is then set from the answer's `name` as wire::Read
// reads it. `directory` arrives base64-encoded and is decoded.
Result<BrokerDirectoryFile> Client::BrokerDirectory(const Context& ctx, std::string_view name) {
  BrokerDirectoryFile out;
  out.name = std::string(name);
  Status s = call(ctx, "GET", "/api/app/broker-servers/directory?name=" + QueryEscape(name),
                  std::nullopt, [&](std::string_view t) -> Status {
                    KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
                    KVN_RETURN_IF_ERROR(wire::Read(a, "name", out.name));
                    std::string b64;
                    KVN_RETURN_IF_ERROR(wire::Read(a, "directory", b64));
                    KVN_ASSIGN_OR_RETURN(out.directory, wire::FromBase64(b64), "directory");
                    return OkStatus();
                  });
  if (!s.ok()) {
    // A 404 API error is turned into success: the requested name with an empty directory. Every
    // other error is passed on.
    if (const APIError* e = As<APIError>(s.error()); e != nullptr && e->Status == 404) {
      return BrokerDirectoryFile{std::string(name), ""};
    }
    return s.error();
  }
  return out;
}

// The directory is sent base64-encoded, and only when it is non-empty. The result is the answer's
// `wants_directory` flag.
Result<bool> Client::ReportBrokerServer(const Context& ctx, std::string_view name,
                                        std::string_view company, std::string_view directory) {
  json b{{"name", std::string(name)}, {"company", std::string(company)}};
  if (!directory.empty()) b["directory"] = wire::Base64(directory);
  KVN_ASSIGN_OR_RETURN(std::string body, encode(b));
  bool wants = false;
  KVN_RETURN_IF_ERROR(
      call(ctx, "POST", "/api/app/broker-servers", body, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        return wire::Read(a, "wants_directory", wants);
      }));
  return wants;
}

// --- data kept by the website ---

std::string EmptyListsAsNull(std::string_view text) {
  // This never fails. Text that does not decode, or that fails to re-encode, comes back unchanged.
  // Valid text comes back as wire::Encode writes it, not byte for byte.
  Result<json> v = wire::Decode(text);
  if (!v.ok()) return std::string(text);
  Result<std::string> out = wire::Encode(nullEmptyLists(std::move(*v)));
  return out.ok() ? *out : std::string(text);
}

// Each filter is added only when set: a default `Before`, empty strings and a non-positive `Page`
// or `PerPage` are all left out. For example, MinLevel "warn" with Page 2 gives
// "/api/app/events?level=warn&page=2". With no filters the path ends in a bare '?'.
Result<PayloadPage> Client::Events(const Context& ctx, const EventsQuery& q) {
  std::vector<std::string> parts;  // in alphabetical order of their keys
  if (q.Before != TimePoint{}) parts.push_back("before=" + QueryEscape(FormatRFC3339(q.Before)));
  if (!q.MinLevel.empty()) parts.push_back("level=" + QueryEscape(q.MinLevel));
  if (q.Page > 0) parts.push_back("page=" + std::to_string(q.Page));
  if (q.PerPage > 0) parts.push_back("per_page=" + std::to_string(q.PerPage));
  if (!q.Signal.empty()) parts.push_back("signal=" + QueryEscape(q.Signal));
  if (!q.Source.empty()) parts.push_back("source=" + QueryEscape(q.Source));
  std::string path = "/api/app/events?";
  for (std::size_t i = 0; i < parts.size(); ++i) path += (i > 0 ? "&" : "") + parts[i];
  PayloadPage out;
  KVN_RETURN_IF_ERROR(call(ctx, "GET", path, std::nullopt,
                           [&](std::string_view t) { return readPayloadPage(t, out); }));
  return out;
}

// `page` and `per_page` are always sent, even when zero or negative, and "test=none" is always
// appended.
Result<PayloadPage> Client::Signals(const Context& ctx, std::int64_t page, std::int64_t per_page) {
  PayloadPage out;
  KVN_RETURN_IF_ERROR(call(ctx, "GET",
                           "/api/app/signals?page=" + std::to_string(page) +
                               "&per_page=" + std::to_string(per_page) + "&test=none",
                           std::nullopt,
                           [&](std::string_view t) { return readPayloadPage(t, out); }));
  return out;
}

// Each element of `arrivals` is kept as its raw text with empty lists made null. An absent or null
// list gives an empty result.
Result<std::vector<std::string>> Client::Arrivals(const Context& ctx) {
  std::vector<std::string> out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "GET", "/api/app/arrivals", std::nullopt, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        KVN_ASSIGN_OR_RETURN(std::vector<std::string_view> list, listTexts(a, t, "arrivals"));
        for (std::string_view e : list) out.push_back(EmptyListsAsNull(e));
        return OkStatus();
      }));
  return out;
}

// Each approval must be an object. `pending` is kept as raw text with empty lists made null, or as
// "null" when it is absent.
Result<std::vector<ApprovalState>> Client::Approvals(const Context& ctx) {
  std::vector<ApprovalState> out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "GET", "/api/app/approvals", std::nullopt, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        KVN_ASSIGN_OR_RETURN(std::vector<std::string_view> list, listTexts(a, t, "approvals"));
        for (std::string_view e : list) {
          KVN_ASSIGN_OR_RETURN(json v, wire::Decode(e));
          if (!v.is_object()) return notA("an approval", v, "an object");
          ApprovalState& s = out.emplace_back();
          KVN_RETURN_IF_ERROR(wire::Read(v, "signal_id", s.signal_id));
          KVN_RETURN_IF_ERROR(wire::Read(v, "state", s.state));
          std::string pending = rawOf(e, "pending");
          s.pending = pending.empty() ? "null" : EmptyListsAsNull(pending);
        }
        return OkStatus();
      }));
  return out;
}

// Resolves `ref` against Site() plus "/" using libcurl's URL API: setting a second URL on a handle
// that already holds one resolves it relative to the first. The added slash makes a relative ref
// like "a/b" extend the site's path, while "/a" replaces the path. Any failure returns `ref`
// unchanged.
std::string Client::URL(std::string_view ref) const {
  std::string base = Site() + "/";
  CURLU* u = curl_url();
  // If the URL handle cannot be made, `ref` is returned as given.
  if (u == nullptr) return std::string(ref);
  std::string out(ref);
  std::string r(ref);
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, r.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s != nullptr) out = s;
    // Called on every path out of the if-block; `s` stays null when curl_url_get fails.
    curl_free(s);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace kvn::api
