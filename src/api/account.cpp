// The account endpoints: website profiles, account settings, terms, version and change
// log, the settings bundle and the saving of settings.
#include "api/account.h"

#include <array>
#include <utility>

#include "api/client.h"
#include "api/device.h"
#include "api/json_internal.h"
#include "api/records_internal.h"
#include "base/format.h"

namespace kvn::api {

using wire::json;

// The error's text is copied from r.Message before r is moved into the typed error, because after
// the move Message would be a moved-from string.
Error MakeSettingRefused(SettingRefused r) {
  std::string text = r.Message;
  return Error::Typed(std::move(text), std::move(r));
}

namespace {

// The member `key` of obj when it is present and not null; an error when it is not an
// object.
Result<const json*> objectMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  // A missing member and a null member both give nullptr, so callers treat null as absent. Any
  // other type that is not an object is an error naming the key and the type.
  if (it == obj.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_object()) return Errorf("json: member %q is %s, not an object", key, it->type_name());
  return &*it;
}

// Works like objectMember, but requires a list: a missing or null member gives nullptr, and any
// other non-list is an error.
Result<const json*> listMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_array()) return Errorf("json: member %q is %s, not a list", key, it->type_name());
  return &*it;
}

// Reads the fields in order and stops at the first failing read, which leaves the fields read
// before it already set in p.
Status readProfile(const json& v, ProfileInfo& p) {
  if (!v.is_object()) return Errorf("json: a profile is %s, not an object", v.type_name());
  KVN_RETURN_IF_ERROR(wire::Read(v, "id", p.id));
  KVN_RETURN_IF_ERROR(wire::Read(v, "name", p.name));
  KVN_RETURN_IF_ERROR(wire::Read(v, "avatar", p.avatar));
  KVN_RETURN_IF_ERROR(wire::Read(v, "position", p.position));
  KVN_RETURN_IF_ERROR(wire::Read(v, "mt5_login", p.mt5_login));
  return wire::Read(v, "mt5_server", p.mt5_server);
}

// The account settings record, described once for its reader and its writer.
constexpr std::array<std::pair<std::string_view, std::string AccountSettings::*>, 3> kAccountTexts =
    {{
        {"language", &AccountSettings::language},
        {"bridge", &AccountSettings::bridge},
        {"updated_at", &AccountSettings::updated_at},
    }};
// The four switches nested under "remote". Both writeAccount and readAccount walk this table, so
// an entry added here is written and read alike.
constexpr std::array<std::pair<std::string_view, bool RemoteSwitches::*>, 4> kRemoteFlags = {{
    {"enabled", &RemoteSwitches::enabled},
    {"activity", &RemoteSwitches::activity},
    {"settings", &RemoteSwitches::settings},
    {"raw", &RemoteSwitches::raw},
}};

// Text members go at the top level and the flags go under "remote", as in
// {"language":…,"bridge":…,"updated_at":…,"remote":{"enabled":…,"activity":…,"settings":…,"raw":…}}.
json writeAccount(const AccountSettings& s) {
  json out = json::object();
  for (const auto& [key, member] : kAccountTexts) out[std::string(key)] = s.*member;
  json remote = json::object();
  for (const auto& [key, member] : kRemoteFlags) remote[std::string(key)] = s.remote.*member;
  out["remote"] = std::move(remote);
  return out;
}

// A missing or null "remote" leaves s.remote as it was. A "remote" that is not an object fails the
// read before any flag is read.
Status readAccount(const json& v, AccountSettings& s) {
  for (const auto& [key, member] : kAccountTexts) {
    KVN_RETURN_IF_ERROR(wire::Read(v, key, s.*member));
  }
  KVN_ASSIGN_OR_RETURN(const json* remote, objectMember(v, "remote"));
  if (remote != nullptr) {
    for (const auto& [key, member] : kRemoteFlags) {
      KVN_RETURN_IF_ERROR(wire::Read(*remote, key, s.remote.*member));
    }
  }
  return OkStatus();
}

}  // namespace

Status ReadAccountSettings(const json& v, AccountSettings& s) {
  return readAccount(v, s);
}

// Reads the five version fields in order and returns the first error it meets.
Status ReadVersionInfo(const json& a, VersionInfo& out) {
  KVN_RETURN_IF_ERROR(wire::Read(a, "latest", out.latest));
  KVN_RETURN_IF_ERROR(wire::Read(a, "minimum", out.minimum));
  KVN_RETURN_IF_ERROR(wire::Read(a, "download_url", out.download_url));
  KVN_RETURN_IF_ERROR(wire::Read(a, "binary_url", out.binary_url));
  return wire::Read(a, "signature", out.signature);
}

