// The website's settings map and profiles: reading them, the effective settings, the held
// defaults and the application settings.

#include "config/server_map.h"
#include "base/json_depth.h"

#include "base/format.h"
#include "config/json_io.h"
#include "config/settings_json.h"

namespace kvn::config {

using settings_json::Json;

namespace {

// ---------------------------------------------------------------------------------------
// Reading the website's JSON

std::string joinPath(const std::string& parent, std::string_view key) {
  // An empty parent means a top-level key, so there is no leading dot: ("", "id") gives "id", and
  // ("profile", "a.b") gives "profile.a.b".
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

Status wrongType(const std::string& path, const char* want) {
  // Wrapping ErrWrongType lets callers test the kind of error while the text names the member's
  // dotted path.
  return Error::Wrapping(Format("%s: expected %s", path, want), ErrWrongType);
}

Result<Json> parseObject(std::string_view json, const char* what) {
  auto j = settings_json::Parse(json);
  // Both failures wrap ErrSyntax, with `what` naming the document, as in "settings map: invalid
  // json".
  if (!j) return Error::Wrapping(Format("%s: invalid json", what), ErrSyntax);
  if (!j->is_object()) return Error::Wrapping(Format("%s: not a json object", what), ErrSyntax);
  return *std::move(j);
}

// The member `key` of `obj` (an object), or null when it is absent or JSON null.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // Treating null like an absent member lets every reader below leave its output unchanged in both
  // cases.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status readText(const Json& obj, std::string_view key, std::string& out, const std::string& path) {
  const Json* v = member(obj, key);
  if (!v) return OkStatus();
  if (!v->is_string()) return wrongType(joinPath(path, key), "text");
  out = v->get<std::string>();
  return OkStatus();
}

Status readBool(const Json& obj, std::string_view key, bool& out, const std::string& path) {
  const Json* v = member(obj, key);
  if (!v) return OkStatus();
  if (!v->is_boolean()) return wrongType(joinPath(path, key), "a boolean");
  out = v->get<bool>();
  return OkStatus();
}

Status readInt(const Json& obj, std::string_view key, std::int64_t& out, const std::string& path) {
  const Json* v = member(obj, key);
  if (!v) return OkStatus();
  // Unsigned values above INT64_MAX could not be held in the int64 output, so they are rejected
  // before conversion; non-integers such as 7.5 fail the second check.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return wrongType(joinPath(path, key), "a 64-bit whole number");
    }
  } else if (!v->is_number_integer()) {
    return wrongType(joinPath(path, key), "a whole number");
  }
  out = v->get<std::int64_t>();
  return OkStatus();
}

// A raw member keeps JSON null as the text "null"; an absent member leaves `out` empty.
void readRaw(const Json& obj, std::string_view key, RawJSON& out) {
  auto it = obj.find(key);
  // Any present member is kept as dumped JSON text, so callers can tell an absent member (empty)
  // from null ("null").
  if (it != obj.end()) out = settings_json::Dump(*it);
}

Status readEntries(const Json& obj, std::string_view key, std::map<std::string, MapEntry>& out) {
  const Json* v = member(obj, key);
  if (!v) return OkStatus();
  // The error path is the bare key, for example "profile".
  if (!v->is_object()) return wrongType(std::string(key), "an object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    // Each part of a key nests the settings tree built from the map one level deeper.
    if (KeyTooDeep(it.key())) {
      // The whole read stops at the first key with too many parts.
      return Errorf("%s: a key has more than %d dotted parts", key, kMaxKeyParts);
    }
    std::string path = joinPath(std::string(key), it.key());
    MapEntry e;
    // A null entry is still recorded as an empty MapEntry, so the key is known but has no default.
    if (!it->is_null()) {
      if (!it->is_object()) return wrongType(path, "an object");
      readRaw(*it, "default", e.Default);
      KVN_RETURN_IF_ERROR(readText(*it, "min_version", e.MinVersion, path));
      KVN_RETURN_IF_ERROR(readText(*it, "listener", e.Listener, path));
    }
    out[it.key()] = std::move(e);
  }
  return OkStatus();
}

