// The account-status endpoint, the reclaim request and their records.
#include "api/status.h"

#include "api/client.h"
#include "api/json_internal.h"
#include "api/records_internal.h"

namespace kvn::api {

using wire::json;

namespace {

// Returns the member only when it exists and is not JSON null, so a null optional member is
// treated like a missing one instead of failing a typed read.
const json* present(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Builds the error for a member that must be an object, naming the member and the JSON type it
// actually has.
Error notAnObject(std::string_view key, const json& v) {
  return Errorf("json: member %q is %s, not an object", key, v.type_name());
}

// A License from an object text.
Status readLicense(std::string_view text, License& l) {
  KVN_ASSIGN_OR_RETURN(json v, wire::Decode(text));
  if (!v.is_object()) return Errorf("json: a license is %s, not an object", v.type_name());
  KVN_RETURN_IF_ERROR(wire::Read(v, "account_id", l.account_id));
  KVN_RETURN_IF_ERROR(wire::Read(v, "email", l.email));
  KVN_RETURN_IF_ERROR(wire::Read(v, "name", l.name));
  KVN_RETURN_IF_ERROR(wire::Read(v, "status", l.status));
  KVN_RETURN_IF_ERROR(wire::Read(v, "ban_reason", l.ban_reason));
  KVN_RETURN_IF_ERROR(wire::Read(v, "live_presence", l.live_presence));
  KVN_RETURN_IF_ERROR(wire::Read(v, "two_factor", l.two_factor));
  // terms_accepted is read only when present, so the optional stays empty otherwise and
  // TermsPending() then reports false.
  if (present(v, "terms_accepted") != nullptr) {
    bool accepted = false;
    KVN_RETURN_IF_ERROR(wire::Read(v, "terms_accepted", accepted));
    l.terms_accepted = accepted;
  }
  KVN_RETURN_IF_ERROR(wire::Read(v, "terms_version", l.terms_version));
  // terms_due arrives as text. An empty text leaves the zero time point in place, and a non-empty
  // text that ParseRFC3339 rejects fails the whole license.
  std::string due;
  KVN_RETURN_IF_ERROR(wire::Read(v, "terms_due", due));
  if (!due.empty()) {
    std::optional<TimePoint> t = ParseRFC3339(due);
    if (!t) return Errorf("json: member %q is no time: %q", "terms_due", due);
    l.terms_due = *t;
  }
  // Progression is taken from the original text, not from the decoded value v.
  KVN_ASSIGN_OR_RETURN(l.progression, ReadProgressionMember(text));
  if (const json* aliases = present(v, "symbol_aliases")) {
    if (!aliases->is_object()) return notAnObject("symbol_aliases", *aliases);
    // Every alias value must be a string: a single non-string value fails the license. Each key is
    // written into the map, so a repeated key keeps its last value.
    for (const auto& [from, to] : aliases->items()) {
      if (!to.is_string()) {
        return Errorf("json: member %q is %s, not a map of texts", "symbol_aliases",
                      to.type_name());
      }
      l.symbol_aliases[from] = to.get<std::string>();
    }
  }
  if (const json* s = present(v, "account_settings")) {
    if (!s->is_object()) return notAnObject("account_settings", *s);
    KVN_RETURN_IF_ERROR(ReadAccountSettings(*s, l.account_settings.emplace()));
  }
  KVN_RETURN_IF_ERROR(wire::Read(v, "review_ask", l.review_ask));
  KVN_RETURN_IF_ERROR(wire::Read(v, "live", l.live));
  KVN_RETURN_IF_ERROR(wire::Read(v, "live_positions_every_ms", l.live_positions_every_ms));
  if (const json* u = present(v, "update")) {
    if (!u->is_object()) return notAnObject("update", *u);
    KVN_RETURN_IF_ERROR(ReadVersionInfo(*u, l.update.emplace()));
  }
  return OkStatus();
}

// Chooses between a value and JSON null. Callers pass value_or(false), so that placeholder is
// dropped when unset: an empty mt5_running is written as null, and true is written as true.
json nullOr(bool set, json v) {
  return set ? std::move(v) : json(nullptr);
}

// Writes one profile as a JSON object with id first. Each member follows one of three wire forms:
// always written, left out when empty or none, or written as null when none. For example, an empty
// mt5_op gives "mt5_op": null, while an mt5_op whose build is 0 has no "build" key.
json statusEntry(const ProfileStatus& ps) {
  const StatusPayload& p = ps.payload;
  json o = json::object();
  o["id"] = ps.id;
  o["mt5_connected"] = p.mt5_connected;
  // Writes a text member only when it is non-empty, so an empty mt5_server is left out instead of
  // being sent as "".
  auto text = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("mt5_account", p.mt5_account);
  text("mt5_server", p.mt5_server);
  text("mt5_server_name", p.mt5_server_name);
  if (p.mt5_terminal) o["mt5_terminal"] = *p.mt5_terminal;
  json op = nullptr;
  if (p.mt5_op) {
    // what and phase are always present in an op; build and back are added only when non-zero.
    op = json{{"what", p.mt5_op->what}, {"phase", p.mt5_op->phase}};
    if (p.mt5_op->build != 0) op["build"] = p.mt5_op->build;
    if (p.mt5_op->back != 0) op["back"] = p.mt5_op->back;
  }
  o["mt5_op"] = std::move(op);
  o["updating"] = p.updating;
  o["mt5_running"] = nullOr(p.mt5_running.has_value(), p.mt5_running.value_or(false));
  json problem = nullptr;
  if (p.mt5_problem) {
    // A problem always carries its code; server and reason are added only when non-empty.
    problem = json{{"code", p.mt5_problem->code}};
    if (!p.mt5_problem->server.empty()) problem["server"] = p.mt5_problem->server;
    if (!p.mt5_problem->reason.empty()) problem["reason"] = p.mt5_problem->reason;
  }
  o["mt5_problem"] = std::move(problem);
  o["mt5_hold"] = p.mt5_hold;
  o["mt5_tied"] = p.mt5_tied;
  o["mt5_own"] = nullOr(p.mt5_own.has_value(), p.mt5_own.value_or(false));
  o["mt5_experts"] = p.mt5_experts ? json(*p.mt5_experts) : json(nullptr);
  text("bridge_version", p.bridge_version);
  o["bridge_outdated"] = p.bridge_outdated;
  text("margin_mode", p.margin_mode);
  text("account_type", p.account_type);
  // With no funds the key is left out entirely. The twelve further figures are added only when
  // f.more is set, so a client may see a funds object without them.
  if (p.funds) {
    const auto& f = *p.funds;
    json fo{{"currency", f.currency},
            {"balance", f.balance},
            {"equity", f.equity},
            {"margin", f.margin},
            {"margin_free", f.margin_free}};
    if (f.more) {
      const auto& m = *f.more;
      fo["margin_level"] = m.margin_level;
      fo["profit"] = m.profit;
      fo["credit"] = m.credit;
      fo["stop_out_mode"] = m.stop_out_mode;
      fo["margin_call"] = m.margin_call;
      fo["stop_out"] = m.stop_out;
      fo["leverage"] = m.leverage;
      fo["margin_initial"] = m.margin_initial;
      fo["margin_maintenance"] = m.margin_maintenance;
      fo["assets"] = m.assets;
      fo["liabilities"] = m.liabilities;
      fo["commission_blocked"] = m.commission_blocked;
    }
    o["funds"] = std::move(fo);
  }
  if (p.telegram_running) o["telegram_running"] = *p.telegram_running;
  text("telegram_state", p.telegram_state);
  if (p.trading_enabled) o["trading_enabled"] = *p.trading_enabled;
  if (p.listeners_ok) o["listeners_ok"] = *p.listeners_ok;
  if (!p.listeners.empty()) o["listeners"] = p.listeners;
  o["listener_why"] = p.listener_why ? json(*p.listener_why) : json(nullptr);
  text("app_version", p.app_version);
  // clock_off_s is always written, including when it is 0.
  o["clock_off_s"] = p.clock_off_s;
  json day = nullptr;
  if (p.day) {
    day = json{{"net", p.day->net},
               {"lost", p.day->lost},
               {"loss_limit", p.day->loss_limit},
               {"target", p.day->target}};
    if (!p.day->since.empty()) day["since"] = p.day->since;
  }
  o["day"] = std::move(day);
  return o;
}

}  // namespace

// Keeps the order of the list, one object per profile. An empty list gives "[]".
std::string StatusListJSON(const std::vector<ProfileStatus>& list) {
  json out = json::array();
  for (const ProfileStatus& ps : list) out.push_back(statusEntry(ps));
  Result<std::string> text = wire::Encode(out);
  // Only text that is not UTF-8 fails to encode; such a list is sent as none.
  return text.ok() ? *text : std::string("[]");
}

namespace {

// The answer body is parsed into out by readLicense inside the callback. If the call fails, or the
// callback returns an error, that error is returned and out is discarded.
Result<License> licenseCall(Client& c, const Context& ctx, std::string_view method,
                            const std::optional<std::string>& body) {
  License out;
  KVN_RETURN_IF_ERROR(c.call(ctx, method, "/api/app/license", body,
                             [&](std::string_view t) { return readLicense(t, out); }));
  return out;
}

}  // namespace

Result<License> Client::LicenseNow(const Context& ctx) {
  return licenseCall(*this, ctx, "GET", std::nullopt);
}

Result<License> Client::LicenseReport(const Context& ctx, const std::vector<ProfileStatus>& list) {
  // The body is built by joining text pieces, so an empty list sends {"profiles":[]}.
  return licenseCall(*this, ctx, "POST", R"({"profiles":)" + StatusListJSON(list) + "}");
}

// Takes both the raw text and its decoded form. The license member is cut from the raw text and
// read by readLicense, and it is skipped when absent or the literal null. A license that fails to
// read fails the whole answer.
Status ReadLoginResponse(std::string_view text, const wire::json& a, LoginResponse& out) {
  if (!a.is_object()) return Errorf("json: the answer is %s, not an object", a.type_name());
  KVN_RETURN_IF_ERROR(wire::Read(a, "token", out.token));
  if (std::optional<std::string_view> lic = wire::RawMember(text, "license");
      lic && *lic != "null") {
    KVN_RETURN_IF_ERROR(readLicense(*lic, out.license), "license");
  }
  // two_factor_required is read last, and its status is the function's result.
  return wire::Read(a, "two_factor_required", out.two_factor_required);
}

Result<Client::ReclaimAnswer> Client::ReclaimRequest(const Context& ctx,
                                                     std::string_view device_key) {
  // The device key is JSON-encoded instead of spliced into text. An encoding failure returns
  // before any request is sent.
  KVN_ASSIGN_OR_RETURN(std::string body,
                       wire::Encode(json{{"device_key", std::string(device_key)}}));
  ReclaimAnswer out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "POST", "/api/app/reclaim", body, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::Decode(t));
        LoginResponse login;
        // The shared login reader supplies the token and license; the members specific to reclaim
        // are read after it.
        KVN_RETURN_IF_ERROR(ReadLoginResponse(t, a, login));
        out.token = std::move(login.token);
        out.license = std::move(login.license);
        // asked stays unset when absent or null. It is set, even to false, only when the answer
        // carries it.
        if (present(a, "asked") != nullptr) {
          bool asked = false;
          KVN_RETURN_IF_ERROR(wire::Read(a, "asked", asked));
          out.asked = asked;
        }
        if (const json* u = present(a, "update")) {
          // A present update that is not an object fails the answer; otherwise it is read into a
          // freshly emplaced VersionInfo.
          if (!u->is_object()) return notAnObject("update", *u);
          KVN_RETURN_IF_ERROR(ReadVersionInfo(*u, out.update.emplace()));
        }
        return OkStatus();
      }));
  return out;
}

}  // namespace kvn::api
