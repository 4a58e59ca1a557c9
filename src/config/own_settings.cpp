// The own-settings file and the own settings of one profile.

#include "config/own_settings.h"

#include <charconv>

#include "base/format.h"
#include "base/log.h"
#include "config/settings_json.h"

namespace kvn::config {

using settings_json::Json;

namespace {

// The own-settings file always sits directly inside the data folder, under the fixed name
// kOwnSettingsFile.
std::filesystem::path ownPath(const std::filesystem::path& dataDir) {
  return dataDir / std::string(kOwnSettingsFile);
}

// Accepts only text that is wholly a decimal integer. from_chars takes an optional leading minus
// but no plus sign or spaces, and the p != end check turns away trailing characters: "12" gives
// 12, while "12a", " 12" and "" give nullopt.
std::optional<std::int64_t> profileID(const std::string& text) {
  std::int64_t id = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, id);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return id;
}

// Reads an object of objects; JSON null stands for an empty one.
bool readScopes(const Json& j, ScopedValues& out) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  for (auto s = j.begin(); s != j.end(); ++s) {
    if (s->is_null()) continue;
    if (!s->is_object()) return false;
    auto& scope = out[s.key()];
    // Null scopes are skipped, and each value is kept as the JSON text that settings_json::Dump
    // renders, not as parsed JSON.
    for (auto k = s->begin(); k != s->end(); ++k) scope[k.key()] = settings_json::Dump(*k);
  }
  return true;
}

// Both read as JSON and deeply equal; a text that does not read never equals.
bool equalJSON(const RawJSON& a, const RawJSON& b) {
  auto ja = settings_json::Parse(a);
  auto jb = settings_json::Parse(b);
  return ja && jb && settings_json::DeepEqual(*ja, *jb);
}

// Keys in the general scope that survive a Restore: the symbol map and every key under risk.prop.
bool keptOnRestore(const std::string& key) {
  return key == "symbols.map" || key.starts_with("risk.prop.");
}

}  // namespace

// Returns nullopt when the file cannot be read or any part of it is malformed: bad JSON, a root
// that is not an object, a profile key that is not an integer, or a scope that is not an object.
// One bad profile fails the whole load. A file holding JSON null reads as no own settings.
std::optional<OwnSettings> LoadOwn(platform::FileSystem& fsys,
                                   const std::filesystem::path& dataDir) {
  auto text = fsys.ReadFile(ownPath(dataDir));
  if (!text.ok()) return std::nullopt;
  auto j = settings_json::Parse(*text);
  if (!j) return std::nullopt;
  OwnSettings out;
  if (j->is_null()) return out;
  if (!j->is_object()) return std::nullopt;
  for (auto it = j->begin(); it != j->end(); ++it) {
    auto id = profileID(it.key());
    if (!id) return std::nullopt;
    ScopedValues scopes;
    if (!readScopes(*it, scopes)) return std::nullopt;
    out[*id] = std::move(scopes);
  }
  return out;
}

// Rebuilds the whole file from own. Empty values are written as JSON null, and a value that does
// not read as JSON fails the save before anything is written.
Status SaveOwn(platform::FileSystem& fsys, const std::filesystem::path& dataDir,
               const OwnSettings& own) {
  Json root = Json::object();
  for (const auto& [id, scopes] : own) {
    Json& profile = root[std::to_string(id)] = Json::object();
    for (const auto& [scope, keys] : scopes) {
      Json& values = profile[scope] = Json::object();
      for (const auto& [key, raw] : keys) {
        if (raw.empty()) {
          values[key] = nullptr;
          continue;
        }
        auto v = settings_json::Parse(raw);
        if (!v)
          return Errorf("%s: profile %d %s %s: the value is not json", kOwnSettingsFile, id, scope,
                        key);
        values[key] = *std::move(v);
      }
    }
  }
  const auto path = ownPath(dataDir);
  // A temporary file left by an earlier failed save keeps its mode when truncated: remove it
  // so that the new one is created owner-only.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (Status st = fsys.Remove(tmp); !st.ok() && !Is(st.error(), platform::ErrNotExist)) return st;
  if (Status st = fsys.WriteFile(tmp, settings_json::Dump(root), platform::kFileMode,
                                 /*sync=*/true);
      !st.ok()) {
    (void)fsys.Remove(tmp);  // best effort: a partly written file must not linger
    return st;
  }
  // The real name only receives the file through this rename, after the synced write has finished,
  // so it never holds a half-written file.
  if (Status st = fsys.Rename(tmp, path); !st.ok()) {
    (void)fsys.Remove(tmp);  // best effort
    return st;
  }
  if (Status st = fsys.SyncDir(path.parent_path()); !st.ok()) {
    // The new file is in place; only its survival of a power cut is in doubt.
    log::Warn("own settings folder not synced",
              {{"path", path.parent_path().string()}, {"err", st.error().Text()}});
  }
  return OkStatus();
}