Status readListener(const Json& obj, ServerListener& l, const std::string& path) {
  if (!obj.is_object()) return wrongType(path, "an object");
  KVN_RETURN_IF_ERROR(readText(obj, "id", l.ID, path));
  KVN_RETURN_IF_ERROR(readText(obj, "platform", l.Platform, path));
  KVN_RETURN_IF_ERROR(readText(obj, "name", l.Name, path));
  KVN_RETURN_IF_ERROR(readText(obj, "chat", l.Chat, path));
  KVN_RETURN_IF_ERROR(readText(obj, "chat_title", l.ChatTitle, path));
  KVN_RETURN_IF_ERROR(readBool(obj, "forum", l.Forum, path));
  // Topics are kept as raw JSON of any type, unchecked here.
  readRaw(obj, "topics", l.Topics);
  KVN_RETURN_IF_ERROR(readText(obj, "mode", l.Mode, path));
  KVN_RETURN_IF_ERROR(readBool(obj, "enabled", l.Enabled, path));
  KVN_RETURN_IF_ERROR(readBool(obj, "webhook", l.Webhook, path));
  return OkStatus();
}

Status readProfile(const Json& obj, ServerProfile& p) {
  KVN_RETURN_IF_ERROR(readInt(obj, "id", p.ID, ""));
  KVN_RETURN_IF_ERROR(readText(obj, "name", p.Name, ""));
  KVN_RETURN_IF_ERROR(readBool(obj, "trading_enabled", p.TradingEnabled, ""));
  if (const Json* ow = member(obj, "overwrites")) {
    if (!ow->is_object()) return wrongType("overwrites", "an object");
    for (auto s = ow->begin(); s != ow->end(); ++s) {
      // The scope is created before the null check, so a null scope still appears as an empty map.
      auto& scope = p.Overwrites[s.key()];
      if (s->is_null()) continue;
      if (!s->is_object()) return wrongType("overwrites." + s.key(), "an object");
      // Each overwrite value is kept as its JSON text, whatever its type.
      for (auto k = s->begin(); k != s->end(); ++k) scope[k.key()] = settings_json::Dump(*k);
    }
  }
  if (const Json* ls = member(obj, "listeners")) {
    if (!ls->is_array()) return wrongType("listeners", "an array");
    for (std::size_t i = 0; i < ls->size(); ++i) {
      ServerListener l;
      // The index goes into the path, so a bad member in the third listener is reported under
      // "listeners[2]".
      KVN_RETURN_IF_ERROR(readListener((*ls)[i], l, Format("listeners[%d]", i)));
      p.Listeners.push_back(std::move(l));
    }
  }
  return OkStatus();
}

// ---------------------------------------------------------------------------------------
// Building

// The map entry of `key` when the map has it and the predicate takes it.
const MapEntry* taken(const std::map<std::string, MapEntry>& entries, const std::string& key,
                      std::string_view version, const VersionPredicate& older) {
  auto it = entries.find(key);
  if (it == entries.end()) return nullptr;
  // When `older` judges `version` older than the entry's MinVersion, the entry is treated as
  // absent; with no predicate, every entry the map has is taken.
  if (older && older(version, it->second.MinVersion)) return nullptr;
  return &it->second;
}

// A raw value as a tree value: an empty text stands for null. Raw texts come from parsed
// JSON; one that does not read also becomes null.
Json rawValue(const RawJSON& raw) {
  auto j = settings_json::Parse(raw);
  return j ? *std::move(j) : Json(nullptr);
}

