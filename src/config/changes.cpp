// Change lists between two versions of a profile's settings, and their JSON form.

#include "config/changes.h"

#include <map>

#include "base/format.h"
#include "config/json_io.h"
#include "config/settings_json.h"

namespace kvn::config {

using settings_json::Json;

namespace {

// A settings record as a tree of nested objects; an empty object when it cannot be written.
Json settingsTree(const Shared& s) {
  // Any failure (writing, parsing, or a non-object result) yields an empty object, so Changes
  // treats that side as holding no values instead of failing.
  auto text = WriteJson(s);
  if (!text.ok()) return Json::object();
  auto j = settings_json::Parse(*text);
  if (!j || !j->is_object()) return Json::object();
  return settings_json::WholeNumbers(*std::move(j));
}

// Null for a non-object or a missing key, so callers handle absence in one way.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A member of another type reads as empty text, as if absent.
std::string textMember(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only a real JSON true gives true; a "forum" of 1 reads as false.
bool boolMember(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The value's JSON text; empty for an absent value.
RawJSON rawOf(const Json* v) {
  // An absent value becomes empty RawJSON, which MarshalJSON writes as null, so a removed value
  // reaches the website as null.
  return v ? settings_json::Dump(*v) : RawJSON();
}

// A static empty array keeps the returned reference valid when the tree has no sources array.
const Json& listenersOf(const Json& tree) {
  static const Json kNone = Json::array();
  const Json* s = member(tree, "sources");
  return s && s->is_array() ? *s : kNone;
}

// Listeners by their non-empty text id.
std::map<std::string, const Json*> indexListeners(const Json& list) {
  // emplace keeps the first listener for a repeated id; listeners without an id are left out and
  // never match a before listener.
  std::map<std::string, const Json*> out;
  for (const Json& l : list) {
    std::string id = textMember(l, "id");
    if (!id.empty()) out.emplace(id, &l);
  }
  return out;
}

// Platform is set only for a fresh listener; any other text than "tradingview", empty included, is
// sent as "telegram".
ServerListener identityOf(const Json& l, bool fresh) {
  ServerListener sl;
  sl.ID = textMember(l, "id");
  sl.Name = textMember(l, "name");
  sl.Chat = textMember(l, "chat");
  sl.ChatTitle = textMember(l, "chat_title");
  sl.Forum = boolMember(l, "forum");
  const Json* topics = member(l, "topics");
  // Empty or absent topics leave Topics unset, so both give the same identity.
  if (!settings_json::IsEmpty(topics)) sl.Topics = settings_json::Dump(*topics);
  sl.Mode = textMember(l, "mode");
  sl.Enabled = boolMember(l, "enabled");
  if (fresh) sl.Platform = textMember(l, "platform") == "tradingview" ? "tradingview" : "telegram";
  return sl;
}

// Only these seven members count as identity; id and platform are not compared, so a platform edit
// alone sends no identity change.
bool identityDiffers(const Json& before, const Json& after) {
  for (const char* key : {"name", "chat", "chat_title", "forum", "topics", "mode", "enabled"}) {
    if (!settings_json::Same(member(before, key), member(after, key))) return true;
  }
  return false;
}

}  // namespace

// The branch order is the precedence: a change with several kinds set is written as only the
// first.
Result<std::string> Change::MarshalJSON() const {
  Json o = Json::object();
  if (Restore) {
    o["restore"] = true;
  } else if (Listener) {
    // The listener text is parsed back so it nests as an object, not as a quoted string.
    o["listener"] = Json::parse(WriteServerListener(*Listener));
  } else if (!Remove.empty()) {
    o["remove"] = Remove;
  } else if (Trading) {
    o["trading"] = *Trading;
  } else {
    o["scope"] = Scope;
    o["key"] = Key;
    // Empty Value means the key no longer has a value and is sent as JSON null.
    if (Value.empty()) {
      o["value"] = nullptr;
    } else {
      auto v = settings_json::Parse(Value);
      if (!v) return Errorf("change %s %s: the value is not json", Scope, Key);
      o["value"] = *std::move(v);
    }
  }
  return settings_json::Dump(o);
}

Result<std::string> ChangesJSON(std::span<const Change> changes) {
  std::string out = "[";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // On failure the error is wrapped with the change's index, so the caller learns which element
    // broke.
    KVN_ASSIGN_OR_RETURN(std::string one, changes[i].MarshalJSON(), "change %d", i);
    if (i > 0) out += ",";
    out += one;
  }
  out += "]";
  return out;
}

std::vector<Change> Changes(const ServerMap& m, const Shared& before, const Shared& after) {
  const Json b = settingsTree(before);
  const Json a = settingsTree(after);
  std::vector<Change> out;

  // The trading switch is compared on the records themselves and always comes first in the list.
  if (before.trading_enabled != after.trading_enabled) {
    out.push_back(Change{.Trading = after.trading_enabled});
  }

  const Json& beforeList = listenersOf(b);
  const Json& afterList = listenersOf(a);
  const auto beforeByID = indexListeners(beforeList);
  const auto afterByID = indexListeners(afterList);

  // Removals follow the before order; a listener without an id is never reported removed.
  for (const Json& l : beforeList) {
    std::string id = textMember(l, "id");
    if (!id.empty() && !afterByID.contains(id)) out.push_back(Change{.Remove = id});
  }

  // std::map keeps the map's keys in byte order.
  for (const auto& [key, entry] : m.Profile) {
    // Keys absent from the after tree are skipped, so a map key the settings do not hold (e.g. a
    // retired one) never yields a change.
    const Json* now = settings_json::Lookup(a, key);
    if (!now) continue;
    if (!settings_json::Same(settings_json::Lookup(b, key), now)) {
      out.push_back(Change{.Scope = std::string(kGeneralScope), .Key = key, .Value = rawOf(now)});
    }
  }

  // A listener with an empty id gets scope "listener_" and is treated as new, because the lookup
  // below is guarded by a non-empty id.
  for (const Json& l : afterList) {
    std::string id = textMember(l, "id");
    std::string scope = std::string(kListenerScopePrefix) + id;
    const Json* was = nullptr;
    if (auto it = beforeByID.find(id); !id.empty() && it != beforeByID.end()) was = it->second;

    if (!was || identityDiffers(*was, l)) {
      out.push_back(Change{.Listener = identityOf(l, was == nullptr)});
    }

    for (const auto& [key, entry] : m.Listener) {
      const Json* now = member(l, key);
      if (!now) continue;
      // A new listener is compared with the map default parsed from text; if that default does not
      // parse, old stays null and any non-empty value counts as changed. E.g. risk_multiplier 2
      // against default 1 gives a change.
      std::optional<Json> fallback;
      const Json* old = nullptr;
      if (was) {
        old = member(*was, key);
      } else if ((fallback = settings_json::Parse(entry.Default))) {
        old = &*fallback;
      }
      if (!settings_json::Same(old, now)) {
        out.push_back(Change{.Scope = scope, .Key = key, .Value = rawOf(now)});
      }
    }

    for (const auto& [key, entry] : m.Profile) {
      // Only "risk." keys with role "override" or "limit"; substr(5) drops "risk.", so
      // "risk.runner.start" is looked up at "override.runner.start".
      if (entry.Listener != "override" && entry.Listener != "limit") continue;
      if (!key.starts_with("risk.")) continue;
      std::string path = "override." + key.substr(5);
      const Json* old = was ? settings_json::Lookup(*was, path) : nullptr;
      const Json* now = settings_json::Lookup(l, path);
      // Absent on both sides sends nothing; a removed own value sends an empty Value, written as
      // null.
      if (!old && !now) continue;
      if (old && now && settings_json::Same(old, now)) continue;
      out.push_back(Change{.Scope = scope, .Key = key, .Value = rawOf(now)});
    }
  }
  return out;
}

std::vector<Change> ApplicationChanges(const App& before, const App& after) {
  // Both renderings are read with at(), so each must hold every key in kApplicationKeys.
  const auto was = Application(before);
  const auto now = Application(after);
  std::vector<Change> out;
  for (std::string_view key : kApplicationKeys) {
    std::string k(key);
    // Scope stays empty for an application change and is written as "".
    const RawJSON& v = now.at(k);
    // Both sides are rendered the same way, so equal values have equal texts.
    if (was.at(k) != v) out.push_back(Change{.Key = k, .Value = v});
  }
  return out;
}

}  // namespace kvn::config