// A file that does not exist counts as already dropped; other removal errors are returned.
Status DropOwn(platform::FileSystem& fsys, const std::filesystem::path& dataDir) {
  Status st = fsys.Remove(ownPath(dataDir));
  if (!st.ok() && Is(st.error(), platform::ErrNotExist)) return OkStatus();
  return st;
}

// Applies the changes in order to a copy of own, so each change sees the effect of earlier ones,
// and a Restore wipes everything set before it. Listener removals and changes without a scope are
// collected in Passed, in their order, while Restore changes are consumed here. A value that is
// not JSON fails the whole call.
Result<AppliedOwn> ApplyOwn(const ScopedValues& own, const ServerMap& m,
                            std::span<const Change> changes) {
  AppliedOwn out{.Own = own, .Passed = {}};
  for (const Change& c : changes) {
    // Keeps only the kept keys of the general scope and drops every other scope, listener scopes
    // included.
    if (c.Restore) {
      ScopedValues kept;
      if (auto g = out.Own.find(std::string(kGeneralScope)); g != out.Own.end()) {
        for (const auto& [key, raw] : g->second) {
          if (keptOnRestore(key)) kept[g->first][key] = raw;
        }
      }
      out.Own = std::move(kept);
      continue;
    }
    if (!c.Remove.empty()) {
      // Removing a listener also drops its own scope, named by the prefix plus the listener's
      // name, and the removal still goes on through Passed.
      out.Own.erase(std::string(kListenerScopePrefix) + c.Remove);
      out.Passed.push_back(c);
      continue;
    }
    if (c.Scope.empty()) {  // a trading or listener change
      out.Passed.push_back(c);
      continue;
    }

    std::optional<Json> value;
    if (!c.Value.empty()) {
      value = settings_json::Parse(c.Value);
      if (!value) return Errorf("settings %s %s: the value is not json", c.Scope, c.Key);
    }
    const RawJSON rendered = value ? settings_json::Dump(*value) : RawJSON();
    // An empty value or JSON null clears the key. In the general scope, so does a value that reads
    // as deeply equal to the map's default for that key; keys unknown to m.Profile are stored as
    // given.
    bool drop = !value || value->is_null();
    if (!drop && c.Scope == kGeneralScope) {
      auto entry = m.Profile.find(c.Key);
      drop = entry != m.Profile.end() && equalJSON(rendered, entry->second.Default);
    }
    // A scope left with no keys is erased, so no empty scope remains.
    if (drop) {
      if (auto s = out.Own.find(c.Scope); s != out.Own.end()) {
        s->second.erase(c.Key);
        if (s->second.empty()) out.Own.erase(s);
      }
    } else {
      // Stores the re-rendered JSON rather than the caller's text, so equal values are stored
      // alike.
      out.Own[c.Scope][c.Key] = rendered;
    }
  }
  return out;
}

// Turns stored own settings back into changes, the general scope first and then the others in the
// map's order, each value re-rendered. A stored value that does not read as JSON is skipped
// without an error.
std::vector<Change> OwnChanges(const ScopedValues& own) {
  std::vector<Change> out;
  auto add = [&](const std::string& scope, const std::map<std::string, RawJSON>& keys) {
    for (const auto& [key, raw] : keys) {
      auto v = settings_json::Parse(raw);
      if (!v) continue;
      out.push_back(Change{.Scope = scope, .Key = key, .Value = settings_json::Dump(*v)});
    }
  };
  if (auto g = own.find(std::string(kGeneralScope)); g != own.end()) add(g->first, g->second);
  for (const auto& [scope, keys] : own) {
    if (scope != kGeneralScope) add(scope, keys);
  }
  return out;
}

}  // namespace kvn::config