Json listenerTree(const ServerMap& m, const ServerProfile& p, const ServerListener& sl,
                  std::string_view version, const VersionPredicate& older) {
  Json l = Json::object();
  l["id"] = sl.ID;
  // Any platform other than "tradingview", including empty, becomes "telegram".
  l["platform"] = sl.Platform == "tradingview" ? "tradingview" : "telegram";
  l["name"] = sl.Name;
  l["chat"] = sl.Chat;
  l["chat_title"] = sl.ChatTitle;
  l["forum"] = sl.Forum;
  l["mode"] = sl.Mode;
  l["enabled"] = sl.Enabled;
  l["webhook"] = sl.Webhook;
  // Topics are set only when present and not null.
  if (!sl.Topics.empty() && sl.Topics != "null") l["topics"] = rawValue(sl.Topics);

  for (const auto& [key, entry] : m.Listener) {
    // Listener defaults go in first, so the listener's own overwrites below replace them.
    if (taken(m.Listener, key, version, older)) l[key] = rawValue(entry.Default);
  }

  Json own = Json::object();
  // A listener's overwrites sit in the scope named by kListenerScopePrefix followed by the
  // listener id.
  auto scope = p.Overwrites.find(std::string(kListenerScopePrefix) + sl.ID);
  if (scope != p.Overwrites.end()) {
    for (const auto& [key, raw] : scope->second) {
      // An overwrite of a listener key sets that key directly. Otherwise, a taken profile key
      // starting with "risk." whose Listener is not "no" goes into `override` without the prefix,
      // so "risk.runner.start" lands at runner.start. Any other key is dropped.
      if (taken(m.Listener, key, version, older)) {
        l[key] = rawValue(raw);
        continue;
      }
      const MapEntry* pe = taken(m.Profile, key, version, older);
      if (pe && pe->Listener != "no" && key.starts_with("risk.")) {
        settings_json::Put(own, std::string_view(key).substr(5), rawValue(raw));
      }
    }
  }
  // `override` is set only when some overwrite landed in it.
  if (!own.empty()) l["override"] = std::move(own);
  return l;
}

bool validLogLevel(std::string_view s) {
  for (auto level : kLogLevels) {
    if (s == level) return true;
  }
  return false;
}

// Reads `raw` into one application field; a value of the wrong type leaves it (JSON null
// leaves it too).
void readAppValue(const RawJSON& raw, std::string_view key, App& app) {
  auto j = settings_json::Parse(raw);
  if (!j || j->is_null()) return;
  if (key == "app.log_level") {
    // A log level not listed in kLogLevels is ignored, keeping the earlier value.
    if (j->is_string() && validLogLevel(j->get_ref<const std::string&>())) {
      app.log_level = j->get<std::string>();
    }
    return;
  }
  // The remaining keys are booleans; a key that matches none of them leaves `app` unchanged.
  if (!j->is_boolean()) return;
  bool v = j->get<bool>();
  if (key == "app.autostart") app.autostart = v;
  if (key == "app.start_minimized") app.start_minimized = v;
  if (key == "app.close_to_tray") app.close_to_tray = v;
  if (key == "app.show_tips") app.show_tips = v;
}

}  // namespace

Result<ServerMap> ReadServerMap(std::string_view json) {
  KVN_ASSIGN_OR_RETURN(Json j, parseObject(json, "settings map"));
  ServerMap m;
  // The reads run in order and the first error ends the read; the second argument adds "settings
  // map" as context.
  KVN_RETURN_IF_ERROR(readInt(j, "version", m.Version, ""), "settings map");
  KVN_RETURN_IF_ERROR(readEntries(j, "profile", m.Profile), "settings map");
  KVN_RETURN_IF_ERROR(readEntries(j, "listener", m.Listener), "settings map");
  KVN_RETURN_IF_ERROR(readEntries(j, "application", m.Application), "settings map");
  return m;
}

Result<ServerProfile> ReadServerProfile(std::string_view json) {
  KVN_ASSIGN_OR_RETURN(Json j, parseObject(json, "website profile"));
  ServerProfile p;
  KVN_RETURN_IF_ERROR(readProfile(j, p), "website profile");
  return p;
}

Result<ServerListener> ReadServerListener(std::string_view json) {
  KVN_ASSIGN_OR_RETURN(Json j, parseObject(json, "website listener"));
  ServerListener l;
  KVN_RETURN_IF_ERROR(readListener(j, l, ""), "website listener");
  return l;
}

// Platform and webhook are written only when set, and topics are written as null when IsEmpty
// finds them empty; every other member is always written.
std::string WriteServerListener(const ServerListener& l) {
  Json o = Json::object();
  o["id"] = l.ID;
  if (!l.Platform.empty()) o["platform"] = l.Platform;
  o["name"] = l.Name;
  o["chat"] = l.Chat;
  o["chat_title"] = l.ChatTitle;
  o["forum"] = l.Forum;
  Json topics = rawValue(l.Topics);
  o["topics"] = settings_json::IsEmpty(&topics) ? Json(nullptr) : std::move(topics);
  o["mode"] = l.Mode;
  o["enabled"] = l.Enabled;
  if (l.Webhook) o["webhook"] = true;
  return settings_json::Dump(o);
}