namespace {

// A missing or null reference leaves r unchanged and succeeds. A present one must be an object and
// has its six fields read in order.
Status readRef(const json& obj, std::string_view key, SettingsRef& r) {
  KVN_ASSIGN_OR_RETURN(const json* v, objectMember(obj, key));
  if (v == nullptr) return OkStatus();
  KVN_RETURN_IF_ERROR(wire::Read(*v, "version", r.version));
  KVN_RETURN_IF_ERROR(wire::Read(*v, "moved", r.moved));
  KVN_RETURN_IF_ERROR(wire::Read(*v, "news", r.news));
  KVN_RETURN_IF_ERROR(wire::Read(*v, "language", r.language));
  KVN_RETURN_IF_ERROR(wire::Read(*v, "hash", r.hash));
  return wire::Read(*v, "url", r.url);
}

// An object of setting keys to JSON values, each kept as its JSON text.
Status readValues(const json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  KVN_ASSIGN_OR_RETURN(const json* v, objectMember(obj, key));
  if (v == nullptr) return OkStatus();
  // Each value is re-encoded to its JSON text, so {"on": true} stores out["on"] = "true". A key
  // already in out is overwritten.
  for (const auto& [k, value] : v->items()) {
    KVN_ASSIGN_OR_RETURN(out[k], wire::Encode(value));
  }
  return OkStatus();
}

// The exact text of the member `key` of the answer text, "" when absent.
std::string rawMember(std::string_view text, std::string_view key) {
  std::optional<std::string_view> raw = wire::RawMember(text, key);
  // A missing member becomes "", so callers cannot tell an absent member from an empty one.
  return raw ? std::string(*raw) : std::string();
}

// The changes as one JSON list; a change text that is not JSON is an error naming it.
Result<json> changeList(const std::vector<std::string>& changes) {
  json out = json::array();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A change that does not decode fails the whole list, with its index added to the error as
    // "change i".
    KVN_ASSIGN_OR_RETURN(json c, wire::Decode(changes[i]), "change %d", i);
    out.push_back(std::move(c));
  }
  return out;
}

// For id 7 this gives "/api/app/profiles/7".
std::string profilePath(std::int64_t id) {
  return "/api/app/profiles/" + std::to_string(id);
}

}  // namespace

// --- profiles ---

Result<AccountProfiles> Client::ProfilesOf(const Context& ctx) {
  AccountProfiles out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "GET", "/api/app/profiles", std::nullopt, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        KVN_ASSIGN_OR_RETURN(const json* list, listMember(a, "data"));
        if (list != nullptr) {
          for (const json& v : *list) {
            ProfileInfo p;
            KVN_RETURN_IF_ERROR(readProfile(v, p));
            out.profiles.push_back(std::move(p));
          }
        }
        return wire::Read(a, "account_id", out.account_id);
      }));
  return out;
}

Result<std::vector<ProfileInfo>> Client::Profiles(const Context& ctx) {
  // Keeps only the profiles and drops the account ID.
  KVN_ASSIGN_OR_RETURN(AccountProfiles got, ProfilesOf(ctx));
  return std::move(got.profiles);
}

Result<ProfileInfo> Client::CreateProfile(const Context& ctx, std::string_view name,
                                          std::string_view avatar) {
  KVN_ASSIGN_OR_RETURN(std::string body, wire::Encode(json{{"name", std::string(name)},
                                                           {"avatar", std::string(avatar)}}));
  ProfileInfo out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "POST", "/api/app/profiles", body, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        KVN_ASSIGN_OR_RETURN(const json* data, objectMember(a, "data"));
        // An answer without a "data" object leaves out as a default ProfileInfo.
        return data != nullptr ? readProfile(*data, out) : OkStatus();
      }));
  return out;
}

Status Client::EditProfile(const Context& ctx, std::int64_t id, std::string_view name,
                           std::string_view avatar) {
  KVN_ASSIGN_OR_RETURN(std::string body, wire::Encode(json{{"name", std::string(name)},
                                                           {"avatar", std::string(avatar)}}));
  return call(ctx, "PATCH", profilePath(id), body, nullptr);
}

