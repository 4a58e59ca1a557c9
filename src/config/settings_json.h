// JSON trees of settings, shared by the website's settings map (server_map.cpp), the change
// lists (changes.cpp) and the own-settings file (own_settings.cpp). Internal to the config
// module: include it from .cpp files only (it brings in nlohmann/json).
//
// All functions are pure and may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kvn::config::settings_json {

using Json = nlohmann::json;

// `raw` read as JSON; nullopt for an empty text, text that is not JSON or JSON nested
// deeper than kMaxJsonDepth (base/json_depth.h).
std::optional<Json> Parse(std::string_view raw);

// The compact JSON text of `j`; text that is not valid UTF-8 is replaced, so it never fails.
std::string Dump(const Json& j);

// Writes `value` at the dotted `key` of `tree`: every part but the last is walked, a part
// that is missing or not an object becoming an empty object; the last part is set. A key
// of more than kMaxKeyParts parts (base/json_depth.h) is left out.
void Put(Json& tree, std::string_view key, Json value);

// The value at the dotted `path`, walking objects member by member; null when a member is
// missing or a step is not an object.
const Json* Lookup(const Json& tree, std::string_view path);

// Absent (null pointer), JSON null, an empty object or an empty list.
bool IsEmpty(const Json* j);

// Same kind and deeply equal; numbers compare by value whatever their kind (2 equals 2.0).
bool DeepEqual(const Json& a, const Json& b);

// Both empty (IsEmpty, in any combination), or deeply equal.
bool Same(const Json* a, const Json* b);

// `j` with every floating-point number that holds a whole value (below 2^53 in size)
// turned into an integer, so that 25.0 is written as 25.
Json WholeNumbers(Json j);

}  // namespace kvn::config::settings_json