// The result is built as a JSON tree: first the map's profile defaults, then the profile's
// general-scope overwrites on top, then trading_enabled and one source per website listener. Keys
// the map lacks, or that `older` excludes, are dropped from both layers. The tree is then read
// over the code defaults, so members the tree leaves unset keep their code values.
Result<Shared> Built(const ServerMap& m, const ServerProfile& p, std::string_view version,
                     const VersionPredicate& older) {
  Json tree = Json::object();
  for (const auto& [key, entry] : m.Profile) {
    if (taken(m.Profile, key, version, older)) {
      settings_json::Put(tree, key, rawValue(entry.Default));
    }
  }
  if (auto general = p.Overwrites.find(std::string(kGeneralScope)); general != p.Overwrites.end()) {
    for (const auto& [key, raw] : general->second) {
      if (taken(m.Profile, key, version, older)) settings_json::Put(tree, key, rawValue(raw));
    }
  }
  // Set after the map layers, so a map key or overwrite named trading_enabled is replaced by the
  // profile's own flag.
  tree["trading_enabled"] = p.TradingEnabled;
  Json sources = Json::array();
  for (const ServerListener& sl : p.Listeners) {
    sources.push_back(listenerTree(m, p, sl, version, older));
  }
  tree["sources"] = std::move(sources);

  std::string text;
  try {
    // dump throws on text that is not valid UTF-8; that case is returned as an error here.
    text = tree.dump();
  } catch (const Json::exception& e) {
    return Errorf("settings: %w", Error(e.what()));
  }

  Shared s = codeDefaults();
  // Cleared before reading, so the result's sources come from the tree alone.
  s.sources.clear();
  if (Status st = ReadJson(text, s); !st.ok()) {
    return Errorf("settings: the website's settings for profile %q cannot be read: %w", p.Name,
                  st.error());
  }
  return s;
}

// The defaults are derived from the map alone, by building a placeholder profile with no
// overwrites and one enabled watch listener. The built listener becomes the listener default, and
// the rest, without sources, becomes the profile default. Any failure returns and leaves the held
// defaults as they were.
void HoldMap(const ServerMap& m, std::string_view version, const VersionPredicate& older) {
  ServerProfile placeholder;
  placeholder.TradingEnabled = true;
  ServerListener l;
  l.ID = "-";
  l.Mode = "watch";
  l.Enabled = true;
  placeholder.Listeners.push_back(l);

  auto built = Built(m, placeholder, version, older);
  // The placeholder has one listener, so any other count means the build went wrong.
  if (!built.ok() || built->sources.size() != 1) return;
  auto listener = WriteJson(built->sources.front());
  Shared profile = *std::move(built);
  profile.sources.clear();
  auto settings = WriteJson(profile);
  if (!listener.ok() || !settings.ok()) return;
  HoldDefaults(HeldDefaults{.profile = *std::move(settings), .listener = *std::move(listener)});
}

// Each application key is written as JSON text: the booleans as true or false, and the log level
// as a quoted string.
std::map<std::string, RawJSON> Application(const App& app) {
  return {
      {"app.autostart", app.autostart ? "true" : "false"},
      {"app.start_minimized", app.start_minimized ? "true" : "false"},
      {"app.close_to_tray", app.close_to_tray ? "true" : "false"},
      {"app.show_tips", app.show_tips ? "true" : "false"},
      {"app.log_level", settings_json::Dump(Json(app.log_level))},
  };
}

// For each application key in kApplicationKeys, the map's default is applied first and then the
// overwrite, so the overwrite wins. A value of the wrong type keeps whatever came before, starting
// from `app`.
App WithApplication(const App& app, const ServerMap& m,
                    const std::map<std::string, RawJSON>& overwrites) {
  App out = app;
  for (std::string_view key : kApplicationKeys) {
    std::string k(key);
    // An empty Default comes from a null entry or one without "default", so nothing is applied.
    if (auto it = m.Application.find(k); it != m.Application.end() && !it->second.Default.empty()) {
      readAppValue(it->second.Default, key, out);
    }
    if (auto it = overwrites.find(k); it != overwrites.end()) readAppValue(it->second, key, out);
  }
  return out;
}

}  // namespace kvn::config