Status Client::SetProfileAccount(const Context& ctx, std::int64_t id, std::string_view login,
                                 std::string_view server) {
  // An empty login sends null for both login and server, and the server argument is then ignored.
  json b = login.empty() ? json{{"login", nullptr}, {"server", nullptr}}
                         : json{{"login", std::string(login)}, {"server", std::string(server)}};
  KVN_ASSIGN_OR_RETURN(std::string body, wire::Encode(b));
  Status s = call(ctx, "PUT", profilePath(id) + "/account", body, nullptr);
  if (!s.ok()) {
    // A 404 or 405 answer is taken as success. Any other failure is returned as it came.
    if (const APIError* e = As<APIError>(s.error()); e && (e->Status == 404 || e->Status == 405)) {
      return OkStatus();
    }
  }
  return s;
}

Status Client::DeleteProfile(const Context& ctx, std::int64_t id) {
  return call(ctx, "DELETE", profilePath(id), std::nullopt, nullptr);
}

Result<SavedAccountSettings> Client::PutAccountSettings(const Context& ctx,
                                                        const AccountSettings& s) {
  // The body uses the same key tables as readAccount, so the settings echoed back parse the same
  // way they were sent.
  KVN_ASSIGN_OR_RETURN(std::string body, wire::Encode(writeAccount(s)));
  SavedAccountSettings out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "PUT", "/api/app/account/settings", body, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        KVN_RETURN_IF_ERROR(readAccount(a, out.settings));
        return wire::Read(a, "applied", out.applied);
      }));
  return out;
}

// --- terms, version and change log ---

Result<TermsDoc> Client::Terms(const Context& ctx, std::string_view language) {
  TermsDoc out;
  // The language is query-escaped before it is appended to the path.
  KVN_RETURN_IF_ERROR(call(ctx, "GET", "/api/app/terms?lang=" + QueryEscape(language), std::nullopt,
                           [&](std::string_view t) -> Status {
                             KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
                             KVN_RETURN_IF_ERROR(wire::Read(a, "version", out.version));
                             KVN_RETURN_IF_ERROR(wire::Read(a, "url", out.url));
                             return wire::Read(a, "html", out.html);
                           }));
  return out;
}

Status Client::AcceptTerms(const Context& ctx, std::string_view version) {
  KVN_ASSIGN_OR_RETURN(std::string body, wire::Encode(json{{"version", std::string(version)}}));
  return call(ctx, "POST", "/api/app/terms/accept", body, nullptr);
}

Result<VersionInfo> Client::Version(const Context& ctx, VersionInfo* as_read) {
  VersionInfo out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "GET", "/api/app/version", std::nullopt, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        return ReadVersionInfo(a, out);
      }));
  // as_read receives whatever was read even when latest turns out empty, so the caller can see the
  // answer behind the error. It is not set when the call itself fails.
  if (as_read != nullptr) *as_read = out;
  // An answer without a latest version counts as a bad answer, not as success.
  if (out.latest.empty()) return bad("GET", "/api/app/version", "no latest version", std::nullopt);
  return out;
}

Result<std::vector<Release>> Client::Changelog(const Context& ctx, std::int64_t limit) {
  std::vector<Release> out;
  // The limit goes into the query unchanged, with no bound applied.
  KVN_RETURN_IF_ERROR(call(ctx, "GET", "/api/app/changelog?limit=" + std::to_string(limit),
                           std::nullopt, [&](std::string_view t) -> Status {
                             KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
                             KVN_ASSIGN_OR_RETURN(const json* list, listMember(a, "releases"));
                             if (list == nullptr) return OkStatus();
                             for (const json& v : *list) {
                               // A single release that is not an object fails the whole list.
                               if (!v.is_object())
                                 return Errorf("json: a release is %s, not an object",
                                               v.type_name());
                               Release r;
                               KVN_RETURN_IF_ERROR(wire::Read(v, "version", r.version));
                               KVN_RETURN_IF_ERROR(wire::Read(v, "published_at", r.published_at));
                               KVN_RETURN_IF_ERROR(wire::Read(v, "notes", r.notes));
                               out.push_back(std::move(r));
                             }
                             return OkStatus();
                           }));
  return out;
}

// --- settings ---

Result<ServerSettings> Client::Settings(const Context& ctx, std::string_view language) {
  ServerSettings out;
  KVN_RETURN_IF_ERROR(call(
      ctx, "GET", "/api/app/settings?lang=" + QueryEscape(language), std::nullopt,
      [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        KVN_RETURN_IF_ERROR(readRef(a, "map", out.map));
        KVN_RETURN_IF_ERROR(readRef(a, "texts", out.texts));
        KVN_RETURN_IF_ERROR(readRef(a, "page", out.page));
        KVN_ASSIGN_OR_RETURN(const json* list, listMember(a, "profiles"));
        if (list != nullptr) {
          // The views point into t, which outlives the loop.
          std::string_view text = wire::RawMember(t, "profiles").value_or("[]");
          for (std::string_view raw : wire::RawElements(text)) {
            out.profiles.emplace_back(raw);
          }
        }
        KVN_ASSIGN_OR_RETURN(const json* account, objectMember(a, "account"));
        if (account != nullptr) {
          // Both value maps keep each setting as its JSON text, as readValues describes.
          KVN_RETURN_IF_ERROR(readValues(*account, "application", out.account.application));
          KVN_RETURN_IF_ERROR(wire::Read(*account, "application_set", out.account.application_set));
          KVN_RETURN_IF_ERROR(readValues(*account, "account", out.account.account));
        }
        return OkStatus();
      }));
  return out;
}

Result<std::string> Client::SettingsMap(const Context& ctx, const SettingsRef& ref) {
  std::string out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "GET", pathOf(ref.url), std::nullopt, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        // A "settings" that is present must be an object. It is returned as its exact answer text,
        // not re-encoded, so key order and number spelling stay as the server sent them. When it
        // is absent, the result is "".
        KVN_ASSIGN_OR_RETURN(const json* m, objectMember(a, "settings"));
        if (m != nullptr) out = rawMember(t, "settings");
        return OkStatus();
      }));
  return out;
}

Result<std::string> Client::SettingsPage(const Context& ctx, const SettingsRef& ref) {
  std::string out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "GET", pathOf(ref.url), std::nullopt, [&](std::string_view t) -> Status {
        // Decoding only checks that the whole answer is JSON. The page is returned as the exact
        // text received.
        KVN_RETURN_IF_ERROR(wire::Decode(t));
        out = std::string(t);
        return OkStatus();
      }));
  return out;
}

Result<SettingsChanges> Client::SettingsMoved(const Context& ctx) {
  SettingsChanges out;
  KVN_RETURN_IF_ERROR(call(ctx, "GET", "/api/app/settings/changes", std::nullopt,
                           [&](std::string_view t) -> Status {
                             // The answer must be an object. "moved" and "added" keep their raw
                             // texts, each "" when absent.
                             KVN_RETURN_IF_ERROR(wire::AnswerObject(t));
                             out.moved = rawMember(t, "moved");
                             out.added = rawMember(t, "added");
                             return OkStatus();
                           }));
  return out;
}

Status Client::SaveSettings(const Context& ctx, std::int64_t profile,
                            const std::vector<std::string>& changes, bool confirm_no_stop) {
  KVN_ASSIGN_OR_RETURN(json list, changeList(changes));
  // The body looks like {"profile":3,"changes":[…]}. "confirm_no_stop" is sent only when it is
  // true.
  json b{{"profile", profile}, {"changes", std::move(list)}};
  if (confirm_no_stop) b["confirm_no_stop"] = true;
  KVN_ASSIGN_OR_RETURN(std::string body, wire::Encode(b));
  Status s = call(ctx, "POST", "/api/app/settings", body, nullptr);
  if (!s.ok()) {
    // A 422 answer becomes a SettingRefused error carrying the server's message, gate, rule and
    // confirm text. Other failures are returned unchanged.
    if (const APIError* e = As<APIError>(s.error()); e && e->Status == 422) {
      return MakeSettingRefused(SettingRefused{e->Message, e->Gate, e->Rule, e->Confirm});
    }
  }
  return s;
}

Status Client::SaveApplication(const Context& ctx, const std::vector<std::string>& changes) {
  KVN_ASSIGN_OR_RETURN(json list, changeList(changes));
  KVN_ASSIGN_OR_RETURN(std::string body, wire::Encode(json{{"changes", std::move(list)}}));
  Status s = call(ctx, "POST", "/api/app/settings/application", body, nullptr);
  if (!s.ok()) {
    if (const APIError* e = As<APIError>(s.error()); e && e->Status == 422) {
      // Refusals of application settings carry only the message and gate. Rule and confirm are
      // left empty.
      return MakeSettingRefused(SettingRefused{e->Message, e->Gate, "", ""});
    }
  }
  return s;
}

}  // namespace kvn::api
